// Rules of active pooling, which reduces each sample to one row.
//
// List 0 has one block of maxActive + 1 entries per sample: its number of sites, their rows, then zeros.
// List 1 is the header.
#pragma once

#include "Metadata/BatchDrivers.h"

namespace ztk {

struct ActivePoolingHeader {
  Int batchSize, maxActive;

  static ActivePoolingHeader of(const RuleBook &rules) { return {rules[1][0], rules[1][1]}; }
};

template <Int dimension> void activePoolingRules(const SparseGrids<dimension> &SGs, RuleBook &rules) {
  Int maxActive = 0;
  for (const SparseGrid<dimension> &grid : SGs)
    maxActive = std::max(maxActive, Int(grid.mp.size()));
  const int64_t width = int64_t(maxActive) + 1;

  rules = {{}, {Int(SGs.size()), maxActive}};
  rules[0].resize(toCount(std::ssize(SGs) * width, "samples * (sites of the largest sample + 1)"));
  const std::vector<SiteRun<dimension>> runs = runsOf(SGs);
  std::vector<std::vector<Int>> rows(runs.size());
  parallelFor(runs.size(), [&](int64_t r) {
    for (const auto &[site, value] : runs[r])
      rows[r].push_back(runs[r].grid->ctr + value);
  });
  const std::vector<std::size_t> firstRun = firstRunOfEachSample(runs, SGs.size());
  parallelFor(SGs.size(), [&](int64_t i) {
    Int *entry = &rules[0][i * width];
    *entry++ = Int(SGs[i].mp.size());
    for (std::size_t r = firstRun[i]; r < firstRun[i + 1]; ++r)
      entry = std::copy(rows[r].begin(), rows[r].end(), entry);
  });
}

} // namespace ztk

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
  const std::vector<int64_t> before = sitesBefore(runs);
  parallelFor(runs.size(), [&](int64_t r) {
    const SiteRun<dimension> &run = runs[r];
    Int *entry = &rules[0][run.sample * width];
    if (before[r] == 0)
      *entry = Int(run.grid->mp.size());
    entry += 1 + before[r];
    const Int firstRow = run.grid->ctr;
    for (const auto &[site, value] : run)
      *entry++ = firstRow + value;
  });
}

} // namespace ztk

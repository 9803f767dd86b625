/*
 * Compares the rows that a rulebook names with the rows that tensors have, so that a pass does not
 * index past a tensor's end. A Wiring scans its rules once for the highest row on each side and
 * stores that next to the present site count. The checks of each side then hold a tensor, or the
 * count itself, against these numbers.
 */
#include "Layers/Geometry.h"

#include "Base/Parallel.h"

namespace ztk {
namespace {

[[noreturn]] void refuseStaleRules(const char *name, int64_t rows, Int named) {
  refuse(name, " must have the ", named, " rows that the cached rulebook names, got ", rows,
         ": the Metadata built that rulebook for another outputSize or for other sites");
}

/// Raises highest[i] to the largest entry whose index is i modulo the number of lanes, which is even.
template <std::size_t lanes> void raiseLanes(std::array<Int, lanes> &highest, const std::vector<Int> &list) {
  // The lane count is even, so first entries stay in even lanes and second entries in odd ones, in
  // the tail loop too.
  vectorised([&] {
    std::array<Int, lanes> local = highest;
    std::size_t i = 0;
    for (; i + lanes <= list.size(); i += lanes)
#pragma omp simd
      for (std::size_t lane = 0; lane < lanes; ++lane)
        local[lane] = std::max(local[lane], list[i + lane]);
    highest = local;
    for (; i < list.size(); ++i)
      highest[i % lanes] = std::max(highest[i % lanes], list[i]);
  });
}

} // namespace

void Rows::checkGiven(const Argument &features) const {
  const int64_t rows = features.tensor.size(0);
  // Here the tensor does cover the present sites, so the rules are blamed and not the caller's
  // shape.
  if (count <= rows && rows < named)
    refuseStaleRules(features.name, rows, named);
  features.rowsAtLeast(partlyNamed ? std::max(count, named) : named);
}

void Rows::checkSized(const char *name) const {
  if (count < named)
    refuseStaleRules(name, count, named);
}

std::array<Int, 2> namedRows(const RuleBook &rules) {
  using Lanes = std::array<Int, 32>;
  constexpr std::size_t entriesWorthThreads = 1 << 16;
  std::size_t entries = 0;
  for (const std::vector<Int> &list : rules)
    entries += list.size();

  // Starting from -1 gives a side without entries 0 named rows. A single list {4, 1, 7, 0} gives
  // {8, 2}.
  std::vector<Lanes> highest(threadCount(), filled<Lanes>(-1));
  const int64_t grain = entries < entriesWorthThreads ? maxInt : 1;
  parallelShares(rules.size(), grain, [&](Share share) {
    for (int64_t k = share.begin; k < share.end; ++k)
      raiseLanes(highest[share.thread], rules[k]);
  });

  std::array<Int, 2> named{};
  for (const Lanes &lanes : highest)
    for (std::size_t lane = 0; lane < lanes.size(); ++lane)
      named[lane % 2] = std::max(named[lane % 2], lanes[lane] + 1);
  return named;
}

Wiring::Wiring(const RuleBook &rules, Int nInput, Int nOutput) : rules(rules), reversed(false) {
  const auto [first, second] = namedRows(rules);
  input = {nInput, first};
  output = {nOutput, second};
}

Wiring Wiring::ofWindows(const RuleBook &rules, Int nFine, Int nCoarse, bool upwards) {
  Wiring wiring(rules, nFine, nCoarse);
  // Set before the swap, so that the mark stays with the fine side.
  wiring.input.partlyNamed = true;
  wiring.reversed = upwards;
  if (upwards)
    std::swap(wiring.input, wiring.output);
  return wiring;
}

} // namespace ztk

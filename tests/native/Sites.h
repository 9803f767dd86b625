// Small builders and readers of batches, for the native tests.
#pragma once

#include "Metadata/Metadata.h"

#include <ATen/ops/tensor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace ztk {

// With the default shape the values stay one row of numbers; {-1, 2} folds six of them into three
// rows of two.
inline Tensor longs(std::vector<int64_t> values, std::vector<int64_t> shape = {-1}) {
  return at::tensor(values).view(shape);
}

/// One sample whose sites get the rows 0, 1, ... in the order given.
template <Int d> SparseGrids<d> oneSample(const std::vector<Point<d>> &sites) {
  SparseGrids<d> samples(1);
  for (const Point<d> &site : sites)
    samples[0].mp.insert({site, Int(samples[0].mp.size())});
  return samples;
}

// Adds each grid's ctr to its values, so that grids which split a row differently compare equal: 0
// + 2 and 2 + 0 are both row 2.
template <Int d> std::map<Point<d>, Int> rowsOf(const SparseGrid<d> &grid) {
  std::map<Point<d>, Int> rows;
  for (const auto &[site, value] : grid.mp)
    rows[site] = grid.ctr + value;
  return rows;
}

using Pairs = std::multiset<std::pair<Int, Int>>;

// Reads each list as consecutive pairs, so its length must be even. A multiset forgets the order
// of the pairs but still counts repeated ones.
inline std::vector<Pairs> unordered(const RuleBook &rules) {
  std::vector<Pairs> lists(rules.size());
  for (std::size_t k = 0; k < rules.size(); ++k)
    for (std::size_t i = 0; i < rules[k].size(); i += 2)
      lists[k].emplace(rules[k][i], rules[k][i + 1]);
  return lists;
}

// Other exception types pass through to the test framework. A call that returns is recorded as a
// failure without ending the test.
template <typename Call> void expectRefusal(const std::string &words, const Call &call) {
  try {
    call();
    ADD_FAILURE() << "served, instead of refused with: " << words;
  } catch (const std::runtime_error &error) {
    EXPECT_PRED_FORMAT2(testing::IsSubstring, words, error.what());
  }
}

} // namespace ztk

// What the convolution-like rule generators share: recording pairs, and running over a batch.
//
// A serial driver and its parallel twin give the same lists and the same rows. Within a list the samples
// come in batch order, and the sites of a sample in the order of its map.
#pragma once

#include "Base/Parallel.h"
#include "Metadata/Metadata.h"

#include <span>
#include <tuple>
#include <utility>

namespace ztk {

inline void appendPair(std::vector<Int> &list, Int first, Int second) {
  list.push_back(first);
  list.push_back(second);
}

/// Concatenates per-sample rulebooks list by list, adding a sample's shift to its output rows.
inline RuleBook mergeRuleBooks(const std::vector<RuleBook> &rbs, const std::vector<Int> &shifts, Int nLists) {
  RuleBook rules(nLists);
  parallelFor(nLists, [&](int64_t k) {
    std::vector<Int> &list = rules[k];
    std::size_t length = 0;
    for (const RuleBook &sample : rbs)
      length += sample[k].size();
    list.reserve(length);
    for (std::size_t i = 0; i < rbs.size(); ++i) {
      const std::size_t start = list.size();
      list.insert(list.end(), rbs[i][k].begin(), rbs[i][k].end());
      if (const Int shift = shifts[i])
        for (std::size_t entry = start + 1; entry < list.size(); entry += 2)
          list[entry] += shift;
    }
  });
  return rules;
}

// Generators that create output sites: generate(inputGrid, outputGrid, rules).

/// How a generator enters an output point that its map may hold already. An insert can grow a full table
/// before it finds the point there, and so changes the order of the map; a look-up first never does.
enum class Entry { insert, lookUpFirst };

/// Pairs every input site with each point of outputsOf(site), in the list listOf(site, point). The points
/// become output sites, numbered from `outputGrid.ctr` on in the order of their discovery.
template <Entry entry = Entry::insert, Int dimension, typename Outputs, typename List>
void pairWithOutputs(const SparseGrid<dimension> &inputGrid, SparseGrid<dimension> &outputGrid,
                     RuleBook &rules, const Outputs &outputsOf, const List &listOf) {
  for (const auto &[site, value] : inputGrid.mp)
    for (const Point<dimension> &point : outputsOf(site)) {
      auto output = outputGrid.mp.end();
      if constexpr (entry == Entry::lookUpFirst)
        output = outputGrid.mp.find(point);
      if (output == outputGrid.mp.end()) {
        bool isNew;
        std::tie(output, isNew) = outputGrid.mp.insert({point, outputGrid.ctr});
        if (isNew)
          outputGrid.ctr = toCount(int64_t(outputGrid.ctr) + 1, "the number of output sites");
      }
      appendPair(rules[listOf(site, point)], inputGrid.ctr + value, output->second);
    }
}

/// Leaves batch-wide rows in the maps, and no lists at all for a batch without samples.
template <Int dimension, typename Generator>
Int createSites(const SparseGrids<dimension> &input_SGs, SparseGrids<dimension> &output_SGs, RuleBook &rules,
                const Generator &generate) {
  rules.clear();
  output_SGs = SparseGrids<dimension>(input_SGs.size());
  Int output_nActive = 0;
  for (std::size_t i = 0; i < input_SGs.size(); ++i) {
    output_SGs[i].ctr = output_nActive;
    generate(input_SGs[i], output_SGs[i], rules);
    output_nActive = std::exchange(output_SGs[i].ctr, 0);
  }
  return output_nActive;
}

/// Turns the site count in each grid's `ctr` into the grid's first row, and returns the total.
template <Int dimension> Int countsToFirstRows(SparseGrids<dimension> &SGs) {
  Int total = 0;
  for (SparseGrid<dimension> &grid : SGs)
    total = toCount(int64_t(total) + std::exchange(grid.ctr, total), "the number of sites");
  return total;
}

/// Leaves each sample's first row in its `ctr`, and values counted from 0 in its map.
template <Int dimension, typename Generator>
Int createSites_OMP(const SparseGrids<dimension> &input_SGs, SparseGrids<dimension> &output_SGs,
                    RuleBook &rules, Int nLists, const Generator &generate) {
  output_SGs = SparseGrids<dimension>(input_SGs.size());
  std::vector<RuleBook> rbs(input_SGs.size());
  parallelFor(rbs.size(), [&](int64_t i) { generate(input_SGs[i], output_SGs[i], rbs[i]); });
  const Int output_nActive = countsToFirstRows(output_SGs);
  std::vector<Int> firstRows;
  for (const SparseGrid<dimension> &grid : output_SGs)
    firstRows.push_back(grid.ctr);
  rules = mergeRuleBooks(rbs, firstRows, nLists);
  return output_nActive;
}

// Generators whose output sites are their input sites: generate(grid, rules) returns its number of pairs.

/// The point at `step` from `site`. Beyond the ends of Int it is the one point that no map holds.
template <Int dimension> Point<dimension> displaced(const Point<dimension> &site, const Int *step) {
  Point<dimension> point;
  bool overflow = false;
  for (Int i = 0; i < dimension; ++i)
    overflow |= __builtin_add_overflow(site[i], step[i], &point[i]);
  return overflow ? emptyKey<dimension> : point;
}

/// One bit per hash value, which turns away all but a few of the points that are not sites. Unlike a lookup
/// in the map it takes no branch, and those are mostly mispredicted when half the points are missing.
template <Int dimension> class SiteFilter {
public:
  explicit SiteFilter(const SparseGrid<dimension> &grid) : words(grid.mp.size() / 2 + 1) {
    for (const auto &[site, value] : grid.mp) {
      const uint64_t bit = bitOf(site);
      words[bit / 32] |= 1u << bit % 32;
    }
  }

  bool mayHold(const Point<dimension> &point) const {
    const uint64_t bit = bitOf(point);
    return words[bit / 32] >> bit % 32 & 1;
  }

private:
  uint64_t bitOf(const Point<dimension> &point) const {
    const uint32_t mixed = uint32_t(IntArrayHash<dimension>()(point)) * 2654435769u;
    return mixed * words.size() >> 27;
  }

  std::vector<uint32_t> words;
};

/// forEachNeighbour(site, visit) visits one point per list; those that are sites are paired with `site`.
template <Int dimension, typename Neighbours>
[[gnu::flatten]] double pairWithNeighbours(const SparseGrid<dimension> &grid, RuleBook &rules,
                                           const Neighbours &forEachNeighbour) {
  struct Candidate {
    Point<dimension> point;
    Int list, row;
  };
  constexpr std::size_t batch = 128;
  const SiteFilter<dimension> filter(grid);
  std::vector<Candidate> candidates(batch + rules.size());
  int64_t countActiveInputs = 0;

  for (auto site = grid.mp.begin(), end = grid.mp.end(); site != end;) {
    std::size_t n = 0;
    for (; site != end && n < batch; ++site) {
      const Int row = grid.ctr + site->second;
      Int rulesOffset = 0;
      forEachNeighbour(site->first, [&](const Point<dimension> &point) {
        candidates[n] = {point, rulesOffset++, row};
        n += filter.mayHold(point);
      });
    }
    for (const Candidate &candidate : std::span(candidates.data(), n))
      prefetch(grid.slotOf(candidate.point));
    for (const auto &[point, list, row] : std::span(candidates.data(), n))
      if (const Int neighbour = grid.rowOf(point); neighbour >= 0) {
        appendPair(rules[list], neighbour, row);
        ++countActiveInputs;
      }
  }
  return double(countActiveInputs);
}

template <Int dimension, typename Generator>
Int keepSites(const SparseGrids<dimension> &SGs, RuleBook &rules, Int nLists, const Generator &generate) {
  rules.assign(nLists, {});
  int64_t count = 0;
  for (const SparseGrid<dimension> &grid : SGs)
    count += int64_t(generate(grid, rules));
  return Int(count);
}

template <Int dimension, typename Generator>
Int keepSites_OMP(const SparseGrids<dimension> &SGs, RuleBook &rules, Int nLists, const Generator &generate) {
  std::vector<RuleBook> rbs(SGs.size());
  parallelFor(SGs.size(), [&](int64_t i) {
    rbs[i].resize(nLists);
    generate(SGs[i], rbs[i]);
  });
  rules = mergeRuleBooks(rbs, std::vector<Int>(SGs.size(), 0), nLists);
  int64_t count = 0;
  for (const std::vector<Int> &list : rules)
    count += pairCount(list);
  return Int(count);
}

} // namespace ztk

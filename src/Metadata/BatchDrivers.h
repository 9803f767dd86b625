// What the convolution-like rule generators share: recording pairs, and running over a batch.
//
// A serial driver and its parallel twin give the same lists and the same rows. Within a list the samples
// come in batch order, and the sites of a sample in the order of its map. The parallel drivers cut each
// sample into runs of sites that follow each other in that order, give each run lists of its own, and join
// them run after run, so that every list comes out as the serial driver writes it.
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

/// Sites of sample `sample` that follow each other in the order of its map.
template <Int dimension> struct SiteRun {
  using Iterator = typename SparseGridMap<dimension>::const_iterator;

  std::size_t sample;
  const SparseGrid<dimension> *grid;
  Iterator first, last;

  Iterator begin() const { return first; }
  Iterator end() const { return last; }
};

template <Int dimension> SiteRun<dimension> allSites(const SparseGrid<dimension> &grid) {
  return {0, &grid, grid.mp.begin(), grid.mp.end()};
}

/// Fewer sites are not worth a thread.
inline constexpr int64_t sitesPerRun = 2048;

/// The samples in batch order, each cut into one or more runs, about as many over the batch as keep the
/// threads busy. The cuts fall at even slots of a table, over which the hash spreads the sites evenly.
template <Int dimension> std::vector<SiteRun<dimension>> runsOf(const SparseGrids<dimension> &SGs) {
  int64_t total = 0;
  for (const SparseGrid<dimension> &grid : SGs)
    total += grid.mp.size();
  const int threads = threadCount();
  const int64_t wanted = threads == 1 ? 1 : int64_t(threads) * maxSharesPerThread;
  std::vector<SiteRun<dimension>> runs;
  for (std::size_t i = 0; i < SGs.size(); ++i) {
    const SparseGrid<dimension> &grid = SGs[i];
    const int64_t sites = grid.mp.size();
    const int64_t cuts =
        std::max<int64_t>(1, std::min(sites / sitesPerRun, sites * wanted / std::max<int64_t>(total, 1)));
    const std::size_t slots = grid.mp.bucket_count();
    auto first = grid.mp.begin();
    for (int64_t cut = 1; cut <= cuts; ++cut) {
      const auto last = cut == cuts ? grid.mp.end() : grid.siteFrom(slots * cut / cuts);
      runs.push_back({i, &grid, first, last});
      first = last;
    }
  }
  return runs;
}

/// Where the runs of each sample begin, and where the last ends. Every sample has a run, if an empty one.
template <Int dimension>
std::vector<std::size_t> firstRunOfEachSample(const std::vector<SiteRun<dimension>> &runs,
                                              std::size_t samples) {
  std::vector<std::size_t> first(samples + 1, runs.size());
  for (std::size_t r = runs.size(); r-- > 0;)
    first[runs[r].sample] = r;
  return first;
}

/// Concatenates the rulebooks of samples or runs list by list, adding the shift of each to its output rows.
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

// Generators that create output sites.

/// How a generator enters an output point that its map may hold already. An insert can grow a full table
/// before it finds the point there, and so changes the order of the map; a look-up first never does.
enum class Entry { insert, lookUpFirst };

/// Where a generator that creates output sites pairs an input site: with each point of outputsOf(site), in
/// the list listOf(site, point).
template <Entry how, typename Outputs, typename List> struct Windows {
  static constexpr Entry entry = how;
  Outputs outputsOf;
  List listOf;
};

template <Entry entry = Entry::insert, typename Outputs, typename List>
Windows<entry, Outputs, List> windows(const Outputs &outputsOf, const List &listOf) {
  return {outputsOf, listOf};
}

/// The value of `point` in the output map. A point that is new there takes `outputGrid.ctr` as its value,
/// and the count grows.
template <Entry entry, Int dimension>
Int enter(SparseGrid<dimension> &outputGrid, const Point<dimension> &point) {
  auto output = outputGrid.mp.end();
  if constexpr (entry == Entry::lookUpFirst)
    output = outputGrid.mp.find(point);
  if (output == outputGrid.mp.end()) {
    bool isNew;
    std::tie(output, isNew) = outputGrid.mp.insert({point, outputGrid.ctr});
    if (isNew)
      outputGrid.ctr = toCount(int64_t(outputGrid.ctr) + 1, "the number of output sites");
  }
  return output->second;
}

/// Pairs every input site of one sample with the points of its windows. The points become output sites,
/// numbered from `outputGrid.ctr` on in the order of their discovery.
template <Int dimension, typename Windows>
void pairWithOutputs(const SparseGrid<dimension> &inputGrid, SparseGrid<dimension> &outputGrid,
                     RuleBook &rules, const Windows &windows) {
  for (const auto &[site, value] : inputGrid.mp)
    for (const Point<dimension> &point : windows.outputsOf(site)) {
      const Int output = enter<Windows::entry, dimension>(outputGrid, point);
      appendPair(rules[windows.listOf(site, point)], inputGrid.ctr + value, output);
    }
}

/// Leaves batch-wide rows in the maps, and no lists at all for a batch without samples. The generator is
/// generate(inputGrid, outputGrid, rules), for one sample.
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

/// Enters the points of the windows of a run's sites in the output map, in the order of the serial driver,
/// and appends their values to `values`.
template <Int dimension, typename Windows>
void enterOutputs(const SiteRun<dimension> &run, SparseGrid<dimension> &outputGrid, const Windows &windows,
                  std::vector<Int> &values) {
  constexpr std::size_t batch = 64;
  std::vector<Point<dimension>> points;
  for (auto site = run.begin(), end = run.end(); site != end;) {
    points.clear();
    for (; site != end && points.size() < batch; ++site)
      for (const Point<dimension> &point : windows.outputsOf(site->first))
        points.push_back(point);
    for (const Point<dimension> &point : points)
      prefetch(outputGrid.slotOf(point));
    for (const Point<dimension> &point : points)
      values.push_back(enter<Windows::entry, dimension>(outputGrid, point));
  }
}

/// Leaves each sample's first row in its `ctr`, and values counted from 0 in its map.
///
/// The order of a sample's output map is that of its inserts, so they are made one after another as the
/// serial driver makes them, one sample on each thread. The pairs are written after, on every thread, run
/// by run, from the values that the inserts found.
template <Int dimension, typename Windows>
Int createSites_OMP(const SparseGrids<dimension> &input_SGs, SparseGrids<dimension> &output_SGs,
                    RuleBook &rules, Int nLists, const Windows &windows) {
  output_SGs = SparseGrids<dimension>(input_SGs.size());
  std::vector<RuleBook> rbs;
  std::vector<std::size_t> sampleOf;
  if (threadCount() == 1) {
    // Where no other thread could write the pairs, one pass does all.
    rbs.resize(input_SGs.size());
    for (std::size_t i = 0; i < input_SGs.size(); ++i) {
      rbs[i].resize(nLists);
      pairWithOutputs(input_SGs[i], output_SGs[i], rbs[i], windows);
      sampleOf.push_back(i);
    }
  } else {
    const std::vector<SiteRun<dimension>> runs = runsOf(input_SGs);
    const std::vector<std::size_t> firstRun = firstRunOfEachSample(runs, input_SGs.size());
    std::vector<std::vector<Int>> outputs(runs.size());
    parallelFor(input_SGs.size(), [&](int64_t i) {
      for (std::size_t r = firstRun[i]; r < firstRun[i + 1]; ++r)
        enterOutputs(runs[r], output_SGs[i], windows, outputs[r]);
    });
    rbs.resize(runs.size());
    parallelFor(runs.size(), [&](int64_t r) {
      rbs[r].resize(nLists);
      const Int firstRow = runs[r].grid->ctr, *output = outputs[r].data();
      for (const auto &[site, value] : runs[r])
        for (const Point<dimension> &point : windows.outputsOf(site))
          appendPair(rbs[r][windows.listOf(site, point)], firstRow + value, *output++);
      outputs[r] = {};
    });
    for (const SiteRun<dimension> &run : runs)
      sampleOf.push_back(run.sample);
  }
  const Int output_nActive = countsToFirstRows(output_SGs);
  std::vector<Int> firstRows;
  for (const std::size_t sample : sampleOf)
    firstRows.push_back(output_SGs[sample].ctr);
  rules = mergeRuleBooks(rbs, firstRows, nLists);
  return output_nActive;
}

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
  /// Holds no site yet, and is made to hold `sites` of them.
  explicit SiteFilter(std::size_t sites = 0) : words(sites / 2 + 1) {}

  explicit SiteFilter(const SparseGrid<dimension> &grid) : SiteFilter(grid.mp.size()) { add(allSites(grid)); }

  void add(const SiteRun<dimension> &run) {
    for (const auto &[site, value] : run) {
      const uint64_t bit = bitOf(site);
      words[bit / 32] |= 1u << bit % 32;
    }
  }

  /// Adds the sites of a filter of the same size.
  SiteFilter &operator|=(const SiteFilter &other) {
    for (std::size_t i = 0; i < words.size(); ++i)
      words[i] |= other.words[i];
    return *this;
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

/// forEachNeighbour(site, visit) visits one point per list; those that are sites of the run's sample are
/// paired with `site`, for each site of the run. Returns the number of pairs.
template <Int dimension, typename Neighbours>
[[gnu::flatten]] double pairWithNeighbours(const SiteRun<dimension> &run, const SiteFilter<dimension> &filter,
                                           RuleBook &rules, const Neighbours &forEachNeighbour) {
  struct Candidate {
    Point<dimension> point;
    Int list, row;
  };
  constexpr std::size_t batch = 128;
  const SparseGrid<dimension> &grid = *run.grid;
  std::vector<Candidate> candidates(batch + rules.size());
  int64_t countActiveInputs = 0;

  for (auto site = run.begin(), end = run.end(); site != end;) {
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

// Generators whose output sites are their input sites, given by the neighbours that forEachNeighbour(site,
// visit) visits, one for each of `nLists` lists.

template <Int dimension, typename Neighbours>
Int keepSites(const SparseGrids<dimension> &SGs, RuleBook &rules, Int nLists,
              const Neighbours &forEachNeighbour) {
  rules.assign(nLists, {});
  int64_t count = 0;
  for (const SparseGrid<dimension> &grid : SGs)
    count += int64_t(pairWithNeighbours(allSites(grid), SiteFilter(grid), rules, forEachNeighbour));
  return Int(count);
}

template <Int dimension, typename Neighbours>
Int keepSites_OMP(const SparseGrids<dimension> &SGs, RuleBook &rules, Int nLists,
                  const Neighbours &forEachNeighbour) {
  const std::vector<SiteRun<dimension>> runs = runsOf(SGs);
  std::vector<SiteFilter<dimension>> marks(runs.size());
  parallelFor(runs.size(), [&](int64_t r) {
    marks[r] = SiteFilter<dimension>(runs[r].grid->mp.size());
    marks[r].add(runs[r]);
  });
  const std::vector<std::size_t> firstRun = firstRunOfEachSample(runs, SGs.size());
  std::vector<SiteFilter<dimension>> filters(SGs.size());
  parallelFor(SGs.size(), [&](int64_t i) {
    filters[i] = std::move(marks[firstRun[i]]);
    for (std::size_t r = firstRun[i] + 1; r < firstRun[i + 1]; ++r)
      filters[i] |= marks[r];
  });
  std::vector<RuleBook> rbs(runs.size());
  parallelFor(runs.size(), [&](int64_t r) {
    rbs[r].resize(nLists);
    // A site is in at most one pair of a list, so that many pairs need no copy as a list grows. Memory that
    // is reserved and never written costs no page; for long filters only a share of it is reserved.
    const std::size_t sites = std::distance(runs[r].begin(), runs[r].end());
    for (std::vector<Int> &list : rbs[r])
      list.reserve(2 * sites * std::min(nLists, 32) / nLists);
    pairWithNeighbours(runs[r], filters[runs[r].sample], rbs[r], forEachNeighbour);
  });
  rules = mergeRuleBooks(rbs, std::vector<Int>(runs.size(), 0), nLists);
  int64_t count = 0;
  for (const std::vector<Int> &list : rules)
    count += pairCount(list);
  return Int(count);
}

} // namespace ztk

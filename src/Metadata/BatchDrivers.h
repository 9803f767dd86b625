// What the convolution-like rule generators share: recording pairs, and running over a batch.
//
// A serial driver and its parallel twin give the same lists and the same rows. Within a list the samples
// come in batch order, and the sites of a sample in the order of its map. The parallel drivers cut each
// large sample into runs of sites that follow each other in that order, and gather small samples into spans
// of runs that are worth a thread. Each span has lists of its own, joined span after span, so that every
// list comes out as the serial driver writes it. What a build keeps beside its result, on any number of
// threads, is a few bytes for each site and a few pages for each span.
#pragma once

#include "Base/Parallel.h"
#include "Metadata/Metadata.h"

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <span>
#include <tuple>
#include <utility>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace ztk {

inline void appendPair(std::vector<Int> &list, Int first, Int second) {
  list.push_back(first);
  list.push_back(second);
}

/// Sites of sample `sample` that follow each other in the order of its map.
template <Int dimension> struct SiteRun {
  using Iterator = typename SparseGridMap<dimension>::const_iterator;

  /// A batch has fewer samples than Int can count, and a batch of one-site samples has as many runs.
  uint32_t sample;
  /// Whether the run is the only one of its sample.
  bool whole;
  const SparseGrid<dimension> *grid;
  Iterator first, last;

  Iterator begin() const { return first; }
  Iterator end() const { return last; }

  bool isWholeSample() const { return whole; }

  /// Counted, unless the run is a whole sample.
  int64_t countSites() const {
    return isWholeSample() ? int64_t(grid->mp.size()) : std::distance(first, last);
  }
};

/// Calls visit(site) for each site of `run`, in order. Unlike the run's iterator, which takes a branch at
/// each slot of the table, a half of which it mispredicts, this tests a block of slots at once.
template <Int dimension, typename Visit>
[[gnu::always_inline]] inline void forEachSite(const SiteRun<dimension> &run, const Visit &visit) {
  constexpr std::size_t block = 32;
  const auto *slot = run.first.pos, *end = run.last.pos;
  while (slot < end) {
    const std::size_t n = std::min<std::size_t>(block, end - slot);
    uint32_t held = 0;
    for (std::size_t i = 0; i < n; ++i)
      held |= uint32_t(!PointEqual<dimension>()(slot[i].first, emptyKey<dimension>)) << i;
    for (; held; held &= held - 1)
      visit(slot[std::countr_zero(held)]);
    slot += n;
  }
}

template <Int dimension>
SiteRun<dimension> allSites(const SparseGrid<dimension> &grid, std::size_t sample = 0) {
  return {uint32_t(sample), true, &grid, grid.mp.begin(), grid.mp.end()};
}

/// Fewer sites are not worth a thread.
inline constexpr int64_t sitesPerRun = 2048;

/// About as many runs over a batch as keep the threads busy.
inline int64_t runsWanted() {
  const int threads = threadCount();
  return threads == 1 ? 1 : int64_t(threads) * maxSharesPerThread;
}

/// The samples in batch order, each cut into one or more runs, about runsWanted() over the batch. The cuts
/// fall at even slots of a table, over which the hash spreads scattered sites evenly. Sites that lie close
/// together, as a line or a block does, may fill one part of the table and leave the rest empty: the runs
/// that would hold none are left out, so that every run of a sample that is cut has sites, and a sample whose
/// sites all fall in one run is whole.
template <Int dimension> std::vector<SiteRun<dimension>> runsOf(const SparseGrids<dimension> &SGs) {
  int64_t total = 0;
  for (const SparseGrid<dimension> &grid : SGs)
    total += grid.mp.size();
  const int64_t wanted = runsWanted();
  std::vector<SiteRun<dimension>> runs;
  for (std::size_t i = 0; i < SGs.size(); ++i) {
    const SparseGrid<dimension> &grid = SGs[i];
    const int64_t sites = grid.mp.size();
    const int64_t cuts =
        std::max<int64_t>(1, std::min(sites / sitesPerRun, sites * wanted / std::max<int64_t>(total, 1)));
    const std::size_t slots = grid.mp.bucket_count();
    const std::size_t firstRun = runs.size();
    auto first = grid.mp.begin();
    for (int64_t cut = 1; cut <= cuts; ++cut) {
      const auto last = cut == cuts ? grid.mp.end() : grid.siteFrom(slots * cut / cuts);
      if (first != last || cuts == 1)
        runs.push_back({uint32_t(i), cuts == 1, &grid, first, last});
      first = last;
    }
    if (runs.size() == firstRun + 1)
      runs.back().whole = true;
  }
  return runs;
}

/// One run for each sample, which holds all its sites.
template <Int dimension> std::vector<SiteRun<dimension>> wholeSamples(const SparseGrids<dimension> &SGs) {
  std::vector<SiteRun<dimension>> runs;
  for (std::size_t i = 0; i < SGs.size(); ++i)
    runs.push_back(allSites(SGs[i], i));
  return runs;
}

/// For each run, the number of sites of its sample that come before it in the order of the map. Only the
/// runs of samples that are cut into several are counted.
template <Int dimension> std::vector<int64_t> sitesBefore(const std::vector<SiteRun<dimension>> &runs) {
  std::vector<int64_t> sites(runs.size());
  parallelFor(runs.size(), [&](int64_t r) { sites[r] = runs[r].countSites(); });
  std::vector<int64_t> before(runs.size());
  for (std::size_t r = 1; r < runs.size(); ++r)
    if (runs[r].sample == runs[r - 1].sample)
      before[r] = before[r - 1] + sites[r - 1];
  return before;
}

/// Runs that one thread takes in turn, writing into one set of lists: each run of a sample that is cut into
/// several is a span of its own, and whole samples follow each other in a span until they are worth a thread
/// together. Returns where each span begins, and where the last ends. On one thread, one span holds all.
template <Int dimension> std::vector<std::size_t> spansOf(const std::vector<SiteRun<dimension>> &runs) {
  int64_t total = 0;
  for (std::size_t r = 0; r < runs.size(); ++r)
    if (r == 0 || runs[r].sample != runs[r - 1].sample)
      total += runs[r].grid->mp.size();
  const int64_t enough = std::max(sitesPerRun, total / runsWanted());
  std::vector<std::size_t> first;
  int64_t sites = enough; // in the span that is open
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const bool whole = runs[r].isWholeSample();
    if (!whole || sites >= enough) {
      first.push_back(r);
      sites = 0;
    }
    sites += whole ? int64_t(runs[r].grid->mp.size()) : enough;
  }
  first.push_back(runs.size());
  return first;
}

/// A list that is worth a call to the system to give its pages back.
inline constexpr std::size_t longList = (std::size_t(64) << 10) / sizeof(Int);

/// Frees a list whose pairs have been copied, and with `givePagesBack`, gives its whole pages back to the
/// system at once. The allocator of the thread that filled the list may keep them otherwise, and a join of
/// many lists into one would hold both at their largest.
inline void release(std::vector<Int> &list, bool givePagesBack) {
#ifdef MADV_DONTNEED
  static const uintptr_t page = sysconf(_SC_PAGESIZE);
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(list.data()) + page - 1) & ~(page - 1);
  const uintptr_t end = reinterpret_cast<uintptr_t>(list.data() + list.capacity()) & ~(page - 1);
  // The list's own memory, which is never read again; what the allocator writes there as it frees the list
  // comes after.
  if (givePagesBack && end > begin)
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
#endif
  std::vector<Int>().swap(list);
}

/// Concatenates the rulebooks of spans list by list, freeing each list of a span once it is copied. A
/// single rulebook is the result as it stands, but for the room that its lists were given and did not use.
///
/// The pages of a long list are given back as it is copied. Those of the short lists are given back too
/// where the rulebook is large: a call to the system stops every thread to forget the pages, which costs
/// more than a small rulebook holds twice over, but little beside the time that a large one takes to build.
inline RuleBook joinRuleBooks(std::vector<RuleBook> parts, Int nLists) {
  if (parts.size() == 1) {
    for (std::vector<Int> &list : parts[0])
      if (list.size() < list.capacity() / 2)
        list.shrink_to_fit();
    return std::move(parts[0]);
  }
  constexpr std::size_t largeRuleBook = (std::size_t(32) << 20) / sizeof(Int);
  std::size_t total = 0;
  for (const RuleBook &part : parts)
    for (const std::vector<Int> &list : part)
      total += list.size();
  RuleBook rules(nLists);
  parallelFor(nLists, [&](int64_t k) {
    std::vector<Int> &list = rules[k];
    std::size_t length = 0;
    for (const RuleBook &part : parts)
      length += part[k].size();
    list.reserve(length);
    for (RuleBook &part : parts) {
      list.insert(list.end(), part[k].begin(), part[k].end());
      release(part[k], total >= largeRuleBook || part[k].capacity() >= longList);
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
/// numbered from `outputGrid.ctr` on in the order of their discovery; their rows are `firstRow` plus that.
template <Int dimension, typename Windows>
void pairWithOutputs(const SparseGrid<dimension> &inputGrid, SparseGrid<dimension> &outputGrid,
                     RuleBook &rules, const Windows &windows, Int firstRow = 0) {
  for (const auto &[site, value] : inputGrid.mp)
    for (const Point<dimension> &point : windows.outputsOf(site)) {
      const Int output = enter<Windows::entry, dimension>(outputGrid, point);
      // Beyond the end of Int the count stops the build after this sample.
      appendPair(rules[windows.listOf(site, point)], inputGrid.ctr + value, Int(firstRow + int64_t(output)));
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
/// serial driver makes them, one sample on each thread, or one span of whole samples. The pairs are written
/// after, on every thread, span by span, from the values that the inserts found.
template <Int dimension, typename Windows>
Int createSites_OMP(const SparseGrids<dimension> &input_SGs, SparseGrids<dimension> &output_SGs,
                    RuleBook &rules, Int nLists, const Windows &windows) {
  output_SGs = SparseGrids<dimension>(input_SGs.size());
  if (threadCount() == 1) {
    // Where no other thread could write the pairs, one pass does all.
    rules.assign(nLists, {});
    Int firstRow = 0;
    for (std::size_t i = 0; i < input_SGs.size(); ++i) {
      pairWithOutputs(input_SGs[i], output_SGs[i], rules, windows, firstRow);
      firstRow = toCount(int64_t(firstRow) + output_SGs[i].ctr, "the number of sites");
    }
    return countsToFirstRows(output_SGs);
  }

  const std::vector<SiteRun<dimension>> runs = runsOf(input_SGs);
  const std::vector<std::size_t> spans = spansOf(runs);
  const std::size_t nSpans = spans.size() - 1;
  // The spans of a sample that is cut into several runs enter their points on one thread.
  std::vector<std::size_t> inTurn;
  for (std::size_t s = 0; s < nSpans; ++s)
    if (s == 0 || runs[spans[s]].isWholeSample() || runs[spans[s - 1]].isWholeSample() ||
        runs[spans[s]].sample != runs[spans[s - 1]].sample)
      inTurn.push_back(s);
  inTurn.push_back(nSpans);
  std::vector<std::vector<Int>> values(nSpans);
  parallelFor(inTurn.size() - 1, [&](int64_t t) {
    for (std::size_t s = inTurn[t]; s < inTurn[t + 1]; ++s)
      for (std::size_t r = spans[s]; r < spans[s + 1]; ++r)
        enterOutputs(runs[r], output_SGs[runs[r].sample], windows, values[s]);
  });
  const Int output_nActive = countsToFirstRows(output_SGs);

  std::vector<RuleBook> parts(nSpans);
  parallelFor(nSpans, [&](int64_t s) {
    parts[s].resize(nLists);
    const Int *value = values[s].data();
    for (std::size_t r = spans[s]; r < spans[s + 1]; ++r) {
      const Int inputRow = runs[r].grid->ctr, outputRow = output_SGs[runs[r].sample].ctr;
      for (const auto &[site, row] : runs[r])
        for (const Point<dimension> &point : windows.outputsOf(site))
          appendPair(parts[s][windows.listOf(site, point)], inputRow + row, outputRow + *value++);
    }
    release(values[s], values[s].capacity() >= longList);
  });
  rules = joinRuleBooks(std::move(parts), nLists);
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
  /// The number of words that a filter of `sites` sites takes.
  static std::size_t size(std::size_t sites) { return sites / 2 + 1; }

  /// Over `words`, which are zeroed.
  explicit SiteFilter(std::span<uint32_t> words) : words(words) {}

  void add(const SiteRun<dimension> &run) const {
    forEachSite(run, [&](const auto &site) { set(bitOf(site.first)); });
  }

  bool mayHold(const Point<dimension> &point) const {
    const uint64_t bit = bitOf(point);
    return words[bit / 32] >> bit % 32 & 1;
  }

  uint64_t bitOf(const Point<dimension> &point) const {
    const uint32_t mixed = uint32_t(IntArrayHash<dimension>()(point)) * 2654435769u;
    return mixed * words.size() >> 27;
  }

  void set(uint64_t bit) const { words[bit / 32] |= 1u << bit % 32; }

  std::size_t wordCount() const { return words.size(); }

  /// The words can be cut into parts of 2^shift words, which threads fill side by side: the least shift
  /// that makes at most `wanted` parts, and in none of which a bit's place passes 32 bits.
  int partShift(std::size_t wanted) const {
    return std::min(26, int(std::bit_width((words.size() - 1) / std::max<std::size_t>(wanted, 1))));
  }

private:
  std::span<uint32_t> words;
};

/// The filters of a batch's samples, side by side in one array: about two bytes a site, however the samples
/// are cut into runs. They are filled in stages, each of whose items may take a thread of its own.
template <Int dimension> class SiteFilters {
public:
  /// Room for the filters of `runs`, which hold every sample, in batch order; fill(stage, item) fills them.
  explicit SiteFilters(const std::vector<SiteRun<dimension>> &runs) : runs(runs), first{0} {
    for (std::size_t r = 0; r < runs.size(); ++r)
      if (r == 0 || runs[r].sample != runs[r - 1].sample)
        first.push_back(first.back() + SiteFilter<dimension>::size(runs[r].grid->mp.size()));
    words.resize(first.back());

    // The runs of a sample that is cut would set bits all over one filter, whose cache lines would then pass
    // from thread to thread. So each run sorts its sites' bits by the part of the filter that they fall in,
    // and each part is then filled on one thread, from the bits of every run. Until then the bits take about
    // five bytes a site.
    std::size_t cutRuns = 0;
    for (std::size_t r = 0; r < runs.size(); ++r)
      if (!runs[r].isWholeSample()) {
        if (cut.empty() || cut.back().sample != runs[r].sample)
          cut.push_back({runs[r].sample, r, r, cutRuns, 0, 0});
        cut.back().endRun = r + 1;
        ++cutRuns;
      }
    for (std::size_t c = 0; c < cut.size(); ++c) {
      const SiteFilter<dimension> filter = (*this)[cut[c].sample];
      cut[c].shift = filter.partShift(cut[c].endRun - cut[c].firstRun);
      cut[c].parts = ((filter.wordCount() - 1) >> cut[c].shift) + 1;
      for (std::size_t part = 0; part < cut[c].parts; ++part)
        parts.push_back({c, part});
    }
    sorted.resize(cutRuns);
  }

  /// Filled on one thread.
  static SiteFilters filled(const std::vector<SiteRun<dimension>> &runs) {
    SiteFilters filters(runs);
    for (int stage = 0; stage < stages; ++stage)
      for (int64_t item = 0; item < filters.items(stage); ++item)
        filters.fill(stage, item);
    return filters;
  }

  static constexpr int stages = 3;

  /// Stage 0 takes the runs; stage 1, the parts of the filters of samples that are cut; stage 2 frees the
  /// bits of all their runs, in turn, on one thread. Freed part by part by the threads that filled the parts,
  /// or run by run by many threads, they left the allocators holding more while the pairs were made: up to a
  /// fifth more at the peak.
  int64_t items(int stage) const {
    return stage == 0 ? std::ssize(runs) : stage == 1 ? std::ssize(parts) : int64_t(!sorted.empty());
  }

  /// Once every item of the stages before.
  void fill(int stage, int64_t item) {
    if (stage == 2)
      return void(std::vector<SortedBits>().swap(sorted));
    if (stage == 1)
      return fillPart(parts[item]);
    const SiteRun<dimension> &run = runs[item];
    if (run.isWholeSample())
      return (*this)[run.sample].add(run);
    sortBits(item);
  }

  SiteFilter<dimension> operator[](std::size_t sample) const {
    return SiteFilter<dimension>(std::span(words).subspan(first[sample], first[sample + 1] - first[sample]));
  }

private:
  struct CutSample {
    std::size_t sample, firstRun, endRun, firstSorted, parts;
    int shift;
  };
  struct Part {
    std::size_t cut, part;
  };

  void sortBits(std::size_t r) {
    const CutSample &sample = *std::prev(std::ranges::upper_bound(cut, r, {}, &CutSample::firstRun));
    sorted[sample.firstSorted + r - sample.firstRun] =
        SortedBits((*this)[sample.sample], runs[r], sample.shift, sample.parts);
  }

  void fillPart(const Part &part) {
    const CutSample &sample = cut[part.cut];
    const SiteFilter<dimension> filter = (*this)[sample.sample];
    const uint64_t firstBit = uint64_t(part.part) << (sample.shift + 5);
    const std::span bitsOfRuns(sorted.begin() + sample.firstSorted, sample.endRun - sample.firstRun);
    for (const SortedBits &bits : bitsOfRuns)
      for (const uint32_t bit : bits.of(part.part))
        filter.set(firstBit + bit);
  }

  /// The bits of a run's sites by the part of 2^shift words of their filter that they fall in, each counted
  /// from its part's first bit.
  class SortedBits {
  public:
    SortedBits() = default;

    SortedBits(const SiteFilter<dimension> &filter, const SiteRun<dimension> &run, int shift,
               std::size_t parts)
        : byPart(parts) {
      // As many as the run's share of the table promises, with a margin, so that few lists grow.
      const SparseGridMap<dimension> &map = run.grid->mp;
      const double sites =
          double(run.last.pos - run.first.pos) * double(map.size()) / double(map.bucket_count());
      for (std::vector<uint32_t> &bits : byPart)
        bits.reserve(std::size_t(1.25 * sites / double(parts)) + 16);
      const int bitShift = shift + 5;
      const uint64_t inPart = (uint64_t(1) << bitShift) - 1;
      forEachSite(run, [&](const auto &site) {
        const uint64_t bit = filter.bitOf(site.first);
        byPart[bit >> bitShift].push_back(uint32_t(bit & inPart));
      });
    }

    const std::vector<uint32_t> &of(std::size_t part) const { return byPart[part]; }

  private:
    std::vector<std::vector<uint32_t>> byPart;
  };

  const std::vector<SiteRun<dimension>> &runs;
  std::vector<std::size_t> first;
  mutable std::vector<uint32_t> words;
  std::vector<CutSample> cut;
  std::vector<Part> parts;
  std::vector<SortedBits> sorted;
};

/// Gives the lists of a span room as they grow. A short list grows as a vector does, so that the many short
/// lists of sparse sites share pages. A list that grows long is given room for what the sites still to come
/// promise, at the rate at which it has filled so far and with a margin, and never for more than a pair for
/// each site of the span. So a list is seldom copied, and what it is given beyond its pairs is a share of
/// them: room that is reserved and never touched costs no page, but it counts against the address space of
/// the process, which a job may have limited.
class ListRoom {
public:
  /// For `sites` sites, whose pairs are added to the lists of `rules`.
  ListRoom(const RuleBook &rules, int64_t sites) : start(rules.size()), sites(sites) {
    for (std::size_t k = 0; k < rules.size(); ++k)
      start[k] = rules[k].size();
  }

  /// The number of sites whose pairs have been or are being added.
  void reached(int64_t sitesDone) { done = sitesDone; }

  void append(std::vector<Int> &list, std::size_t k, Int first, Int second) const {
    if (list.capacity() - list.size() < 2) [[unlikely]]
      grow(list, k);
    appendPair(list, first, second);
  }

private:
  [[gnu::noinline]] void grow(std::vector<Int> &list, std::size_t k) const {
    constexpr std::size_t shortList = 1024;
    const std::size_t length = list.size();
    std::size_t room = std::max<std::size_t>(16, 2 * length);
    if (room > shortList) {
      const double perSite = double(length - start[k]) / double(std::max<int64_t>(done, 1));
      const double promised = double(length) + 1.25 * perSite * double(sites - done) + shortList;
      const std::size_t bound = start[k] + 2 * std::size_t(sites);
      room = std::min(bound, std::max(std::size_t(promised), length + length / 2));
    }
    list.reserve(std::max(room, length + 2));
  }

  std::vector<std::size_t> start;
  int64_t sites, done = 0;
};

/// forEachNeighbour(site, visit) visits one point per list; those that are sites of the same sample are
/// paired with `site`, for each site of the runs in turn. Returns the number of pairs.
template <Int dimension, typename Neighbours>
[[gnu::flatten]] int64_t pairWithNeighbours(std::span<const SiteRun<dimension>> runs,
                                            const SiteFilters<dimension> &filters, RuleBook &rules,
                                            const Neighbours &forEachNeighbour) {
  int64_t sites = 0;
  for (const SiteRun<dimension> &run : runs)
    sites += run.countSites();
  ListRoom room(rules, sites);
  int64_t done = 0;
  struct Candidate {
    Point<dimension> point;
    Int list, row;
  };
  constexpr std::size_t batch = 128;
  std::vector<Candidate> candidates(batch + rules.size());
  int64_t countActiveInputs = 0;

  for (const SiteRun<dimension> &run : runs) {
    const SparseGrid<dimension> &grid = *run.grid;
    const SiteFilter<dimension> filter = filters[run.sample];
    for (auto site = run.begin(), end = run.end(); site != end;) {
      std::size_t n = 0;
      for (; site != end && n < batch; ++site, ++done) {
        const Int row = grid.ctr + site->second;
        Int rulesOffset = 0;
        forEachNeighbour(site->first, [&](const Point<dimension> &point) {
          candidates[n] = {point, rulesOffset++, row};
          n += filter.mayHold(point);
        });
      }
      for (const Candidate &candidate : std::span(candidates.data(), n))
        prefetch(grid.slotOf(candidate.point));
      room.reached(done);
      for (const auto &[point, list, row] : std::span(candidates.data(), n))
        if (const Int neighbour = grid.rowOf(point); neighbour >= 0) {
          room.append(rules[list], list, neighbour, row);
          ++countActiveInputs;
        }
    }
  }
  return countActiveInputs;
}

/// Appends the pairs of one sample's sites to `rules`, which already has its lists.
template <Int dimension, typename Neighbours>
double pairWithNeighbours(const SparseGrid<dimension> &grid, RuleBook &rules,
                          const Neighbours &forEachNeighbour) {
  const std::vector<SiteRun<dimension>> runs{allSites(grid)};
  return double(
      pairWithNeighbours<dimension>(runs, SiteFilters<dimension>::filled(runs), rules, forEachNeighbour));
}

// Generators whose output sites are their input sites, given by the neighbours that forEachNeighbour(site,
// visit) visits, one for each of `nLists` lists.

template <Int dimension, typename Neighbours>
Int keepSites(const SparseGrids<dimension> &SGs, RuleBook &rules, Int nLists,
              const Neighbours &forEachNeighbour) {
  rules.assign(nLists, {});
  const std::vector<SiteRun<dimension>> runs = wholeSamples(SGs);
  return Int(
      pairWithNeighbours<dimension>(runs, SiteFilters<dimension>::filled(runs), rules, forEachNeighbour));
}

/// Each span of runs has lists of its own, which are joined in order after.
template <Int dimension, typename Neighbours>
Int keepSites_OMP(const SparseGrids<dimension> &SGs, RuleBook &rules, Int nLists,
                  const Neighbours &forEachNeighbour) {
  const std::vector<SiteRun<dimension>> runs = runsOf(SGs);
  const std::vector<std::size_t> spans = spansOf(runs);
  SiteFilters<dimension> filters(runs);
  std::vector<RuleBook> parts(spans.size() - 1);
  std::vector<int64_t> counts(parts.size());
  // The filters' stages and the spans' pairs, in one region.
  constexpr int pairing = SiteFilters<dimension>::stages;
  std::array<int64_t, pairing + 1> items{};
  for (int stage = 0; stage < pairing; ++stage)
    items[stage] = filters.items(stage);
  items[pairing] = std::ssize(parts);
  runStages(items, [&](int stage, int64_t s) {
    if (stage < pairing)
      return filters.fill(stage, s);
    parts[s].resize(nLists);
    const std::span spanned(runs.begin() + spans[s], runs.begin() + spans[s + 1]);
    counts[s] = pairWithNeighbours<dimension>(spanned, filters, parts[s], forEachNeighbour);
  });
  rules = joinRuleBooks(std::move(parts), nLists);
  return Int(std::accumulate(counts.begin(), counts.end(), int64_t(0)));
}

} // namespace ztk

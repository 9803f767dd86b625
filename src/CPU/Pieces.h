// Output-stationary pieces: the plan by which the host convolutions work a rulebook, and the pass that runs
// it.
//
// The rows that a pass writes are cut into pieces of sites that lie close together, so that a piece's rows
// and those of its neighbours stay in a core's second-level cache while every list passes over them. A piece
// holds, step by step, the pairs that write its rows. A thread takes whole pieces, so no list waits for
// another, and each row still receives the steps in their order, so the sums do not depend on the schedule.
#pragma once

#include "Base/HugePages.h"
#include "Base/Parallel.h"
#include "CPU/PieceKernels.h"
#include "Layers/Convolution.h"

#include <ATen/ops/zeros.h>

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ztk {

/// The pairs of a rulebook, grouped by the rows that one of their sides writes. A step is one list or, where
/// a list writes a row more than once, the n-th pair of each row in it, so a step writes each row at most
/// once.
struct Pieces {
  /// Which entry of a pair is the written row, and how many rows a piece has.
  int writtenEntry;
  Int rowsPerPiece;
  int64_t count;
  std::vector<Int> stepList;
  /// The pairs of step s of piece p begin at start[s * count + p]. A step's pairs lie together, so that the
  /// pairs of a list are placed within a span of their own size.
  std::vector<int64_t> start;
  /// How many pairs the pieces before piece p hold.
  std::vector<int64_t> pairsBefore;
  /// (read row, written row), each written once as the plan is made.
  HugePageArray<Int> pairs;
  int64_t nPairs;

  Int steps() const { return Int(stepList.size()); }
};

/// The rows that a list writes, to find one written twice. A bit for each row keeps the test in the cache.
class RowSet {
public:
  explicit RowSet(Int rows) : words((int64_t(rows) + 63) / 64) {}

  void mark(Int row) {
    uint64_t &word = words[row >> 6];
    const uint64_t bit = uint64_t(1) << (row & 63);
    twice |= word & bit;
    word |= bit;
  }

  /// Whether a row was marked twice since the last call, which unmarks the `n` rows `written[2 * i]`.
  bool repeated(const Int *written, Int n) {
    if (int64_t(n) * 8 < std::ssize(words))
      for (Int i = 0; i < n; ++i)
        words[written[2 * i] >> 6] = 0;
    else
      std::ranges::fill(words, 0);
    return std::exchange(twice, 0) != 0;
  }

private:
  std::vector<uint64_t> words;
  uint64_t twice = 0;
};

/// Calls visit(pair, repeat) in list order, where `repeat` counts the pairs before it that write its row, and
/// returns the largest repeat plus one.
template <typename Visit> Int forEachRepeat(const Int *written, Int nPairs, Int rows, const Visit &visit) {
  std::vector<Int> seen(rows);
  Int most = 0;
  for (Int i = 0; i < nPairs; ++i) {
    const Int repeat = seen[written[2 * i]]++;
    most = std::max(most, repeat + 1);
    visit(i, repeat);
  }
  return most;
}

/// Cuts the written rows, by their `ranks` in an order of sites, into pieces of `rowsPerPiece`, a power of
/// two, and sorts the pairs of each list into them.
///
/// A list is one run, or where it is long beside a thread's share of the pairs, several. A run notes the bin
/// of each of its pairs, a piece and within it a step of the list, and counts its pairs by bin. Then it holds
/// where the next pair of each bin goes, and places its pairs there. The runs of a list take their places in
/// a bin in list order, so the plan does not depend on the cuts. A bin takes two bytes where the pieces are
/// few enough, and four in the lists where a row repeats, whose bins count the steps too.
template <typename Bin>
Pieces makePiecesWith(const RuleBook &rules, int writtenEntry, const std::vector<Int> &ranks,
                      Int rowsPerPiece) {
  const Int rows = Int(ranks.size());
  Pieces plan{
      writtenEntry, rowsPerPiece, (int64_t(rows) + rowsPerPiece - 1) / rowsPerPiece, {}, {}, {}, {}, 0};
  const int shift = std::countr_zero(uint32_t(rowsPerPiece));

  const int64_t nLists = int64_t(rules.size());
  const auto written = [&](int64_t k) { return rules[k].data() + writtenEntry; };
  std::vector<int64_t> firstPair(nLists + 1, 0);
  for (int64_t k = 0; k < nLists; ++k)
    firstPair[k + 1] = firstPair[k] + pairCount(rules[k]);
  plan.nPairs = firstPair[nLists];

  // A list that writes a row n times has n steps. Only some randomized strides' input sides have any. Such a
  // list is one run, as a pair's step depends on all the pairs before it, so a list is checked before it is
  // cut, and otherwise on the way through its one run. A list is cut where it is longer than an eighth of a
  // thread's share, into runs long enough that their bins cost less than their pairs.
  const int threads = threadCount();
  const int64_t runLength =
      threads == 1 ? INT32_MAX
                   : std::max({int64_t(1) << 14, 4 * plan.count, plan.nPairs / (8 * threads) + 1});
  std::vector<Int> stepsOf(nLists, 1);
  std::vector<char> checked(nLists, false);
  std::vector<int64_t> long_;
  for (int64_t k = 0; k < nLists; ++k)
    if (pairCount(rules[k]) > runLength)
      long_.push_back(k);
  shareItems(std::ssize(long_), [&](Share share) {
    RowSet seen(rows);
    for (int64_t i = share.begin; i < share.end; ++i) {
      const int64_t k = long_[i];
      const Int n = pairCount(rules[k]);
      for (Int p = 0; p < n; ++p)
        seen.mark(written(k)[2 * p]);
      stepsOf[k] = seen.repeated(written(k), n) ? 0 : 1;
      checked[k] = true;
    }
  });

  struct Run {
    int64_t list;
    Int begin, end;
    std::vector<int64_t> next;
    /// The bins of a list whose rows repeat, which is one run.
    std::vector<Int> stepBins;
  };
  std::vector<Run> runs;
  std::vector<std::size_t> firstRun(nLists + 1, 0);
  for (int64_t k = 0; k < nLists; ++k) {
    const int64_t n = pairCount(rules[k]), length = stepsOf[k] == 1 ? runLength : n;
    for (int64_t begin = 0; begin < n; begin += length)
      runs.push_back({k, Int(begin), Int(std::min(n, begin + length)), {}, {}});
    firstRun[k + 1] = runs.size();
  }

  // Bin b of list k is step firstStep[k] + b % steps of piece b / steps.
  HugePageArray<Bin> bins(plan.nPairs);
  shareItems(std::ssize(runs), [&](Share share) {
    RowSet seen(rows);
    for (int64_t r = share.begin; r < share.end; ++r) {
      Run &run = runs[r];
      const Int *__restrict writes = written(run.list), *__restrict rank = ranks.data();
      Bin *__restrict bin = bins.get() + firstPair[run.list];
      const bool check = !checked[run.list];
      if (stepsOf[run.list] == 1) {
        run.next.assign(plan.count, 0);
        int64_t *__restrict counts = run.next.data();
        for (Int i = run.begin, end = run.end; i < end; ++i) {
          const Int row = writes[2 * i];
          if (check)
            seen.mark(row);
          ++counts[bin[i] = Bin(rank[row] >> shift)];
        }
        if (!check || !seen.repeated(writes, run.end))
          continue;
      }
      const Int steps = stepsOf[run.list] = forEachRepeat(writes, run.end, rows, [](Int, Int) {});
      run.next.assign(plan.count * steps, 0);
      run.stepBins.resize(run.end);
      forEachRepeat(writes, run.end, rows, [&](Int i, Int repeat) {
        ++run.next[run.stepBins[i] = (rank[writes[2 * i]] >> shift) * steps + repeat];
      });
    }
  });

  std::vector<Int> firstStep(nLists + 1, 0);
  for (int64_t k = 0; k < nLists; ++k) {
    firstStep[k + 1] = firstStep[k] + (pairCount(rules[k]) ? stepsOf[k] : 0);
    plan.stepList.insert(plan.stepList.end(), firstStep[k + 1] - firstStep[k], Int(k));
  }
  // Steps, then pieces: bin b of list k is slot (firstStep[k] + b % steps) * pieces + b / steps.
  const Int steps = plan.steps();
  plan.start.assign(plan.count * steps + 1, 0);
  const auto forEachBin = [&](const auto &visit) {
    parallelFor(nLists, [&](int64_t k) {
      const int64_t bins = pairCount(rules[k]) ? plan.count * stepsOf[k] : 0;
      for (int64_t bin = 0; bin < bins; ++bin)
        visit(k, bin, (firstStep[k] + bin % stepsOf[k]) * plan.count + bin / stepsOf[k]);
    });
  };
  forEachBin([&](int64_t k, int64_t bin, int64_t slot) {
    for (std::size_t r = firstRun[k]; r < firstRun[k + 1]; ++r)
      plan.start[slot + 1] += runs[r].next[bin];
  });
  plan.pairsBefore.assign(plan.count + 1, 0);
  for (int64_t piece = 0; piece < plan.count; ++piece)
    for (Int step = 0; step < steps; ++step)
      plan.pairsBefore[piece + 1] += plan.start[step * plan.count + piece + 1];
  std::partial_sum(plan.pairsBefore.begin(), plan.pairsBefore.end(), plan.pairsBefore.begin());
  std::partial_sum(plan.start.begin(), plan.start.end(), plan.start.begin());
  forEachBin([&](int64_t k, int64_t bin, int64_t slot) {
    int64_t next = plan.start[slot];
    for (std::size_t r = firstRun[k]; r < firstRun[k + 1]; ++r)
      next += std::exchange(runs[r].next[bin], next);
  });

  plan.pairs = HugePageArray<Int>(2 * plan.nPairs);
  parallelFor(std::ssize(runs), [&](int64_t r) {
    Run &run = runs[r];
    const auto place = [&](const auto *__restrict bin) {
      const Int *__restrict pairs = rules[run.list].data();
      Int *__restrict placed = plan.pairs.get();
      int64_t *__restrict next = run.next.data();
      const int read = 1 - writtenEntry, write = writtenEntry;
      for (Int i = run.begin, end = run.end; i < end; ++i) {
        const int64_t to = next[bin[i]]++;
        placed[2 * to] = pairs[2 * i + read];
        placed[2 * to + 1] = pairs[2 * i + write];
      }
    };
    if (run.stepBins.empty())
      place(bins.get() + firstPair[run.list]);
    else
      place(run.stepBins.data());
  });
  return plan;
}

inline Pieces makePieces(const RuleBook &rules, int writtenEntry, const std::vector<Int> &ranks,
                         Int rowsPerPiece) {
  const bool few = (int64_t(ranks.size()) + rowsPerPiece - 1) / rowsPerPiece <= 1 << 16;
  return few ? makePiecesWith<uint16_t>(rules, writtenEntry, ranks, rowsPerPiece)
             : makePiecesWith<Int>(rules, writtenEntry, ranks, rowsPerPiece);
}

/// The plans of one rulebook, and the places of the rows of its sides in an order of their sites, which its
/// plans share.
struct RuleBookPlans {
  /// What the plans were made from, so that a rulebook rebuilt in place is not served a stale plan.
  std::size_t lists;
  int64_t nPairs;
  /// The place of each row of each entry of a pair in the order that keeps nearby sites close, once a plan
  /// needs them.
  std::array<std::vector<Int>, 2> ranks;
  std::vector<Pieces> pieces;

  explicit RuleBookPlans(const RuleBook &rules) : lists(rules.size()), nPairs(pairsOf(rules)) {}

  static int64_t pairsOf(const RuleBook &rules) {
    int64_t n = 0;
    for (const auto &list : rules)
      n += pairCount(list);
    return n;
  }

  bool fits(const RuleBook &rules) const { return lists == rules.size() && nPairs == pairsOf(rules); }

  /// The places of the rows that entry `entry` of the pairs names, in the order of their sites.
  const std::vector<Int> &ranksOf(const Wiring &wiring, int entry) {
    const bool input = entry == int(wiring.reversed);
    const Rows &side = input ? wiring.input : wiring.output;
    std::vector<Int> &places = ranks[entry];
    if (std::ssize(places) == side.named)
      return places;
    if (const std::vector<Int> &other = ranks[1 - entry]; wiring.sameSites && std::ssize(other) == side.named)
      return other;
    if (const SiteOrder &sites = input ? wiring.inputOrder : wiring.outputOrder)
      places = sites(side.named);
    else {
      places.resize(side.named);
      std::iota(places.begin(), places.end(), 0);
    }
    return places;
  }
};

/// The plan for writing entry `writtenEntry` of the pairs of a wiring, made on first use and kept with the
/// rulebook.
inline const Pieces &piecesFor(const Wiring &wiring, int writtenEntry, Int rowsPerPiece) {
  auto &plans = wiring.rules.plans;
  if (!plans || !plans->fits(wiring.rules))
    plans = std::make_shared<RuleBookPlans>(wiring.rules);
  for (const Pieces &plan : plans->pieces)
    if (plan.writtenEntry == writtenEntry && plan.rowsPerPiece == rowsPerPiece)
      return plan;
  const std::vector<Int> &ranks = plans->ranksOf(wiring, writtenEntry);
  return plans->pieces.emplace_back(makePieces(wiring.rules, writtenEntry, ranks, rowsPerPiece));
}

using PieceKernel = void (*)(const kernels::PieceTask &, int64_t, int64_t, float *);

using NamedKernel = std::pair<std::string, PieceKernel>;

/// The kernels that this processor runs, widest first.
inline const std::vector<NamedKernel> &pieceKernels() {
  static const std::vector<NamedKernel> kernels = [] {
    std::vector<NamedKernel> all;
#ifdef __x86_64__
    if (__builtin_cpu_supports("avx512f"))
      all.emplace_back("avx512", kernels::multiplyPiecesAvx512);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
      all.emplace_back("avx2", kernels::multiplyPiecesAvx2);
#endif
    all.emplace_back("portable", kernels::multiplyPiecesPortable);
    return all;
  }();
  return kernels;
}

/// The widest kernel, or null where it would be the portable one on a processor whose fused multiply-add is a
/// slow routine, as on x86-64 without FMA.
inline PieceKernel fastestPieceKernel() {
#if defined(__FP_FAST_FMAF) && !defined(__x86_64__)
  constexpr bool fastPortable = true;
#else
  constexpr bool fastPortable = false;
#endif
  const NamedKernel &widest = pieceKernels().front();
  return widest.first != "portable" || fastPortable ? widest.second : nullptr;
}

/// The engine that the host convolutions are pinned to, or null while the shapes choose.
inline const NamedKernel *&pinnedEngine() {
  static const NamedKernel *pinned = nullptr;
  return pinned;
}

/// Pins the host convolutions to "lists" or to a kernel by name, so that engines can be compared on the same
/// shapes, or lets the shapes choose again ("shapes"). False for a kernel that this processor does not run.
inline bool pinHostConvolutions(std::string_view name) {
  static const NamedKernel lists{"lists", nullptr};
  const NamedKernel *pinned = name == lists.first ? &lists : nullptr;
  for (const NamedKernel &kernel : pieceKernels())
    if (kernel.first == name)
      pinned = &kernel;
  if (!pinned && name != "shapes")
    return false;
  pinnedEngine() = pinned;
  return true;
}

/// How much memory the parts of a weight gradient may take for each thread.
inline constexpr int64_t partBytesPerThread = 2 << 20;

/// Pieces pay where the lists are long enough to fill their tiles, and the planes narrow enough that the rows
/// of a piece and its neighbours fit the cache. Elsewhere the tensor library's products are as fast. Below
/// 128 multiply-adds a pair, as 8 planes in and out, the gain of a pass or two falls short of what the plan
/// of a new rulebook costs, and in training every rulebook is new.
inline bool piecesPay(const Wiring &wiring, const Rows &written, Int readPlanes, Int writtenPlanes) {
  constexpr int64_t fewestPairs = 1 << 13, fewestPerList = 128, fewestRows = 1024, fewestPerPair = 128;
  constexpr Int widest = 128;
  int64_t pairs = 0;
  for (const auto &list : wiring.rules)
    pairs += pairCount(list);
  return readPlanes <= widest && writtenPlanes <= widest &&
         int64_t(readPlanes) * writtenPlanes >= fewestPerPair && pairs >= fewestPairs &&
         pairs >= fewestPerList * int64_t(wiring.rules.size()) && written.named >= fewestRows;
}

/// The kernel that writes the rows of `written` in pieces, or null where the pass goes list by list. A pass
/// that adds a weight gradient of `partBytes` on the way needs read planes that the kernel takes whole, and a
/// part of that size for each thread.
template <typename T>
PieceKernel pieceKernel(const Wiring &wiring, const Rows &written, Int readPlanes, Int writtenPlanes,
                        int64_t partBytes = 0) {
  const bool fits = writtenPlanes % kernels::planeMultiple == 0 &&
                    (partBytes == 0 || readPlanes % kernels::planeMultiple == 0);
  if (!std::is_same_v<T, float> || readPlanes == 0 || writtenPlanes == 0 || !fits)
    return nullptr;
  if (const NamedKernel *pinned = pinnedEngine())
    return pinned->second;
  // A wider weight gradient would need parts larger than a thread may take, and goes list by list.
  return piecesPay(wiring, written, readPlanes, writtenPlanes) && partBytes <= partBytesPerThread
             ? fastestPieceKernel()
             : nullptr;
}

/// Rows per piece such that a piece's written rows and about twice as many read rows fit in 128 kB: a share
/// of the second-level cache, which the weight blocks and, in the backward pass, the input rows share too.
inline Int rowsPerPiece(Int readPlanes, Int writtenPlanes) {
  constexpr int64_t budget = 128 * 1024;
  const int64_t bytesPerRow = int64_t(sizeof(float)) * (writtenPlanes + 2 * int64_t(readPlanes));
  Int rows = 32;
  while (rows < 1024 && 2 * rows * bytesPerRow <= budget)
    rows *= 2;
  return rows;
}

/// written rows += read rows · weights [lists, groups, read planes, written planes], in pieces.
inline kernels::PieceTask pieceTask(const Pieces &plan, const Tensor &read, const Tensor &written,
                                    const Tensor &weights, Int groups) {
  return {read.data_ptr<float>(),
          read.stride(0),
          written.data_ptr<float>(),
          written.stride(0),
          weights.data_ptr<float>(),
          groups,
          Int(weights.size(2)),
          Int(weights.size(3)),
          plan.pairs.get(),
          plan.start.data(),
          plan.count,
          plan.stepList.data(),
          plan.steps(),
          false,
          nullptr,
          0};
}

/// Calls body(share, first piece, end piece) for shares of the pieces with about equal numbers of pairs.
template <typename Body> void sharePieces(const Pieces &plan, int64_t grain, const Body &body) {
  const auto pieceAt = [&](int64_t pair) {
    const auto pieces = plan.pairsBefore.begin();
    return std::lower_bound(pieces, pieces + plan.count, pair) - pieces;
  };
  parallelShares(plan.nPairs, grain,
                 [&](Share share) { body(share, pieceAt(share.begin), pieceAt(share.end)); });
}

inline void multiplyInPieces(PieceKernel kernel, const Pieces &plan, const Tensor &read,
                             const Tensor &written, const Tensor &weights, Int groups) {
  const kernels::PieceTask task = pieceTask(plan, read, written, weights, groups);
  sharePieces(plan, 4096, [&](Share, int64_t begin, int64_t end) { kernel(task, begin, end, nullptr); });
}

/// Whether each list of the plan is one step, so that a step stands for its list.
inline bool oneStepPerList(const Pieces &plan) {
  return std::ranges::adjacent_find(plan.stepList) == plan.stepList.end();
}

/// The same through the plan of a mirrored rulebook's other entry, whose step for list k read the other way
/// holds the pairs of list n - 1 - k. Taken last first, these steps reach each row in the order of its lists,
/// so the sums are those of the pass's own plan.
inline void multiplyInMirror(PieceKernel kernel, const Pieces &plan, std::size_t lists, const Tensor &read,
                             const Tensor &written, const Tensor &weights, Int groups) {
  std::vector<Int> blocks(plan.stepList.size());
  std::ranges::transform(plan.stepList, blocks.begin(), [&](Int list) { return Int(lists) - 1 - list; });
  kernels::PieceTask task = pieceTask(plan, read, written, weights, groups);
  task.stepList = blocks.data();
  task.lastStepFirst = true;
  sharePieces(plan, 4096, [&](Share, int64_t begin, int64_t end) { kernel(task, begin, end, nullptr); });
}

/// The same for input gradients, which adds the weight gradient too: d_weight [lists, groups, written planes,
/// read planes] becomes the sum of one part for each share of the pieces, added in the order of the shares.
/// More shares balance the threads better, as long as their parts fit partBytesPerThread.
inline void multiplyInPieces(PieceKernel kernel, const Pieces &plan, const Tensor &read,
                             const Tensor &written, const Tensor &weights, Int groups, const Tensor &inputs,
                             const Tensor &d_weight) {
  kernels::PieceTask task = pieceTask(plan, read, written, weights, groups);
  task.inputs = inputs.data_ptr<float>();
  task.inputStride = inputs.stride(0);
  const int64_t perThread = std::clamp<int64_t>(partBytesPerThread / std::max<int64_t>(1, d_weight.nbytes()),
                                                1, maxSharesPerThread);
  const int64_t shares = threadCount() * perThread;
  // parallelShares gives a thread more than one share once it has four times as many grains.
  std::vector<Tensor> parts(shares);
  sharePieces(plan, std::max<int64_t>(4096, plan.nPairs / (4 * shares)),
              [&](Share share, int64_t begin, int64_t end) {
                parts[share.index] = at::zeros(d_weight.sizes(), d_weight.options());
                kernel(task, begin, end, parts[share.index].data_ptr<float>());
              });
  d_weight.zero_();
  for (const Tensor &part : parts)
    if (part.defined())
      d_weight.add_(part);
}

} // namespace ztk

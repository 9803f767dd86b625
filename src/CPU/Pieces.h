// Output-stationary pieces: the plan by which the host convolutions work a rulebook, and the pass that runs
// it.
//
// The rows that a pass writes are cut into pieces of sites that lie close together, so that a piece's rows
// and those of its neighbours stay in a core's second-level cache while every list passes over them. A piece
// holds, step by step, the pairs that write its rows. A thread takes whole pieces, so no list waits for
// another, and each row still receives the steps in their order, so the sums do not depend on the schedule.
#pragma once

#include "Base/Parallel.h"
#include "CPU/PieceKernels.h"
#include "Layers/Convolution.h"

#include <ATen/ops/zeros.h>

#include <numeric>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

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
  /// The pairs of step s of piece p begin at start[p * steps + s].
  std::vector<int64_t> start;
  /// (read row, written row).
  std::vector<Int> pairs;
  /// What the plan was made from, so that a rulebook rebuilt in place is not served a stale plan.
  std::size_t lists;
  int64_t nPairs;

  Int steps() const { return Int(stepList.size()); }

  bool fits(const RuleBook &rules) const {
    int64_t n = 0;
    for (const auto &list : rules)
      n += pairCount(list);
    return lists == rules.size() && nPairs == n;
  }
};

/// Whether a list writes a row twice. A bit for each row keeps the test in the cache.
class RowSet {
public:
  explicit RowSet(Int rows) : words((int64_t(rows) + 63) / 64) {}

  bool repeats(const Int *written, Int nPairs) {
    uint64_t repeated = 0;
    for (Int i = 0; i < nPairs; ++i) {
      uint64_t &word = words[written[2 * i] >> 6];
      const uint64_t bit = uint64_t(1) << (written[2 * i] & 63);
      repeated |= word & bit;
      word |= bit;
    }
    for (Int i = 0; i < nPairs; ++i)
      words[written[2 * i] >> 6] = 0;
    return repeated;
  }

private:
  std::vector<uint64_t> words;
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

/// Cuts the written rows, in `order`, into pieces, and sorts the pairs of each list into them.
inline Pieces makePieces(const RuleBook &rules, int writtenEntry, const std::vector<Int> &order,
                         Int rowsPerPiece) {
  const Int rows = Int(order.size());
  Pieces plan{writtenEntry,
              rowsPerPiece,
              (int64_t(rows) + rowsPerPiece - 1) / rowsPerPiece,
              {},
              {},
              {},
              rules.size(),
              0};
  std::vector<Int> pieceOf(rows);
  for (Int rank = 0; rank < rows; ++rank)
    pieceOf[order[rank]] = rank / rowsPerPiece;

  // A list that writes a row n times has n steps. Only some randomized strides' input sides have any.
  const int64_t nLists = int64_t(rules.size());
  const auto written = [&](int64_t k) { return rules[k].data() + writtenEntry; };
  std::vector<Int> stepsOf(nLists, 1);
  parallelShares(nLists, 1, [&](Share share) {
    RowSet seen(rows);
    for (int64_t k = share.begin; k < share.end; ++k)
      if (seen.repeats(written(k), pairCount(rules[k])))
        stepsOf[k] = forEachRepeat(written(k), pairCount(rules[k]), rows, [](Int, Int) {});
  });
  std::vector<Int> firstStep(nLists + 1, 0);
  for (int64_t k = 0; k < nLists; ++k) {
    firstStep[k + 1] = firstStep[k] + (pairCount(rules[k]) ? stepsOf[k] : 0);
    plan.stepList.insert(plan.stepList.end(), firstStep[k + 1] - firstStep[k], Int(k));
    plan.nPairs += pairCount(rules[k]);
  }

  // Pieces, then steps: each step belongs to one list, so the lists can be counted and placed in parallel.
  const Int steps = plan.steps();
  plan.start.assign(plan.count * steps + 1, 0);
  // Calls act(slot of the pair's piece and step, list, pair) for every pair.
  const auto place = [&](const auto &act) {
    parallelShares(nLists, 1, [&](Share share) {
      for (int64_t k = share.begin; k < share.end; ++k) {
        const Int *rows = written(k);
        const auto visit = [&](Int i, Int repeat) {
          act(int64_t(pieceOf[rows[2 * i]]) * steps + firstStep[k] + repeat, k, i);
        };
        if (stepsOf[k] > 1)
          forEachRepeat(rows, pairCount(rules[k]), Int(pieceOf.size()), visit);
        else
          for (Int i = 0; i < pairCount(rules[k]); ++i)
            visit(i, 0);
      }
    });
  };
  place([&](int64_t slot, int64_t, Int) { ++plan.start[slot + 1]; });
  std::partial_sum(plan.start.begin(), plan.start.end(), plan.start.begin());
  std::vector<int64_t> next(plan.start.begin(), plan.start.end() - 1);
  plan.pairs.resize(2 * plan.nPairs);
  place([&](int64_t slot, int64_t k, Int i) {
    const int64_t to = next[slot]++;
    plan.pairs[2 * to] = rules[k][2 * i + 1 - writtenEntry];
    plan.pairs[2 * to + 1] = rules[k][2 * i + writtenEntry];
  });
  return plan;
}

/// The plans of one rulebook.
struct RuleBookPlans {
  std::vector<Pieces> pieces;
};

/// The plan for writing `side` of a wiring, whose sites lie in `order`, made on first use and kept with the
/// rulebook.
inline const Pieces &piecesFor(const Wiring &wiring, const Rows &side, const SiteOrder &order,
                               int writtenEntry, Int rowsPerPiece) {
  auto &plans = wiring.rules.plans;
  if (!plans)
    plans = std::make_shared<RuleBookPlans>();
  auto &kept = plans->pieces;
  std::erase_if(kept, [&](const Pieces &plan) { return !plan.fits(wiring.rules); });
  for (const Pieces &plan : kept)
    if (plan.writtenEntry == writtenEntry && plan.rowsPerPiece == rowsPerPiece)
      return plan;
  std::vector<Int> rows;
  if (order)
    rows = order(side.named);
  else {
    rows.resize(side.named);
    std::iota(rows.begin(), rows.end(), 0);
  }
  return kept.emplace_back(makePieces(wiring.rules, writtenEntry, rows, rowsPerPiece));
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
/// of a piece and its neighbours fit the cache. Elsewhere the tensor library's products are as fast.
inline bool piecesPay(const Wiring &wiring, const Rows &written, Int readPlanes, Int writtenPlanes) {
  constexpr int64_t fewestPairs = 1 << 13, fewestPerList = 128, fewestRows = 1024;
  constexpr Int widest = 256;
  int64_t pairs = 0;
  for (const auto &list : wiring.rules)
    pairs += pairCount(list);
  return readPlanes <= widest && writtenPlanes <= widest && pairs >= fewestPairs &&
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
          plan.pairs.data(),
          plan.start.data(),
          plan.stepList.data(),
          plan.steps(),
          nullptr,
          0};
}

/// Calls body(share, first piece, end piece) for shares of the pieces with about equal numbers of pairs.
template <typename Body> void sharePieces(const Pieces &plan, int64_t grain, const Body &body) {
  const auto pieceAt = [&](int64_t pair) {
    return *std::ranges::partition_point(std::views::iota(int64_t(0), plan.count), [&](int64_t piece) {
      return plan.start[piece * plan.steps()] < pair;
    });
  };
  parallelShares(plan.nPairs, grain,
                 [&](Share share) { body(share, pieceAt(share.begin), pieceAt(share.end)); });
}

inline void multiplyInPieces(PieceKernel kernel, const Pieces &plan, const Tensor &read,
                             const Tensor &written, const Tensor &weights, Int groups) {
  const kernels::PieceTask task = pieceTask(plan, read, written, weights, groups);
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

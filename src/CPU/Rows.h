// The loops over rows that the host passes share.
#pragma once

#include "Base/Parallel.h"
#include "Layers/Formulas.h"
#include "Metadata/32bits.h"

namespace ztk {

/// Calls element(row, column) row by row. The columns must not depend on each other.
template <typename Element> void forEachIndex(int64_t nRows, int64_t nColumns, const Element &element) {
  for (int64_t r = 0; r < nRows; ++r)
#pragma omp simd
    for (int64_t c = 0; c < nColumns; ++c)
      element(r, c);
}

/// The same as a pass of its own, on the calling thread.
template <typename Element> void forEachElement(int64_t nRows, int64_t nPlanes, Element element) {
  vectorised([=] { forEachIndex(nRows, nPlanes, element); });
}

/// How many rows of this width are worth a thread of their own.
inline int64_t rowGrain(int64_t nPlanes) {
  return std::max<int64_t>(1, 16384 / (nPlanes + 16));
}

/// parallelShares over a list whose row i is rows[2 * i]. Pairs that share a row are neighbours in the list,
/// so a cut between different rows is free of races.
template <typename Body> void sharePairs(const Int *rows, Int nHot, int64_t grain, const Body &body) {
  const auto cut = [&](int64_t i) {
    while (0 < i && i < nHot && rows[2 * i] == rows[2 * i - 2])
      ++i;
    return i;
  };
  parallelShares(nHot, grain, [&](Share share) {
    body(Share{share.index, share.thread, cut(share.begin), cut(share.end)});
  });
}

/// The rows of a list are scattered, and the processor cannot guess the next ones.
template <typename T> void prefetchRow(const T *row, int64_t nPlanes) {
  constexpr int64_t line = 64 / sizeof(T);
  for (int64_t p = 0; p < std::min(nPlanes, 8 * line); p += line)
    prefetch(row + p);
}

/// Calls visit(i, rows[2 * i]) for every pair, after lookAhead(i, rows[2 * i]) some pairs earlier.
template <typename LookAhead, typename Visit>
void forEachRow(const Int *rows, Int nHot, int64_t nPlanes, LookAhead lookAhead, Visit visit) {
  // About 64 cache lines, which is what a core can have on their way at once.
  const int64_t distance = 1024 / std::clamp<int64_t>(nPlanes, 16, 128);
  sharePairs(rows, nHot, rowGrain(nPlanes), [&](Share share) {
    vectorised([=] {
      for (int64_t i = share.begin - distance; i < share.end; ++i) {
        if (i + distance < share.end)
          lookAhead(i + distance, int64_t(rows[2 * (i + distance)]));
        if (i >= share.begin)
          visit(i, int64_t(rows[2 * i]));
      }
    });
  });
}

/// The rows on one side of a list of pairs.
template <typename T> struct RowMatrix {
  const T *data;
  int64_t stride;
};

/// Calls element(offset in `first`, offset in `second`) for every plane of every pair. It may write on either
/// side, since only first rows repeat within a list.
template <typename T, typename Element>
void forEachPairElement(const Int *rules, Int nHot, Int nPlanes, RowMatrix<T> first, RowMatrix<T> second,
                        Element element) {
  forEachRow(
      rules, nHot, nPlanes,
      [=](int64_t i, int64_t row) {
        prefetchRow(first.data + row * first.stride, nPlanes);
        prefetchRow(second.data + rules[2 * i + 1] * second.stride, nPlanes);
      },
      [=](int64_t i, int64_t row) {
        const int64_t a = row * first.stride, b = rules[2 * i + 1] * second.stride;
#pragma omp simd
        for (int64_t p = 0; p < nPlanes; ++p)
          element(a + p, b + p);
      });
}

/// Makes a pass over a rulebook, as the pooling layers call it, of a pass over one list.
template <typename ListPass> auto listByList(ListPass pass) {
  return [=](const RuleBook &rules, auto... arguments) {
    for (const std::vector<Int> &list : rules)
      pass(arguments..., list.data(), pairCount(list));
  };
}

/// to += from * multiplier, with the product rounded before the sum.
template <typename T> void addScaledRow(T *to, const T *from, T multiplier, int64_t nPlanes) {
#pragma omp simd
  for (int64_t p = 0; p < nPlanes; ++p)
    to[p] += from[p] * multiplier;
}

/// Calls visit(block, listed row, multiplier) in order for the rows of each block [count, rows..., zeros...].
template <typename T, typename Visit>
void forEachListedRow(const Int *blocks, Int nBlocks, Int maxActive, Int nPlanes, bool average, Visit visit) {
  const int64_t width = int64_t(maxActive) + 1;
  parallelShares(nBlocks, rowGrain(nPlanes * width), [&](Share share) {
    vectorised([=] {
      for (int64_t b = share.begin; b < share.end; ++b) {
        const Int *block = blocks + b * width;
        const T multiplier = rowMultiplier<T>(*block, average);
        for (Int i = 1; i <= *block; ++i)
          visit(b, int64_t(block[i]), multiplier);
      }
    });
  });
}

} // namespace ztk

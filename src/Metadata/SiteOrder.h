// An order of rows that keeps sites that are close in space close in the order.
#pragma once

#include "Base/HugePages.h"
#include "Base/Parallel.h"
#include "Metadata/Metadata.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <compare>
#include <numeric>
#include <utility>
#include <vector>

namespace ztk {

/// Each byte with its bits spread `dimension` apart: bit i at bit i * `dimension`.
template <Int dimension>
constexpr std::array<uint64_t, 256> spreadBytes = [] {
  std::array<uint64_t, 256> spread{};
  for (uint64_t byte = 0; byte < 256; ++byte)
    for (int bit = 0; bit < 8; ++bit)
      spread[byte] |= (byte >> bit & 1) << (bit * dimension);
  return spread;
}();

/// Interleaves the coordinates, the first axis highest, so that a run of keys covers a box: bit b of axis a
/// is bit b * dimension + dimension - 1 - a of the key. A key holds the low 64 / dimension bits of each axis,
/// or 32 in one dimension.
template <Int dimension> uint64_t zOrderKey(const Point<dimension> &point) {
  constexpr int bits = std::min(32, int(64 / dimension));
  constexpr uint64_t mask = (uint64_t(1) << bits) - 1;
  uint64_t key = 0;
  for (Int axis = 0; axis < dimension; ++axis) {
    const uint64_t x = uint32_t(point[axis]) & mask;
    uint64_t spread = 0;
    for (int byte = 0; 8 * byte < bits; ++byte)
      spread |= spreadBytes<dimension>[x >> 8 * byte & 255] << 8 * byte * dimension;
    key |= spread << (dimension - 1 - axis);
  }
  return key;
}

struct KeyedRow {
  uint64_t key;
  Int row;

  auto operator<=>(const KeyedRow &) const = default;
};

/// Sorts `n` (key, row) pairs as std::sort would, by key and then by row, and returns where they are: `sites`
/// or `scratch`, of as many. It sorts by the bytes of the keys from the lowest, each pass keeping the order
/// of the last, and then by row among equal keys, which only keys cut short by their width can give.
inline KeyedRow *sortByKey(KeyedRow *sites, KeyedRow *scratch, int64_t n) {
  constexpr int64_t fewest = 1024;
  if (n < fewest) {
    std::sort(sites, sites + n);
    return sites;
  }
  uint64_t used = 0;
  for (int64_t i = 0; i < n; ++i)
    used |= sites[i].key;
  const int bytes = (std::bit_width(used) + 7) / 8;
  std::array<std::array<int64_t, 256>, 8> next{};
  for (int64_t i = 0; i < n; ++i)
    for (int byte = 0; byte < bytes; ++byte)
      ++next[byte][sites[i].key >> 8 * byte & 255];
  for (int byte = 0; byte < bytes; ++byte) {
    // A byte that all keys share leaves the order as it is.
    if (std::ranges::count(next[byte], n) == 1)
      continue;
    std::exclusive_scan(next[byte].begin(), next[byte].end(), next[byte].begin(), int64_t(0));
    for (int64_t i = 0; i < n; ++i)
      scratch[next[byte][sites[i].key >> 8 * byte & 255]++] = sites[i];
    std::swap(sites, scratch);
  }
  for (KeyedRow *run = sites, *end = sites + n; run != end;) {
    KeyedRow *const same = std::find_if(run, end, [&](const KeyedRow &site) { return site.key != run->key; });
    if (same - run > 1)
      std::sort(run, same);
    run = same;
  }
  return sites;
}

/// The place of each of rows 0 to `rows` - 1 in an order that goes sample by sample, and within a sample by
/// the Z-order of the sites. Rows that no site holds, as those of a rulebook built for sites since replaced,
/// come last.
template <Int dimension> std::vector<Int> zOrderRanks(const SparseGrids<dimension> &samples, Int rows) {
  const int64_t nSamples = std::ssize(samples);
  std::vector<int64_t> first(nSamples + 1, 0);
  for (int64_t sample = 0; sample < nSamples; ++sample)
    first[sample + 1] = first[sample] + int64_t(samples[sample].mp.size());
  HugePageArray<KeyedRow> keyed(first[nSamples]), scratch(first[nSamples]);
  std::vector<const KeyedRow *> sorted(nSamples);
  std::vector<int64_t> held(nSamples);
  parallelFor(nSamples, [&](int64_t sample) {
    const SparseGrid<dimension> &grid = samples[sample];
    KeyedRow *const sites = keyed.get() + first[sample];
    int64_t n = 0;
    for (const auto &[point, index] : grid.mp)
      if (const Int row = grid.ctr + index; 0 <= row && row < rows)
        sites[n++] = {zOrderKey<dimension>(point), row};
    sorted[sample] = sortByKey(sites, scratch.get() + first[sample], n);
    held[sample] = n;
  });

  std::vector<Int> ranks(rows, -1);
  if (std::reduce(held.begin(), held.end(), int64_t(0)) == rows) {
    // Where the sites hold every row once, as they do unless they changed after the rulebook was built, the
    // samples place their rows in parallel. A row held twice leaves another unplaced.
    std::vector<int64_t> start(nSamples, 0);
    std::exclusive_scan(held.begin(), held.end(), start.begin(), int64_t(0));
    parallelFor(nSamples, [&](int64_t sample) {
      for (int64_t i = 0; i < held[sample]; ++i)
        std::atomic_ref(ranks[sorted[sample][i].row])
            .store(Int(start[sample] + i), std::memory_order_relaxed);
    });
    std::atomic<bool> unplaced = false;
    parallelShares(rows, 1 << 14, [&](Share share) {
      const auto begin = ranks.begin() + share.begin, end = ranks.begin() + share.end;
      if (std::find(begin, end, -1) != end)
        unplaced.store(true, std::memory_order_relaxed);
    });
    if (!unplaced)
      return ranks;
    std::ranges::fill(ranks, -1);
  }
  Int next = 0;
  for (int64_t sample = 0; sample < nSamples; ++sample)
    for (const KeyedRow *site = sorted[sample], *end = site + held[sample]; site != end; ++site)
      if (ranks[site->row] < 0)
        ranks[site->row] = next++;
  for (Int &rank : ranks)
    if (rank < 0)
      rank = next++;
  return ranks;
}

} // namespace ztk

// An order of rows that keeps sites that are close in space close in the order.
#pragma once

#include "Base/Parallel.h"
#include "Metadata/Metadata.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <utility>
#include <vector>

namespace ztk {

/// Interleaves the low `bits` bits of the coordinates, the first axis highest, so that a run of keys covers a
/// box.
template <Int dimension> uint64_t zOrderKey(const Point<dimension> &point, int bits) {
  uint64_t key = 0;
  for (int bit = bits - 1; bit >= 0; --bit)
    for (Int axis = 0; axis < dimension; ++axis)
      key = key << 1 | (uint32_t(point[axis]) >> bit & 1);
  return key;
}

/// As many low bits as the coordinates of a grid use, and as a key can hold.
template <Int dimension> int zOrderBits(const SparseGrid<dimension> &grid) {
  uint32_t used = 0;
  for (const auto &[point, index] : grid.mp)
    for (const Int x : point)
      used |= uint32_t(x);
  return std::min(int(std::bit_width(used)), 64 / dimension);
}

/// Sorts (key, row) pairs as std::sort would, by key and then by row: by the digits of the keys from the
/// lowest, each pass keeping the order of the last, and then by row among equal keys, which only keys cut
/// short by their width can give.
inline void sortByKey(std::vector<std::pair<uint64_t, Int>> &sites) {
  constexpr int digitBits = 11;
  constexpr std::size_t fewest = 1024;
  if (sites.size() < fewest)
    return std::sort(sites.begin(), sites.end());
  uint64_t used = 0;
  for (const auto &site : sites)
    used |= site.first;
  std::vector<std::pair<uint64_t, Int>> sorted(sites.size());
  std::vector<std::size_t> next(std::size_t(1) << digitBits);
  for (int shift = 0; shift < int(std::bit_width(used)); shift += digitBits) {
    const auto digit = [&](const std::pair<uint64_t, Int> &site) {
      return site.first >> shift & ((uint64_t(1) << digitBits) - 1);
    };
    std::fill(next.begin(), next.end(), 0);
    for (const auto &site : sites)
      ++next[digit(site)];
    std::exclusive_scan(next.begin(), next.end(), next.begin(), std::size_t(0));
    for (const auto &site : sites)
      sorted[next[digit(site)]++] = site;
    sites.swap(sorted);
  }
  for (auto run = sites.begin(); run != sites.end();) {
    const auto end =
        std::find_if(run, sites.end(), [&](const auto &site) { return site.first != run->first; });
    if (end - run > 1)
      std::sort(run, end);
    run = end;
  }
}

/// Rows 0 to `rows` - 1, sample by sample and within a sample in the Z-order of their sites. Rows that no
/// site holds, as those of a rulebook built for sites since replaced, come last.
template <Int dimension> std::vector<Int> zOrderOfRows(const SparseGrids<dimension> &samples, Int rows) {
  std::vector<std::vector<std::pair<uint64_t, Int>>> keyed(samples.size());
  parallelFor(std::ssize(samples), [&](int64_t sample) {
    const SparseGrid<dimension> &grid = samples[sample];
    auto &sites = keyed[sample];
    sites.reserve(grid.mp.size());
    const int bits = zOrderBits(grid);
    for (const auto &[point, index] : grid.mp)
      if (const Int row = grid.ctr + index; 0 <= row && row < rows)
        sites.emplace_back(zOrderKey<dimension>(point, bits), row);
    sortByKey(sites);
  });

  std::vector<Int> order;
  order.reserve(rows);
  std::vector<bool> placed(rows);
  for (const auto &sites : keyed)
    for (const auto &[key, row] : sites)
      if (!placed[row]) {
        placed[row] = true;
        order.push_back(row);
      }
  for (Int row = 0; row < rows; ++row)
    if (!placed[row])
      order.push_back(row);
  return order;
}

} // namespace ztk

// An order of rows that keeps sites that are close in space close in the order.
#pragma once

#include "Base/Parallel.h"
#include "Metadata/Metadata.h"

#include <algorithm>
#include <bit>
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
    std::sort(sites.begin(), sites.end());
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

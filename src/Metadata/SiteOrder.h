// An order of rows that keeps sites that are close in space close in the order.
#pragma once

#include "Metadata/Metadata.h"

#include <algorithm>
#include <vector>

namespace ztk {

/// Interleaves the low bits of the coordinates, the first axis highest, so that a run of keys covers a box.
template <Int dimension> uint64_t zOrderKey(const Point<dimension> &point) {
  constexpr int bits = std::min(32, 64 / dimension);
  uint64_t key = 0;
  for (int bit = bits - 1; bit >= 0; --bit)
    for (Int axis = 0; axis < dimension; ++axis)
      key = key << 1 | (uint32_t(point[axis]) >> bit & 1);
  return key;
}

/// Rows 0 to `rows` - 1, sample by sample and within a sample in the Z-order of their sites. Rows that no
/// site holds, as those of a rulebook built for sites since replaced, come last.
template <Int dimension> std::vector<Int> zOrderOfRows(const SparseGrids<dimension> &samples, Int rows) {
  struct Entry {
    std::size_t sample;
    uint64_t key;
    Int row;
    bool operator<(const Entry &other) const {
      return sample != other.sample ? sample < other.sample
             : key != other.key     ? key < other.key
                                    : row < other.row;
    }
  };
  std::vector<Entry> entries;
  for (std::size_t sample = 0; sample < samples.size(); ++sample)
    for (const auto &[point, index] : samples[sample].mp)
      if (const Int row = samples[sample].ctr + index; 0 <= row && row < rows)
        entries.push_back({sample, zOrderKey<dimension>(point), row});
  std::sort(entries.begin(), entries.end());

  std::vector<Int> order;
  order.reserve(rows);
  std::vector<bool> placed(rows);
  for (const Entry &entry : entries)
    if (!placed[entry.row]) {
      placed[entry.row] = true;
      order.push_back(entry.row);
    }
  for (Int row = 0; row < rows; ++row)
    if (!placed[row])
      order.push_back(row);
  return order;
}

} // namespace ztk

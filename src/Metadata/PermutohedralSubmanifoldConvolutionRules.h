// Rules of the submanifold convolution over the neighbourhood of the permutohedral lattice.
#pragma once

#include "Metadata/BatchDrivers.h"

namespace ztk {

/// The zero vector, then every other vector with at most one +1, at most one -1 and zeros elsewhere,
/// ascending by the last coordinate, then by the one before it, and so on.
inline std::vector<std::vector<int>> permutohedralNeighbourhood(int dimension) {
  std::vector<std::vector<int>> offsets(1, std::vector<int>(dimension));
  for (int up = 0; up <= dimension; ++up)
    for (int down = 0; down <= dimension; ++down)
      if (up != down) {
        std::vector<int> &offset = offsets.emplace_back(dimension);
        for (int i = 0; i < dimension; ++i)
          offset[i] = (i == up) - (i == down);
      }
  std::sort(offsets.begin() + 1, offsets.end(), [](const auto &a, const auto &b) {
    return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
  });
  return offsets;
}

/// Indexed by the dimension, up to 10.
inline const std::vector<std::vector<std::vector<int>>> permutohedralOffsets = [] {
  std::vector<std::vector<std::vector<int>>> table(1);
  for (int dimension = 1; dimension <= 10; ++dimension)
    table.push_back(permutohedralNeighbourhood(dimension));
  return table;
}();

template <Int dimension> class PermutohedralRegionIterator;

template <Int dimension> class PermutohedralRegion {
public:
  Point<dimension> x;

  explicit PermutohedralRegion(const Point<dimension> &x) : x(x) {}

  PermutohedralRegionIterator<dimension> begin() const { return {*this, 0, x, true}; }
  PermutohedralRegionIterator<dimension> end() const { return {*this, 0, x, false}; }
};

template <Int dimension> class PermutohedralRegionIterator {
public:
  const PermutohedralRegion<dimension> &region;
  uint32_t offset;
  Point<dimension> point;
  bool stillLooping;

  const Point<dimension> &operator*() const { return point; }

  PermutohedralRegionIterator &operator++() {
    stillLooping = ++offset < permutohedralOffsets[dimension].size();
    if (stillLooping)
      point = displaced<dimension>(region.x, permutohedralOffsets[dimension][offset].data());
    return *this;
  }

  friend bool operator!=(const PermutohedralRegionIterator &lhs, const PermutohedralRegionIterator &) {
    return lhs.stillLooping;
  }
};

template <Int dimension>
inline constexpr auto permutohedralNeighbours = [](const Point<dimension> &site, const auto &visit) {
  for (const Point<dimension> &point : PermutohedralRegion<dimension>(site))
    visit(point);
};

/// Appends to `rules`, which already has its lists.
template <Int dimension>
double PermutohedralSubmanifoldConvolution_SgToRules(const SparseGrid<dimension> &grid, RuleBook &rules) {
  return pairWithNeighbours(grid, rules, permutohedralNeighbours<dimension>);
}

template <Int dimension>
Int PermutohedralSubmanifoldConvolution_SgsToRules(const SparseGrids<dimension> &SGs, RuleBook &rules) {
  return keepSites(SGs, rules, permutohedralOffsets[dimension].size(), permutohedralNeighbours<dimension>);
}

template <Int dimension>
Int PermutohedralSubmanifoldConvolution_SgsToRules_OMP(const SparseGrids<dimension> &SGs, RuleBook &rules) {
  return keepSites_OMP(SGs, rules, permutohedralOffsets[dimension].size(),
                       permutohedralNeighbours<dimension>);
}

} // namespace ztk

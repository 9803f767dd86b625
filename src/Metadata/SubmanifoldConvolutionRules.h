// Rules of the submanifold convolution, whose output sites are its input sites.
#pragma once

#include "Metadata/BatchDrivers.h"
#include "Metadata/RectangularRegions.h"

namespace ztk {

/// The box around a site, cut off at the ends of Int. An even extent reaches further down than up.
template <Int dimension>
RectangularRegion<dimension> InputRegionCalculator_Submanifold(const Point<dimension> &output,
                                                               const int64_t *size) {
  Point<dimension> lb, ub;
  for (Int i = 0; i < dimension; ++i) {
    if (size[i] < 1)
      return emptyRegion<dimension>();
    const int64_t pad = size[i] / 2;
    lb[i] = Int(std::max<int64_t>(output[i] - pad, minInt));
    ub[i] = Int(std::min<int64_t>(output[i] - pad + (size[i] - 1), maxInt));
  }
  return {lb, ub};
}

/// Visits the box of a site, point by point.
template <Int dimension> auto submanifoldNeighbours(const int64_t *size) {
  // The box of the origin is never cut off, so it has one step for each list.
  std::vector<Point<dimension>> steps;
  for (const Point<dimension> &step : InputRegionCalculator_Submanifold<dimension>({}, size))
    steps.push_back(step);
  return [steps](const Point<dimension> &site, const auto &visit) {
    for (const Point<dimension> &step : steps)
      visit(displaced<dimension>(site, step.data()));
  };
}

/// Appends to `rules`, which already has its lists.
template <Int dimension>
double SubmanifoldConvolution_SgToRules(const SparseGrid<dimension> &grid, RuleBook &rules,
                                        const int64_t *size) {
  return pairWithNeighbours(grid, rules, submanifoldNeighbours<dimension>(size));
}

template <Int dimension>
Int SubmanifoldConvolution_SgsToRules(const SparseGrids<dimension> &SGs, RuleBook &rules,
                                      const int64_t *size) {
  return keepSites(SGs, rules, volume<dimension>(size), submanifoldNeighbours<dimension>(size));
}

template <Int dimension>
Int SubmanifoldConvolution_SgsToRules_OMP(const SparseGrids<dimension> &SGs, RuleBook &rules,
                                          const int64_t *size) {
  return keepSites_OMP(SGs, rules, volume<dimension>(size), submanifoldNeighbours<dimension>(size));
}

} // namespace ztk

// Rules of the full convolution, in which every input site spreads over a whole filter box.
#pragma once

#include "Metadata/BatchDrivers.h"
#include "Metadata/RectangularRegions.h"

namespace ztk {

/// The box of `input`, which must not wrap around: it would land on the boxes of unrelated sites.
template <Int dimension>
RectangularRegion<dimension> spreadRegion(const Point<dimension> &input, const int64_t *size,
                                          const int64_t *stride) {
  if (*std::min_element(size, size + dimension) < 1)
    return emptyRegion<dimension>();
  bool fits = true;
  for (Int i = 0; i < dimension; ++i) {
    Int first, last;
    fits = fits && !__builtin_mul_overflow(input[i], stride[i], &first) &&
           !__builtin_add_overflow(first, size[i] - 1, &last);
  }
  const RectangularRegion<dimension> box = InputRegionCalculator<dimension>(input, size, stride);
  require(fits && box.lb != emptyKey<dimension>,
          "filterSize and filterStride must keep the output sites within 32 bits, but not so for the site ",
          input);
  return box;
}

/// An input site x spreads over the box of extents `size` that starts at x * `stride`.
template <Int dimension> auto spreadWindows(const int64_t *size, const int64_t *stride) {
  return windows([=](const Point<dimension> &input) { return spreadRegion<dimension>(input, size, stride); },
                 [=](const Point<dimension> &input, const Point<dimension> &output) {
                   return InputRegionCalculator<dimension>(input, size, stride).offset(output);
                 });
}

template <Int dimension>
void FullConvolution_InputSgToRulesAndOutputSg(const SparseGrid<dimension> &inputGrid,
                                               SparseGrid<dimension> &outputGrid, RuleBook &rules,
                                               const int64_t *size, const int64_t *stride,
                                               const int64_t * /*inputSpatialSize*/,
                                               const int64_t * /*outputSpatialSize*/) {
  rules.resize(volume<dimension>(size));
  pairWithOutputs(inputGrid, outputGrid, rules, spreadWindows<dimension>(size, stride));
}

template <Int dimension>
Int FullConvolution_InputSgsToRulesAndOutputSgs_OMP(const SparseGrids<dimension> &input_SGs,
                                                    SparseGrids<dimension> &output_SGs, RuleBook &rules,
                                                    const int64_t *filterSize, const int64_t *filterStride,
                                                    const int64_t * /*input_spatialSize*/,
                                                    const int64_t * /*output_spatialSize*/) {
  return createSites_OMP(input_SGs, output_SGs, rules, volume<dimension>(filterSize),
                         spreadWindows<dimension>(filterSize, filterStride));
}

} // namespace ztk

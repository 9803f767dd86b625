// Rules of the layers whose windows advance by stride - 1, stride or stride + 1, in a random order.
//
// With a stride of 1 two windows can coincide. An input row then stands in several pairs of one list, and
// those pairs are always neighbours.
#pragma once

#include "Metadata/BatchDrivers.h"
#include "Metadata/RectangularRegions.h"

#include <random>

namespace ztk {

/// The windows of one dimension. The first and the last stand where a regular stride puts them.
class RSRTicks {
public:
  /// By output coordinate: the first and the last input coordinate of its window.
  std::vector<Int> inputL, inputR;
  /// By input coordinate, up to the end of the last window: the first and the last window that holds it;
  /// n and 0 where none does.
  std::vector<Int> outputL, outputR;

  RSRTicks(Int input_spatialSize, Int output_spatialSize, Int size, Int stride,
           std::default_random_engine re) {
    const Int n = output_spatialSize;
    require(n >= 1 && stride >= 1 && size >= 0 && int64_t(n - 1) * stride + size <= input_spatialSize,
            "a randomized stride needs outputSize >= 1, stride >= 1, size >= 0 and (outputSize - 1) * stride "
            "+ size <= inputSize, got inputSize ",
            input_spatialSize, ", outputSize ", n, ", size ", size, " and stride ", stride);

    std::vector<Int> steps(n - 1, stride);
    for (Int i = 0; i < n / 3; ++i) {
      --steps[i];
      ++steps[n / 3 + i];
    }
    std::shuffle(steps.begin(), steps.end(), re);
    inputL = {0};
    inputR = {size - 1};
    for (const Int step : steps) {
      inputL.push_back(inputL.back() + step);
      inputR.push_back(inputR.back() + step);
    }

    // Windows never move back, so each needs to mark only what its neighbour does not cover. Coordinates
    // beyond the last window lie in none, so the tables stop there, however large the input.
    outputL.assign(inputR.back() + 1, n);
    outputR.assign(inputR.back() + 1, 0);
    for (Int i = 0; i < n; ++i) {
      for (Int j = i ? std::max(inputL[i], inputR[i - 1] + 1) : 0; j <= inputR[i]; ++j)
        outputL[j] = i;
      for (Int j = inputL[i]; j <= inputR[i] && (i == n - 1 || j < inputL[i + 1]); ++j)
        outputR[j] = i;
    }
  }
};

using RSRTicksV = std::vector<RSRTicks>;

/// Every dimension starts from the same state of the engine.
inline RSRTicksV RSRRegions(const int64_t *input_spatialSize, const int64_t *output_spatialSize,
                            Int dimension, const int64_t *size, const int64_t *stride,
                            std::default_random_engine re) {
  RSRTicksV t;
  for (Int i = 0; i < dimension; ++i)
    t.emplace_back(Int(input_spatialSize[i]), Int(output_spatialSize[i]), Int(size[i]), Int(stride[i]), re);
  return t;
}

template <Int dimension>
RectangularRegion<dimension> RSRInputRegionCalculator(const Point<dimension> &output, const RSRTicksV &t) {
  Point<dimension> lb, ub;
  for (Int i = 0; i < dimension; ++i) {
    lb[i] = t[i].inputL[output[i]];
    ub[i] = t[i].inputR[output[i]];
  }
  return {lb, ub};
}

/// A site outside the tables lies in no window.
template <Int dimension>
RectangularRegion<dimension> RSROutputRegionCalculator(const Point<dimension> &input, const RSRTicksV &t) {
  Point<dimension> lb, ub;
  for (Int i = 0; i < dimension; ++i) {
    if (input[i] < 0 || input[i] >= std::ssize(t[i].outputL))
      return emptyRegion<dimension>();
    lb[i] = t[i].outputL[input[i]];
    ub[i] = t[i].outputR[input[i]];
  }
  return {lb, ub};
}

/// The windows drawn for the layer. An output point is looked up before it is inserted.
template <Int dimension> auto RSRWindows(const RSRTicksV &t) {
  return windows<Entry::lookUpFirst>(
      [&t](const Point<dimension> &input) { return RSROutputRegionCalculator<dimension>(input, t); },
      [&t](const Point<dimension> &input, const Point<dimension> &output) {
        return RSRInputRegionCalculator<dimension>(output, t).offset(input);
      });
}

template <Int dimension>
void RSR_InputSgToRulesAndOutputSg(const SparseGrid<dimension> &inputGrid, SparseGrid<dimension> &outputGrid,
                                   RuleBook &rules, const RSRTicksV &t, const int64_t *size,
                                   const int64_t * /*stride*/) {
  rules.resize(volume<dimension>(size));
  pairWithOutputs(inputGrid, outputGrid, rules, RSRWindows<dimension>(t));
}

template <Int dimension>
Int RSR_InputSgsToRulesAndOutputSgs(const SparseGrids<dimension> &input_SGs,
                                    SparseGrids<dimension> &output_SGs, RuleBook &rules, const int64_t *size,
                                    const int64_t *stride, const int64_t *input_spatialSize,
                                    const int64_t *output_spatialSize, std::default_random_engine re) {
  const RSRTicksV t = RSRRegions(input_spatialSize, output_spatialSize, dimension, size, stride, re);
  return createSites(input_SGs, output_SGs, rules,
                     [&](auto &...sample) { RSR_InputSgToRulesAndOutputSg(sample..., t, size, stride); });
}

template <Int dimension>
Int RSR_InputSgsToRulesAndOutputSgs_OMP(const SparseGrids<dimension> &input_SGs,
                                        SparseGrids<dimension> &output_SGs, RuleBook &rules,
                                        const int64_t *size, const int64_t *stride,
                                        const int64_t *input_spatialSize, const int64_t *output_spatialSize,
                                        std::default_random_engine re) {
  const RSRTicksV t = RSRRegions(input_spatialSize, output_spatialSize, dimension, size, stride, re);
  return createSites_OMP(input_SGs, output_SGs, rules, volume<dimension>(size), RSRWindows<dimension>(t));
}

} // namespace ztk

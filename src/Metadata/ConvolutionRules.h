// Rules of the strided convolution, which pooling shares, and of the sparse-to-dense conversion.
#pragma once

#include "Metadata/BatchDrivers.h"
#include "Metadata/RectangularRegions.h"

namespace ztk {

/// Output site j reads the window of extents `size` that starts at j * `stride`.
template <Int dimension>
auto convolutionWindows(const int64_t *size, const int64_t *stride, const int64_t *outputSpatialSize) {
  return windows(
      [=](const Point<dimension> &input) {
        return OutputRegionCalculator<dimension>(input, size, stride, outputSpatialSize);
      },
      [=](const Point<dimension> &input, const Point<dimension> &output) {
        return InputRegionCalculator<dimension>(output, size, stride).offset(input);
      });
}

template <Int dimension>
void Convolution_InputSgToRulesAndOutputSg(const SparseGrid<dimension> &inputGrid,
                                           SparseGrid<dimension> &outputGrid, RuleBook &rules,
                                           const int64_t *size, const int64_t *stride,
                                           const int64_t * /*inputSpatialSize*/,
                                           const int64_t *outputSpatialSize) {
  rules.resize(volume<dimension>(size));
  pairWithOutputs(inputGrid, outputGrid, rules,
                  convolutionWindows<dimension>(size, stride, outputSpatialSize));
}

template <Int dimension>
Int Convolution_InputSgsToRulesAndOutputSgs(const SparseGrids<dimension> &input_SGs,
                                            SparseGrids<dimension> &output_SGs, RuleBook &rules,
                                            const int64_t *filterSize, const int64_t *filterStride,
                                            const int64_t *input_spatialSize,
                                            const int64_t *output_spatialSize) {
  return createSites(input_SGs, output_SGs, rules, [&](auto &...sample) {
    Convolution_InputSgToRulesAndOutputSg(sample..., filterSize, filterStride, input_spatialSize,
                                          output_spatialSize);
  });
}

template <Int dimension>
Int Convolution_InputSgsToRulesAndOutputSgs_OMP(const SparseGrids<dimension> &input_SGs,
                                                SparseGrids<dimension> &output_SGs, RuleBook &rules,
                                                const int64_t *filterSize, const int64_t *filterStride,
                                                const int64_t * /*input_spatialSize*/,
                                                const int64_t *output_spatialSize) {
  return createSites_OMP(input_SGs, output_SGs, rules, volume<dimension>(filterSize),
                         convolutionWindows<dimension>(filterSize, filterStride, output_spatialSize));
}

/// The points of one sample's dense block.
template <Int dimension> RectangularRegion<dimension> denseBox(const int64_t *spatialSize) {
  const Int points = checkedVolume<dimension>(spatialSize, "inputSize");
  Point<dimension> ub;
  for (Int i = 0; i < dimension; ++i) {
    require(spatialSize[i] >= 0, "inputSize must not be negative, got ", spatialSize[i], " in dimension ", i);
    ub[i] = points ? Int(spatialSize[i] - 1) : -1;
  }
  return {Point<dimension>{}, ub};
}

/// Appends the pairs (row, position in the dense block) of a run of sites.
template <Int dimension>
void densePositions(const SiteRun<dimension> &run, const RectangularRegion<dimension> &box,
                    std::vector<Int> &list) {
  for (const auto &[site, value] : run) {
    require(box.contains(site), "inputSize must enclose every site, but its box ends at ", box.ub,
            " and there is a site at ", site);
    appendPair(list, run.grid->ctr + value, box.offset(site));
  }
}

/// One list per sample.
template <Int dimension>
void SparseToDense_InputSgsToRulesAndOutputSgs(const SparseGrids<dimension> &input_SGs, RuleBook &rules,
                                               const int64_t *spatialSize) {
  const RectangularRegion<dimension> box = denseBox<dimension>(spatialSize);
  rules.clear();
  for (const SparseGrid<dimension> &grid : input_SGs) {
    rules.emplace_back().reserve(2 * grid.mp.size());
    densePositions(allSites(grid), box, rules.back());
  }
}

template <Int dimension>
void SparseToDense_InputSgsToRulesAndOutputSgs_OMP(const SparseGrids<dimension> &input_SGs, RuleBook &rules,
                                                   const int64_t *spatialSize) {
  const RectangularRegion<dimension> box = denseBox<dimension>(spatialSize);
  const std::vector<SiteRun<dimension>> runs = runsOf(input_SGs);
  std::vector<std::vector<Int>> parts(runs.size());
  parallelFor(runs.size(), [&](int64_t r) { densePositions(runs[r], box, parts[r]); });
  const std::vector<std::size_t> firstRun = firstRunOfEachSample(runs, input_SGs.size());
  rules.assign(input_SGs.size(), {});
  parallelFor(rules.size(), [&](int64_t i) {
    rules[i].reserve(2 * input_SGs[i].mp.size());
    for (std::size_t r = firstRun[i]; r < firstRun[i + 1]; ++r)
      rules[i].insert(rules[i].end(), parts[r].begin(), parts[r].end());
  });
}

} // namespace ztk

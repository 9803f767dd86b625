// Rules of the strided convolution, which pooling shares, and of the sparse-to-dense conversion.
#pragma once

#include "Metadata/BatchDrivers.h"
#include "Metadata/RectangularRegions.h"

#include <iterator>

namespace ztk {

/// Output site j reads the window of extents `size` that starts at j * `stride`.
template <Int dimension>
auto convolutionWindows(const int64_t *size, const int64_t *stride, const int64_t *outputSpatialSize) {
  // The lambdas copy the three pointers, not the arrays behind them, so the arrays must outlive
  // the returned object. With size 3 and stride 2 in one dimension, input 4 falls in the windows
  // of outputs 1 (2 to 4) and 2 (4 to 6), at offsets 2 and 0.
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
  // One list per filter position. When the book already has that many lists, resize leaves them
  // alone, so what earlier samples wrote stays in place.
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
  // The pack stands for the input grid, the output grid and the rules, the three leading
  // parameters of the one-sample function.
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
  // The number of lists goes in as an argument, because this path does not pass through the
  // one-sample function, which sizes the book in the serial path.
  return createSites_OMP(input_SGs, output_SGs, rules, volume<dimension>(filterSize),
                         convolutionWindows<dimension>(filterSize, filterStride, output_spatialSize));
}

/// The points of one sample's dense block.
template <Int dimension> RectangularRegion<dimension> denseBox(const int64_t *spatialSize) {
  const Int points = checkedVolume<dimension>(spatialSize, "inputSize");
  Point<dimension> ub;
  for (Int i = 0; i < dimension; ++i) {
    // Each extent is tested by itself, since a product can hide signs: -2 times -3 is 6.
    require(spatialSize[i] >= 0, "inputSize must not be negative, got ", spatialSize[i], " in dimension ", i);
    // Bounds are inclusive, so extents 4 and 3 end at 3 and 2. A single zero extent empties the
    // box in every dimension: 4 and 0 end at -1 and -1.
    ub[i] = points ? Int(spatialSize[i] - 1) : -1;
  }
  return {Point<dimension>{}, ub};
}

/// Writes the pairs (row, position in the dense block) of a run of sites from `pairs` on.
template <Int dimension, typename Output>
void densePositions(const SiteRun<dimension> &run, const RectangularRegion<dimension> &box, Output pairs) {
  const Int firstRow = run.grid->ctr;
  for (const auto &[site, value] : run) {
    // Tested before the offset is taken, because a site outside the box has no position in the
    // block.
    require(box.contains(site), "inputSize must enclose every site, but its box ends at ", box.ub,
            " and there is a site at ", site);
    *pairs++ = firstRow + value;
    *pairs++ = box.offset(site);
  }
}

/// One list per sample.
template <Int dimension>
void SparseToDense_InputSgsToRulesAndOutputSgs(const SparseGrids<dimension> &input_SGs, RuleBook &rules,
                                               const int64_t *spatialSize) {
  const RectangularRegion<dimension> box = denseBox<dimension>(spatialSize);
  rules.clear();
  for (const SparseGrid<dimension> &grid : input_SGs) {
    // A sample without sites still gets its empty list, so list index and sample index agree. Each
    // site takes two entries.
    rules.emplace_back().reserve(2 * grid.mp.size());
    densePositions(allSites(grid), box, std::back_inserter(rules.back()));
  }
}

/// A sample cut into several runs has its list sized first, and each run writes its share of it.
template <Int dimension>
void SparseToDense_InputSgsToRulesAndOutputSgs_OMP(const SparseGrids<dimension> &input_SGs, RuleBook &rules,
                                                   const int64_t *spatialSize) {
  const RectangularRegion<dimension> box = denseBox<dimension>(spatialSize);
  const std::vector<SiteRun<dimension>> runs = runsOf(input_SGs);
  const std::vector<int64_t> before = sitesBefore(runs);
  rules.assign(input_SGs.size(), {});
  // Lists of cut samples are sized in a pass of their own: runs of one sample may write at the
  // same time below, and a resize then could move the memory under another run.
  parallelFor(runs.size(), [&](int64_t r) {
    if (!runs[r].isWholeSample() && before[r] == 0)
      rules[runs[r].sample].resize(2 * runs[r].grid->mp.size());
  });
  parallelFor(runs.size(), [&](int64_t r) {
    std::vector<Int> &list = rules[runs[r].sample];
    if (runs[r].isWholeSample()) {
      list.reserve(2 * runs[r].grid->mp.size());
      densePositions(runs[r], box, std::back_inserter(list));
    } else {
      // Each site fills two entries, so a run with 100 sites of its sample before it starts at
      // entry 200 and ends where the next run begins.
      densePositions(runs[r], box, list.data() + 2 * before[r]);
    }
  });
}

} // namespace ztk

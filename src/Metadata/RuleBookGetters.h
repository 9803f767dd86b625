// Metadata: the rulebook caches. An entry is built on its first use and kept until `clear`, even if the
// sites that it numbers change. A build that fails leaves neither its entry nor any sites half made.
#pragma once

#include "Metadata/ActivePoolingRules.h"
#include "Metadata/ConvolutionRules.h"
#include "Metadata/FullConvolutionRules.h"
#include "Metadata/Metadata.h"
#include "Metadata/PermutohedralSubmanifoldConvolutionRules.h"
#include "Metadata/RandomizedStrideRules.h"
#include "Metadata/SubmanifoldConvolutionRules.h"

#include <ATen/ops/tensor.h>

namespace ztk {

/// `what` names the rules in the message of a failure for want of memory.
template <typename Build> RuleBook &cached(RuleBook &entry, const char *what, const Build &build) {
  // An empty rulebook stands for one not built yet, which is how a key that the caller's lookup
  // has just inserted reads. A build that yields no lists would run again on the next call.
  if (entry.empty())
    entry = building(what, [&] {
      // The rules grow in a local and reach the entry once the build has returned. If it throws
      // halfway, the entry is still empty and the next call starts afresh.
      RuleBook rules;
      build(rules);
      return rules;
    });
  return entry;
}

/// The checked sizes of a layer that creates its output sites.
template <Int dimension> struct StridedSizes {
  Extents<dimension> input, output, size, stride;

  StridedSizes(const Tensor &inputSize, const Tensor &outputSize, const Tensor &filterSize,
               const Tensor &filterStride)
      : input(LongTensorToExtents<dimension>(inputSize, "inputSize")),
        output(LongTensorToExtents<dimension>(outputSize, "outputSize")),
        size(LongTensorToExtents<dimension>(filterSize, "filterSize")),
        stride(LongTensorToExtents<dimension>(filterStride, "filterStride")) {
    checkedVolume<dimension>(size.data(), "filterSize");
    checkStride<dimension>(stride.data(), "filterStride");
    constexpr auto ones = filled<Extents<dimension>>(1);
    require(!isIdentity() || (size == ones && stride == ones),
            "outputSize must differ from inputSize unless the window's size and stride are 1, got ", input,
            " for both, with size ", size, " and stride ", stride);
  }

  Point<dimension> inputKey() const { return toPoint<dimension>(input.data()); }
  Point<dimension> outputKey() const { return toPoint<dimension>(output.data()); }

  /// A spatial size has one set of sites, so a layer that stays at its size can only pair each with itself.
  bool isIdentity() const { return inputKey() == outputKey(); }

  /// Calls a batch driver of the strided kind.
  template <typename Driver>
  Int run(const Driver &drive, const SparseGrids<dimension> &from, SparseGrids<dimension> &to,
          RuleBook &rules) const {
    // A driver that needs more than these seven arguments, as the randomized stride needs its
    // engine, is wrapped in a lambda that adds the rest at the end.
    return drive(from, to, rules, size.data(), stride.data(), input.data(), output.data());
  }
};

template <Int dimension>
RuleBook &Metadata<dimension>::getSubmanifoldRuleBook(const Tensor &spatialSize, const Tensor &size,
                                                      bool openMP) {
  // The flag chooses who builds, not what is looked up. It is no part of the key, so an entry
  // built by one driver also answers calls that ask for the other.
  const auto drive = openMP ? SubmanifoldConvolution_SgsToRules_OMP<dimension>
                            : SubmanifoldConvolution_SgsToRules<dimension>;
  RuleBook &entry = submanifoldRuleBooks[TwoLongTensorsToPoint<dimension>(spatialSize, size)];
  return cached(entry, "the rules of a submanifold convolution", [&](RuleBook &rules) {
    const Extents<dimension> extents = LongTensorToExtents<dimension>(size, "filterSize");
    checkedVolume<dimension>(extents.data(), "filterSize");
    drive(getSparseGrid(spatialSize), rules, extents.data());
  });
}

template <Int dimension>
RuleBook &Metadata<dimension>::getPermutohedralSubmanifoldRuleBook(const Tensor &spatialSize, bool openMP) {
  const auto drive = openMP ? PermutohedralSubmanifoldConvolution_SgsToRules_OMP<dimension>
                            : PermutohedralSubmanifoldConvolution_SgsToRules<dimension>;
  // The neighbourhood depends on the dimension alone, so the spatial size is key enough. In three
  // dimensions it has 4 * 3 pairs of distinct `up` and `down` plus the zero vector, 13 offsets.
  const Point<dimension> size = LongTensorToPoint<dimension>(spatialSize, "inputSize");
  return cached(permutohedralRuleBooks[size], "the rules of a permutohedral convolution",
                [&](RuleBook &rules) { drive(grids[size], rules); });
}

template <Int dimension> RuleBook &Metadata<dimension>::getActivePoolingRuleBook(const Tensor &spatialSize) {
  const Point<dimension> size = LongTensorToPoint<dimension>(spatialSize, "inputSize");
  return cached(activePoolingRuleBooks[size], "the rules of active pooling",
                [&](RuleBook &rules) { activePoolingRules(grids[size], rules); });
}

template <Int dimension>
RuleBook &Metadata<dimension>::getSparseToDenseRuleBook(const Tensor &spatialSize, bool openMP) {
  const auto drive = openMP ? SparseToDense_InputSgsToRulesAndOutputSgs_OMP<dimension>
                            : SparseToDense_InputSgsToRulesAndOutputSgs<dimension>;
  const Extents<dimension> extents = LongTensorToExtents<dimension>(spatialSize, "inputSize");
  const Point<dimension> size = toPoint<dimension>(extents.data());
  return cached(sparseToDenseRuleBooks[size], "the rules of a sparse-to-dense layer",
                [&](RuleBook &rules) { drive(grids[size], rules, extents.data()); });
}

/// The entry of `ruleBooks` for these sizes. Building it replaces the sites of the output size.
template <Int dimension>
template <typename Driver>
RuleBook &Metadata<dimension>::buildOutputSites(const Tensor &inputSize, const Tensor &outputSize,
                                                const Tensor &size, const Tensor &stride, const char *what,
                                                const Driver &drive) {
  // This comes ahead of the lookup, so bad sizes are refused even where an entry matches, and
  // before a key for them is inserted.
  const StridedSizes<dimension> sizes(inputSize, outputSize, size, stride);
  // Not under the key below, which a window of 1 that leads to another size would share.
  if (sizes.isIdentity())
    return getSubmanifoldRuleBook(inputSize, size, false);
  // Strided and randomized-stride layers share this map, and the key leaves out the output size.
  // The first layer built for an input size, filter and stride fixes the rules that later ones
  // with the same three get.
  return cached(ruleBooks[ThreeLongTensorsToPoint<dimension>(inputSize, size, stride)], what,
                [&](RuleBook &rules) {
                  // The new sites stay in a local until the driver is done, so a throw leaves the
                  // old sites of the output size in place. As the identity case has returned
                  // above, storing them cannot replace the input sites.
                  SparseGrids<dimension> output;
                  const Int count = sizes.run(drive, grids[sizes.inputKey()], output, rules);
                  storeSites(sizes.outputKey(), std::move(output), count);
                });
}

template <Int dimension>
RuleBook &Metadata<dimension>::getRuleBook(const Tensor &inputSpatialSize, const Tensor &outputSpatialSize,
                                           const Tensor &size, const Tensor &stride, bool openMP) {
  return buildOutputSites(inputSpatialSize, outputSpatialSize, size, stride,
                          "the rules and output sites of a strided layer",
                          openMP ? Convolution_InputSgsToRulesAndOutputSgs_OMP<dimension>
                                 : Convolution_InputSgsToRulesAndOutputSgs<dimension>);
}

template <Int dimension>
RuleBook &Metadata<dimension>::getRandomizedStrideRuleBook(const Tensor &inputSpatialSize,
                                                           const Tensor &outputSpatialSize,
                                                           const Tensor &size, const Tensor &stride,
                                                           bool openMP) {
  const Point<dimension> input = LongTensorToPoint<dimension>(inputSpatialSize, "inputSize");
  // StridedSizes accepts equal sizes when the window and stride are 1, and buildOutputSites would
  // then answer with submanifold rules and draw no windows. Hence this stricter check first.
  require(input != LongTensorToPoint<dimension>(outputSpatialSize, "outputSize"),
          "outputSize must differ from inputSize for a randomized stride, got ", input, " for both");
  const auto drive =
      openMP ? RSR_InputSgsToRulesAndOutputSgs_OMP<dimension> : RSR_InputSgsToRulesAndOutputSgs<dimension>;
  // The drivers take the engine by value, so a build does not advance `re`, and the next build
  // shuffles from the same state.
  return buildOutputSites(inputSpatialSize, outputSpatialSize, size, stride,
                          "the rules and output sites of a randomized-stride layer",
                          [&](auto &&...arguments) { return drive(arguments..., re); });
}

template <Int dimension>
RuleBook &Metadata<dimension>::getFullConvolutionRuleBook(const Tensor &inputSpatialSize,
                                                          const Tensor &outputSpatialSize, const Tensor &size,
                                                          const Tensor &stride, Metadata &newM) {
  require(&newM != this, "mOut must be another object than mIn, got the same for both");
  const StridedSizes<dimension> sizes(inputSpatialSize, outputSpatialSize, size, stride);
  // `newM` has one slot for these rules and no key. Once filled, it answers whatever the sizes
  // are, so a `newM` serves one full convolution until it is cleared.
  return cached(
      newM.fullConvolutionRuleBook, "the rules and output sites of a full convolution", [&](RuleBook &rules) {
        // The input sites are copied because `newM` takes them over while this object keeps its
        // own.
        SparseGrids<dimension> input = grids[sizes.inputKey()], output;
        Int count = 0;
        // Equal sizes imply a filter of 1, so the submanifold rules pair each row with itself and
        // no output sites arise.
        if (sizes.isIdentity())
          SubmanifoldConvolution_SgsToRules(input, rules, sizes.size.data());
        else
          count = sizes.run(FullConvolution_InputSgsToRulesAndOutputSgs_OMP<dimension>, input, output, rules);
        // Clearing waits until the driver has succeeded, so a failure there leaves `newM` as it
        // was. The rules survive it because they are still in the local of `cached`, which fills
        // the slot after this lambda returns.
        newM.clear();
        newM.storeSites(sizes.inputKey(), std::move(input), nActive[sizes.inputKey()]);
        // In the identity case both keys are equal and `output` is empty, so storing it would
        // replace the input sites stored just above.
        if (!sizes.isIdentity())
          newM.storeSites(sizes.outputKey(), std::move(output), count);
      });
}

/// Goes down in steps of stride 2 for as long as the filter tiles every extent exactly. The drivers are the
/// serial ones, as suits the worker of a data loader.
template <Int dimension> void Metadata<dimension>::generatePyramid(const char *caller, int64_t filterExtent) {
  requireInputSize(caller);
  const auto cube = [](int64_t extent) { return at::tensor(filled<Extents<dimension>>(extent)); };
  const Tensor submanifoldSize = cube(3), filterSize = cube(filterExtent), stride = cube(2);
  Extents<dimension> extents;
  std::copy(inputSpatialSize.begin(), inputSpatialSize.end(), extents.begin());
  // The loop ends because a `filterExtent` of 2 or more takes an extent e to at most e / 2, which
  // in time falls below the filter.
  while (true) {
    const Tensor level = at::tensor(extents);
    // This precedes the exit test so that the coarsest level gets its rules too. After the first
    // round, it works on sites that the getRuleBook call below created.
    getSubmanifoldRuleBook(level, submanifoldSize, false);
    for (int64_t &extent : extents) {
      // With a filter of 3, 15 goes to 7, 3 and 1, where the filter no longer fits, while 16 stops
      // at once because 13 is odd. One axis that fails ends the descent for all of them.
      if (extent < filterExtent || (extent - filterExtent) % 2)
        return;
      extent = (extent - filterExtent) / 2 + 1;
    }
    getRuleBook(level, at::tensor(extents), filterSize, stride, false);
  }
}

template <Int dimension> void Metadata<dimension>::generateRuleBooks3s2() {
  generatePyramid("generateRuleBooks3s2", 3);
}

template <Int dimension> void Metadata<dimension>::generateRuleBooks2s2() {
  // Windows of 2 meet without overlapping, so 8 goes to 4, 2 and 1.
  generatePyramid("generateRuleBooks2s2", 2);
}

} // namespace ztk

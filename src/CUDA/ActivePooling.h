// Active pooling on the GPU.
#pragma once

#include "CUDA/Launchers.h"
#include "Layers/ActivePooling.h"

namespace ztk {

/// Adapts a launcher to the layer, and refuses a sample too large for it while nothing is written yet.
template <typename Sites, typename Samples>
auto onFlatBlocks(void (*launcher)(Sites, Samples, Int, Int, Int, const Int *, bool),
                  const RuleBook &blocks) {
  // Called for its check alone, and the result is dropped. It runs while the argument for the
  // layer is being built, hence before activePoolingForward or activePoolingBackward is entered.
  activePoolingChunk(ActivePoolingHeader::of(blocks).maxActive);
  // Captures just the launcher, not `blocks`, so the returned function does not depend on the
  // lifetime of that reference. The rules it uses are the ones the layer passes in, whose first
  // list holds all the blocks.
  return [=](Sites sites, Samples samples, Int batchSize, Int maxActive, Int nPlanes, const RuleBook &rules,
             bool average) {
    launcher(sites, samples, batchSize, maxActive, nPlanes, rules[0].data(), average);
  };
}

template <typename T, Int Dimension>
void cuda_ActivePooling_updateOutput(const Tensor &inputSize, Metadata<Dimension> &m,
                                     const Tensor &input_features, Tensor &output_features, bool average) {
  // The explicit pointer types fix the direction: sites are read and samples written.
  activePoolingForward<T>(
      inputSize, m, input_features, output_features, average,
      onFlatBlocks<const T *, T *>(ActivePooling_ForwardPass<T>, m.getActivePoolingRuleBook(inputSize)));
}

template <typename T, Int Dimension>
void cuda_ActivePooling_updateGradInput(const Tensor &inputSize, Metadata<Dimension> &m,
                                        const Tensor &input_features, Tensor &d_input_features,
                                        const Tensor &d_output_features, bool average) {
  // The same adapter with the constness swapped: samples are read and site gradients written.
  activePoolingBackward<T>(
      inputSize, m, input_features, d_input_features, d_output_features, average,
      onFlatBlocks<T *, const T *>(ActivePooling_BackwardPass<T>, m.getActivePoolingRuleBook(inputSize)));
}

} // namespace ztk

// Active pooling on the host. Its blocks are those of an input layer, with a sample in place of a site.
#pragma once

#include "CPU/IOLayers.h"
#include "Layers/ActivePooling.h"

namespace ztk {

// A sample's block of rows is reduced as the input layer reduces the block of a site, so batchSize
// goes where that layer counts sites. Only rules[0] is read, and `rules` must hold at least that
// one list.
template <typename T>
void ActivePooling_ForwardPass(const T *input_features, T *output_features, Int batchSize, Int maxActive,
                               Int nPlanes, const RuleBook &rules, bool average) {
  InputLayer_ForwardPass(input_features, output_features, batchSize, maxActive, nPlanes, rules[0].data(),
                         average);
}

/// `d_input_features` must be zeroed.
template <typename T>
void ActivePooling_BackwardPass(T *d_input_features, const T *d_output_features, Int batchSize, Int maxActive,
                                Int nPlanes, const RuleBook &rules, bool average) {
  InputLayer_BackwardPass(d_input_features, d_output_features, batchSize, maxActive, nPlanes, rules[0].data(),
                          average);
}

// The lambda takes its arguments by reference, so the rule book is not copied on its way to the
// kernel.
template <typename T, Int Dimension>
void cpu_ActivePooling_updateOutput(const Tensor &inputSize, Metadata<Dimension> &m,
                                    const Tensor &input_features, Tensor &output_features, bool average) {
  activePoolingForward<T>(inputSize, m, input_features, output_features, average,
                          [](const auto &...arguments) { ActivePooling_ForwardPass<T>(arguments...); });
}

// The kernel gets the two gradients and no feature values, since the gradient of a sum or an
// average does not depend on them; input_features goes to activePoolingBackward alone.
template <typename T, Int Dimension>
void cpu_ActivePooling_updateGradInput(const Tensor &inputSize, Metadata<Dimension> &m,
                                       const Tensor &input_features, Tensor &d_input_features,
                                       const Tensor &d_output_features, bool average) {
  activePoolingBackward<T>(inputSize, m, input_features, d_input_features, d_output_features, average,
                           [](const auto &...arguments) { ActivePooling_BackwardPass<T>(arguments...); });
}

} // namespace ztk

// The per-site linear layer on the GPU.
#pragma once

#include "Layers/NetworkInNetwork.h"

namespace ztk {

// Forwards the per-site linear layer to the shared host-side functions. No launcher is passed
// along, so those functions do the whole computation themselves. The backward pass is split in two
// independent calls: the input gradient needs only the weight, the parameter gradients only the
// input features.
template <typename T>
double cuda_NetworkInNetwork_updateOutput(const Tensor &input_features, Tensor &output_features,
                                          const Tensor &weight, const Tensor &bias) {
  return linearForward<T>(input_features, output_features, weight, bias);
}

template <typename T>
void cuda_NetworkInNetwork_updateGradInput(Tensor &d_input_features, const Tensor &d_output_features,
                                           const Tensor &weight) {
  linearInputGradient<T>(d_input_features, d_output_features, weight);
}

template <typename T>
void cuda_NetworkInNetwork_accGradParameters(const Tensor &input_features, const Tensor &d_output_features,
                                             Tensor &d_weight, Tensor &d_bias) {
  linearParameterGradients<T>(input_features, d_output_features, d_weight, d_bias);
}

} // namespace ztk

// The leaky rectifier on the GPU.
#pragma once

#include "CUDA/Launchers.h"
#include "Layers/LeakyReLU.h"

namespace ztk {

// Binds the device kernels to the shared host-side drivers of the leaky rectifier: each function
// forwards its tensors and alpha, with the matching launcher as the last argument.
template <typename T>
void cuda_LeakyReLU_updateOutput(const Tensor &input_features, Tensor &output_features, T alpha) {
  leakyReLUForward<T>(input_features, output_features, alpha, LeakyReLU_fp<T>);
}

template <typename T>
void cuda_LeakyReLU_updateGradInput(const Tensor &input_features, Tensor &d_input_features,
                                    const Tensor &d_output_features, T alpha) {
  leakyReLUBackward<T>(input_features, d_input_features, d_output_features, alpha, LeakyReLU_bp<T>);
}

} // namespace ztk

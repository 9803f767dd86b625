// Batchwise multiplicative dropout on the GPU.
#pragma once

#include "CUDA/Launchers.h"
#include "Layers/BatchwiseMultiplicativeDropout.h"

namespace ztk {

// Connects the shared dropout code to the GPU launchers bmd_f and bmd_b. Both directions take the
// noise and alpha as arguments and keep no state between calls.
template <typename T>
void cuda_BatchwiseMultiplicativeDropout_updateOutput(const Tensor &input_features, Tensor &output_features,
                                                      const Tensor &noise, T alpha) {
  dropoutForward<T>(input_features, output_features, noise, alpha, bmd_f<T>);
}

// The same noise and alpha as in the forward call have to be passed again, or the gradient belongs
// to a different output.
template <typename T>
void cuda_BatchwiseMultiplicativeDropout_updateGradInput(const Tensor &input_features,
                                                         Tensor &d_input_features,
                                                         const Tensor &d_output_features, const Tensor &noise,
                                                         T alpha) {
  dropoutBackward<T>(input_features, d_input_features, d_output_features, noise, alpha, bmd_b<T>);
}

} // namespace ztk

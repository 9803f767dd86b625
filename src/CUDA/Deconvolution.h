// The transposed convolution on the GPU.
#pragma once

#include "CUDA/Convolution.h"

namespace ztk {

// Runs the transposed convolution by handing a transposed geometry to the helpers that the other
// GPU convolutions use. It has no kernels of its own: launchConvolution and
// launchConvolutionBackward choose between the convolution and deconvolution launchers by the
// wiring's reversed flag.
template <typename T, Int Dimension>
double cuda_Deconvolution_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                       const Tensor &filterSize, const Tensor &filterStride,
                                       Metadata<Dimension> &m, const Tensor &input_features,
                                       Tensor &output_features, const Tensor &weight, const Tensor &bias) {
  return cuda_convolve<T>(transposed(inputSize, outputSize, filter(filterSize, filterStride), m),
                          input_features, output_features, weight, bias);
}

// Passes the same sizes, filter and stride as the forward call, so that both directions work on
// the same transposed rules. The weight and bias gradients are added to, so they have to hold
// valid values beforehand.
template <typename T, Int Dimension>
void cuda_Deconvolution_backward(const Tensor &inputSize, const Tensor &outputSize, const Tensor &filterSize,
                                 const Tensor &filterStride, Metadata<Dimension> &m,
                                 const Tensor &input_features, Tensor &d_input_features,
                                 const Tensor &d_output_features, const Tensor &weight, Tensor &d_weight,
                                 Tensor &d_bias) {
  cuda_convolveBackward<T>(transposed(inputSize, outputSize, filter(filterSize, filterStride), m),
                           input_features, d_input_features, d_output_features, weight, d_weight, d_bias);
}

} // namespace ztk

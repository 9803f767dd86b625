// Batch normalization on the GPU.
#pragma once

#include "CUDA/Launchers.h"
#include "Layers/BatchNormalization.h"

namespace ztk {

// Connects the shared batch normalization code to the GPU launchers bn_f and bn_b. The forward
// pass takes the saved and running statistics as writable tensors, and the backward pass takes
// them as constants, so a backward call has to receive the tensors of its own forward call.
template <typename T>
void cuda_BatchNormalization_updateOutput(const Tensor &input_features, Tensor &output_features,
                                          Tensor &saveMean, Tensor &saveInvStd, Tensor &runningMean,
                                          Tensor &runningVar, const Tensor &weight, const Tensor &bias, T eps,
                                          T momentum, bool train, T leakiness) {
  batchNormalizationForward<T>(input_features, output_features, saveMean, saveInvStd, runningMean, runningVar,
                               weight, bias, eps, momentum, train, leakiness, bn_f<T>);
}

// There is no eps, momentum or train flag here, so whatever depends on them has to arrive through
// the saved and running statistics. The gradient d_output_features is taken as a writable tensor,
// so callers should not count on it staying unchanged. The leakiness has to equal that of the
// forward call.
template <typename T>
void cuda_BatchNormalization_backward(const Tensor &input_features, Tensor &d_input_features,
                                      const Tensor &output_features, Tensor &d_output_features,
                                      const Tensor &saveMean, const Tensor &saveInvStd,
                                      const Tensor &runningMean, const Tensor &runningVar,
                                      const Tensor &weight, const Tensor &bias, Tensor &d_weight,
                                      Tensor &d_bias, T leakiness) {
  batchNormalizationBackward<T>(input_features, d_input_features, output_features, d_output_features,
                                saveMean, saveInvStd, runningMean, runningVar, weight, bias, d_weight, d_bias,
                                leakiness, bn_b<T>);
}

} // namespace ztk

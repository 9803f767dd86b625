// Max pooling on the GPU, over regular and over randomized windows.
#pragma once

#include "CUDA/Launchers.h"
#include "Layers/Pooling.h"

namespace ztk {

// Runs max pooling on the device by pairing the shared host-side drivers with kernel launchers.
// The geometry comes from the sizes and m, through strided for regular windows or randomized for
// the other pair, and goes to the driver together with the features and a launcher wrapped by
// allLists. The wrapper adapts the argument order: it is called with the rulebook first, while the
// launcher expects it after the pointers and strides.
template <typename T, Int Dimension>
void cuda_MaxPooling_updateOutput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                                  const Tensor &poolStride, Metadata<Dimension> &m,
                                  const Tensor &input_features, Tensor &output_features,
                                  int64_t nFeaturesToDrop) {
  poolingForward<T>(strided(inputSize, outputSize, pool(poolSize, poolStride), m), input_features,
                    output_features, nFeaturesToDrop, allLists(cuda_MaxPooling_ForwardPass<T>));
}

// The gradient of a maximum depends on the values, so the input features and the pooled output
// travel to the launcher beside the two gradients.
template <typename T, Int Dimension>
void cuda_MaxPooling_updateGradInput(const Tensor &inputSize, const Tensor &outputSize,
                                     const Tensor &poolSize, const Tensor &poolStride, Metadata<Dimension> &m,
                                     const Tensor &input_features, Tensor &d_input_features,
                                     const Tensor &output_features, const Tensor &d_output_features,
                                     int64_t nFeaturesToDrop) {
  maxPoolingBackward<T>(strided(inputSize, outputSize, pool(poolSize, poolStride), m), input_features,
                        d_input_features, output_features, d_output_features, nFeaturesToDrop,
                        allLists(cuda_MaxPooling_BackwardPass<T>));
}

// Shares the driver and the kernel with the regular windows. Only the geometry differs, so the
// placement of the windows has to be settled in the rulebook by the time the launcher runs.
template <typename T, Int Dimension>
void cuda_RandomizedStrideMaxPooling_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                                  const Tensor &poolSize, const Tensor &poolStride,
                                                  Metadata<Dimension> &m, const Tensor &input_features,
                                                  Tensor &output_features, int64_t nFeaturesToDrop) {
  poolingForward<T>(randomized(inputSize, outputSize, pool(poolSize, poolStride), m), input_features,
                    output_features, nFeaturesToDrop, allLists(cuda_MaxPooling_ForwardPass<T>));
}

// Needs the same geometry arguments and m as the forward call, since a rulebook for other windows
// would pair rows of output_features with inputs they were not taken from.
template <typename T, Int Dimension>
void cuda_RandomizedStrideMaxPooling_updateGradInput(const Tensor &inputSize, const Tensor &outputSize,
                                                     const Tensor &poolSize, const Tensor &poolStride,
                                                     Metadata<Dimension> &m, const Tensor &input_features,
                                                     Tensor &d_input_features, const Tensor &output_features,
                                                     const Tensor &d_output_features,
                                                     int64_t nFeaturesToDrop) {
  maxPoolingBackward<T>(randomized(inputSize, outputSize, pool(poolSize, poolStride), m), input_features,
                        d_input_features, output_features, d_output_features, nFeaturesToDrop,
                        allLists(cuda_MaxPooling_BackwardPass<T>));
}

} // namespace ztk

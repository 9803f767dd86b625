// Unpooling on the GPU.
#pragma once

#include "CUDA/Launchers.h"
#include "Layers/Pooling.h"

namespace ztk {

// Runs unpooling through the same drivers as the other poolings, with a transposed geometry in
// place of a strided one. The forward and backward calls must get the same sizes and m, so that
// both follow the same pairs of rows. allLists puts the rulebook where the launchers expect it.
template <typename T, Int Dimension>
void cuda_UnPooling_updateOutput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                                 const Tensor &poolStride, Metadata<Dimension> &m,
                                 const Tensor &input_features, Tensor &output_features,
                                 int64_t nFeaturesToDrop) {
  poolingForward<T>(transposed(inputSize, outputSize, pool(poolSize, poolStride), m), input_features,
                    output_features, nFeaturesToDrop, allLists(cuda_UnPooling_ForwardPass<T>));
}

/// Adds into `d_input_features`, which the caller has shaped.
template <typename T, Int Dimension>
void cuda_UnPooling_updateGradInput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                                    const Tensor &poolStride, Metadata<Dimension> &m,
                                    Tensor &d_input_features, const Tensor &d_output_features,
                                    int64_t nFeaturesToDrop) {
  // Unpooling is linear, so its gradient follows from the rules and d_output_features alone. There
  // are no feature values to hand on, and the launcher takes none.
  linearPoolingBackward<T>(transposed(inputSize, outputSize, pool(poolSize, poolStride), m), nullptr,
                           d_input_features, d_output_features, nFeaturesToDrop,
                           allLists(cuda_UnPooling_BackwardPass<T>));
}

} // namespace ztk

// The sparse-to-dense conversion on the GPU.
#pragma once

#include "CUDA/Launchers.h"
#include "Layers/SparseToDense.h"

namespace ztk {

// Converts between sparse rows and a dense tensor by giving the shared drivers a launcher for each
// direction. The launchers are passed bare, not through allLists, so a driver has to call them in
// their own order, with the rulebook last. Only the forward pass is told nPlanes.
template <typename T, Int Dimension>
void cuda_SparseToDense_updateOutput(const Tensor &inputSize, Metadata<Dimension> &m,
                                     const Tensor &input_features, Tensor &output_features, int64_t nPlanes) {
  sparseToDenseForward<T>(inputSize, m, input_features, output_features, nPlanes,
                          cuda_SparseToDense_ForwardPass<T>);
}

template <typename T, Int Dimension>
void cuda_SparseToDense_updateGradInput(const Tensor &inputSize, Metadata<Dimension> &m,
                                        const Tensor &input_features, Tensor &d_input_features,
                                        const Tensor &d_output_features) {
  sparseToDenseBackward<T>(inputSize, m, input_features, d_input_features, d_output_features,
                           cuda_SparseToDense_BackwardPass<T>);
}

} // namespace ztk

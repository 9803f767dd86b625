// Average pooling and the copy-features helper on the GPU.
#pragma once

#include "CUDA/Launchers.h"
#include "Layers/CopyFeatures.h"
#include "Layers/Pooling.h"

namespace ztk {

// Binds the shared pooling and copy-features code to the GPU launchers. For pooling, both
// directions build the same strided geometry and pass a launcher that allLists has joined to the
// number of lists, in place of the list-by-list loop used on the host. The copy helper moves rows
// between two tensors along pairs, with the side that is written chosen by CopyTo.
template <typename T, Int Dimension>
void cuda_AveragePooling_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                      const Tensor &poolSize, const Tensor &poolStride,
                                      Metadata<Dimension> &m, const Tensor &input_features,
                                      Tensor &output_features, int64_t nFeaturesToDrop) {
  // Kept in a variable because it is needed twice: by the layer code and for its nLists.
  const Geometry geometry = strided(inputSize, outputSize, pool(poolSize, poolStride), m);
  poolingForward<T>(geometry, input_features, output_features, nFeaturesToDrop,
                    allLists(cuda_AveragePooling_ForwardPass<T>, geometry.nLists));
}

template <typename T, Int Dimension>
void cuda_AveragePooling_updateGradInput(const Tensor &inputSize, const Tensor &outputSize,
                                         const Tensor &poolSize, const Tensor &poolStride,
                                         Metadata<Dimension> &m, const Tensor &input_features,
                                         Tensor &d_input_features, const Tensor &d_output_features,
                                         int64_t nFeaturesToDrop) {
  // Must be built from the same arguments as in the forward pass, so that gradients follow the
  // same pairs.
  const Geometry geometry = strided(inputSize, outputSize, pool(poolSize, poolStride), m);
  // The input features are passed by address, as the parameter may also be null, which is how
  // unpooling calls it.
  linearPoolingBackward<T>(geometry, &input_features, d_input_features, d_output_features, nFeaturesToDrop,
                           allLists(cuda_AveragePooling_BackwardPass<T>, geometry.nLists));
}

template <typename T>
void cuda_CopyFeaturesHelper_updateOutput(const Tensor &rules, const Tensor &context, Tensor &Context) {
  // The first row of each pair is the destination, in Context, and the second is the source, in
  // context.
  copyFeatures<T>(rules, {"context", context}, {"Context", Context}, CopyTo::first,
                  cuda_CopyFeaturesHelper_ForwardPass<T>);
}

template <typename T>
void cuda_CopyFeaturesHelper_updateGradInput(const Tensor &rules, Tensor &dcontext, const Tensor &dContext) {
  // Uses the same pairs the other way round: gradients are read from dContext and written to the
  // second rows, in dcontext.
  copyFeatures<T>(rules, {"dContext", dContext}, {"dcontext", dcontext}, CopyTo::second,
                  [](const T *from, T *to, auto... pairs) {
                    // copyFeatures hands over the source before the destination, while this
                    // launcher takes the destination first, so the two are swapped here.
                    cuda_CopyFeaturesHelper_BackwardPass<T>(to, from, pairs...);
                  });
}

} // namespace ztk

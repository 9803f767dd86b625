// Unpooling on the host. Its pairs are (output row, input row).
#pragma once

#include "CPU/Rows.h"
#include "Layers/Pooling.h"

namespace ztk {

// Spreads input rows over the output rows paired with them, and gathers the gradients back along
// the same pairs. The entry points build a transposed geometry and hand the shared pooling code a
// kernel wrapped by listByList, which runs it on one list after another. Both kernels add to their
// destination, so its contents before the first list become part of the result.
template <typename T>
void UnPooling_ForwardPass(const T *input_features, T *output_features, Int nPlanes, Int input_stride,
                           Int output_stride, const Int *rules, Int nHot) {
  // The output rows go first because shares are cut between different first rows, so two threads
  // never add to the same output row.
  forEachPairElement<T>(rules, nHot, nPlanes, {output_features, output_stride},
                        {input_features, input_stride},
                        [=](int64_t o, int64_t i) { output_features[o] += input_features[i]; });
}

template <typename T>
void UnPooling_BackwardPass(T *d_input_features, const T *d_output_features, Int nPlanes, Int input_stride,
                            Int output_stride, const Int *rules, Int nHot) {
  // The written rows are now the second of each pair. This is free of races only as long as no
  // input row repeats within a list; one that occurs in several lists is summed across them, since
  // the lists run in turn.
  forEachPairElement<T>(rules, nHot, nPlanes, {d_output_features, output_stride},
                        {d_input_features, input_stride},
                        [=](int64_t o, int64_t i) { d_input_features[i] += d_output_features[o]; });
}

template <typename T, Int Dimension>
void cpu_UnPooling_updateOutput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                                const Tensor &poolStride, Metadata<Dimension> &m,
                                const Tensor &input_features, Tensor &output_features,
                                int64_t nFeaturesToDrop) {
  poolingForward<T>(transposed(inputSize, outputSize, pool(poolSize, poolStride), m), input_features,
                    output_features, nFeaturesToDrop, listByList(UnPooling_ForwardPass<T>));
}

/// Adds into `d_input_features`, which the caller has shaped.
template <typename T, Int Dimension>
void cpu_UnPooling_updateGradInput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                                   const Tensor &poolStride, Metadata<Dimension> &m, Tensor &d_input_features,
                                   const Tensor &d_output_features, int64_t nFeaturesToDrop) {
  // There are no input features among the arguments, so a null pointer takes their place. Sizes,
  // strides and metadata have to match those of the forward call, or the pairs will differ.
  linearPoolingBackward<T>(transposed(inputSize, outputSize, pool(poolSize, poolStride), m), nullptr,
                           d_input_features, d_output_features, nFeaturesToDrop,
                           listByList(UnPooling_BackwardPass<T>));
}

} // namespace ztk

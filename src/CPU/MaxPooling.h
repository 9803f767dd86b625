// Max pooling on the host, over regular and over randomized windows.
#pragma once

#include "CPU/Rows.h"
#include "Layers/Pooling.h"

namespace ztk {

/// The output starts at 0, which is thus the floor of every maximum. A NaN never wins.
template <typename T>
void MaxPooling_ForwardPass(const T *input_features, T *output_features, Int nPlanes, Int input_stride,
                            Int output_stride, const Int *rules, Int nHot) {
  // Each pair joins one input row to one output row, and the planes are worked independently, so
  // an output row can take its maxima from different input rows. The strides are separate from
  // nPlanes, so a row may be wider than the planes that are pooled.
  forEachPairElement<T>(rules, nHot, nPlanes, {input_features, input_stride},
                        {output_features, output_stride}, [=](int64_t i, int64_t o) {
                          const T candidate = input_features[i], best = output_features[o];
                          // The comparison is false for a NaN candidate, which leaves the best so
                          // far. Starting from 0, the candidates -3, 2 and 1 leave 0, 2 and 2; a
                          // window with only negative inputs stays at 0.
                          output_features[o] = candidate > best ? candidate : best;
                        });
}

/// Every input that ties with the maximum receives the whole gradient.
template <typename T>
void MaxPooling_BackwardPass(const T *input_features, T *d_input_features, const T *output_features,
                             const T *d_output_features, Int nPlanes, Int input_stride, Int output_stride,
                             const Int *rules, Int nHot) {
  // The offsets i and o are computed for the feature matrices but also index the gradients, so
  // each gradient must have the same row stride as its features.
  forEachPairElement<T>(rules, nHot, nPlanes, {input_features, input_stride},
                        {output_features, output_stride}, [=](int64_t i, int64_t o) {
                          const T gradient = d_output_features[o];
                          // The winner is not recorded but found again by exact equality, so
                          // output_features must be the unchanged result of the forward pass. For
                          // inputs 5, 5 and 3 with gradient 2, the shares are 2, 2 and 0. The sum
                          // is needed because an input may lie in several windows. Where the floor
                          // of 0 won, only inputs equal to 0 receive anything.
                          d_input_features[i] += input_features[i] == output_features[o] ? gradient : 0;
                        });
}

template <typename T, Int Dimension>
void cpu_MaxPooling_updateOutput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                                 const Tensor &poolStride, Metadata<Dimension> &m,
                                 const Tensor &input_features, Tensor &output_features,
                                 int64_t nFeaturesToDrop) {
  // The kernel takes a single rule list, and listByList adapts it to the lists of the geometry.
  // Maxima carry over from list to list through the output itself, which each call reads before it
  // writes.
  poolingForward<T>(strided(inputSize, outputSize, pool(poolSize, poolStride), m), input_features,
                    output_features, nFeaturesToDrop, listByList(MaxPooling_ForwardPass<T>));
}

template <typename T, Int Dimension>
void cpu_MaxPooling_updateGradInput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                                    const Tensor &poolStride, Metadata<Dimension> &m,
                                    const Tensor &input_features, Tensor &d_input_features,
                                    const Tensor &output_features, const Tensor &d_output_features,
                                    int64_t nFeaturesToDrop) {
  // The sizes, strides and metadata must describe the same windows as in the forward pass.
  // Otherwise inputs would be compared with maxima of windows they do not belong to.
  maxPoolingBackward<T>(strided(inputSize, outputSize, pool(poolSize, poolStride), m), input_features,
                        d_input_features, output_features, d_output_features, nFeaturesToDrop,
                        listByList(MaxPooling_BackwardPass<T>));
}

template <typename T, Int Dimension>
void cpu_RandomizedStrideMaxPooling_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                                 const Tensor &poolSize, const Tensor &poolStride,
                                                 Metadata<Dimension> &m, const Tensor &input_features,
                                                 Tensor &output_features, int64_t nFeaturesToDrop) {
  // Only the geometry differs from regular pooling. The kernel needs no change, as it knows
  // nothing of windows beyond the row pairs it is given.
  poolingForward<T>(randomized(inputSize, outputSize, pool(poolSize, poolStride), m), input_features,
                    output_features, nFeaturesToDrop, listByList(MaxPooling_ForwardPass<T>));
}

template <typename T, Int Dimension>
void cpu_RandomizedStrideMaxPooling_updateGradInput(const Tensor &inputSize, const Tensor &outputSize,
                                                    const Tensor &poolSize, const Tensor &poolStride,
                                                    Metadata<Dimension> &m, const Tensor &input_features,
                                                    Tensor &d_input_features, const Tensor &output_features,
                                                    const Tensor &d_output_features,
                                                    int64_t nFeaturesToDrop) {
  // The pairs have to agree with those behind output_features, so this call needs the same
  // metadata object and sizes as the randomized forward pass.
  maxPoolingBackward<T>(randomized(inputSize, outputSize, pool(poolSize, poolStride), m), input_features,
                        d_input_features, output_features, d_output_features, nFeaturesToDrop,
                        listByList(MaxPooling_BackwardPass<T>));
}

} // namespace ztk

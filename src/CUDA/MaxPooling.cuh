// Kernels and launchers of max pooling.
#pragma once

#include "CUDA/Pairs.cuh"

namespace ztk {

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    MaxPooling_fp(const T *__restrict__ input_features, T *output_features, Int nPlanes, Int input_stride,
                  Int output_stride, const Int *__restrict__ rules, Int nHot) {
  forEachPairPlane<PlanesPerBlock, RowsPerBlock>(rules, nHot, nPlanes, [&](int64_t i, int64_t o, int64_t p) {
    const T candidate = input_features[i * input_stride + p];
    if (candidate > output_features[o * output_stride + p])
      output_features[o * output_stride + p] = candidate;
  });
}

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    MaxPooling_bp(const T *__restrict__ input_features, T *d_input_features,
                  const T *__restrict__ output_features, const T *__restrict__ d_output_features, Int nPlanes,
                  Int input_stride, Int output_stride, const Int *__restrict__ rules, Int nHot) {
  forEachPairPlane<PlanesPerBlock, RowsPerBlock>(rules, nHot, nPlanes, [&](int64_t i, int64_t o, int64_t p) {
    if (input_features[i * input_stride + p] == output_features[o * output_stride + p])
      atomicAdd(&d_input_features[i * input_stride + p], d_output_features[o * output_stride + p]);
  });
}

template <typename T>
void cuda_MaxPooling_ForwardPass(const T *input_features, T *output_features, Int nPlanes, Int input_stride,
                                 Int output_stride, const RuleBook &rules) {
  forEachUploadedList(rules, [&](int64_t, const Int *list, Int nHot) {
    launchOverPairs(MaxPooling_fp<T, 32, 32>, input_features, output_features, nPlanes, input_stride,
                    output_stride, list, nHot);
  });
}

template <typename T>
void cuda_MaxPooling_BackwardPass(const T *input_features, T *d_input_features, const T *output_features,
                                  const T *d_output_features, Int nPlanes, Int input_stride,
                                  Int output_stride, const RuleBook &rules) {
  forEachUploadedList(rules, [&](int64_t, const Int *list, Int nHot) {
    launchOverPairs(MaxPooling_bp<T, 32, 32>, input_features, d_input_features, output_features,
                    d_output_features, nPlanes, input_stride, output_stride, list, nHot);
  });
}

} // namespace ztk

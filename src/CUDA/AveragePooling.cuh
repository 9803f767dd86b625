// Kernels and launchers of average pooling and of the copy-features helper.
#pragma once

#include "CUDA/Pairs.cuh"

namespace ztk {

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    AveragePooling_fp(const T *__restrict__ input_features, T *output_features, Int nPlanes, Int input_stride,
                      Int output_stride, const Int *__restrict__ rules, Int nHot, T factor) {
  forEachPairPlane<PlanesPerBlock, RowsPerBlock>(rules, nHot, nPlanes, [&](int64_t i, int64_t o, int64_t p) {
    output_features[o * output_stride + p] += input_features[i * input_stride + p] * factor;
  });
}

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    AveragePooling_bp(T *d_input_features, const T *__restrict__ d_output_features, Int nPlanes,
                      Int input_stride, Int output_stride, const Int *__restrict__ rules, Int nHot,
                      T factor) {
  forEachPairPlane<PlanesPerBlock, RowsPerBlock>(rules, nHot, nPlanes, [&](int64_t i, int64_t o, int64_t p) {
    atomicAdd(&d_input_features[i * input_stride + p], d_output_features[o * output_stride + p] * factor);
  });
}

template <typename T>
void cuda_AveragePooling_ForwardPass(const T *input_features, T *output_features, Int nPlanes,
                                     Int input_stride, Int output_stride, const RuleBook &rules,
                                     Int filterVolume) {
  forEachUploadedList(rules, [&](int64_t, const Int *list, Int nHot) {
    launchOverPairs(AveragePooling_fp<T, 32, 32>, input_features, output_features, nPlanes, input_stride,
                    output_stride, list, nHot, 1.0 / filterVolume);
  });
}

template <typename T>
void cuda_AveragePooling_BackwardPass(T *d_input_features, const T *d_output_features, Int nPlanes,
                                      Int input_stride, Int output_stride, const RuleBook &rules,
                                      Int filterVolume) {
  forEachUploadedList(rules, [&](int64_t, const Int *list, Int nHot) {
    launchOverPairs(AveragePooling_bp<T, 32, 32>, d_input_features, d_output_features, nPlanes, input_stride,
                    output_stride, list, nHot, 1.0 / filterVolume);
  });
}

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    CopyFeaturesHelper_fp(const T *__restrict__ context, T *Context, const Int *__restrict__ rules,
                          Int nPlanes, Int nHot) {
  forEachPairPlane<PlanesPerBlock, RowsPerBlock>(rules, nHot, nPlanes, [&](int64_t a, int64_t b, int64_t p) {
    Context[a * nPlanes + p] = context[b * nPlanes + p];
  });
}

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    CopyFeaturesHelper_bp(T *dcontext, const T *__restrict__ dContext, const Int *__restrict__ rules,
                          Int nPlanes, Int nHot) {
  forEachPairPlane<PlanesPerBlock, RowsPerBlock>(rules, nHot, nPlanes, [&](int64_t a, int64_t b, int64_t p) {
    dcontext[b * nPlanes + p] = dContext[a * nPlanes + p];
  });
}

template <typename T>
void cuda_CopyFeaturesHelper_ForwardPass(const T *context, T *Context, const Int *rules, Int nPlanes,
                                         Int nHot) {
  launchOverPairs(CopyFeaturesHelper_fp<T, 32, 32>, context, Context, rules, nPlanes, nHot);
}

template <typename T>
void cuda_CopyFeaturesHelper_BackwardPass(T *dcontext, const T *dContext, const Int *rules, Int nPlanes,
                                          Int nHot) {
  launchOverPairs(CopyFeaturesHelper_bp<T, 32, 32>, dcontext, dContext, rules, nPlanes, nHot);
}

} // namespace ztk

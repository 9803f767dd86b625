// Kernels and launchers of the sparse-to-dense conversion. One launch serves one sample.
#pragma once

#include "CUDA/Pairs.cuh"

namespace ztk {

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    SparseToDense_fp(const T *__restrict__ input_features, T *output_features, Int nPlanes, Int spatialVolume,
                     const Int *__restrict__ rules, Int nHot) {
  forEachPairPlane<PlanesPerBlock, RowsPerBlock>(
      rules, nHot, nPlanes, [&](int64_t row, int64_t position, int64_t p) {
        output_features[p * spatialVolume + position] = input_features[row * nPlanes + p];
      });
}

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    SparseToDense_bp(T *d_input_features, const T *__restrict__ d_output_features, Int nPlanes,
                     Int spatialVolume, const Int *__restrict__ rules, Int nHot) {
  forEachPairPlane<PlanesPerBlock, RowsPerBlock>(
      rules, nHot, nPlanes, [&](int64_t row, int64_t position, int64_t p) {
        d_input_features[row * nPlanes + p] = d_output_features[p * spatialVolume + position];
      });
}

template <typename T>
void cuda_SparseToDense_ForwardPass(const T *input_features, T *output_features, Int nPlanes,
                                    Int spatialVolume, const RuleBook &rules) {
  forEachUploadedList(rules, [&](int64_t sample, const Int *list, Int nHot) {
    launchOverPairs(SparseToDense_fp<T, 32, 32>, input_features,
                    output_features + sample * nPlanes * spatialVolume, nPlanes, spatialVolume, list, nHot);
  });
}

template <typename T>
void cuda_SparseToDense_BackwardPass(T *d_input_features, const T *d_output_features, Int nPlanes,
                                     Int spatialVolume, const RuleBook &rules) {
  forEachUploadedList(rules, [&](int64_t sample, const Int *list, Int nHot) {
    launchOverPairs(SparseToDense_bp<T, 32, 32>, d_input_features,
                    d_output_features + sample * nPlanes * spatialVolume, nPlanes, spatialVolume, list, nHot);
  });
}

} // namespace ztk

// Kernels and launchers of batchwise multiplicative dropout.
#pragma once

#include "CUDA/PlaneGroups.cuh"
#include "Layers/Formulas.h"

namespace ztk {

/// Both passes scale values by the noise of their plane and by the sign of the input.
template <Int PlanesPerBlock, Int RowsPerBlock, typename T>
__device__ void scaleByNoise(const T *input, Int input_stride, T *result, Int result_stride, const T *values,
                             Int values_stride, const T *noise, Int nActive, Int nPlanes, T alpha) {
  T &factor = blockShared<T[PlanesPerBlock]>()[threadIdx.x];
  forOwnPlanes<PlanesPerBlock>(nPlanes, [&](int64_t p) {
    if (threadIdx.y == 0)
      factor = noise[p];
    __syncthreads();
    forOwnRows<RowsPerBlock>(nActive, [&](int64_t r) {
      result[r * result_stride + p] =
          leak(factor * values[r * values_stride + p], input[r * input_stride + p], alpha);
    });
    __syncthreads();
  });
}

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    BatchwiseMultiplicativeDropout_fp(const T *__restrict__ input_features, T *output_features,
                                      const T *__restrict__ noise, Int nActive, Int nPlanes, Int input_stride,
                                      Int output_stride, T alpha) {
  scaleByNoise<PlanesPerBlock, RowsPerBlock>(input_features, input_stride, output_features, output_stride,
                                             input_features, input_stride, noise, nActive, nPlanes, alpha);
}

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    BatchwiseMultiplicativeDropout_bp(const T *__restrict__ input_features, T *d_input_features,
                                      const T *__restrict__ d_output_features, const T *__restrict__ noise,
                                      Int nActive, Int nPlanes, Int input_stride, Int output_stride,
                                      T alpha) {
  scaleByNoise<PlanesPerBlock, RowsPerBlock>(input_features, input_stride, d_input_features, input_stride,
                                             d_output_features, output_stride, noise, nActive, nPlanes,
                                             alpha);
}

/// Calls use(PlanesPerBlock, RowsPerBlock) with constants.
template <typename Use> void withDropoutBlock(Int nPlanes, const Use &use) {
  withFirstDivisor<32, 24, 16, 12, 8, 4, 1>(nPlanes, [&](auto planes) {
    use(planes, std::integral_constant<Int, (decltype(planes)::value > 16 ? 32 : 64)>());
  });
}

template <typename T>
void bmd_f(const T *input_features, T *output_features, const T *noise, Int nActive, Int nPlanes, T alpha) {
  withDropoutBlock(nPlanes, [&](auto planes, auto rows) {
    constexpr Int P = decltype(planes)::value, R = decltype(rows)::value;
    launchOverPlanes<P, R>(BatchwiseMultiplicativeDropout_fp<T, P, R>, nPlanes, 16, input_features,
                           output_features, noise, nActive, nPlanes, nPlanes, nPlanes, alpha);
  });
}

template <typename T>
void bmd_b(const T *input_features, T *d_input_features, const T *d_output_features, const T *noise,
           Int nActive, Int nPlanes, T alpha) {
  withDropoutBlock(nPlanes, [&](auto planes, auto rows) {
    constexpr Int P = decltype(planes)::value, R = decltype(rows)::value;
    launchOverPlanes<P, R>(BatchwiseMultiplicativeDropout_bp<T, P, R>, nPlanes, 16, input_features,
                           d_input_features, d_output_features, noise, nActive, nPlanes, nPlanes, nPlanes,
                           alpha);
  });
}

} // namespace ztk

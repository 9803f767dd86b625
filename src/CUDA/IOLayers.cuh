// Kernels and launchers of the input and output layers. Their rules are blocks [count, rows..., zeros...],
// and the threads of a thread block share the planes of one rule block at a time.
#pragma once

#include "CUDA/Launch.cuh"
#include "Layers/Formulas.h"

namespace ztk {

/// Row b of `reduced` becomes the sum or the mean of the rows that block b lists.
template <typename T>
__device__ void reduceBlock(const T *listed, T *reduced, const Int *rules, int64_t b, Int maxActive,
                            Int nPlanes, bool average) {
  const Int *block = rules + b * (maxActive + int64_t(1));
  const T multiplier = rowMultiplier<T>(*block, average);
  for (int64_t p = threadIdx.x; p < nPlanes; p += blockDim.x) {
    T sum = 0;
    for (Int i = 1; i <= *block; ++i)
      sum += listed[int64_t(block[i]) * nPlanes + p] * multiplier;
    reduced[b * nPlanes + p] = sum;
  }
}

/// The transpose of reduceBlock. No row is listed twice.
template <typename T>
__device__ void spreadBlock(T *listed, const T *reduced, const Int *rules, int64_t b, Int maxActive,
                            Int nPlanes, bool average) {
  const Int *block = rules + b * (maxActive + int64_t(1));
  const T multiplier = rowMultiplier<T>(*block, average);
  for (int64_t p = threadIdx.x; p < nPlanes; p += blockDim.x) {
    const T value = reduced[b * nPlanes + p] * multiplier;
    for (Int i = 1; i <= *block; ++i)
      listed[int64_t(block[i]) * nPlanes + p] = value;
  }
}

template <typename T>
__global__ void InputLayer_fp_(const T *__restrict__ input_features, T *output_features, Int nRows,
                               Int maxActive, Int nPlanes, const Int *__restrict__ rules, bool average) {
  for (int64_t b = blockIdx.x; b < nRows; b += gridDim.x)
    reduceBlock(input_features, output_features, rules, b, maxActive, nPlanes, average);
}

template <typename T>
__global__ void InputLayer_bp_(T *d_input_features, const T *__restrict__ d_output_features, Int nRows,
                               Int maxActive, Int nPlanes, const Int *__restrict__ rules, bool average) {
  for (int64_t b = blockIdx.x; b < nRows; b += gridDim.x)
    spreadBlock(d_input_features, d_output_features, rules, b, maxActive, nPlanes, average);
}

template <typename Kernel, typename Points, typename Sites>
void launchOverSites(Kernel kernel, Points points, Sites sites, Int nRows, Int maxActive, Int nPlanes,
                     const Int *rules, Int *rb, bool average) {
  upload(rb, rules, nRows * (maxActive + int64_t(1)));
  launch(kernel, dim3(std::min(nRows, 32768)), dim3(std::min(nPlanes, 32)), points, sites, nRows, maxActive,
         nPlanes, rb, average);
}

template <typename T>
void InputLayer_fp(const T *input_features, T *output_features, Int nRows, Int maxActive, Int nPlanes,
                   const Int *rules, Int *rb, bool average) {
  launchOverSites(InputLayer_fp_<T>, input_features, output_features, nRows, maxActive, nPlanes, rules, rb,
                  average);
}

template <typename T>
void InputLayer_bp(T *d_input_features, const T *d_output_features, Int nRows, Int maxActive, Int nPlanes,
                   const Int *rules, Int *rb, bool average) {
  launchOverSites(InputLayer_bp_<T>, d_input_features, d_output_features, nRows, maxActive, nPlanes, rules,
                  rb, average);
}

} // namespace ztk

// Kernels and launchers of the leaky rectifier.
#pragma once

#include "CUDA/Launch.cuh"
#include "Layers/Formulas.h"

namespace ztk {

/// `result` may be either of the other two.
template <typename T>
__device__ void leakAll(const T *input, T *result, const T *values, int64_t n, T alpha) {
  for (int64_t i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x)
    result[i] = leak(values[i], input[i], alpha);
}

template <typename T>
__global__ void __launch_bounds__(1024)
    LeakyReLU_fp_(const T *input_features, T *output_features, int64_t n, T alpha) {
  leakAll(input_features, output_features, input_features, n, alpha);
}

template <typename T>
__global__ void __launch_bounds__(1024) LeakyReLU_bp_(const T *input_features, T *d_input_features,
                                                      const T *d_output_features, int64_t n, T alpha) {
  leakAll(input_features, d_input_features, d_output_features, n, alpha);
}

template <typename T> void LeakyReLU_fp(const T *input_features, T *output_features, int64_t n, T alpha) {
  launch(LeakyReLU_fp_<T>, dim3(16), dim3(1024), input_features, output_features, n, alpha);
}

template <typename T>
void LeakyReLU_bp(const T *input_features, T *d_input_features, const T *d_output_features, int64_t n,
                  T alpha) {
  launch(LeakyReLU_bp_<T>, dim3(16), dim3(1024), input_features, d_input_features, d_output_features, n,
         alpha);
}

} // namespace ztk

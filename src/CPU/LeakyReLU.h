// The leaky rectifier on the host.
#pragma once

#include "Base/Parallel.h"
#include "Layers/Formulas.h"
#include "Layers/LeakyReLU.h"

namespace ztk {

/// Both passes scale values by the sign of the input. `result` may be either of the other two.
template <typename T> void leakElements(const T *input, T *result, const T *values, int64_t n, T alpha) {
  vectorised([=] {
#pragma omp simd
    for (int64_t i = 0; i < n; ++i)
      result[i] = leak(values[i], input[i], alpha);
  });
}

template <typename T>
void cpu_LeakyReLU_updateOutput(const Tensor &input_features, Tensor &output_features, T alpha) {
  leakyReLUForward<T>(input_features, output_features, alpha, [](const T *input, T *output, auto... rest) {
    leakElements(input, output, input, rest...);
  });
}

template <typename T>
void cpu_LeakyReLU_updateGradInput(const Tensor &input_features, Tensor &d_input_features,
                                   const Tensor &d_output_features, T alpha) {
  leakyReLUBackward<T>(input_features, d_input_features, d_output_features, alpha, leakElements<T>);
}

} // namespace ztk

// Batchwise multiplicative dropout on the host.
#pragma once

#include "CPU/Rows.h"
#include "Layers/BatchwiseMultiplicativeDropout.h"

namespace ztk {

/// Both passes scale values by the noise of their plane and by the sign of the input.
template <typename T>
void applyNoise(const T *input, T *result, const T *values, const T *noise, Int nActive, Int nPlanes,
                T alpha) {
  // The noise is indexed by plane alone, so one factor serves its plane in every active row. With
  // 4 planes, row 2 and plane 1 give i = 9 and noise[1].
  forEachElement(nActive, nPlanes, [=](int64_t r, int64_t p) {
    const int64_t i = r * nPlanes + p;
    result[i] = leak(noise[p] * values[i], input[i], alpha);
  });
}

template <typename T>
void cpu_BatchwiseMultiplicativeDropout_updateOutput(const Tensor &input_features, Tensor &output_features,
                                                     const Tensor &noise, T alpha) {
  // The input goes in twice, as the source of the signs and as the values to scale.
  dropoutForward<T>(
      input_features, output_features, noise, alpha,
      [](const T *input, T *output, auto... rest) { applyNoise(input, output, input, rest...); });
}

template <typename T>
void cpu_BatchwiseMultiplicativeDropout_updateGradInput(const Tensor &input_features,
                                                        Tensor &d_input_features,
                                                        const Tensor &d_output_features, const Tensor &noise,
                                                        T alpha) {
  // Now the values are the output gradient, but the signs still come from the input. The gradient
  // matches the forward pass only if the caller hands over the same noise and alpha.
  dropoutBackward<T>(input_features, d_input_features, d_output_features, noise, alpha, applyNoise<T>);
}

} // namespace ztk

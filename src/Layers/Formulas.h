// Arithmetic that the host loops and the GPU kernels share. Kernels may call it because it is constexpr.
#pragma once

#include "Metadata/32bits.h"

namespace ztk {

/// `value` where `test` is positive, else scaled by `slope`. Neither 0 nor NaN is positive.
template <typename T> constexpr T leak(T value, T test, T slope) {
  return test > 0 ? value : value * slope;
}

template <typename T> constexpr T affineRelu(T x, T scale, T shift) {
  const T v = x * scale + shift;
  return v > 0 ? v : 0;
}

/// What each of `count` rows is multiplied by on its way into their sum or their mean.
template <typename T> constexpr T rowMultiplier(Int count, bool average) {
  return average && count > 0 ? T(1) / T(count) : T(1);
}

/// The mean of `count` values and the sum of their squared deviations from it.
struct Moments {
  Int count;
  double mean, squares;

  constexpr double biasedVariance() const { return count ? squares / count : 0; }

  /// `momentum` is the weight of the old values. A mean takes one row, and a variance two.
  template <typename T> constexpr void foldInto(T &runningMean, T &runningVar, double momentum) const {
    if (count > 0)
      runningMean = T(momentum * runningMean + (1 - momentum) * mean);
    if (count > 1)
      runningVar = T(momentum * runningVar + (1 - momentum) * squares / (count - 1));
  }
};

/// Normalises, scales and shifts one plane. The mean goes first: folded into the shift, it would cancel the
/// digits of a plane that varies little around a large value.
template <typename T> constexpr T normalise(T x, T mean, T w, T b, T leakiness) {
  const T y = (x - mean) * w + b;
  return leak(y, y, leakiness);
}

} // namespace ztk

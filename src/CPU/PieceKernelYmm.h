// Eight floats in a register, as both x86 variants of the piece kernel use them. Each file that includes this
// gets its own copy, compiled for the instructions of that file.
#pragma once

#include <immintrin.h>

namespace ztk::kernels {
namespace {

/// A weight gradient's tile of 4 input planes by 3 vectors takes 12 of the 16 registers, and leaves 3 for the
/// vectors of an output gradient's row and one for a broadcast input, so each load feeds more multiply-adds.
struct Ymm {
  using Type = __m256;
  static constexpr int lanes = 8, rowsOfTwo = 6, rowsOfOne = 12, gradientRows = 4, gradientVectors = 3;
  static Type load(const float *from) { return _mm256_loadu_ps(from); }
  static void store(float *to, Type value) { _mm256_storeu_ps(to, value); }
  static Type broadcast(float value) { return _mm256_set1_ps(value); }
  static Type multiplyAdd(Type a, Type b, Type c) { return _mm256_fmadd_ps(a, b, c); }
};

} // namespace
} // namespace ztk::kernels

// The piece kernel for AVX-512, with AVX2 for what is left of a row after its multiples of 16 planes. Only
// this file is compiled for these instructions, and it is called only where the processor has them.
#include "CPU/PieceKernelBody.h"
#include "CPU/PieceKernelYmm.h"

#include <immintrin.h>

namespace ztk::kernels {
namespace {

struct Zmm {
  using Type = __m512;
  static constexpr int lanes = 16, rowsOfTwo = 12, rowsOfOne = 16, gradientRows = 8, gradientVectors = 2;
  static Type load(const float *from) { return _mm512_loadu_ps(from); }
  static void store(float *to, Type value) { _mm512_storeu_ps(to, value); }
  static Type broadcast(float value) { return _mm512_set1_ps(value); }
  static Type multiplyAdd(Type a, Type b, Type c) { return _mm512_fmadd_ps(a, b, c); }
};

} // namespace

void multiplyPiecesAvx512(const PieceTask &task, int64_t begin, int64_t end, float *weightGradient) {
  multiplyPieces<Zmm, Ymm>(task, begin, end, weightGradient);
}

} // namespace ztk::kernels

// The piece kernel in plain C++, for processors without the vector instructions of the other variants. Its
// std::fma rounds as theirs do, so that every variant gives the same bits.
#include "CPU/PieceKernelBody.h"

#include <cmath>

namespace ztk::kernels {
namespace {

struct Lanes {
  static constexpr int lanes = 8, rowsOfTwo = 2, rowsOfOne = 4, gradientRows = 8, gradientVectors = 1;
  struct Type {
    float lane[lanes];
  };
  static Type load(const float *from) {
    Type value;
    for (int i = 0; i < lanes; ++i)
      value.lane[i] = from[i];
    return value;
  }
  static void store(float *to, const Type &value) {
    for (int i = 0; i < lanes; ++i)
      to[i] = value.lane[i];
  }
  static Type broadcast(float x) {
    Type value;
    for (float &lane : value.lane)
      lane = x;
    return value;
  }
  static Type multiplyAdd(const Type &a, const Type &b, Type c) {
    for (int i = 0; i < lanes; ++i)
      c.lane[i] = std::fma(a.lane[i], b.lane[i], c.lane[i]);
    return c;
  }
};

} // namespace

void multiplyPiecesPortable(const PieceTask &task, int64_t begin, int64_t end, float *weightGradient) {
  multiplyPieces<Lanes, Lanes>(task, begin, end, weightGradient);
}

} // namespace ztk::kernels

// The piece kernel for AVX2 with fused multiply-adds. Only this file is compiled for these instructions, and
// it is called only where the processor has them.
#include "CPU/PieceKernelBody.h"
#include "CPU/PieceKernelYmm.h"

namespace ztk::kernels {

void multiplyPiecesAvx2(const PieceTask &task, int64_t begin, int64_t end, float *weightGradient) {
  multiplyPieces<Ymm, Ymm>(task, begin, end, weightGradient);
}

} // namespace ztk::kernels

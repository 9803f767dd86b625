// The host side of the launchers, which the GPU translation unit reaches without including PyTorch.
#include "CUDA/Launchers.h"
#include "CUDA/Platform.h"
#include "Layers/Operands.h"

#include <ATen/ops/empty.h>

namespace ztk {

std::shared_ptr<Int> allocateRulesBuffer(int64_t count) {
  const Tensor buffer = at::empty({count}, at::dtype<Int>().device(gpuDeviceType));
  return {buffer.data_ptr<Int>(), [buffer](Int *) { Operands::releaseAfterLaunches(buffer); }};
}

void beforeQueuing() {
  Operands::beforeQueuing();
}

} // namespace ztk

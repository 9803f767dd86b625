#include "CUDA/Launchers.h"
#include "CUDA/Platform.h"

#include <ATen/ops/empty.h>

namespace ztk {

std::shared_ptr<Int> allocateRulesBuffer(int64_t count) {
  const auto tensor =
      std::make_shared<at::Tensor>(at::empty({count}, at::dtype<Int>().device(gpuDeviceType)));
  return {tensor, tensor->data_ptr<Int>()};
}

} // namespace ztk

// Checked launches, and the way of a rulebook to the device.
#pragma once

#include "CUDA/Launchers.h"
#include "CUDA/Platform.h"

#include <type_traits>

namespace ztk {

inline void checkCuda(cudaError_t status, const char *action) {
  if (status == cudaSuccess)
    return;
  cudaGetLastError(); // Or the next launch would report it again.
  refuse("CUDA error while ", action, ": ", cudaGetErrorString(status));
}

/// An empty grid or block has nothing to do, but a device would refuse it.
template <typename... Parameters, typename... Arguments>
void launch(void (*kernel)(Parameters...), dim3 grid, dim3 block, Arguments... arguments) {
  if (grid.x && grid.y && grid.z && block.x && block.y && block.z) {
    beforeQueuing();
    checkCuda(enqueue(kernel, grid, block, static_cast<Parameters>(arguments)...), "launching a kernel");
  }
}

/// Waits for the kernels queued before it, so one buffer serves any number of uploads.
inline void upload(Int *buffer, const Int *rules, int64_t count) {
  if (count) {
    beforeQueuing();
    checkCuda(cudaMemcpy(buffer, rules, count * sizeof(Int), cudaMemcpyHostToDevice), "uploading rules");
  }
}

/// Calls use(k, the list on the device, its number of pairs) for each list k that has pairs.
template <typename Use> void forEachUploadedList(const RuleBook &rules, const Use &use) {
  std::size_t longest = 0;
  for (const std::vector<Int> &list : rules)
    longest = std::max(longest, list.size());
  const std::shared_ptr<Int> rulesBuffer = allocateRulesBuffer(longest);
  for (std::size_t k = 0; k < rules.size(); ++k)
    if (const Int nHot = pairCount(rules[k])) {
      upload(rulesBuffer.get(), rules[k].data(), 2 * int64_t(nHot));
      use(int64_t(k), rulesBuffer.get(), nHot);
    }
}

/// Calls use(divisor), as a compile-time constant, with the first candidate that divides `count`.
template <Int candidate, Int... others, typename Use> void withFirstDivisor(Int count, const Use &use) {
  if (count % candidate == 0)
    use(std::integral_constant<Int, candidate>());
  else if constexpr (sizeof...(others) > 0)
    withFirstDivisor<others...>(count, use);
  else
    refuse("the number of planes must be a multiple of ", candidate, " for this kernel, got ", count);
}

} // namespace ztk

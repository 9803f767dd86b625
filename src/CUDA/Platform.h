// The one seam between a real GPU and the emulator of the tests, which compiles the same kernels for the host
// and brings its own enqueue and blockShared.
#pragma once

#ifdef __CUDACC__

#include <cstddef>

namespace ztk {

/// Queues a kernel on the legacy default stream.
template <typename... Parameters>
cudaError_t enqueue(void (*kernel)(Parameters...), dim3 grid, dim3 block, Parameters... arguments) {
  kernel<<<grid, block>>>(arguments...);
  return cudaGetLastError();
}

/// The block's one object of this type, in static shared memory. It starts with arbitrary contents.
template <typename Shared> __device__ Shared &blockShared() {
  __shared__ Shared object;
  return object;
}

/// The emulator follows the accesses to tiles, to count bank conflicts. A device has nothing to do.
__device__ inline void noteTileAccess(const void *, std::size_t) {}

} // namespace ztk

#else

#include <c10/core/DeviceType.h>

namespace ztk {

/// The tensors that take the GPU paths.
#ifdef ZTK_EMULATED
inline constexpr c10::DeviceType gpuDeviceType = c10::DeviceType::CPU;
#else
inline constexpr c10::DeviceType gpuDeviceType = c10::DeviceType::CUDA;
#endif

} // namespace ztk

#endif

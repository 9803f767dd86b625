// Stands in for a GPU and for the few runtime calls that ZTK makes, so that a host compiler can build and run
// the kernels unchanged. Device memory is host memory, and a launch is over when it returns.
//
// It is strict where a real device is merely unpredictable: shared memory starts as NaNs, each thread runs
// alone from one barrier to the next, and the order of the threads flips from block to block.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

// Kernels are exported so that the launch log can name them.
#define __global__ [[gnu::visibility("default")]]
#define __device__
#define __launch_bounds__(threads)

struct dim3 {
  unsigned x, y, z;

  constexpr dim3(unsigned x = 1, unsigned y = 1, unsigned z = 1) : x(x), y(y), z(z) {}
};

extern constinit thread_local dim3 threadIdx, blockIdx;
extern constinit dim3 blockDim, gridDim;

void __syncthreads();

template <typename T> T atomicAdd(T *address, T value) {
  return std::atomic_ref(*address).fetch_add(value, std::memory_order_relaxed);
}

enum cudaError_t { cudaSuccess, badLaunchShape, divergentBarrier, injectedFailure };
enum cudaMemcpyKind { cudaMemcpyHostToDevice };

cudaError_t cudaMemcpy(void *to, const void *from, std::size_t bytes, cudaMemcpyKind);
cudaError_t cudaGetLastError();
const char *cudaGetErrorString(cudaError_t error);

namespace emulator {

/// Differs for every block that this host thread runs.
extern constinit thread_local uint64_t blockSerial;

cudaError_t run(const void *kernel, dim3 grid, dim3 block, const std::function<void()> &thread);

} // namespace emulator

namespace ztk {

template <typename... Parameters>
cudaError_t enqueue(void (*kernel)(Parameters...), dim3 grid, dim3 block, Parameters... arguments) {
  return emulator::run(reinterpret_cast<const void *>(kernel), grid, block, [&] { kernel(arguments...); });
}

/// A host thread runs one block at a time. The object is on the heap, where a sanitizer guards its ends.
template <typename Shared> Shared &blockShared() {
  struct Holder {
    Shared object;
  };
  thread_local const auto holder = std::make_unique<Holder>();
  thread_local uint64_t owner = 0;
  if (owner != emulator::blockSerial)
    std::memset(holder.get(), 0xFF, sizeof(Holder));
  owner = emulator::blockSerial;
  return holder->object;
}

} // namespace ztk

// For the tests, which reach these through ctypes.
extern "C" {
/// The launches since the last call, one to a line: "kernel|grid x y z|block x y z".
[[gnu::visibility("default")]] const char *emulatorTakeLaunches();
/// Lets this many more copies and launches succeed, and fails the next one. Negative for none.
[[gnu::visibility("default")]] void emulatorFailAfter(int calls);
}

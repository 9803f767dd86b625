// Stands in for a GPU and for the few runtime calls that ZTK makes, so that a host compiler can build and run
// the kernels unchanged. Device memory is host memory. As on a device, a launch is only queued: the queue
// runs when the host has to wait for it, at a blocking copy, an event wait or a synchronisation, and not
// before.
//
// It is strict where a real device is merely unpredictable: shared memory starts as NaNs, each thread runs
// alone from one barrier to the next, the order of the threads flips from block to block, and the default
// stream takes work only once it has waited for PyTorch's current stream (see Streams.cpp). Built with
// ThreadSanitizer, it tells the sanitizer what a device orders, and nothing more, so that two threads that
// meet at an address without a barrier or an atomic between them are reported. On request it follows every
// access of the kernels to their tiles in shared memory, and counts the bank conflicts of each warp's access.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

// Kernels are exported so that the launch log can name them.
#define __global__ [[gnu::visibility("default")]]
#define __device__
#define __launch_bounds__(...)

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

enum cudaError_t { cudaSuccess, badLaunchShape, divergentBarrier, injectedFailure, unorderedStreams };
enum cudaMemcpyKind { cudaMemcpyHostToDevice };

/// Blocking: the launches queued before it have run when it copies. Refused as a launch is.
cudaError_t cudaMemcpy(void *to, const void *from, std::size_t bytes, cudaMemcpyKind);
/// Runs the queue, and returns the first error of a kernel since the last call.
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
const char *cudaGetErrorString(cudaError_t error);

namespace emulator {

/// Whether the launches and uploads of this host thread may go to the default stream: PyTorch's current
/// stream is the default one, or the default stream has waited for it since it last did work. They are
/// refused otherwise, since on a device they could overtake that work.
void orderAfterCurrentStream(bool ordered);

/// Checks the order of the streams and the shape at once, as a device does, and queues the launch.
cudaError_t enqueue(const void *kernel, dim3 grid, dim3 block, std::function<void()> thread);

/// The running block's object that `key` stands for, filled with NaNs when the block first asks for it. It is
/// aligned to 64 bytes, more than any tile asks for.
void *blockObject(const void *key, std::size_t bytes);

/// Whether the accesses of kernels to their tiles are noted, and the bank conflicts of each warp counted.
extern std::atomic<bool> followingTiles;
void noteTileAccess(const void *address, std::size_t bytes);

/// How many launches have been queued, and how many of them have run.
uint64_t queued();
uint64_t done();
/// Runs the queue up to the launch numbered `count`, and returns the first error of a kernel since the last
/// call.
cudaError_t runUpTo(uint64_t count);

} // namespace emulator

namespace ztk {

template <typename... Parameters>
cudaError_t enqueue(void (*kernel)(Parameters...), dim3 grid, dim3 block, Parameters... arguments) {
  return emulator::enqueue(reinterpret_cast<const void *>(kernel), grid, block,
                           [=] { kernel(arguments...); });
}

inline void noteTileAccess(const void *address, std::size_t bytes) {
  if (emulator::followingTiles.load(std::memory_order_relaxed))
    emulator::noteTileAccess(address, bytes);
}

/// A host thread runs one block at a time. The object is on the heap, where a sanitizer guards its ends.
template <typename Shared> Shared &blockShared() {
  static constexpr char key = 0;
  return *static_cast<Shared *>(emulator::blockObject(&key, sizeof(Shared)));
}

} // namespace ztk

// For the tests, which reach these through ctypes.
extern "C" {
/// The launches since the last call, one to a line: "kernel|grid x y z|block x y z".
[[gnu::visibility("default")]] const char *emulatorTakeLaunches();
/// Lets this many more copies and launches succeed, and fails the next one. Negative for none. Returns what
/// the last setting still had to let succeed: negative if its failure has happened, or if there was none.
[[gnu::visibility("default")]] int emulatorFailAfter(int calls);
/// Makes the default stream wait for PyTorch's current stream, as a caller of the launchers has to outside a
/// pass of ZTK.
[[gnu::visibility("default")]] void emulatorWaitForCurrentStream();
/// Runs every queued launch, as a host does that waits for the device.
[[gnu::visibility("default")]] void emulatorSynchronize();
/// Starts or stops following the accesses to tiles.
[[gnu::visibility("default")]] void emulatorFollowTiles(bool on);
/// The warps' accesses to tiles since the last call, counted by kernel, by the bytes of each lane and by the
/// ways of the conflict at the busiest bank, one count to a line: "kernel|bytes|ways|accesses".
[[gnu::visibility("default")]] const char *emulatorTakeBankWays();
}

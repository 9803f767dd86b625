#include "Device.h"

#include <boost/context/fiber.hpp>
#include <boost/context/fixedsize_stack.hpp>
#include <cxxabi.h>
#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <deque>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#else
static void __sanitizer_start_switch_fiber(void **, const void *, std::size_t) {}
static void __sanitizer_finish_switch_fiber(void *, const void **, std::size_t *) {}
#endif

constinit thread_local dim3 threadIdx, blockIdx;
constinit dim3 blockDim, gridDim;

namespace emulator {

constinit thread_local uint64_t blockSerial = 0;

namespace {

namespace context = boost::context;

/// One thread of a block, reused for block after block. AddressSanitizer is told of every change of stack.
class Fiber {
public:
  Fiber() {
    context::fixedsize_stack allocator(64 * 1024);
    stack = allocator.allocate();
    self = context::fiber(std::allocator_arg, context::preallocated(stack.sp, stack.size, stack), allocator,
                          [this](context::fiber &&caller) { return serve(std::move(caller)); });
  }

  /// Without work, the fiber ends.
  ~Fiber() { resume(); }

  void assign(const std::function<void()> &thread) { work = &thread; }
  bool busy() const { return work; }

  /// Runs up to the next barrier, or to the end of the work.
  void resume() {
    void *frames = nullptr;
    __sanitizer_start_switch_fiber(&frames, static_cast<char *>(stack.sp) - stack.size, stack.size);
    self = std::move(self).resume();
    __sanitizer_finish_switch_fiber(frames, nullptr, nullptr);
  }

  void pause() {
    void *frames = nullptr;
    __sanitizer_start_switch_fiber(&frames, hostStack, hostStackSize);
    host = std::move(host).resume();
    __sanitizer_finish_switch_fiber(frames, &hostStack, &hostStackSize);
  }

private:
  context::fiber serve(context::fiber &&caller) {
    __sanitizer_finish_switch_fiber(nullptr, &hostStack, &hostStackSize);
    for (host = std::move(caller); work; pause()) {
      (*work)();
      work = nullptr;
    }
    __sanitizer_start_switch_fiber(nullptr, hostStack, hostStackSize);
    return std::move(host);
  }

  const std::function<void()> *work = nullptr;
  context::stack_context stack;
  context::fiber self, host;
  const void *hostStack = nullptr;
  std::size_t hostStackSize = 0;
};

constinit thread_local Fiber *current = nullptr;

uint64_t count(dim3 extents) {
  return uint64_t(extents.x) * extents.y * extents.z;
}

dim3 unravel(uint64_t index, dim3 extents) {
  return dim3(index % extents.x, index / extents.x % extents.y, index / extents.x / extents.y);
}

/// False if some threads ended while others waited at a barrier.
bool runBlock(const std::vector<dim3> &threads, bool backwards, const std::function<void()> &thread) {
  thread_local std::deque<Fiber> fibers;
  const std::size_t n = threads.size();
  while (fibers.size() < n)
    fibers.emplace_back();
  for (std::size_t i = 0; i < n; ++i)
    fibers[i].assign(thread);
  ++blockSerial;

  bool together = true;
  for (std::size_t waiting = n; waiting;) {
    waiting = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (current = &fibers[i]; current->busy()) {
        threadIdx = threads[backwards ? n - 1 - i : i];
        current->resume();
        waiting += current->busy();
      }
    together = together && (waiting == 0 || waiting == n);
  }
  return together;
}

/// The limits of compute capability 7.5.
bool fits(dim3 grid, dim3 block) {
  return count(grid) && grid.x < 1u << 31 && grid.y < 65536 && grid.z < 65536 && count(block) &&
         block.x <= 1024 && block.y <= 1024 && block.z <= 64 && count(block) <= 1024;
}

struct Launch {
  const void *kernel;
  dim3 grid, block;
};

std::vector<Launch> launches;
uint64_t launchSerial = 0;
int callsUntilFailure = -1;

bool failsNow() {
  return callsUntilFailure >= 0 && callsUntilFailure-- == 0;
}

std::string nameOf(const void *kernel) {
  Dl_info symbol;
  if (!dladdr(kernel, &symbol) || !symbol.dli_sname)
    return "?";
  const std::unique_ptr<char, void (*)(void *)> name(
      abi::__cxa_demangle(symbol.dli_sname, nullptr, nullptr, nullptr), std::free);
  return name ? name.get() : symbol.dli_sname;
}

} // namespace

cudaError_t run(const void *kernel, dim3 grid, dim3 block, const std::function<void()> &thread) {
  if (failsNow())
    return injectedFailure;
  if (!fits(grid, block))
    return badLaunchShape;
  launches.push_back({kernel, grid, block});
  gridDim = grid;
  blockDim = block;
  std::vector<dim3> threads;
  for (uint64_t i = 0; i < count(block); ++i)
    threads.push_back(unravel(i, block));

  const uint64_t flip = launchSerial++, nBlocks = count(grid);
  bool together = true;
#pragma omp parallel for schedule(static, 1) num_threads(std::max(2, omp_get_max_threads())) reduction(&& : together)
  for (uint64_t i = 0; i < nBlocks; ++i) {
    blockIdx = unravel(i, grid);
    together = runBlock(threads, (i + flip) % 2, thread) && together;
  }
  return together ? cudaSuccess : divergentBarrier;
}

} // namespace emulator

void __syncthreads() {
  emulator::current->pause();
}

cudaError_t cudaMemcpy(void *to, const void *from, std::size_t bytes, cudaMemcpyKind) {
  if (emulator::failsNow())
    return injectedFailure;
  std::memcpy(to, from, bytes);
  return cudaSuccess;
}

/// Every call here returns its own error at once, so none is ever left over.
cudaError_t cudaGetLastError() {
  return cudaSuccess;
}

const char *cudaGetErrorString(cudaError_t error) {
  const char *texts[] = {"none", "the grid or the block is empty or too large",
                         "some threads of a block missed a barrier", "injected failure"};
  return texts[error];
}

const char *emulatorTakeLaunches() {
  static std::string text;
  std::ostringstream lines;
  for (const auto &[kernel, grid, block] : std::exchange(emulator::launches, {})) {
    lines << emulator::nameOf(kernel);
    for (const dim3 extents : {grid, block})
      lines << '|' << extents.x << ' ' << extents.y << ' ' << extents.z;
    lines << '\n';
  }
  text = lines.str();
  return text.c_str();
}

void emulatorFailAfter(int calls) {
  emulator::callsUntilFailure = calls;
}

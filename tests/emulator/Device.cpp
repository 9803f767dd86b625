#include "Device.h"

#include <boost/context/fiber.hpp>
#include <boost/context/fixedsize_stack.hpp>
#include <cxxabi.h>
#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(__SANITIZE_THREAD__) && defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define __SANITIZE_THREAD__ 1
#endif
#endif

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#elif defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
extern "C" {
void AnnotateIgnoreReadsBegin(const char *file, int line);
void AnnotateIgnoreReadsEnd(const char *file, int line);
void AnnotateIgnoreWritesBegin(const char *file, int line);
void AnnotateIgnoreWritesEnd(const char *file, int line);
}
#endif

// What each sanitizer is told, or nothing without it.
namespace {
namespace sanitizer {

void startSwitch(void **frames, const void *stack, std::size_t size) {
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_start_switch_fiber(frames, stack, size);
#else
  (void)frames, (void)stack, (void)size;
#endif
}

void finishSwitch(void *frames, const void **stack, std::size_t *size) {
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_finish_switch_fiber(frames, stack, size);
#else
  (void)frames, (void)stack, (void)size;
#endif
}

#ifdef __SANITIZE_THREAD__
void *currentFiber() {
  return __tsan_get_current_fiber();
}
void *createFiber() {
  return __tsan_create_fiber(0);
}
void destroyFiber(void *fiber) {
  __tsan_destroy_fiber(fiber);
}
/// Without `ordered`, what came before the switch is not ordered before what comes after it.
void switchTo(void *fiber, bool ordered) {
  __tsan_switch_to_fiber(fiber, ordered ? 0 : __tsan_switch_to_fiber_no_sync);
}
void acquire(void *address) {
  __tsan_acquire(address);
}
void release(void *address) {
  __tsan_release(address);
}
/// Of all accesses, until the same context calls ignoreEnd.
void ignoreBegin() {
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
}
void ignoreEnd() {
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
}
#else
void *currentFiber() {
  return nullptr;
}
void *createFiber() {
  return nullptr;
}
void destroyFiber(void *) {}
void switchTo(void *, bool) {}
void acquire(void *) {}
void release(void *) {}
void ignoreBegin() {}
void ignoreEnd() {}
#endif

} // namespace sanitizer
} // namespace

constinit thread_local dim3 threadIdx, blockIdx;
constinit dim3 blockDim, gridDim;

// What ThreadSanitizer is told, in the terms of a device:
// - Each thread of a block is a fiber of its own, and a switch from one to another orders nothing. Only the
//   host thread that runs the block passes its state to the fibers, so that they see the launch and all that
//   came before it; it takes nothing back from them before the block ends.
// - A barrier orders all that came before it in every thread of the block before all that comes after it.
// - Atomics are atomic, and relaxed: that is what std::atomic_ref makes of them.
// - The blocks that one host thread runs are ordered one after the other, as its fibers serve them all.
//   Blocks on different host threads are ordered only by the end of the launch.
// - The emulator's own bookkeeping is hidden: which thread and block a fiber is, how its shared memory
//   starts, and the handing over of stacks at each switch.

namespace emulator {
namespace {

namespace context = boost::context;

/// Runs `write` unseen by ThreadSanitizer.
template <typename Write> void unseen(const Write &write) {
  sanitizer::ignoreBegin();
  write();
  sanitizer::ignoreEnd();
}

/// Sync objects of the host thread: each fiber releases one when it reaches a barrier or the end of the
/// block, and acquires it when it goes on. Barriers take turns between two, so that a fiber that has passed
/// one barrier releases nothing that the others acquire at the same one.
constinit thread_local char barrierPhases[2], blockEnd;

/// One thread of a block, reused for block after block. Either sanitizer is told of every switch.
class Fiber {
public:
  Fiber() : sanitizerFiber(sanitizer::createFiber()) {
    context::fixedsize_stack allocator(64 * 1024);
    stack = allocator.allocate();
    // The new context starts at once, only to stop: the sanitizer counts that start as the fiber's own.
    void *const maker = sanitizer::currentFiber();
    leave();
    sanitizer::switchTo(sanitizerFiber, true);
    self = context::fiber(std::allocator_arg, context::preallocated(stack.sp, stack.size, stack), allocator,
                          [this](context::fiber &&caller) { return serve(std::move(caller)); });
    sanitizer::switchTo(maker, false);
    arrive();
  }

  /// Without work, the fiber ends.
  ~Fiber() {
    resume();
    sanitizer::destroyFiber(sanitizerFiber);
  }

  void assign(const std::function<void()> &thread) {
    barriers = 0;
    work.store(&thread, std::memory_order_relaxed);
  }
  bool busy() const { return work.load(std::memory_order_relaxed); }

  /// Runs up to the next barrier, or to the end of the work. The fiber sees all that its host thread did.
  void resume() {
    void *frames = nullptr;
    leave();
    sanitizerHost = sanitizer::currentFiber();
    sanitizer::startSwitch(&frames, static_cast<char *>(stack.sp) - stack.size, stack.size);
    sanitizer::switchTo(sanitizerFiber, true);
    self = std::move(self).resume();
    sanitizer::finishSwitch(frames, nullptr, nullptr);
    arrive();
  }

  void barrier() {
    char *const phase = &barrierPhases[barriers++ % 2];
    sanitizer::release(phase);
    pause();
    sanitizer::acquire(phase);
  }

private:
  // A switch reads and writes the objects of both contexts on either side of the jump, whichever context the
  // sanitizer takes it to be in. Each context hides its accesses from just before the switch to just after
  // its return, and so the other's too. Only a fiber's first start is not hidden, and it only reads; at its
  // end, the sanitizer takes the fiber to have left already.
  static void leave() { sanitizer::ignoreBegin(); }
  static void arrive() { sanitizer::ignoreEnd(); }

  void pause() {
    void *frames = nullptr;
    leave();
    sanitizer::startSwitch(&frames, hostStack, hostStackSize);
    sanitizer::switchTo(sanitizerHost, false);
    host = std::move(host).resume();
    sanitizer::finishSwitch(frames, &hostStack, &hostStackSize);
    arrive();
  }

  context::fiber serve(context::fiber &&caller) {
    sanitizer::finishSwitch(nullptr, &hostStack, &hostStackSize);
    for (host = std::move(caller); busy(); pause()) {
      (*work.load(std::memory_order_relaxed))();
      sanitizer::release(&blockEnd);
      work.store(nullptr, std::memory_order_relaxed);
    }
    // From here on the sanitizer counts the accesses as the host's, which hides them.
    sanitizer::startSwitch(nullptr, hostStack, hostStackSize);
    sanitizer::switchTo(sanitizerHost, false);
    return std::move(host);
  }

  /// Read by the host between the fiber's steps, which a sanitizer should not take for a race.
  std::atomic<const std::function<void()> *> work = nullptr;
  unsigned barriers = 0;
  void *const sanitizerFiber;
  void *sanitizerHost = nullptr;
  context::stack_context stack;
  context::fiber self, host;
  const void *hostStack = nullptr;
  std::size_t hostStackSize = 0;
};

constinit thread_local Fiber *current = nullptr;
/// Differs for every block that this host thread runs.
constinit thread_local uint64_t blockSerial = 0;

uint64_t count(dim3 extents) {
  return uint64_t(extents.x) * extents.y * extents.z;
}

dim3 unravel(uint64_t index, dim3 extents) {
  return dim3(index % extents.x, index / extents.x % extents.y, index / extents.x / extents.y);
}

/// The kernel whose blocks run.
const void *runningKernel = nullptr;

/// Each thread's accesses to tiles in the block that this host thread runs, by the thread's index in it.
struct TileAccess {
  uintptr_t address;
  std::size_t bytes;
};
thread_local std::vector<std::vector<TileAccess>> tileAccesses;

/// How many warp accesses of each kernel and width had their conflicts of how many ways.
std::mutex bankMutex;
std::map<std::tuple<const void *, std::size_t, std::size_t>, uint64_t> bankWays;

/// The ways of the conflict at the busiest bank of one warp access, given as (lane, access). A warp's
/// access is served in phases of 128 bytes, 32 lanes at a time for 4 bytes each, 16 for 8 and 8 for 16;
/// within a phase, lanes that ask for the same word share it, and each other word of a bank takes a turn.
std::size_t waysOf(const std::vector<std::pair<std::size_t, TileAccess>> &lanes) {
  std::map<std::pair<std::size_t, uintptr_t>, std::set<uintptr_t>> words; // (phase, bank): words
  for (const auto &[lane, access] : lanes) {
    const std::size_t phase = lane * std::max<std::size_t>(4, access.bytes) / 128;
    for (uintptr_t word = access.address / 4; word < (access.address + access.bytes) / 4; ++word)
      words[{phase, word % 32}].insert(word);
  }
  std::size_t most = 0;
  for (const auto &[bank, inBank] : words)
    most = std::max(most, inBank.size());
  return most;
}

/// Counts the ways of every warp access of the block that has ended, taking the i-th access of each lane of a
/// warp for one: the code that reaches tiles runs alike in all threads.
void countBankWays(std::size_t nThreads) {
  std::map<std::pair<std::size_t, std::size_t>, uint64_t> counts;
  tileAccesses.resize(std::max(tileAccesses.size(), nThreads));
  for (std::size_t warp = 0; warp < nThreads; warp += 32) {
    const std::size_t end = std::min(nThreads, warp + 32);
    std::size_t longest = 0;
    for (std::size_t t = warp; t < end; ++t)
      longest = std::max(longest, tileAccesses[t].size());
    for (std::size_t i = 0; i < longest; ++i) {
      std::vector<std::pair<std::size_t, TileAccess>> lanes;
      for (std::size_t t = warp; t < end; ++t)
        if (i < tileAccesses[t].size())
          lanes.emplace_back(t - warp, tileAccesses[t][i]);
      ++counts[{lanes.front().second.bytes, waysOf(lanes)}];
    }
  }
  for (std::vector<TileAccess> &accesses : tileAccesses)
    accesses.clear();
  const std::lock_guard lock(bankMutex);
  for (const auto &[key, count] : counts)
    bankWays[{runningKernel, key.first, key.second}] += count;
}

/// False if some threads ended while others waited at a barrier.
bool runBlock(const std::vector<dim3> &threads, bool backwards, const std::function<void()> &thread) {
  thread_local std::deque<Fiber> fibers;
  const std::size_t n = threads.size();
  while (fibers.size() < n)
    fibers.emplace_back();
  for (std::size_t i = 0; i < n; ++i)
    fibers[i].assign(thread);
  unseen([] { ++blockSerial; });

  bool together = true;
  for (std::size_t waiting = n; waiting;) {
    waiting = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (Fiber &fiber = fibers[i]; fiber.busy()) {
        unseen([&] {
          current = &fiber;
          threadIdx = threads[backwards ? n - 1 - i : i];
        });
        fiber.resume();
        waiting += fiber.busy();
      }
    together = together && (waiting == 0 || waiting == n);
  }
  sanitizer::acquire(&blockEnd);
  if (followingTiles.load(std::memory_order_relaxed))
    unseen([&] { countBankWays(n); });
  return together;
}

/// The host threads that run the blocks of a launch, the caller among them. Their locks order the start of a
/// launch before its blocks, and its blocks before its end, and nothing else.
class Workers {
public:
  explicit Workers(unsigned n) : n(n) {
    for (unsigned t = 1; t < n; ++t)
      threads.emplace_back([this, t] { serve(t); });
  }

  /// Calls run(i) for every i below `count`, and returns when all have returned.
  void forEach(uint64_t count, const std::function<void(uint64_t)> &run) {
    {
      const std::lock_guard lock(mutex);
      job = {&run, count};
      ++generation;
      pending = n - 1;
    }
    started.notify_all();
    share(0, run, count);
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return pending == 0; });
  }

private:
  void share(unsigned t, const std::function<void(uint64_t)> &run, uint64_t count) const {
    for (uint64_t i = t; i < count; i += n)
      run(i);
  }

  [[noreturn]] void serve(unsigned t) {
    for (uint64_t seen = 0;;) {
      std::unique_lock lock(mutex);
      started.wait(lock, [&] { return generation != seen; });
      seen = generation;
      const auto [run, count] = job;
      lock.unlock();
      share(t, *run, count);
      lock.lock();
      if (--pending == 0)
        finished.notify_one();
    }
  }

  const unsigned n;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable started, finished;
  std::pair<const std::function<void(uint64_t)> *, uint64_t> job;
  uint64_t generation = 0;
  unsigned pending = 0;
};

/// Never destroyed: its threads wait for work until the process ends. Under ThreadSanitizer, which counts
/// every fiber as a thread, more than two make the run slower, and more than seven exceed its 8128 threads.
Workers &workers() {
  static Workers &instance = *new Workers(std::max(2, omp_get_max_threads()));
  return instance;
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

struct Queued {
  const void *kernel;
  dim3 grid, block;
  std::function<void()> thread;
};

/// The legacy default stream.
std::mutex streamMutex;
std::deque<Queued> queue;
uint64_t nQueued = 0, nDone = 0;
cudaError_t kernelError = cudaSuccess;

std::vector<Launch> launches;
int callsUntilFailure = -1;
/// PyTorch's current stream is a thread's own, and is not the default stream until a thread sets it so.
constinit thread_local bool orderedAfterCurrentStream = false;

bool failsNow() {
  return callsUntilFailure >= 0 && callsUntilFailure-- == 0;
}

cudaError_t execute(const Queued &launch) {
  runningKernel = launch.kernel;
  gridDim = launch.grid;
  blockDim = launch.block;
  std::vector<dim3> threads;
  for (uint64_t i = 0; i < count(launch.block); ++i)
    threads.push_back(unravel(i, launch.block));

  std::atomic<bool> together = true;
  workers().forEach(count(launch.grid), [&, flip = nDone % 2](uint64_t i) {
    unseen([&] { blockIdx = unravel(i, launch.grid); });
    if (!runBlock(threads, (i + flip) % 2, launch.thread))
      together.store(false, std::memory_order_relaxed);
  });
  return together ? cudaSuccess : divergentBarrier;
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

void orderAfterCurrentStream(bool ordered) {
  orderedAfterCurrentStream = ordered;
}

cudaError_t enqueue(const void *kernel, dim3 grid, dim3 block, std::function<void()> thread) {
  const std::lock_guard lock(streamMutex);
  if (!orderedAfterCurrentStream)
    return unorderedStreams;
  if (failsNow())
    return injectedFailure;
  if (!fits(grid, block))
    return badLaunchShape;
  launches.push_back({kernel, grid, block});
  queue.push_back({kernel, grid, block, std::move(thread)});
  ++nQueued;
  return cudaSuccess;
}

uint64_t queued() {
  const std::lock_guard lock(streamMutex);
  return nQueued;
}

uint64_t done() {
  const std::lock_guard lock(streamMutex);
  return nDone;
}

cudaError_t runUpTo(uint64_t count) {
  const std::lock_guard lock(streamMutex);
  for (; nDone < count; ++nDone, queue.pop_front())
    if (const cudaError_t error = execute(queue.front()); kernelError == cudaSuccess)
      kernelError = error;
  return std::exchange(kernelError, cudaSuccess);
}

void *blockObject(const void *key, std::size_t bytes) {
  struct Free {
    void operator()(void *memory) const { ::operator delete(memory, std::align_val_t(64)); }
  };
  struct Object {
    const void *key;
    std::unique_ptr<void, Free> memory;
    uint64_t block;
  };
  void *memory = nullptr;
  unseen([&] {
    thread_local std::vector<Object> objects;
    auto object = std::ranges::find(objects, key, &Object::key);
    if (object == objects.end()) {
      std::unique_ptr<void, Free> memory(::operator new(bytes, std::align_val_t(64)));
      object = objects.insert(objects.end(), {key, std::move(memory), 0});
    }
    if (object->block != blockSerial)
      std::memset(object->memory.get(), 0xFF, bytes);
    object->block = blockSerial;
    memory = object->memory.get();
  });
  return memory;
}

std::atomic<bool> followingTiles = false;

void noteTileAccess(const void *address, std::size_t bytes) {
  unseen([&] {
    const std::size_t thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    if (tileAccesses.size() <= thread)
      tileAccesses.resize(thread + 1);
    tileAccesses[thread].push_back({reinterpret_cast<uintptr_t>(address), bytes});
  });
}

} // namespace emulator

void __syncthreads() {
  emulator::current->barrier();
}

cudaError_t cudaMemcpy(void *to, const void *from, std::size_t bytes, cudaMemcpyKind) {
  if (!emulator::orderedAfterCurrentStream)
    return unorderedStreams;
  if (emulator::failsNow())
    return injectedFailure;
  const cudaError_t error = emulator::runUpTo(emulator::queued());
  std::memcpy(to, from, bytes);
  return error;
}

cudaError_t cudaDeviceSynchronize() {
  return emulator::runUpTo(emulator::queued());
}

/// Every launch returns its own error at once, and a kernel's comes with the next wait.
cudaError_t cudaGetLastError() {
  return cudaSuccess;
}

const char *cudaGetErrorString(cudaError_t error) {
  const char *texts[] = {
      "none", "the grid or the block is empty or too large", "some threads of a block missed a barrier",
      "injected failure",
      "the default stream has not waited for PyTorch's current stream since that last did work"};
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

int emulatorFailAfter(int calls) {
  return std::exchange(emulator::callsUntilFailure, calls);
}

void emulatorSynchronize() {
  cudaDeviceSynchronize();
}

void emulatorFollowTiles(bool on) {
  emulator::followingTiles = on;
}

const char *emulatorTakeBankWays() {
  static std::string text;
  std::ostringstream lines;
  const std::lock_guard lock(emulator::bankMutex);
  for (const auto &[key, count] : std::exchange(emulator::bankWays, {})) {
    const auto &[kernel, bytes, ways] = key;
    lines << emulator::nameOf(kernel) << '|' << bytes << '|' << ways << '|' << count << '\n';
  }
  text = lines.str();
  return text.c_str();
}

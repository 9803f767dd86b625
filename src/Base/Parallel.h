// Threads, vectors and prefetching: every OpenMP region and every processor-specific hint of the module.
#pragma once

#include <ATen/Parallel.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <numeric>
#include <span>
#include <thread>
#include <vector>

namespace ztk {

/// Follows torch.set_num_threads. Regions never nest: inside one, the answer is 1.
inline int threadCount() {
  return omp_in_parallel() ? 1 : at::get_num_threads();
}

/// The items from `begin` up to `end`. Unlike `thread`, the cuts and `index` are the same in every run.
struct Share {
  int index, thread;
  int64_t begin, end;
};

/// Long work is cut finer than there are threads, so that none has to wait for one that was held up.
inline constexpr int maxSharesPerThread = 4;

/// Where share `share` of [0, n), cut into `shares` even shares, begins.
inline int64_t shareStart(int64_t n, int64_t shares, int64_t share) {
  return share * (n / shares) + std::min(share, n % shares);
}

/// Cuts [0, n) into `shares` even shares, and calls body(share) for each in parallel. The first exception
/// among them is raised on the calling thread once all have ended.
template <typename Body> void runShares(int64_t n, int64_t shares, const Body &body) {
  const int threads = threadCount();
  if (shares <= 1 || threads == 1)
    return body(Share{0, 0, 0, n});

  std::vector<std::exception_ptr> errors(shares);
  // The team is the same however few shares there are: GCC's runtime ends the threads that a region omits.
#pragma omp parallel for schedule(dynamic) num_threads(threads)
  for (int64_t share = 0; share < shares; ++share) {
    try {
      body(Share{int(share), omp_get_thread_num(), shareStart(n, shares, share),
                 shareStart(n, shares, share + 1)});
    } catch (...) {
      errors[share] = std::current_exception();
    }
  }
  for (const std::exception_ptr &error : errors)
    if (error)
      std::rethrow_exception(error);
}

/// Cuts [0, n) into even shares of at least `grain` items, and calls body(share) for each in parallel.
template <typename Body> void parallelShares(int64_t n, int64_t grain, const Body &body) {
  const int threads = threadCount();
  const int64_t perThread = std::clamp<int64_t>(n / grain / threads / 4, 1, maxSharesPerThread);
  runShares(n, std::min(n / grain, threads * perThread), body);
}

/// Calls body(share) for shares of [0, n), for items as heavy as a sample or a rule list: each is a share of
/// its own while there are few, so that the threads take them as they come free.
template <typename Body> void shareItems(int64_t n, const Body &body) {
  runShares(n, std::min<int64_t>(n, maxSharesPerThread * threadCount()), body);
}

/// Calls body(i) for every i in [0, n), for items as heavy as a sample or a rule list.
template <typename Body> void parallelFor(int64_t n, const Body &body) {
  shareItems(n, [&](Share share) {
    for (int64_t i = share.begin; i < share.end; ++i)
      body(i);
  });
}

/// Calls body(stage, i) for every i in [0, items[stage]) of each stage in turn, for items as heavy as a
/// sample or a rule list: a share of a stage's items starts once every share of the stages before its own has
/// ended, on a thread as it comes free. The first exception among them is raised on the calling thread once
/// all have ended.
///
/// Unlike a region for each stage, this waits for the items of a stage, not for the threads. A region begins
/// and ends only once every thread of its team is there, and the system may leave a thread that it has just
/// started, or that slept, without a processor for a tick of its clock: a few such waits would cost more than
/// the short stages that they part.
template <typename Body> void runStages(std::span<const int64_t> items, const Body &body) {
  const int threads = threadCount();
  if (threads == 1) {
    for (std::size_t stage = 0; stage < items.size(); ++stage)
      for (int64_t i = 0; i < items[stage]; ++i)
        body(int(stage), i);
    return;
  }

  // The shares of stage s are those from ends[s - 1] up to ends[s]; the items of a share begin at its firsts.
  std::vector<int64_t> ends, firsts;
  for (const int64_t n : items) {
    const int64_t shares = std::min<int64_t>(n, maxSharesPerThread * threads);
    for (int64_t share = 0; share < shares; ++share)
      firsts.push_back(shareStart(n, shares, share));
    ends.push_back(firsts.size());
  }
  const int64_t total = std::ssize(firsts);
  const auto run = [&](int64_t share, std::size_t stage) {
    const int64_t last = share + 1 == ends[stage] ? items[stage] : firsts[share + 1];
    for (int64_t i = firsts[share]; i < last; ++i)
      body(int(stage), i);
  };

  std::atomic<int64_t> next = 0;
  std::vector<std::atomic<int64_t>> ended(items.size());
  std::vector<std::exception_ptr> errors(total);
#pragma omp parallel num_threads(threads)
  for (int64_t share; (share = next.fetch_add(1, std::memory_order_relaxed)) < total;) {
    const std::size_t stage = std::ranges::upper_bound(ends, share) - ends.begin();
    // Every share of the stages before was taken before this one, by a thread that does not wait for it.
    for (std::size_t before = 0; before < stage; ++before) {
      const int64_t shares = ends[before] - (before == 0 ? 0 : ends[before - 1]);
      for (int spins = 0; ended[before].load(std::memory_order_acquire) < shares; ++spins)
        if (spins >= 64)
          std::this_thread::yield();
    }
    try {
      run(share, stage);
    } catch (...) {
      errors[share] = std::current_exception();
    }
    ended[stage].fetch_add(1, std::memory_order_release);
  }
  for (const std::exception_ptr &error : errors)
    if (error)
      std::rethrow_exception(error);
}

/// Starts to fetch memory that will be needed soon.
inline void prefetch(const void *address) {
  __builtin_prefetch(address);
  asm volatile(""); // Or GCC drops the calls of any function that does nothing else.
}

#ifdef __x86_64__
// Cloned by hand, since target_clones on a template that takes lambdas crashes GCC 14.
template <typename Loop> [[gnu::target("avx512f"), gnu::flatten]] void withAvx512(Loop loop) {
  loop();
}

template <typename Loop> [[gnu::target("avx2"), gnu::flatten]] void withAvx2(Loop loop) {
  loop();
}
#endif

/// Runs `loop` as compiled for the widest vectors that this processor has.
template <typename Loop> [[gnu::flatten]] void vectorised(Loop loop) {
#ifdef __x86_64__
  if (__builtin_cpu_supports("avx512f"))
    return withAvx512(loop);
  if (__builtin_cpu_supports("avx2"))
    return withAvx2(loop);
#endif
  loop();
}

} // namespace ztk

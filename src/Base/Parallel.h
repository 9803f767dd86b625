// Every OpenMP region of the module, and the choice of vector instructions at run time.
#pragma once

#include <ATen/Parallel.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

namespace ztk {

/// Follows torch.set_num_threads. Regions never nest: inside one, the answer is 1.
inline int maxShares() {
  return omp_in_parallel() ? 1 : at::get_num_threads();
}

/// Cuts [0, n) into even shares of at least `grain` items, calls body(share, begin, end) for each in
/// parallel, and returns their number. An exception is raised on the calling thread once all have ended.
template <typename Body> int parallelShares(int64_t n, int64_t grain, const Body &body) {
  const int threads = maxShares();
  const int shares = std::clamp<int64_t>(n / grain, 1, threads);
  if (shares == 1) {
    body(0, int64_t(0), n);
    return 1;
  }
  const auto start = [&](int64_t share) { return share * (n / shares) + std::min(share, n % shares); };
  std::vector<std::exception_ptr> errors(shares);
  // The team is the same however few shares there are: GCC's runtime ends the threads that a region omits.
#pragma omp parallel for schedule(static, 1) num_threads(threads)
  for (int share = 0; share < shares; ++share) {
    try {
      body(share, start(share), start(share + 1));
    } catch (...) {
      errors[share] = std::current_exception();
    }
  }
  for (const std::exception_ptr &error : errors)
    if (error)
      std::rethrow_exception(error);
  return shares;
}

/// Calls body(i) for every i in [0, n), for items as heavy as a sample or a rule list.
template <typename Body> void parallelFor(int64_t n, const Body &body) {
  parallelShares(n, 1, [&](int, int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i)
      body(i);
  });
}

/// Runs `loop` as compiled for the widest vectors that this processor has. It must not throw.
template <typename Loop>
#if defined(__x86_64__) && !defined(__clang__)
[[gnu::target_clones("avx512f", "avx2", "default"), gnu::flatten]]
#endif
void vectorised(Loop loop) noexcept {
  loop();
}

} // namespace ztk

// Large arrays that are filled at once, in scattered order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace ztk {

/// An array of `n` elements, left unset, in huge pages where the system allows them. Memory that is new to
/// the process costs a fault for each page that is first touched, which for an array that is written once
/// in scattered order costs more than the writes; a huge page stands for 512 small ones.
template <typename T> class HugePageArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
  HugePageArray() = default;

  explicit HugePageArray(int64_t n) {
    constexpr std::size_t huge = std::size_t(2) << 20;
    const std::size_t bytes = std::size_t(n) * sizeof(T);
    // A small array would leave most of its huge page unused.
    if (bytes < huge / 4) {
      data.reset(static_cast<T *>(std::malloc(std::max<std::size_t>(bytes, 1))));
    } else {
      const std::size_t rounded = (bytes + huge - 1) / huge * huge;
      data.reset(static_cast<T *>(std::aligned_alloc(huge, rounded)));
#ifdef MADV_HUGEPAGE
      if (data)
        madvise(data.get(), rounded, MADV_HUGEPAGE);
#endif
    }
    if (!data)
      throw std::bad_alloc();
  }

  T *get() const {
    return data.get();
  }

private:
  struct Free {
    void operator()(T *p) const { std::free(p); }
  };
  std::unique_ptr<T[], Free> data;
};

} // namespace ztk

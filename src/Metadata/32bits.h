// Coordinates, rows and rule lists, all 32 bits wide. The GPU compiler reads this header, so it
// names the tensor class without including it.
#pragma once

#include "Base/Errors.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace at {
class Tensor;
}

namespace ztk {

using Int = int32_t;
inline constexpr Int minInt = std::numeric_limits<Int>::min();
inline constexpr Int maxInt = std::numeric_limits<Int>::max();

template <Int dimension> using Point = std::array<Int, dimension>;

/// A size, filter size or stride as it arrives, before any narrowing.
template <Int dimension> using Extents = std::array<int64_t, dimension>;

/// For the lists whose length a caller chooses, as the volume of a window or a number of samples. Memory that
/// cannot be had throws std::bad_alloc, where a sanitized build's operator new would end the process.
template <typename Value> struct CheckedVectorAllocator {
  using value_type = Value;

  CheckedVectorAllocator() = default;
  template <typename Other> CheckedVectorAllocator(const CheckedVectorAllocator<Other> &) {}

  Value *allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(Value))
      throw std::bad_array_new_length();
    if (void *memory = std::malloc(count * sizeof(Value)))
      return static_cast<Value *>(memory);
    throw std::bad_alloc();
  }
  void deallocate(Value *memory, std::size_t) { std::free(memory); }

  bool operator==(const CheckedVectorAllocator &) const { return true; }
  bool operator!=(const CheckedVectorAllocator &) const { return false; }
};

/// What an operator derives from a rulebook and keeps for as long as the rulebook lasts. The operator that
/// makes it defines it.
struct RuleBookPlans;

/// For convolution-like layers, one list per filter offset of interleaved pairs (input row, output row).
/// A rulebook without lists has not been built. Its plans go when its lists are cleared or replaced, and a
/// copy starts without them.
struct RuleBook : std::vector<std::vector<Int>, CheckedVectorAllocator<std::vector<Int>>> {
  using Lists = std::vector<std::vector<Int>, CheckedVectorAllocator<std::vector<Int>>>;
  using Lists::Lists;

  RuleBook() = default;
  RuleBook(const RuleBook &other) : Lists(other) {}
  RuleBook(RuleBook &&other) = default;
  RuleBook &operator=(const RuleBook &other) {
    Lists::operator=(other);
    plans.reset();
    return *this;
  }
  RuleBook &operator=(RuleBook &&other) = default;

  void clear() {
    Lists::clear();
    plans.reset();
  }

  mutable std::shared_ptr<RuleBookPlans> plans;
};

inline Int pairCount(const std::vector<Int> &list) {
  return Int(list.size() / 2);
}

/// The iteration order of every site map, and so the order of rows, follows from these very values.
template <Int n> struct IntArrayHash {
  std::size_t operator()(const Point<n> &point) const {
    uint32_t hash = 16777619u;
    for (const Int x : point)
      hash = (hash * 2166136261u) ^ uint32_t(x);
    return std::size_t(Int(hash));
  }
};

/// std::equal_to would call memcmp, which costs more than all the rest of a lookup.
template <Int n> struct PointEqual {
  bool operator()(const Point<n> &a, const Point<n> &b) const {
    Int difference = 0;
    for (Int i = 0; i < n; ++i)
      difference |= a[i] ^ b[i];
    return difference == 0;
  }
};

template <typename Array> constexpr Array filled(typename Array::value_type value) {
  Array array{};
  for (auto &element : array)
    element = value;
  return array;
}

/// Marks the empty slots of a site map, and so can never be a site.
template <Int dimension> inline constexpr Point<dimension> emptyKey = filled<Point<dimension>>(minInt);

/// Keeps the low 32 bits of each value.
template <Int dimension> Point<dimension> toPoint(const int64_t *values) {
  Point<dimension> point;
  for (Int i = 0; i < dimension; ++i)
    point[i] = Int(values[i]);
  return point;
}

template <Int dimension> Point<dimension> toSite(const int64_t *values, const char *name) {
  const Point<dimension> site = toPoint<dimension>(values);
  require(!PointEqual<dimension>()(site, emptyKey<dimension>), name, " must not hold the reserved point ",
          site);
  return site;
}

inline Int toSampleIndex(int64_t value, const char *name) {
  require(0 <= Int(value) && Int(value) < maxInt, name, " must hold sample indices from 0 to ", maxInt - 1,
          ", got ", value);
  return Int(value);
}

inline Int toCount(int64_t value, const char *what) {
  require(0 <= value && value <= maxInt, what, " must lie between 0 and ", maxInt, ", got ", value);
  return Int(value);
}

/// Copies the first `count` values of an int64 host tensor, after checking that it has them.
void readLongs(const at::Tensor &tensor, const char *name, int64_t *values, Int count);

template <Int dimension> Extents<dimension> LongTensorToExtents(const at::Tensor &t, const char *name) {
  Extents<dimension> extents;
  readLongs(t, name, extents.data(), dimension);
  return extents;
}

template <Int dimension>
Point<dimension> LongTensorToPoint(const at::Tensor &t, const char *name = "spatialSize") {
  return toPoint<dimension>(LongTensorToExtents<dimension>(t, name).data());
}

template <std::size_t m, std::size_t n>
std::array<Int, m + n> concatenate(const std::array<Int, m> &front, const std::array<Int, n> &back) {
  std::array<Int, m + n> both;
  std::copy(back.begin(), back.end(), std::copy(front.begin(), front.end(), both.begin()));
  return both;
}

/// The key of a spatial size and a filter size.
template <Int dimension>
Point<2 * dimension> TwoLongTensorsToPoint(const at::Tensor &t0, const at::Tensor &t1) {
  return concatenate(LongTensorToPoint<dimension>(t0, "inputSize"),
                     LongTensorToPoint<dimension>(t1, "filterSize"));
}

/// The key of a spatial size, a filter size and a stride.
template <Int dimension>
Point<3 * dimension> ThreeLongTensorsToPoint(const at::Tensor &t0, const at::Tensor &t1,
                                             const at::Tensor &t2) {
  return concatenate(TwoLongTensorsToPoint<dimension>(t0, t1),
                     LongTensorToPoint<dimension>(t2, "filterStride"));
}

/// The low 32 bits of the product.
template <Int dimension> Int volume(const int64_t *point) {
  uint32_t product = 1;
  for (Int i = 0; i < dimension; ++i)
    product *= uint32_t(point[i]);
  return Int(product);
}

/// The volume, where it is the true product of the extents and not negative.
template <Int dimension> Int checkedVolume(const int64_t *extents, const char *name) {
  Extents<dimension> shown;
  double product = 1; // Exact wherever it matters, and unable to overflow.
  for (Int i = 0; i < dimension; ++i)
    product *= shown[i] = extents[i];
  require(0 <= product && product <= maxInt, name, " must have a volume between 0 and ", maxInt, ", got ",
          shown);
  return volume<dimension>(extents);
}

template <Int dimension> void checkStride(const int64_t *stride, const char *name) {
  for (Int i = 0; i < dimension; ++i)
    require(stride[i] >= 1, name, " must be at least 1, got ", stride[i], " in dimension ", i);
}

} // namespace ztk

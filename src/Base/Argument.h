// A caller's tensor together with the name under which errors mention it.
#pragma once

#include "Base/Errors.h"

#include <ATen/core/Tensor.h>

namespace ztk {

using at::Tensor;

/// The checks return the argument, so that they chain.
struct Argument {
  const char *name;
  const Tensor &tensor;

  /// Dense, of this element type, on this device, and backed by memory.
  const Argument &holds(at::ScalarType type, at::Device device = at::kCPU) const;
  const Argument &shaped(at::IntArrayRef shape) const;
  /// `shape` describes the `rank` extents for the error message.
  const Argument &ranked(int64_t rank, const char *shape) const;
  /// Exactly `count` values, in any shape.
  const Argument &values(int64_t count) const;
  const Argument &valuesOrNone(int64_t count) const;
  const Argument &valuesAtLeast(int64_t count) const;
  /// A matrix whose extents fit the 32-bit counts of the row loops.
  const Argument &matrix() const;
  /// A matrix of this width, or the shapeless empty tensor that stands for the features of no sites.
  const Argument &planes(int64_t count) const;
  const Argument &rowsAtLeast(int64_t count) const;
  /// May be given a shape of `count` values.
  const Argument &resizable(int64_t count) const;

  /// The values in row-major order, unknown to autograd and to Python. Copies only if it has to.
  Tensor contiguous() const;
  /// Whether the values can be written through the data pointer, in row-major order.
  bool isPlain() const;
  /// How many values fit without a new allocation.
  int64_t capacity() const;

  /// Both keep the values in memory, and leave the tensor as it was if they fail.
  void reserve(int64_t count) const;
  void resize(at::IntArrayRef shape) const;
};

/// Whether two tensors are views of the same allocation, whichever of its elements they show.
bool shareMemory(const Tensor &a, const Tensor &b);

} // namespace ztk

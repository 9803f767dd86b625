/*
 * Checks a caller's tensor against what a kernel expects and readies its memory. Each check calls
 * require, which throws with the argument's name on failure, and returns the same Argument, so a
 * chain stops at its first failure. The memory side rests on capacity(): holds compares it with
 * the span of the strides, resizable and reserve with a wanted count. resize goes through reserve,
 * so that the storage has grown before the tensor's own shape changes.
 */
#include "Base/Argument.h"

#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/ops/zeros.h>

#include <limits>

namespace ztk {
namespace {

const char *typeName(at::ScalarType type) {
  switch (type) {
  case at::kByte:
    return "uint8";
  case at::kInt:
    return "int32";
  case at::kLong:
    return "int64";
  case at::kHalf:
    return "float16";
  case at::kFloat:
    return "float32";
  case at::kDouble:
    return "float64";
  default:
    return c10::toString(type);
  }
}

/// The number of elements from the first that a tensor shows to the last.
int64_t span(const Tensor &tensor) {
  // Adds up the offset of the last element: shape [3, 4] with strides [4, 1] gives 2 * 4 + 3 * 1 =
  // 11, so the span is 12. An expanded axis has stride 0 and adds nothing.
  int64_t last = 0;
  for (int64_t i = 0; i < tensor.dim(); ++i)
    last += (tensor.size(i) - 1) * tensor.stride(i);
  // An extent of 0 puts a negative term into the sum, so an empty tensor is answered apart.
  return tensor.numel() ? last + 1 : 0;
}

} // namespace

const Argument &Argument::holds(at::ScalarType type, at::Device device) const {
  require(tensor.scalar_type() == type, name, " must hold ", typeName(type), ", got ",
          typeName(tensor.scalar_type()));
  require(tensor.device() == device, name, " must be on device ", device, ", got ", tensor.device());
  // Has to precede the memory check, because span() reads strides, which a sparse tensor lacks.
  require(tensor.layout() == at::kStrided, name, " must be a dense tensor, got layout ", tensor.layout());
  // A zero tensor has no memory to measure and passes; contiguous() makes real zeros for it.
  require(tensor._is_zerotensor() || (tensor.has_storage() && span(tensor) <= capacity()), name,
          " must have memory for its shape ", tensor.sizes(), ", got a missing or shrunken storage");
  return *this;
}

const Argument &Argument::shaped(at::IntArrayRef shape) const {
  require(tensor.sizes() == shape, name, " must have shape ", shape, ", got ", tensor.sizes());
  return *this;
}

const Argument &Argument::ranked(int64_t rank, const char *shape) const {
  require(tensor.dim() == rank, name, " must have shape ", shape, ", got ", tensor.sizes());
  return *this;
}

const Argument &Argument::values(int64_t count) const {
  require(tensor.numel() == count, name, " must hold ", count, " values, got shape ", tensor.sizes());
  return *this;
}

const Argument &Argument::valuesOrNone(int64_t count) const {
  require(tensor.numel() == count || tensor.numel() == 0, name, " must hold ", count,
          " values or none, got shape ", tensor.sizes());
  return *this;
}

const Argument &Argument::valuesAtLeast(int64_t count) const {
  require(tensor.numel() >= count, name, " must hold at least ", count, " values, got shape ",
          tensor.sizes());
  return *this;
}

const Argument &Argument::matrix() const {
  ranked(2, "[rows, planes]");
  require(std::max(tensor.size(0), tensor.size(1)) <= std::numeric_limits<int32_t>::max(), name,
          " must have fewer than 2^31 rows and planes, got shape ", tensor.sizes());
  return *this;
}

const Argument &Argument::planes(int64_t count) const {
  // matrix() would refuse one dimension, so the empty tensor returns early, whatever `count` is.
  if (tensor.dim() == 1 && tensor.numel() == 0)
    return *this;
  require(tensor.dim() == 2 && tensor.size(1) == count, name, " must have shape [rows, ", count, "], got ",
          tensor.sizes());
  return matrix();
}

const Argument &Argument::rowsAtLeast(int64_t count) const {
  require(tensor.dim() > 0 && tensor.size(0) >= count, name, " must have at least ", count,
          " rows, got shape ", tensor.sizes());
  return *this;
}

const Argument &Argument::resizable(int64_t count) const {
  require(!tensor.requires_grad(), name, " must be resizable, got a tensor that requires grad");
  require(count <= capacity() || tensor.storage().resizable(), name, " must be able to grow to ", count,
          " values, got a tensor of shape ", tensor.sizes(), " whose storage is fixed");
  return *this;
}

Tensor Argument::contiguous() const {
  const at::AutoDispatchBelowADInplaceOrView noHistory;
  if (tensor._is_zerotensor())
    return at::zeros(tensor.sizes(), tensor.options());
  // Copies only for a pending negation or strides that are not row-major; otherwise the result
  // shares the caller's memory.
  return tensor.alias().resolve_neg().contiguous();
}

bool Argument::isPlain() const {
  return tensor.is_contiguous() && !tensor.is_neg() && !tensor._is_zerotensor();
}

int64_t Argument::capacity() const {
  // Bytes become elements before the offset is taken off: 40 bytes of float32 at offset 4 leave 10
  // - 4 = 6. The signed cast lets an offset past the end go negative and be clamped, not wrap.
  return std::max<int64_t>(0,
                           int64_t(tensor.storage().nbytes() / tensor.itemsize()) - tensor.storage_offset());
}

void Argument::reserve(int64_t count) const {
  resizable(count);
  const at::AutoDispatchBelowADInplaceOrView noHistory;
  // A resize_ that fails to allocate keeps the new shape over the old memory, so an alias takes the risk.
  if (count > capacity())
    tensor.alias().resize_({count});
}

void Argument::resize(at::IntArrayRef shape) const {
  if (tensor.sizes() == shape)
    return;
  // Extents such as 2^32 by 2^32 would wrap to a count of 0, hence the checked product.
  int64_t count = 1;
  for (const int64_t extent : shape)
    require(extent >= 0 && !__builtin_mul_overflow(count, extent, &count), name, " cannot take the shape ",
            shape);
  reserve(count);
  const at::AutoDispatchBelowADInplaceOrView noHistory;
  // The storage already holds `count` values here, so this only sets sizes and strides.
  tensor.resize_(shape);
}

bool shareMemory(const Tensor &a, const Tensor &b) {
  const auto begin = [](const Tensor &t) { return reinterpret_cast<uintptr_t>(t.storage().data()); };
  const auto end = [&](const Tensor &t) { return begin(t) + t.storage().nbytes(); };
  // The ends are exclusive: [100, 140) and [140, 180) give 140 < 140 and share nothing.
  return std::max(begin(a), begin(b)) < std::min(end(a), end(b));
}

} // namespace ztk

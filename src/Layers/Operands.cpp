/*
 * Prepares the tensors of one pass: checks type and device, hands out contiguous memory, and keeps
 * results from overwriting sources still being read. Sources and destinations are recorded as they
 * are opened, and a result that cannot be written in place goes to a staged buffer that commit()
 * copies back. Passes nest per host thread through a linked chain, which lets launch code find the
 * innermost one and order the device's streams around it.
 */
#include "Layers/Operands.h"

#include <ATen/ops/empty.h>
#include <c10/core/Event.h>
#include <c10/core/impl/VirtualGuardImpl.h>

#include <algorithm>

namespace ztk {
namespace {

/// False for expanded tensors and others whose elements may share an address.
bool hasRoomForEachElement(const Tensor &tensor) {
  if (tensor._is_zerotensor())
    return false;
  if (tensor.is_contiguous())
    return true;
  std::vector<std::pair<int64_t, int64_t>> axes;
  for (int64_t i = 0; i < tensor.dim(); ++i)
    if (tensor.size(i) > 1)
      axes.emplace_back(tensor.stride(i), tensor.size(i));
  // From the smallest stride up, each axis must step past all that the smaller ones reach. Shape
  // [2, 3] with strides [4, 1] reaches 2, then 4 > 2 passes. An expanded axis has stride 0 and
  // fails at once. The test is strict: strides 2 and 3 with sizes 3 and 2 are refused though no
  // elements coincide.
  std::sort(axes.begin(), axes.end());
  int64_t reach = 0;
  for (const auto &[stride, size] : axes) {
    if (stride <= reach)
      return false;
    reach += stride * (size - 1);
  }
  return true;
}

/// Strided views may interleave, so they count as overlapping only where they start together.
bool overlap(const Tensor &a, const Tensor &b) {
  const auto begin = [](const Tensor &t) { return reinterpret_cast<uintptr_t>(t.data_ptr()); };
  const auto end = [&](const Tensor &t) { return begin(t) + (t.is_contiguous() ? t.nbytes() : 1); };
  return a.numel() && b.numel() && begin(a) < end(b) && begin(b) < end(a);
}

/// The innermost pass of this host thread.
constinit thread_local Operands *innermost = nullptr;

enum class Waiting { legacyStream, currentStream };

/// Through the device's guard, so that it serves any device and costs a comparison where the streams are one,
/// as they are on the host and on a GPU's default stream.
void orderStreams(c10::Device device, Waiting waiting) {
  const c10::impl::VirtualGuardImpl guard(device.type());
  const c10::Stream current = guard.getStream(device), legacy(c10::Stream::DEFAULT, current.device());
  if (current == legacy)
    return;
  // The event is recorded on the stream whose work must finish first, and the other stream waits
  // for it without blocking the host.
  const bool legacyWaits = waiting == Waiting::legacyStream;
  c10::Event event(device.type());
  event.record(legacyWaits ? current : legacy);
  event.block(legacyWaits ? legacy : current);
}

} // namespace

Operands::Operands(at::ScalarType type, const Tensor &lead)
    : options(at::dtype(type).device(lead.device())), onDevice(lead.device()),
      outer(std::exchange(innermost, this)) {}

// After a commit nothing is left to settle. If the pass threw earlier, the current stream must
// still wait for launched work before the members release their buffers.
Operands::~Operands() {
  try {
    settle();
  } catch (...) {
    // The pass is failing already: its error is the one to raise.
  }
  innermost = outer;
}

// The first launch of a pass makes the legacy stream wait for work queued on the current one, such
// as copies made by read(). Later launches skip this until settle() clears the flag.
void Operands::beforeQueuing() {
  if (innermost && !innermost->launched) {
    orderStreams(innermost->options.device(), Waiting::legacyStream);
    innermost->launched = true;
  }
}

void Operands::releaseAfterLaunches(Tensor buffer) {
  // The buffer lives as long as the pass, whose destructor settles the streams before its members
  // go.
  if (innermost && innermost->options.device() == buffer.device())
    return innermost->released.push_back(std::move(buffer));
  try {
    orderStreams(buffer.device(), Waiting::currentStream);
  } catch (...) {
    // A device that cannot wait reports its error again at the next call.
  }
}

void Operands::settle() {
  if (launched)
    orderStreams(options.device(), Waiting::currentStream);
  launched = false;
}

void Operands::check(const Argument &source) const {
  if (source.tensor.numel())
    source.holds(options.dtype().toScalarType(), options.device());
}

void Operands::checkWritable(const Argument &destination) const {
  destination.holds(options.dtype().toScalarType(), options.device());
  require(hasRoomForEachElement(destination.tensor), destination.name,
          " must have memory of its own for each element, got shape ", destination.tensor.sizes(),
          " with strides ", destination.tensor.strides());
}

// An empty source is replaced by an empty tensor of the pass's type and device, so its own type
// and device are not checked.
Tensor Operands::read(const Argument &source) {
  if (source.tensor.numel() == 0)
    return at::empty(source.tensor.sizes(), options);
  check(source);
  return inUse.emplace_back(source.contiguous());
}

Tensor Operands::open(const Argument &destination) {
  Tensor values = destination.contiguous();
  // Writing into memory that an earlier operand uses would change that operand mid-pass, so the
  // pass works on a clone, which commit() copies back.
  const bool shared = std::ranges::any_of(inUse, [&](const Tensor &t) { return shareMemory(t, values); });
  if (shared)
    values = values.clone();
  if (shared || !destination.isPlain())
    staged.push_back({destination, values});
  return inUse.emplace_back(values);
}

void Operands::claim(const Argument &destination) {
  checkWritable(destination);
  for (const Argument &other : claimed)
    require(!overlap(destination.tensor, other.tensor), destination.name, " must not overlap ", other.name,
            ", since both are written");
  claimed.push_back(destination);
}

Tensor Operands::update(const Argument &destination) {
  if (destination.tensor.numel() == 0)
    return read(destination);
  claim(destination);
  return open(destination);
}

Tensor Operands::rewrite(const Argument &source) {
  check(source);
  // A source whose elements may share addresses is only read, since writing one element could
  // change another.
  return source.tensor.numel() && hasRoomForEachElement(source.tensor) ? open(source) : read(source);
}

// Sources have to be read before this call, because only operands already in inUse are compared
// with the result. The returned values are not initialised.
Tensor Operands::resize(const Argument &result, at::IntArrayRef shape, Elementwise elementwise) {
  claim(result);
  const Tensor &tensor = result.tensor;
  const bool keepsShape = tensor.sizes() == shape;
  const auto isInTheWay = [&](const Tensor &other) {
    // An elementwise pass may write over its source only if both start at the same address and the
    // shape stays, so that element i replaces element i.
    const bool inPlace =
        elementwise == Elementwise::yes && keepsShape && other.data_ptr() == tensor.data_ptr();
    return shareMemory(other, tensor) && !inPlace;
  };
  if (!tensor.is_neg() && (result.isPlain() || !keepsShape) && std::ranges::none_of(inUse, isInTheWay)) {
    result.resize(shape);
    return tensor.alias();
  }
  // Whether the result can be resized is checked now, before the pass runs, and not first at
  // commit().
  const Tensor values = at::empty(shape, options);
  if (!keepsShape)
    result.resizable(values.numel());
  staged.push_back({result, values});
  return values;
}

// Keeps a temporary alive until the pass is destroyed, since queued kernels may still use it after
// the host has moved on.
Tensor Operands::own(Tensor values) {
  return released.emplace_back(std::move(values));
}

void Operands::commit() {
  // The copies below run on the current stream, so it must first wait for the kernels that fill
  // the staged buffers.
  settle();
  for (const auto &[destination, values] : staged) {
    destination.resize(values.sizes());
    destination.tensor.copy_(values);
  }
}

// A single value is spread over all planes: [0.5] with 3 planes becomes [0.5, 0.5, 0.5]. An empty
// bias stays empty, which fillWithBias() turns into zeros.
Tensor readBias(Operands &operands, const Tensor &bias, int64_t nPlanes) {
  const Argument argument{"bias", bias};
  if (bias.numel() == 1)
    return operands.own(operands.read(argument).view(-1).expand(nPlanes).contiguous());
  return operands.read(argument.valuesOrNone(nPlanes)).flatten();
}

// The copy broadcasts one value per plane to every row.
void fillWithBias(const Tensor &output, const Tensor &bias) {
  if (bias.numel())
    output.copy_(bias);
  else
    output.zero_();
}

} // namespace ztk

// The passage between a caller's tensors and the loops, which want plain row-major memory on one device.
#pragma once

#include "Base/Argument.h"
#include "Metadata/32bits.h"

#include <ATen/core/LegacyTypeDispatch.h>
#include <c10/core/DeviceGuard.h>

#include <vector>

namespace ztk {

template <typename T> inline constexpr at::ScalarType typeOf = c10::CppTypeToScalarType<T>::value;

/// The operands of one pass, named in this order: what it reads, what it updates, and last the one result
/// that it resizes. Nothing of the caller's changes before that last step, so any check up to it may refuse.
///
/// A destination that is strided, or shares memory with another operand, is computed aside and copied back
/// by commit(). While the object lives its device is the current one and autograd records nothing.
///
/// ZTK's uploads and kernels go to the legacy default stream of the device, and the PyTorch steps of a pass
/// to PyTorch's current stream. Where the two differ, the object orders them at both ends of the pass: the
/// first upload or launch waits for what PyTorch has queued, and PyTorch waits for the launches before
/// anything goes back to it, be it the copies of commit(), a released buffer or the return. So the PyTorch
/// steps of a pass all come before its first launch, or after commit().
class Operands {
public:
  /// The pass runs on the device of `lead`.
  Operands(at::ScalarType type, const Tensor &lead);
  Operands(const Operands &) = delete;
  Operands &operator=(const Operands &) = delete;
  ~Operands();

  /// Called before each upload and launch on this host thread.
  static void beforeQueuing();
  /// Gives a buffer that launches may still use back to PyTorch once they are done, at the end of the pass.
  static void releaseAfterLaunches(Tensor buffer);

  /// For a tensor that gives only its shape. One without elements may be of any type, on any device.
  void check(const Argument &source) const;
  /// Refuses early what update() and resize() would refuse of any shape.
  void checkWritable(const Argument &destination) const;

  Tensor read(const Argument &source);
  /// A destination that keeps its shape, and the values that the pass leaves alone.
  Tensor update(const Argument &destination);
  /// A source that the pass overwrites. The new values are dropped if it has no room for them, as in the
  /// expanded gradient of a sum.
  Tensor rewrite(const Argument &source);

  /// Whether each element of the result depends only on the same element of the sources.
  enum class Elementwise : bool { no, yes };
  /// The values are undefined.
  Tensor resize(const Argument &result, at::IntArrayRef shape, Elementwise elementwise = Elementwise::no);
  /// A tensor that the pass made for its launches to read, kept as long as they may run.
  Tensor own(Tensor values);

  void commit();

private:
  struct Staged {
    Argument destination;
    Tensor values;
  };

  Tensor open(const Argument &destination);
  void claim(const Argument &destination);
  /// Makes PyTorch's current stream wait for the launches.
  void settle();

  const at::TensorOptions options;
  const c10::DeviceGuard onDevice;
  const at::AutoDispatchBelowADInplaceOrView noHistory;
  /// The pass that this one runs within, if any.
  Operands *const outer;
  /// Whether the legacy stream may hold launches that PyTorch's current stream has not waited for.
  bool launched = false;
  std::vector<Tensor> inUse;
  std::vector<Argument> claimed;
  std::vector<Staged> staged;
  std::vector<Tensor> released;
};

/// The bias as one row of `nPlanes` values, or without elements. A single value serves every plane.
Tensor readBias(Operands &operands, const Tensor &bias, int64_t nPlanes);

/// Starts every row of a product from the result of readBias.
void fillWithBias(const Tensor &output, const Tensor &bias);

} // namespace ztk

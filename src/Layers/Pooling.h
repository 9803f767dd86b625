// The checks and the sizing of max pooling, average pooling and unpooling.
//
// Each function ends in pass(rules, the pointers, nPlanes, input_stride, output_stride), where the pointers
// of the input side already skip the dropped planes.
#pragma once

#include "Layers/Geometry.h"
#include "Layers/Operands.h"

namespace ztk {

inline Int pooledPlanes(const Argument &features, int64_t nFeaturesToDrop) {
  const int64_t planes = features.matrix().tensor.size(1);
  require(0 <= nFeaturesToDrop && nFeaturesToDrop <= planes, "nFeaturesToDrop must lie between 0 and the ",
          planes, " planes of ", features.name, ", got ", nFeaturesToDrop);
  return Int(planes - nFeaturesToDrop);
}

/// The pointers are those of the input and the zeroed output.
template <typename T, typename Pass>
void poolingForward(const Geometry &geometry, const Tensor &input_features, Tensor &output_features,
                    int64_t nFeaturesToDrop, const Pass &pass) {
  Operands operands(typeOf<T>, input_features);
  const Argument source{"input_features", input_features}, result{"output_features", output_features};
  const Int nPlanes = pooledPlanes(source, nFeaturesToDrop);
  const Tensor input = operands.read(source);
  operands.checkWritable(result);
  const Wiring wiring = geometry.wire([&](const Wiring &rows) {
    rows.input.checkGiven(source);
    rows.output.checkSized(result.name);
  });

  const Tensor output = operands.resize(result, {wiring.output.count, nPlanes}).zero_();
  if (input.numel() && output.numel())
    pass(wiring.rules, input.data_ptr<T>() + nFeaturesToDrop, output.data_ptr<T>(), nPlanes,
         Int(input.size(1)), nPlanes);
  operands.commit();
}

/// The pointers are those of the input, its zeroed gradient, the output and its gradient.
template <typename T, typename Pass>
void maxPoolingBackward(const Geometry &geometry, const Tensor &input_features, Tensor &d_input_features,
                        const Tensor &output_features, const Tensor &d_output_features,
                        int64_t nFeaturesToDrop, const Pass &pass) {
  Operands operands(typeOf<T>, d_output_features);
  const Argument source{"input_features", input_features}, result{"d_input_features", d_input_features};
  const Argument pooled{"output_features", output_features}, gradient{"d_output_features", d_output_features};
  const Int nPlanes = pooledPlanes(source, nFeaturesToDrop);
  const Tensor input = operands.read(source);
  const Tensor output = operands.read(pooled.planes(nPlanes));
  const Tensor d_output = operands.read(gradient.planes(nPlanes));
  operands.checkWritable(result);
  const Wiring wiring = geometry.wire([&](const Wiring &rows) {
    rows.input.checkGiven(source);
    rows.output.checkGiven(pooled);
    rows.output.checkGiven(gradient);
  });

  const Tensor d_input = operands.resize(result, input.sizes()).zero_();
  if (input.numel() && output.numel())
    pass(wiring.rules, input.data_ptr<T>() + nFeaturesToDrop, d_input.data_ptr<T>() + nFeaturesToDrop,
         output.data_ptr<T>(), d_output.data_ptr<T>(), nPlanes, Int(input.size(1)), nPlanes);
  operands.commit();
}

/// For the layers that are linear. The pointers are those of the two gradients. The input gradient is shaped
/// like `input_features` and zeroed; where there are none, it is added to as it comes.
template <typename T, typename Pass>
void linearPoolingBackward(const Geometry &geometry, const Tensor *input_features, Tensor &d_input_features,
                           const Tensor &d_output_features, int64_t nFeaturesToDrop, const Pass &pass) {
  Operands operands(typeOf<T>, d_output_features);
  const Argument result{"d_input_features", d_input_features},
      gradient{"d_output_features", d_output_features};
  const Argument model = input_features ? Argument{"input_features", *input_features} : result;
  const Int nPlanes = pooledPlanes(model, nFeaturesToDrop);
  const Tensor d_output = operands.read(gradient.planes(nPlanes));
  operands.check(model);
  operands.checkWritable(result);
  const Wiring wiring = geometry.wire([&](const Wiring &rows) {
    rows.input.checkGiven(model);
    rows.output.checkGiven(gradient);
  });

  const Tensor d_input =
      input_features ? operands.resize(result, input_features->sizes()).zero_() : operands.update(result);
  if (d_input.numel() && d_output.numel())
    pass(wiring.rules, d_input.data_ptr<T>() + nFeaturesToDrop, d_output.data_ptr<T>(), nPlanes,
         Int(d_input.size(1)), nPlanes);
  operands.commit();
}

} // namespace ztk

// The checks and the sizing of batch normalization. Features that are not a matrix only size the result.
#pragma once

#include "Layers/Operands.h"
#include "Metadata/Metadata.h"

namespace ztk {

// Checks the operands of batch normalization, sizes the result and hands raw pointers to the
// caller's pass. The forward pass fills saveMean and saveInvStd, and the backward pass reads them,
// so both calls have to share these two tensors and no other forward call may overwrite them in
// between. In each direction Operands is opened before the first access and committed after the
// pass.
template <typename T, typename Pass>
void batchNormalizationForward(const Tensor &input_features, Tensor &output_features, Tensor &saveMean,
                               Tensor &saveInvStd, Tensor &runningMean, Tensor &runningVar,
                               const Tensor &weight, const Tensor &bias, T eps, T momentum, bool train,
                               T leakiness, const Pass &pass) {
  Operands operands(typeOf<T>, input_features);
  const Argument source{"input_features", input_features}, result{"output_features", output_features};
  // A PyTorch tensor of shape [0] has one dimension, so it leaves here, before the statistics and
  // parameters are checked or touched.
  if (input_features.dim() != 2) {
    operands.checkWritable(result);
    return result.resize(input_features.sizes());
  }

  const Tensor input = operands.read(source.matrix());
  const Int nActive = Int(input.size(0)), nPlanes = Int(input.size(1));
  // Scale and shift are optional, but a tensor that does hold values must have one for each plane.
  const Tensor w = operands.read(Argument{"weight", weight}.valuesOrNone(nPlanes));
  const Tensor b = operands.read(Argument{"bias", bias}.valuesOrNone(nPlanes));
  // Only training changes the running statistics. In evaluation they are opened for reading, yet
  // they must still hold nPlanes values.
  const auto running = [&](const Argument &statistic) {
    return train ? operands.update(statistic.values(nPlanes)) : operands.read(statistic.values(nPlanes));
  };
  const Tensor longMean = running({"runningMean", runningMean}),
               longVar = running({"runningVar", runningVar});
  // Opened for writing in evaluation too, since the pass gets both pointers in either mode.
  const Tensor mean = operands.update(Argument{"saveMean", saveMean}.values(nPlanes));
  const Tensor invStd = operands.update(Argument{"saveInvStd", saveInvStd}.values(nPlanes));
  const Tensor output = operands.resize(result, input.sizes());
  // nPlanes appears three times, as the number of planes and as both strides, because the rows lie
  // packed without gaps.
  pass(input.data_ptr<T>(), output.data_ptr<T>(), nPlanes, nPlanes, nPlanes, nActive, mean.data_ptr<T>(),
       invStd.data_ptr<T>(), longMean.data_ptr<T>(), longVar.data_ptr<T>(), OptionalTensorData<T>(w),
       OptionalTensorData<T>(b), eps, momentum, train, leakiness);
  operands.commit();
}

template <typename T, typename Pass>
void batchNormalizationBackward(const Tensor &input_features, Tensor &d_input_features,
                                const Tensor &output_features, Tensor &d_output_features,
                                const Tensor &saveMean, const Tensor &saveInvStd, const Tensor &runningMean,
                                const Tensor &runningVar, const Tensor &weight, const Tensor &bias,
                                Tensor &d_weight, Tensor &d_bias, T leakiness, const Pass &pass) {
  Operands operands(typeOf<T>, d_output_features);
  const Argument source{"input_features", input_features}, result{"d_input_features", d_input_features};
  if (input_features.dim() != 2) {
    operands.checkWritable(result);
    return result.resize(input_features.sizes());
  }

  const Tensor input = operands.read(source.matrix());
  const Int nActive = Int(input.size(0)), nPlanes = Int(input.size(1));
  // Accepts more rows than there are sites, as long as the columns match. With 10 sites, 12 rows
  // will do and 9 will not.
  const auto rows = [&](const Argument &features) { return features.planes(nPlanes).rowsAtLeast(nActive); };
  const auto optional = [&](const Argument &vector) { return operands.read(vector.valuesOrNone(nPlanes)); };
  const Tensor output = operands.read(rows({"output_features", output_features}));
  const Tensor mean = operands.read(Argument{"saveMean", saveMean}.values(nPlanes));
  const Tensor invStd = operands.read(Argument{"saveInvStd", saveInvStd}.values(nPlanes));
  // Optional here, although the forward pass insists on both running statistics.
  const Tensor longMean = optional({"runningMean", runningMean}),
               longVar = optional({"runningVar", runningVar});
  const Tensor w = optional({"weight", weight}), b = optional({"bias", bias});
  // The pass gets the output gradient as writable memory, so a caller must not count on its values
  // afterwards.
  const Tensor d_output = operands.rewrite(rows({"d_output_features", d_output_features}));
  // A missing parameter gradient is allowed and checked on its own, whether or not the parameter
  // itself was given.
  const Tensor dw = operands.update(Argument{"d_weight", d_weight}.valuesOrNone(nPlanes));
  const Tensor db = operands.update(Argument{"d_bias", d_bias}.valuesOrNone(nPlanes));
  // Sized after the other operands have been checked, so a bad argument among them throws before
  // the result changes shape.
  const Tensor d_input = operands.resize(result, input.sizes());
  pass(input.data_ptr<T>(), d_input.data_ptr<T>(), output.data_ptr<T>(), d_output.data_ptr<T>(), nPlanes,
       nPlanes, nPlanes, nActive, mean.data_ptr<T>(), invStd.data_ptr<T>(), longMean.data_ptr<T>(),
       longVar.data_ptr<T>(), OptionalTensorData<T>(w), OptionalTensorData<T>(b), OptionalTensorData<T>(dw),
       OptionalTensorData<T>(db), leakiness);
  operands.commit();
}

} // namespace ztk

// The checks and the sizing of batchwise multiplicative dropout.
#pragma once

#include "Layers/Operands.h"

namespace ztk {

/// Calls pass(input, output, noise, nActive, nPlanes, alpha).
template <typename T, typename Pass>
void dropoutForward(const Tensor &input_features, Tensor &output_features, const Tensor &noise, T alpha,
                    const Pass &pass) {
  Operands operands(typeOf<T>, input_features);
  const Tensor input = operands.read(Argument{"input_features", input_features}.matrix());
  // One factor per plane, shared by all rows: an input of shape [100, 32] needs 32 values.
  const Tensor factors = operands.read(Argument{"noise", noise}.values(input.size(1)));
  const Tensor output = operands.resize({"output_features", output_features}, input.sizes());
  // There is no shortcut for an input without rows, so the pass must accept nActive 0.
  pass(input.data_ptr<T>(), output.data_ptr<T>(), factors.data_ptr<T>(), Int(input.size(0)),
       Int(input.size(1)), alpha);
  operands.commit();
}

/// Calls pass(input, input gradient, output gradient, noise, nActive, nPlanes, alpha).
template <typename T, typename Pass>
void dropoutBackward(const Tensor &input_features, Tensor &d_input_features, const Tensor &d_output_features,
                     const Tensor &noise, T alpha, const Pass &pass) {
  Operands operands(typeOf<T>, d_output_features);
  const Tensor input = operands.read(Argument{"input_features", input_features}.matrix());
  const Argument gradient{"d_output_features", d_output_features};
  // An empty gradient may come as [0] while the input is [0, 32]. Both have no elements, so the
  // exact comparison of shapes is waived for this case alone. Otherwise the shapes must be equal,
  // and surplus rows are refused.
  const bool noSites = input.numel() == 0 && d_output_features.numel() == 0;
  const Tensor d_output = operands.read(noSites ? gradient : gradient.shaped(input.sizes()));
  const Tensor factors = operands.read(Argument{"noise", noise}.values(input.size(1)));
  // Takes the shape of the output gradient. This differs from the input's shape only when neither
  // has elements, and the result is then [0] if the gradient was.
  const Tensor d_input = operands.resize({"d_input_features", d_input_features}, d_output.sizes());
  pass(input.data_ptr<T>(), d_input.data_ptr<T>(), d_output.data_ptr<T>(), factors.data_ptr<T>(),
       Int(input.size(0)), Int(input.size(1)), alpha);
  operands.commit();
}

} // namespace ztk

// The checks and the sizing of the leaky rectifier, which takes any shape and may work in place.
#pragma once

#include "Layers/Operands.h"

namespace ztk {

/// Calls pass(input, output, n, alpha).
template <typename T, typename Pass>
void leakyReLUForward(const Tensor &input_features, Tensor &output_features, T alpha, const Pass &pass) {
  Operands operands(typeOf<T>, input_features);
  const Tensor input = operands.read({"input_features", input_features});
  const Tensor output =
      operands.resize({"output_features", output_features}, input.sizes(), Operands::Elementwise::yes);
  pass(input.data_ptr<T>(), output.data_ptr<T>(), input.numel(), alpha);
  operands.commit();
}

/// Calls pass(input, input gradient, output gradient, n, alpha).
template <typename T, typename Pass>
void leakyReLUBackward(const Tensor &input_features, Tensor &d_input_features,
                       const Tensor &d_output_features, T alpha, const Pass &pass) {
  Operands operands(typeOf<T>, d_output_features);
  const Tensor input = operands.read({"input_features", input_features});
  const Tensor d_output = operands.read({"d_output_features", d_output_features});
  const auto rowShape = [](const Tensor &t) { return t.sizes().slice(t.dim() > 0); };
  require(input.numel() == d_output.numel() ||
              (input.numel() > d_output.numel() && rowShape(input) == rowShape(d_output)),
          "d_output_features must match the shape ", input.sizes(), " of input_features, got ",
          d_output.sizes());
  const Tensor d_input =
      operands.resize({"d_input_features", d_input_features}, d_output.sizes(), Operands::Elementwise::yes);
  pass(input.data_ptr<T>(), d_input.data_ptr<T>(), d_output.data_ptr<T>(), d_output.numel(), alpha);
  operands.commit();
}

} // namespace ztk

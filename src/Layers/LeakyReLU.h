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
  // Both are read as flat arrays, so only the number of elements matters.
  require(input.numel() >= d_output.numel(), "input_features must hold at least the ", d_output.numel(),
          " elements of d_output_features, got ", input.numel());
  const Tensor d_input =
      operands.resize({"d_input_features", d_input_features}, d_output.sizes(), Operands::Elementwise::yes);
  pass(input.data_ptr<T>(), d_input.data_ptr<T>(), d_output.data_ptr<T>(), d_output.numel(), alpha);
  operands.commit();
}

} // namespace ztk

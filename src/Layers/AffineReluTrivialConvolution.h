// The checks and the sizing of the layer relu(input * affineWeight + affineBias) @ convWeight.
#pragma once

#include "Layers/Operands.h"

namespace ztk {

/// The operands that both passes read.
struct AffineReluInputs {
  // Members are initialised in the order of their declaration, not of the initialiser list. The
  // weight must stay first, since ip and op come from it and the later reads are checked against
  // ip, and nActive must follow input. Both passes also unpack the struct by position, so a
  // reordering has to be repeated there.
  Tensor weight;
  // A convWeight of shape [3, 5] gives ip 3 and op 5. The input then needs 3 columns, and
  // affineWeight and affineBias need 3 values each.
  Int ip, op;
  Tensor input, scale, shift;
  Int nActive;

  AffineReluInputs(Operands &operands, const Tensor &input_features, const Tensor &affineWeight,
                   const Tensor &affineBias, const Tensor &convWeight)
      : weight(operands.read(Argument{"convWeight", convWeight}.matrix())), ip(Int(weight.size(0))),
        op(Int(weight.size(1))), input(operands.read(Argument{"input_features", input_features}.planes(ip))),
        scale(operands.read(Argument{"affineWeight", affineWeight}.values(ip))),
        shift(operands.read(Argument{"affineBias", affineBias}.values(ip))), nActive(Int(input.size(0))) {}
};

/// Calls pass(input, output, affineWeight, affineBias, convWeight, ip, input_stride, op, output_stride,
/// nActive).
template <typename T, typename Pass>
double affineReluForward(const Tensor &input_features, Tensor &output_features, const Tensor &affineWeight,
                         const Tensor &affineBias, const Tensor &convWeight, const Pass &pass) {
  Operands operands(typeOf<T>, input_features);
  const auto [weight, ip, op, input, scale, shift, nActive] =
      AffineReluInputs(operands, input_features, affineWeight, affineBias, convWeight);
  // The row count is taken from the input, so each input row yields one output row and no rulebook
  // is involved.
  const Tensor output = operands.resize({"output_features", output_features}, {nActive, op});
  // An empty weight skips the pass. With shape [0, 5] and 4 sites the output still has 4 rows of 5
  // values, and each is an empty sum, hence the zeros.
  if (weight.numel())
    pass(input.data_ptr<T>(), output.data_ptr<T>(), scale.data_ptr<T>(), shift.data_ptr<T>(),
         weight.data_ptr<T>(), ip, ip, op, op, nActive);
  else
    output.zero_();
  operands.commit();
  // Counts one operation per site and weight entry: 10 sites and a [3, 5] weight give 150. The
  // scaling, shift and rectifier are left out. numel is 64 bits wide, so the product is too.
  return double(nActive * weight.numel());
}

/// Calls pass(input, its gradient, output gradient, then each parameter and its gradient, ip, input_stride,
/// op, output_stride, nActive, additiveGrad).
template <typename T, typename Pass>
void affineReluBackward(const Tensor &input_features, Tensor &d_input_features,
                        const Tensor &d_output_features, const Tensor &affineWeight, Tensor &d_affineWeight,
                        const Tensor &affineBias, Tensor &d_affineBias, const Tensor &convWeight,
                        Tensor &d_convWeight, bool additiveGrad, const Pass &pass) {
  Operands operands(typeOf<T>, d_output_features);
  const auto [weight, ip, op, input, scale, shift, nActive] =
      AffineReluInputs(operands, input_features, affineWeight, affineBias, convWeight);
  const Argument result{"d_input_features", d_input_features},
      gradient{"d_output_features", d_output_features};
  // The gradient may have surplus rows. Only its first nActive rows belong to sites.
  const Tensor d_output = operands.read(gradient.planes(op).rowsAtLeast(nActive));
  // The parameter gradients go through update rather than resize, so they must arrive with the
  // shapes of their parameters.
  const Tensor d_scale = operands.update(Argument{"d_affineWeight", d_affineWeight}.values(ip));
  const Tensor d_shift = operands.update(Argument{"d_affineBias", d_affineBias}.values(ip));
  const Tensor d_weight = operands.update(Argument{"d_convWeight", d_convWeight}.shaped(weight.sizes()));
  // An empty tensor has nothing to add to, whatever its new memory will hold.
  const bool adds = additiveGrad && d_input_features.numel();
  // Adding needs existing values in exactly the input's shape, whereas a fresh result is resized
  // and has arbitrary contents. The pass is therefore told adds, not additiveGrad, and has to
  // overwrite whenever adds is false.
  const Tensor d_input =
      adds ? operands.update(result.shaped(input.sizes())) : operands.resize(result, input.sizes());
  // With an empty weight nothing flows back to the input. An accumulated gradient then stays as it
  // is, while a freshly sized one must be zeroed.
  if (weight.numel())
    pass(input.data_ptr<T>(), d_input.data_ptr<T>(), d_output.data_ptr<T>(), scale.data_ptr<T>(),
         d_scale.data_ptr<T>(), shift.data_ptr<T>(), d_shift.data_ptr<T>(), weight.data_ptr<T>(),
         d_weight.data_ptr<T>(), ip, ip, op, op, nActive, adds);
  else if (!adds)
    d_input.zero_();
  operands.commit();
}

} // namespace ztk

// The checks and the sizing of all six convolution families.
#pragma once

#include "Layers/Geometry.h"
#include "Layers/Operands.h"

namespace ztk {

/// The extents of a weight [lists, groups, ip, op]. A feature row holds the groups side by side.
struct WeightShape {
  // ip and op count the planes of a single group. A weight of shape [27, 2, 8, 16] has 2 groups
  // with ip 8 and op 16.
  Int groups, ip, op;
  // The widths of whole feature rows, over all groups: 16 and 32 for the same weight.
  Int inputPlanes, outputPlanes;

  WeightShape(const Tensor &weight, Int nLists) {
    require(weight.dim() == 4 && weight.size(0) == nLists, "weight must have shape [", nLists,
            ", groups, input planes, output planes], got ", weight.sizes());
    groups = toCount(weight.size(1), "the groups of weight");
    ip = toCount(weight.size(2), "the input planes of weight");
    op = toCount(weight.size(3), "the output planes of weight");
    // Widened before multiplying, so that toCount sees the true product. As a 32-bit product,
    // 65536 * 65536 would wrap to 0.
    inputPlanes = toCount(int64_t(groups) * ip, "groups * input planes of weight");
    outputPlanes = toCount(int64_t(groups) * op, "groups * output planes of weight");
  }
};

/// Returns compute(wiring, shape, input, output, weight, bias), which has to fill the whole output.
template <typename T, typename Compute>
double convolutionForward(const Geometry &geometry, const Tensor &input_features, Tensor &output_features,
                          const Tensor &weight, const Tensor &bias, const Compute &compute) {
  Operands operands(typeOf<T>, input_features);
  const Argument source{"input_features", input_features}, result{"output_features", output_features};
  const WeightShape shape(weight, geometry.nLists);
  const Tensor input = operands.read(source.planes(shape.inputPlanes));
  const Tensor w = operands.read({"weight", weight});
  const Tensor b = readBias(operands, bias, shape.outputPlanes);
  // Checked ahead of the wiring, so an unusable result fails before that work is done.
  operands.checkWritable(result);
  // The row checks are handed to wire instead of being run on its result, so it can apply them
  // itself.
  const Wiring wiring = geometry.wire([&](const Wiring &rows) {
    rows.input.checkGiven(source);
    rows.output.checkSized(result.name);
  });

  // The number of rows comes from the wiring, as the output sites need not match the input sites.
  // compute must fill them all, since nothing zeroes them here.
  const Tensor output = operands.resize(result, {wiring.output.count, shape.outputPlanes});
  const double flops = compute(wiring, shape, input, output, w, b);
  operands.commit();
  return flops;
}

struct ConvolutionGradients {
  Tensor input, d_input, d_output, weight, d_weight, d_bias;
};

/// The two differ only for features with surplus rows or without a shape.
enum class InputGradient { likeInput, rowPerSite };

/// Calls compute(wiring, shape, gradients) with the input gradient zeroed.
template <typename T, typename Compute>
void convolutionBackward(const Geometry &geometry, const Tensor &input_features, Tensor &d_input_features,
                         const Tensor &d_output_features, const Tensor &weight, Tensor &d_weight,
                         Tensor &d_bias, InputGradient sizing, const Compute &compute) {
  Operands operands(typeOf<T>, d_output_features);
  const Argument source{"input_features", input_features}, gradient{"d_output_features", d_output_features};
  const Argument result{"d_input_features", d_input_features};
  const WeightShape shape(weight, geometry.nLists);
  ConvolutionGradients g;
  g.input = operands.read(source.planes(shape.inputPlanes));
  g.d_output = operands.read(gradient.planes(shape.outputPlanes));
  g.weight = operands.read({"weight", weight});
  g.d_weight = operands.update(Argument{"d_weight", d_weight}.shaped(weight.sizes()));
  // Flattened so that compute sees a vector. For a contiguous tensor this is a view, and additions
  // reach the caller's memory.
  g.d_bias = operands.update(Argument{"d_bias", d_bias}.valuesOrNone(shape.outputPlanes)).flatten();
  operands.checkWritable(result);
  // Unlike in the forward pass, the output rows already exist in d_output_features, so they are
  // checked as given rather than as a size to allocate.
  const Wiring wiring = geometry.wire([&](const Wiring &rows) {
    rows.input.checkGiven(source);
    rows.output.checkGiven(gradient);
    // Only this mode takes the row count from the wiring. The other copies a shape that already
    // exists.
    if (sizing == InputGradient::rowPerSite)
      rows.input.checkSized(result.name);
  });

  // With 10 sites and 12 input rows, rowPerSite gives 10 rows and likeInput gives 12, the surplus
  // ones staying zero.
  g.d_input = sizing == InputGradient::rowPerSite
                  ? operands.resize(result, {wiring.input.count, shape.inputPlanes})
                  : operands.resize(result, g.input.sizes());
  // An input row may feed several output rows or none, so compute needs zeros to add into.
  g.d_input.zero_();
  compute(wiring, shape, g);
  operands.commit();
}

} // namespace ztk

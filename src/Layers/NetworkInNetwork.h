// The per-site linear layer. It consists of tensor operations alone, so this one body serves both devices.
#pragma once

#include "Layers/Operands.h"

#include <ATen/ops/mm.h>
#include <ATen/ops/sum.h>

namespace ztk {

// Multiplies each site's row of planes by a weight matrix and adds a bias, and computes the
// gradients of that product. Each function reads its sources through an Operands before it sizes
// its results, computes into the tensors it gets back, and commits last, which is when staged
// results reach the caller's tensors.
template <typename T>
double linearForward(const Tensor &input_features, Tensor &output_features, const Tensor &weight,
                     const Tensor &bias) {
  Operands operands(typeOf<T>, input_features);
  const Tensor w = operands.read(Argument{"weight", weight}.ranked(2, "[input planes, output planes]"));
  const Tensor input = operands.read(Argument{"input_features", input_features}.planes(w.size(0)));
  const Tensor b = readBias(operands, bias, w.size(1));
  const Tensor output = operands.resize({"output_features", output_features}, {input.size(0), w.size(1)});
  fillWithBias(output, b);
  // Without rows there is nothing to add. Otherwise the product is added onto the bias already in
  // each row.
  if (input.size(0))
    output.addmm_(input, w);
  operands.commit();
  // The number of multiplications: 10 rows with a 3 by 4 weight give 120.
  return double(input.size(0) * w.numel());
}

// Each row of the result is the output gradient's row times the transposed weight, so neither the
// input nor the bias is needed.
template <typename T>
void linearInputGradient(Tensor &d_input_features, const Tensor &d_output_features, const Tensor &weight) {
  Operands operands(typeOf<T>, d_output_features);
  const Tensor w = operands.read(Argument{"weight", weight}.ranked(2, "[input planes, output planes]"));
  const Tensor d_output = operands.read(Argument{"d_output_features", d_output_features}.planes(w.size(1)));
  Tensor d_input = operands.resize({"d_input_features", d_input_features}, {d_output.size(0), w.size(0)});
  if (d_output.size(0))
    at::mm_out(d_input, d_output, w.t());
  operands.commit();
}

/// Overwrites both gradients, unless there are no rows. An empty `d_weight` is given its shape.
template <typename T>
void linearParameterGradients(const Tensor &input_features, const Tensor &d_output_features, Tensor &d_weight,
                              Tensor &d_bias) {
  // Both gradients keep their old values and shapes here.
  if (input_features.dim() > 0 && input_features.size(0) == 0 && d_output_features.numel() == 0)
    return;
  Operands operands(typeOf<T>, d_output_features);
  const Tensor input = operands.read(Argument{"input_features", input_features}.matrix());
  const Argument gradient{"d_output_features", d_output_features}, result{"d_weight", d_weight};
  const int64_t ip = input.size(1), op = gradient.matrix().tensor.size(1);
  const Tensor d_output = operands.read(gradient.shaped({input.size(0), op}));
  Tensor db = operands.update(Argument{"d_bias", d_bias}.valuesOrNone(op)).flatten();
  // A d_weight that holds elements must already have the shape [ip, op].
  Tensor dw = operands.resize(d_weight.numel() ? result.shaped({ip, op}) : result, {ip, op});
  // The bias was added to every row, so its gradient is the sum over rows. A layer without bias
  // skips it.
  if (db.numel())
    at::sum_out(db, d_output, 0);
  at::mm_out(dw, input.t(), d_output);
  operands.commit();
}

} // namespace ztk

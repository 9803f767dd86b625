// The checks and the sizing of the sparse-to-dense conversion.
//
// Both functions end in pass(site rows, dense blocks, nPlanes, spatialVolume, rules), unless the features
// are not a matrix: then the result is all zeros.
#pragma once

#include "Layers/Geometry.h"
#include "Layers/Operands.h"

namespace ztk {

/// [samples, planes, extents...]. A size without samples borrows their number from the other sizes.
template <Int Dimension>
std::vector<int64_t> denseShape(const Tensor &inputSize, Metadata<Dimension> &m, int64_t nPlanes) {
  const Extents<Dimension> extents = LongTensorToExtents<Dimension>(inputSize, "inputSize");
  require(std::ranges::min(extents) >= 0, "inputSize must not be negative, got ", extents);
  // An unknown size is entered as an empty list by this lookup, so it counts 0 samples like a
  // known size without any, and the largest list in m decides. With lists of 0, 3 and 4 samples
  // the batch size becomes 4.
  std::size_t batchSize = m.getBatchSize(inputSize);
  if (batchSize == 0)
    for (const auto &[size, samples] : m.grids)
      batchSize = std::max(batchSize, samples.size());
  std::vector<int64_t> shape{int64_t(batchSize), toCount(nPlanes, "nPlanes")};
  std::ranges::copy(extents, std::back_inserter(shape));
  return shape;
}

// `shape` must be laid out as denseShape returns it: samples, planes, then the extents from index
// 2. Both callers run this before they resize a result, so a refusal here leaves the caller's
// tensors as they were.
template <Int Dimension>
const RuleBook &checkedDenseRules(const Tensor &inputSize, Metadata<Dimension> &m, const Argument &features,
                                  const std::vector<int64_t> &shape) {
  // The passes get their volume from volume(), which keeps only the low 32 bits. This check makes
  // that the true product.
  checkedVolume<Dimension>(&shape[2], "inputSize");
  const RuleBook &rules = m.getSparseToDenseRuleBook(inputSize, true);
  // Fewer lists than samples are accepted, and the samples without a list stay zero. With shape[0]
  // = 4, a rulebook of 5 lists is refused.
  require(std::ssize(rules) <= shape[0], "m must hold the ", rules.size(),
          " samples that its cached rulebook names at inputSize, got ", shape[0]);
  Rows{m.getNActive(inputSize), namedRows(rules)[0]}.checkGiven(features);
  return rules;
}

template <typename T, Int Dimension, typename Pass>
void sparseToDenseForward(const Tensor &inputSize, Metadata<Dimension> &m, const Tensor &input_features,
                          Tensor &output_features, int64_t nPlanes, const Pass &pass) {
  Operands operands(typeOf<T>, input_features);
  const Argument source{"input_features", input_features};
  const std::vector<int64_t> shape = denseShape(inputSize, m, nPlanes);
  const RuleBook *rules = nullptr;
  if (input_features.dim() == 2) {
    // The pass receives a single plane count for both the site rows and the dense blocks, so the
    // two sources of that number have to agree.
    require(nPlanes == input_features.size(1), "nPlanes must be the ", input_features.size(1),
            " planes of input_features, got ", nPlanes);
    rules = &checkedDenseRules(inputSize, m, source, shape);
  }
  const Tensor input = operands.read(source);
  const Tensor output = operands.resize({"output_features", output_features}, shape).zero_();
  if (rules && output.numel())
    pass(input.data_ptr<T>(), output.data_ptr<T>(), Int(nPlanes), volume<Dimension>(&shape[2]), *rules);
  operands.commit();
}

template <typename T, Int Dimension, typename Pass>
void sparseToDenseBackward(const Tensor &inputSize, Metadata<Dimension> &m, const Tensor &input_features,
                           Tensor &d_input_features, const Tensor &d_output_features, const Pass &pass) {
  Operands operands(typeOf<T>, d_output_features);
  const Argument model{"input_features", input_features}, gradient{"d_output_features", d_output_features};
  std::vector<int64_t> shape;
  const RuleBook *rules = nullptr;
  if (input_features.dim() == 2) {
    shape = denseShape(inputSize, m, input_features.size(1));
    rules = &checkedDenseRules(inputSize, m, model, shape);
    // The gradient may have more samples than the rulebook has lists, but not fewer. With 3 lists,
    // a gradient of 5 samples sets shape[0] to 5, while one of 2 samples sets it to 3 and so fails
    // to match the shape.
    shape[0] = std::max(std::ssize(*rules), d_output_features.dim() ? d_output_features.size(0) : 0);
    gradient.shaped(shape);
  }
  operands.check(model);
  const Tensor d_output = operands.read(gradient);
  const Tensor d_input =
      operands.resize({"d_input_features", d_input_features}, input_features.sizes()).zero_();
  // `shape` is still empty when `rules` is null, so the test of `rules` also guards the reads of
  // shape[1] and shape[2].
  if (rules && d_output.numel())
    pass(d_input.data_ptr<T>(), d_output.data_ptr<T>(), Int(shape[1]), volume<Dimension>(&shape[2]), *rules);
  operands.commit();
}

} // namespace ztk

// The checks and the sizing of active pooling.
//
// Both functions end in pass(site rows, sample rows, batchSize, maxActive, nPlanes, rules, average).
#pragma once

#include "Layers/Geometry.h"
#include "Layers/Operands.h"
#include "Metadata/ActivePoolingRules.h"

namespace ztk {

// Pools the sites of each sample into one row, leaving the arithmetic to the caller's pass. Both
// directions first fetch the rulebook through checkedPoolingBlocks, which verifies that the
// features have the rows it names, because a pass indexes by those numbers. They then size and
// zero the target, run the pass and commit.
template <Int Dimension>
const RuleBook &checkedPoolingBlocks(const Tensor &inputSize, Metadata<Dimension> &m,
                                     const Argument &features) {
  const RuleBook &rules = m.getActivePoolingRuleBook(inputSize);
  const std::vector<Int> &blocks = rules[0];
  // A block is a count followed by maxActive slots, of which only the first count are read. With
  // maxActive 2, the blocks 2 0 3 and 1 1 0 have width 3 and name rows 0, 3 and 1, so highest
  // becomes 3 and four rows are needed.
  const std::size_t width = ActivePoolingHeader::of(rules).maxActive + std::size_t(1);
  // Starting at -1 makes a rulebook without sites ask for zero rows.
  Int highest = -1;
  for (std::size_t start = 0; start < blocks.size(); start += width)
    for (Int i = 1; i <= blocks[start]; ++i)
      highest = std::max(highest, blocks[start + i]);
  Rows{m.getNActive(inputSize), highest + 1}.checkGiven(features.matrix());
  return rules;
}

template <typename T, Int Dimension, typename Pass>
void activePoolingForward(const Tensor &inputSize, Metadata<Dimension> &m, const Tensor &input_features,
                          Tensor &output_features, bool average, const Pass &pass) {
  Operands operands(typeOf<T>, input_features);
  const Argument source{"input_features", input_features};
  const RuleBook &rules = checkedPoolingBlocks(inputSize, m, source);
  const auto [batchSize, maxActive] = ActivePoolingHeader::of(rules);
  const Tensor input = operands.read(source);
  const Tensor output = operands.resize({"output_features", output_features}, {batchSize, input.size(1)});
  // The pass finds zeros in its target, so it may accumulate, and a sample without sites needs no
  // write.
  pass(input.data_ptr<T>(), output.zero_().data_ptr<T>(), batchSize, maxActive, Int(input.size(1)), rules,
       average);
  operands.commit();
}

template <typename T, Int Dimension, typename Pass>
void activePoolingBackward(const Tensor &inputSize, Metadata<Dimension> &m, const Tensor &input_features,
                           Tensor &d_input_features, const Tensor &d_output_features, bool average,
                           const Pass &pass) {
  Operands operands(typeOf<T>, d_output_features);
  const Argument model{"input_features", input_features}, gradient{"d_output_features", d_output_features};
  const RuleBook &rules = checkedPoolingBlocks(inputSize, m, model);
  const auto [batchSize, maxActive] = ActivePoolingHeader::of(rules);
  // Reading the second dimension relies on checkedPoolingBlocks having checked the features as a
  // matrix just before.
  const Int nPlanes = Int(input_features.size(1));
  operands.check(model);
  const Tensor d_output = operands.read(gradient.planes(nPlanes).rowsAtLeast(batchSize));
  // Sized like the input features, so surplus input rows get a gradient of zero.
  const Tensor d_input = operands.resize({"d_input_features", d_input_features}, input_features.sizes());
  pass(d_input.zero_().data_ptr<T>(), d_output.data_ptr<T>(), batchSize, maxActive, nPlanes, rules, average);
  operands.commit();
}

} // namespace ztk

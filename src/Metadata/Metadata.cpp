/*
 * Carries integers between tensors and plain memory, joining per-sample lists into one flat tensor
 * and reading a checked tensor into a caller's array, and instantiates the Metadata template for
 * each supported dimension.
 */
#include "Metadata/Metadata.h"

#include "Metadata/BatchBuilding.h"
#include "Metadata/RuleBookGetters.h"
#include "Metadata/SiteSetOperations.h"

#include <ATen/ops/empty.h>

namespace ztk {
namespace {

template <typename Value> Tensor flatten(const std::vector<std::vector<Value>> &lists) {
  int64_t length = 0;
  for (const auto &list : lists)
    length += list.size();
  Tensor flat = at::empty({length}, at::dtype<Value>());
  Value *next = flat.data_ptr<Value>();
  for (const auto &list : lists)
    next = std::copy(list.begin(), list.end(), next);
  return flat;
}

} // namespace

Tensor vvl2t(const std::vector<std::vector<int64_t>> &lists) {
  return flatten(lists);
}

Tensor vvl2t_(const std::vector<std::vector<Int>> &lists) {
  return flatten(lists);
}

void readLongs(const Tensor &tensor, const char *name, int64_t *values, Int count) {
  const Argument argument{name, tensor};
  argument.holds(at::kLong).valuesAtLeast(count);
  // A tensor that is not plain is read through a contiguous temporary, which lives only to the end
  // of this statement, so the values are copied out at once.
  std::copy_n((argument.isPlain() ? tensor : argument.contiguous()).data_ptr<int64_t>(), count, values);
}

template class Metadata<1>;
template class Metadata<2>;
template class Metadata<3>;
template class Metadata<4>;
template class Metadata<5>;
template class Metadata<6>;

} // namespace ztk

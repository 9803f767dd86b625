// The checks of the copy-features helper.
#pragma once

#include "Layers/Operands.h"

namespace ztk {

/// Which entry of a pair is the row that is written.
enum class CopyTo { first, second };

/// Calls pass(source rows, destination rows, pairs, nPlanes, nHot) with the pairs on the device of the rows.
template <typename T, typename Pass>
void copyFeatures(const Tensor &rules, const Argument &source, const Argument &destination, CopyTo side,
                  const Pass &pass) {
  Operands operands(typeOf<T>, source.tensor);
  const Tensor from = operands.read(source.matrix());
  const Tensor to = operands.update(destination.planes(from.size(1)));
  const Tensor pairs = Argument{"rules", rules}
                           .holds(typeOf<Int>, rules.is_cpu() ? rules.device() : from.device())
                           .ranked(1, "[2 * pairs]")
                           .contiguous();
  const Int nHot = toCount(pairs.numel() / 2, "the number of pairs in rules");

  const Tensor hostPairs = pairs.cpu();
  const Int *entries = hostPairs.data_ptr<Int>();
  const auto checkRow = [](Int row, const Argument &features) {
    const int64_t rows = features.tensor.size(0);
    require(0 <= row && row < rows, "rules must name rows below the ", rows, " of ", features.name, ", got ",
            row);
  };
  std::vector<bool> written(to.size(0));
  for (int64_t i = 0; i < nHot; ++i) {
    const Int row = entries[2 * i + (side == CopyTo::second)];
    checkRow(entries[2 * i + (side == CopyTo::first)], source);
    checkRow(row, destination);
    require(!written[row], "rules must name each row of ", destination.name, " at most once, got ", row,
            " twice");
    written[row] = true;
  }

  const Tensor devicePairs = operands.own(pairs.to(from.device()));
  pass(from.data_ptr<T>(), to.data_ptr<T>(), devicePairs.data_ptr<Int>(), Int(from.size(1)), nHot);
  operands.commit();
}

} // namespace ztk

// The sparse-to-dense conversion on the host. Its pairs are (row, position in a sample's dense block).
#pragma once

#include "CPU/Rows.h"
#include "Layers/SparseToDense.h"

namespace ztk {

/// Calls element(offset in the rows, offset in the dense block) for every plane of every site of one sample.
template <typename T, typename Element>
void forEachDenseElement(const T *features, Int nPlanes, Int spatialVolume, const Int *rules, Int nHot,
                         Element element) {
  // Only the sparse rows are fetched ahead; the dense side is touched at steps of spatialVolume
  // and has no contiguous row to fetch. Pairs with equal rows stay in one share, so the backward
  // pass, which writes the rows, has no two threads on the same one.
  forEachRow(
      rules, nHot, nPlanes, [=](int64_t, int64_t row) { prefetchRow(features + row * nPlanes, nPlanes); },
      [=](int64_t i, int64_t row) {
        // The dense block is laid out plane by plane. With nPlanes 3 and spatialVolume 10, the
        // pair (2, 4) joins row offsets 6, 7, 8 to dense offsets 4, 14, 24.
        for (int64_t p = 0; p < nPlanes; ++p)
          element(row * nPlanes + p, p * spatialVolume + rules[2 * i + 1]);
      });
}

// Writes only positions that a pair names. The rest of the block keeps what it held, so zeros
// there have to be set before this pass.
template <typename T>
void SparseToDense_ForwardPass(const T *input_features, T *output_features, Int nPlanes, Int spatialVolume,
                               const Int *rules, Int nHot) {
  forEachDenseElement(input_features, nPlanes, spatialVolume, rules, nHot,
                      [=](int64_t i, int64_t o) { output_features[o] = input_features[i]; });
}

// Assigns instead of adding, so the former gradient of a listed row is replaced and unlisted rows
// are left alone.
template <typename T>
void SparseToDense_BackwardPass(T *d_input_features, const T *d_output_features, Int nPlanes,
                                Int spatialVolume, const Int *rules, Int nHot) {
  forEachDenseElement(d_input_features, nPlanes, spatialVolume, rules, nHot,
                      [=](int64_t i, int64_t o) { d_input_features[i] = d_output_features[o]; });
}

template <typename SamplePass> auto sampleBySample(SamplePass pass) {
  return [=](auto *features, auto *dense, Int nPlanes, Int spatialVolume, const RuleBook &rules) {
    for (const std::vector<Int> &list : rules) {
      pass(features, dense, nPlanes, spatialVolume, list.data(), pairCount(list));
      // Moves on even after an empty list, so that list k meets block k: with 3 planes and a
      // volume of 10, list 2 starts at element 60. Widening comes first so that the product is
      // formed in 64 bits.
      dense += int64_t(nPlanes) * spatialVolume;
    }
  };
}

template <typename T, Int Dimension>
void cpu_SparseToDense_updateOutput(const Tensor &inputSize, Metadata<Dimension> &m,
                                    const Tensor &input_features, Tensor &output_features, int64_t nPlanes) {
  sparseToDenseForward<T>(inputSize, m, input_features, output_features, nPlanes,
                          sampleBySample(SparseToDense_ForwardPass<T>));
}

template <typename T, Int Dimension>
void cpu_SparseToDense_updateGradInput(const Tensor &inputSize, Metadata<Dimension> &m,
                                       const Tensor &input_features, Tensor &d_input_features,
                                       const Tensor &d_output_features) {
  sparseToDenseBackward<T>(inputSize, m, input_features, d_input_features, d_output_features,
                           sampleBySample(SparseToDense_BackwardPass<T>));
}

} // namespace ztk

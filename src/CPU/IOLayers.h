// The input and output layers on the host, for plain point lists and for batch lists.
#pragma once

#include "CPU/Rows.h"
#include "Layers/IOLayers.h"

namespace ztk {

/// Adds the rows that each block lists into the row of the block.
template <typename T>
void InputLayer_ForwardPass(const T *input_features, T *output_features, Int nRows, Int maxActive,
                            Int nPlanes, const Int *rules, bool average) {
  // The lists run from a block to its rows, so a block's output row is written only while that
  // block is worked. The sums add to what the output already holds, so its starting contents are
  // part of the result.
  forEachListedRow<T>(
      rules, nRows, maxActive, nPlanes, average, [=](int64_t block, int64_t row, T multiplier) {
        // Both offsets count whole rows of nPlanes values. With 3 planes, block 2 listing row 5
        // adds the values from input offset 15 to those from output offset 6.
        addScaledRow(output_features + block * nPlanes, input_features + row * nPlanes, multiplier, nPlanes);
      });
}

/// Adds the row of each block into the rows that it lists. No row is listed twice.
template <typename T>
void InputLayer_BackwardPass(T *d_input_features, const T *d_output_features, Int nRows, Int maxActive,
                             Int nPlanes, const Int *rules, bool average) {
  // This is the transpose of the forward pass: the same lists and multipliers, with source and
  // target swapped. Blocks write into the rows they list, so two blocks could collide on a target
  // only if they shared a row.
  forEachListedRow<T>(rules, nRows, maxActive, nPlanes, average,
                      [=](int64_t block, int64_t row, T multiplier) {
                        // If a block lists rows 4 and 7, both receive the block's whole row times
                        // the multiplier; it is not divided between them here.
                        addScaledRow(d_input_features + row * nPlanes, d_output_features + block * nPlanes,
                                     multiplier, nPlanes);
                      });
}

template <typename T, Int Dimension>
void cpu_InputLayer_updateOutput(Metadata<Dimension> &m, const Tensor &spatialSize,
                                 const Tensor &input_coords, const Tensor &input_features,
                                 Tensor &output_features, int64_t batchSize, int64_t mode) {
  inputLayerForward<T>(m, spatialSize, input_coords, input_features, output_features, batchSize, mode,
                       InputLayer_ForwardPass<T>);
}

template <typename T, Int Dimension>
void cpu_InputLayer_updateGradInput(Metadata<Dimension> &m, Tensor &d_input_features,
                                    const Tensor &d_output_features) {
  // No coordinates come in here, so the lists are taken from the metadata. It must be the object
  // that the forward pass worked on, with its point lists still in place.
  inputLayerBackward<T>(pointsOf(m), d_input_features, d_output_features, InputLayer_BackwardPass<T>);
}

template <typename T, Int Dimension>
void cpu_OutputLayer_updateOutput(Metadata<Dimension> &m, const Tensor &input_features,
                                  Tensor &output_features) {
  // The output layer goes from blocks back to points, which is the direction of the input layer's
  // backward pass, so that kernel serves here with features in place of gradients. Points that
  // share a block get the same features.
  outputLayerForward<T>(pointsOf(m), input_features, output_features, InputLayer_BackwardPass<T>);
}

template <typename T, Int Dimension>
void cpu_OutputLayer_updateGradInput(Metadata<Dimension> &m, Tensor &d_input_features,
                                     const Tensor &d_output_features) {
  // Points that read the same block send their gradients back to it, and the gradients add up, so
  // the summing kernel of the input layer's forward pass is the right one.
  outputLayerBackward<T>(pointsOf(m), d_input_features, d_output_features, InputLayer_ForwardPass<T>);
}

template <typename T, Int Dimension>
void cpu_BLInputLayer_updateOutput(Metadata<Dimension> &m, const Tensor &spatialSize,
                                   const Tensor &input_coords, const Tensor &input_features,
                                   Tensor &output_features, int64_t mode) {
  // There is no batch size argument, unlike in the plain input layer. The kernel is the same, as
  // it sees only lists of rows.
  blInputLayerForward<T>(m, spatialSize, input_coords, input_features, output_features, mode,
                         InputLayer_ForwardPass<T>);
}

template <typename T, Int Dimension>
void cpu_BLInputLayer_updateGradInput(Metadata<Dimension> &m, Tensor &d_input_features,
                                      const Tensor &d_output_features) {
  // The lists must be read with batchListOf here and in the two functions below, to match an input
  // layer that was run on batch lists; pointsOf serves the plain layers.
  inputLayerBackward<T>(batchListOf(m), d_input_features, d_output_features, InputLayer_BackwardPass<T>);
}

template <typename T, Int Dimension>
void cpu_BLOutputLayer_updateOutput(Metadata<Dimension> &m, const Tensor &input_features,
                                    Tensor &output_features) {
  outputLayerForward<T>(batchListOf(m), input_features, output_features, InputLayer_BackwardPass<T>);
}

template <typename T, Int Dimension>
void cpu_BLOutputLayer_updateGradInput(Metadata<Dimension> &m, Tensor &d_input_features,
                                       const Tensor &d_output_features) {
  // As in the plain output layer, the kernels trade places: the forward pass spreads blocks over
  // rows and this one sums rows into blocks.
  outputLayerBackward<T>(batchListOf(m), d_input_features, d_output_features, InputLayer_ForwardPass<T>);
}

} // namespace ztk

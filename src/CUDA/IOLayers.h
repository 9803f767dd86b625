// The input and output layers on the GPU, for plain point lists and for batch lists.
#pragma once

#include "CUDA/Launchers.h"
#include "Layers/IOLayers.h"

namespace ztk {

/// Gives a launcher the device buffer that it uploads its blocks into.
template <typename Launcher> auto withRulesBuffer(Launcher launcher) {
  // The pointer types are left open because the wrapped launchers differ in which side is
  // constant: InputLayer_fp writes the sites, InputLayer_bp the points.
  return
      [=](auto *points, auto *sites, Int nRows, Int maxActive, Int nPlanes, const Int *rules, bool average) {
        // Each row takes one count and up to maxActive entries, so 100 rows with a maxActive of 3
        // need 400 elements. Widening before the addition keeps the whole product in 64 bits. The
        // local variable owns the buffer until the launcher has returned.
        const auto rulesBuffer = allocateRulesBuffer(nRows * (int64_t(maxActive) + 1));
        launcher(points, sites, nRows, maxActive, nPlanes, rules, rulesBuffer.get(), average);
      };
}

template <typename T, Int Dimension>
void cuda_InputLayer_updateOutput(Metadata<Dimension> &m, const Tensor &spatialSize,
                                  const Tensor &input_coords, const Tensor &input_features,
                                  Tensor &output_features, int64_t batchSize, int64_t mode) {
  // The coordinates are given only here; the later calls on m work from what this one leaves in
  // it.
  inputLayerForward<T>(m, spatialSize, input_coords, input_features, output_features, batchSize, mode,
                       withRulesBuffer(InputLayer_fp<T>));
}

template <typename T, Int Dimension>
void cuda_InputLayer_updateGradInput(Metadata<Dimension> &m, Tensor &d_input_features,
                                     const Tensor &d_output_features) {
  // No coordinates are passed, so m has to come from the matching forward call.
  inputLayerBackward<T>(pointsOf(m), d_input_features, d_output_features, withRulesBuffer(InputLayer_bp<T>));
}

template <typename T, Int Dimension>
void cuda_OutputLayer_updateOutput(Metadata<Dimension> &m, const Tensor &input_features,
                                   Tensor &output_features) {
  // Going from sites back to points is the same movement as the input layer's backward pass, hence
  // the bp launcher in a forward call.
  outputLayerForward<T>(pointsOf(m), input_features, output_features, withRulesBuffer(InputLayer_bp<T>));
}

template <typename T, Int Dimension>
void cuda_OutputLayer_updateGradInput(Metadata<Dimension> &m, Tensor &d_input_features,
                                      const Tensor &d_output_features) {
  // The reverse holds here: point gradients are gathered into sites, which is the job of the fp
  // launcher.
  outputLayerBackward<T>(pointsOf(m), d_input_features, d_output_features, withRulesBuffer(InputLayer_fp<T>));
}

template <typename T, Int Dimension>
void cuda_BLInputLayer_updateOutput(Metadata<Dimension> &m, const Tensor &spatialSize,
                                    const Tensor &input_coords, const Tensor &input_features,
                                    Tensor &output_features, int64_t mode) {
  // Unlike the plain input layer, this one takes no batch size. The launcher is the same, since
  // only the preparation of the rules differs.
  blInputLayerForward<T>(m, spatialSize, input_coords, input_features, output_features, mode,
                         withRulesBuffer(InputLayer_fp<T>));
}

template <typename T, Int Dimension>
void cuda_BLInputLayer_updateGradInput(Metadata<Dimension> &m, Tensor &d_input_features,
                                       const Tensor &d_output_features) {
  // Must read the rules through batchListOf, not pointsOf, to match the layer that filled m.
  inputLayerBackward<T>(batchListOf(m), d_input_features, d_output_features,
                        withRulesBuffer(InputLayer_bp<T>));
}

template <typename T, Int Dimension>
void cuda_BLOutputLayer_updateOutput(Metadata<Dimension> &m, const Tensor &input_features,
                                     Tensor &output_features) {
  // Shares outputLayerForward with the plain output layer; only the source of the rules changes.
  outputLayerForward<T>(batchListOf(m), input_features, output_features, withRulesBuffer(InputLayer_bp<T>));
}

template <typename T, Int Dimension>
void cuda_BLOutputLayer_updateGradInput(Metadata<Dimension> &m, Tensor &d_input_features,
                                        const Tensor &d_output_features) {
  // As for plain points, the gradient of an output layer runs through the fp launcher, from points
  // to sites.
  outputLayerBackward<T>(batchListOf(m), d_input_features, d_output_features,
                         withRulesBuffer(InputLayer_fp<T>));
}

} // namespace ztk

// The fused affine map, rectifier and per-site linear layer, on the GPU.
#pragma once

#include "CUDA/Launchers.h"
#include "Layers/AffineReluTrivialConvolution.h"

namespace ztk {

/// This layer has only tiled kernels.
inline void checkTileable(const Tensor &convWeight) {
  // Has to precede the extent test, which reads size(0) and size(1) and so needs a tensor with two
  // dimensions.
  Argument{"convWeight", convWeight}.matrix();
  // Both extents count: 64 by 32 is accepted, while 64 by 20 is refused because 20 is not a
  // multiple of 8.
  require(isTileable(Int(convWeight.size(0)), Int(convWeight.size(1))),
          "convWeight must have extents that are multiples of 8 on the GPU, got ", convWeight.sizes());
}

template <typename T>
double cuda_AffineReluTrivialConvolution_updateOutput(const Tensor &input_features, Tensor &output_features,
                                                      const Tensor &affineWeight, const Tensor &affineBias,
                                                      const Tensor &convWeight) {
  // Checked before affineReluForward is entered, so a refused weight leaves output_features as it
  // was.
  checkTileable(convWeight);
  return affineReluForward<T>(input_features, output_features, affineWeight, affineBias, convWeight,
                              dAffineReluTrivialConvolution_forward<T>);
}

template <typename T>
void cuda_AffineReluTrivialConvolution_backward(const Tensor &input_features, Tensor &d_input_features,
                                                const Tensor &d_output_features, const Tensor &affineWeight,
                                                Tensor &d_affineWeight, const Tensor &affineBias,
                                                Tensor &d_affineBias, const Tensor &convWeight,
                                                Tensor &d_convWeight, bool additiveGrad) {
  // The backward pass repeats the check because it can be called with a weight that the forward
  // pass has not seen. A refusal comes before any of the gradients are touched.
  checkTileable(convWeight);
  // The flag additiveGrad goes to the shared layer code and is not interpreted here; the launcher
  // comes last, as in the forward call.
  affineReluBackward<T>(input_features, d_input_features, d_output_features, affineWeight, d_affineWeight,
                        affineBias, d_affineBias, convWeight, d_convWeight, additiveGrad,
                        dAffineReluTrivialConvolution_backward_dW<T>);
}

} // namespace ztk

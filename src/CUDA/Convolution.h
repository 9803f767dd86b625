// Convolutions on the GPU.
#pragma once

#include "CUDA/Launchers.h"
#include "Layers/Convolution.h"

namespace ztk {

// Runs the convolution variants through one pair of launch functions. Each entry point differs
// only in the geometry it builds from sizes, filter and metadata; cuda_convolve and
// cuda_convolveBackward pass that geometry and the tensors to the shared layer code, with
// launchConvolution or launchConvolutionBackward as the callback. The callback receives the wiring
// and the weight shape and picks the kernel for the direction. Forward and backward calls of a
// layer need the same geometry arguments.
template <typename T>
double launchConvolution(const Wiring &wiring, const WeightShape &shape, const Tensor &input,
                         const Tensor &output, const Tensor &weight, const Tensor &bias) {
  // Without output rows there is nothing to fill, so no launcher is called with an empty range.
  if (wiring.output.count == 0)
    return 0;
  // Gives the output its starting values, the bias or zeros. This has to come before the weight's
  // launcher, which must add to them, or the bias would be lost.
  if (bias.numel())
    Convolution_fp_bias(output.data_ptr<T>(), bias.data_ptr<T>(), shape.outputPlanes, wiring.output.count);
  else
    output.zero_();
  // A weight without elements leaves the bias or the zeros as the complete result.
  if (weight.numel() == 0)
    return 0;
  // Both launchers take the same arguments, so the direction is settled here once and the call
  // below serves either.
  const auto launcher = wiring.reversed ? dDeconvolution_forward2<T> : dConvolution_forward2<T>;
  return launcher(input.data_ptr<T>(), output.data_ptr<T>(), weight.data_ptr<T>(), wiring.rules, shape.ip,
                  shape.inputPlanes, shape.op, shape.outputPlanes, shape.groups);
}

/// Adds into the gradients of the weight and the bias.
template <typename T>
void launchConvolutionBackward(const Wiring &wiring, const WeightShape &shape,
                               const ConvolutionGradients &g) {
  // The larger of the two counts is capped by the rows that the gradient really has, so the bias
  // sum cannot run past its end. With a count of 10, 12 named and 11 rows, the result is 11; with
  // 10, 0 and 11 it is 10.
  const Int nActiveOut =
      std::min(std::max(wiring.output.count, wiring.output.named), Int(g.d_output.size(0)));
  // With no rows, neither the weight nor the bias gradient changes, and d_input is not touched
  // here either.
  if (nActiveOut == 0)
    return;
  // Has to follow the same flag as the forward launch, so that the gradient takes the path of the
  // output.
  const auto launcher = wiring.reversed ? dDeconvolution_backward_dW2<T> : dConvolution_backward_dW2<T>;
  // Skipped for an empty weight, in step with the forward pass. The launcher is also what receives
  // d_input, so in that case nothing is written to it here.
  if (g.weight.numel())
    launcher(g.input.data_ptr<T>(), g.d_input.data_ptr<T>(), g.d_output.data_ptr<T>(), g.weight.data_ptr<T>(),
             g.d_weight.data_ptr<T>(), wiring.rules, shape.ip, shape.inputPlanes, shape.op,
             shape.outputPlanes, shape.groups);
  // Independent of the weight test above, so a layer with an empty weight still gets its bias
  // gradient. The bias itself is not passed to the backward pass, so an empty d_bias is what marks
  // a layer without one.
  if (g.d_bias.numel())
    Convolution_bp_bias(g.d_output.data_ptr<T>(), g.d_bias.data_ptr<T>(), shape.outputPlanes, nActiveOut);
}

// Each tensor is deduced as const or writable and passed on by reference, in the order given. The
// callers therefore have to list them just as convolutionForward expects: input, output, weight,
// bias.
template <typename T, typename... Tensors>
double cuda_convolve(const Geometry &geometry, Tensors &...tensors) {
  return convolutionForward<T>(geometry, tensors..., launchConvolution<T>);
}

// The order here is input, its gradient, output gradient, weight, weight gradient, bias gradient.
// Several of these share one type, so the compiler would not notice a swap.
template <typename T, typename... Tensors>
void cuda_convolveBackward(const Geometry &geometry, Tensors &...tensors) {
  // The shared code is told which form of input gradient these launchers work with, a choice that
  // is the same for every geometry in the GPU entry points.
  convolutionBackward<T>(geometry, tensors..., InputGradient::rowPerSite, launchConvolutionBackward<T>);
}

// Needs a single spatial size, since this geometry is built without a separate output size or a
// stride.
template <typename T, Int Dimension>
double cuda_SubmanifoldConvolution_updateOutput(const Tensor &inputSize, const Tensor &filterSize,
                                                Metadata<Dimension> &m, const Tensor &input_features,
                                                Tensor &output_features, const Tensor &weight,
                                                const Tensor &bias) {
  return cuda_convolve<T>(submanifold(inputSize, filterSize, m), input_features, output_features, weight,
                          bias);
}

// Rebuilds the geometry from inputSize, filterSize and m instead of keeping it from the forward
// call.
template <typename T, Int Dimension>
void cuda_SubmanifoldConvolution_backward(const Tensor &inputSize, const Tensor &filterSize,
                                          Metadata<Dimension> &m, const Tensor &input_features,
                                          Tensor &d_input_features, const Tensor &d_output_features,
                                          const Tensor &weight, Tensor &d_weight, Tensor &d_bias) {
  cuda_convolveBackward<T>(submanifold(inputSize, filterSize, m), input_features, d_input_features,
                           d_output_features, weight, d_weight, d_bias);
}

// The geometry comes from the input size and the metadata alone; there is no filter size to pass.
template <typename T, Int Dimension>
double cuda_PermutohedralSubmanifoldConvolution_updateOutput(const Tensor &inputSize, Metadata<Dimension> &m,
                                                             const Tensor &input_features,
                                                             Tensor &output_features, const Tensor &weight,
                                                             const Tensor &bias) {
  return cuda_convolve<T>(permutohedral(inputSize, m), input_features, output_features, weight, bias);
}

// Takes the same two geometry arguments as the forward call and leaves the rest to the shared
// backward path.
template <typename T, Int Dimension>
void cuda_PermutohedralSubmanifoldConvolution_backward(const Tensor &inputSize, Metadata<Dimension> &m,
                                                       const Tensor &input_features, Tensor &d_input_features,
                                                       const Tensor &d_output_features, const Tensor &weight,
                                                       Tensor &d_weight, Tensor &d_bias) {
  cuda_convolveBackward<T>(permutohedral(inputSize, m), input_features, d_input_features, d_output_features,
                           weight, d_weight, d_bias);
}

// The general strided case: filterSize and filterStride are joined by filter() before the geometry
// is built.
template <typename T, Int Dimension>
double cuda_Convolution_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                     const Tensor &filterSize, const Tensor &filterStride,
                                     Metadata<Dimension> &m, const Tensor &input_features,
                                     Tensor &output_features, const Tensor &weight, const Tensor &bias) {
  return cuda_convolve<T>(strided(inputSize, outputSize, filter(filterSize, filterStride), m), input_features,
                          output_features, weight, bias);
}

// Size, filter and stride have to repeat the forward call, since the rules are looked up again
// from them.
template <typename T, Int Dimension>
void cuda_Convolution_backward(const Tensor &inputSize, const Tensor &outputSize, const Tensor &filterSize,
                               const Tensor &filterStride, Metadata<Dimension> &m,
                               const Tensor &input_features, Tensor &d_input_features,
                               const Tensor &d_output_features, const Tensor &weight, Tensor &d_weight,
                               Tensor &d_bias) {
  cuda_convolveBackward<T>(strided(inputSize, outputSize, filter(filterSize, filterStride), m),
                           input_features, d_input_features, d_output_features, weight, d_weight, d_bias);
}

// Differs from the plain strided convolution only in building its geometry with randomized().
template <typename T, Int Dimension>
double cuda_RandomizedStrideConvolution_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                                     const Tensor &filterSize, const Tensor &filterStride,
                                                     Metadata<Dimension> &m, const Tensor &input_features,
                                                     Tensor &output_features, const Tensor &weight,
                                                     const Tensor &bias) {
  return cuda_convolve<T>(randomized(inputSize, outputSize, filter(filterSize, filterStride), m),
                          input_features, output_features, weight, bias);
}

// Has to use randomized() too: the rules of strided() would send gradients along other connections
// than the forward pass used.
template <typename T, Int Dimension>
void cuda_RandomizedStrideConvolution_backward(const Tensor &inputSize, const Tensor &outputSize,
                                               const Tensor &filterSize, const Tensor &filterStride,
                                               Metadata<Dimension> &m, const Tensor &input_features,
                                               Tensor &d_input_features, const Tensor &d_output_features,
                                               const Tensor &weight, Tensor &d_weight, Tensor &d_bias) {
  cuda_convolveBackward<T>(randomized(inputSize, outputSize, filter(filterSize, filterStride), m),
                           input_features, d_input_features, d_output_features, weight, d_weight, d_bias);
}

// Takes two metadata objects, mIn for the input side and mOut for the output side, where the other
// variants use one for both.
template <typename T, Int Dimension>
double cuda_FullConvolution_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                         const Tensor &filterSize, const Tensor &filterStride,
                                         Metadata<Dimension> &mIn, Metadata<Dimension> &mOut,
                                         const Tensor &input_features, Tensor &output_features,
                                         const Tensor &weight, const Tensor &bias) {
  return cuda_convolve<T>(full(inputSize, outputSize, filter(filterSize, filterStride), mIn, mOut),
                          input_features, output_features, weight, bias);
}

// The two metadata objects have the same type, so swapping mIn and mOut compiles; their order has
// to be that of the forward call.
template <typename T, Int Dimension>
void cuda_FullConvolution_backward(const Tensor &inputSize, const Tensor &outputSize,
                                   const Tensor &filterSize, const Tensor &filterStride,
                                   Metadata<Dimension> &mIn, Metadata<Dimension> &mOut,
                                   const Tensor &input_features, Tensor &d_input_features,
                                   const Tensor &d_output_features, const Tensor &weight, Tensor &d_weight,
                                   Tensor &d_bias) {
  cuda_convolveBackward<T>(full(inputSize, outputSize, filter(filterSize, filterStride), mIn, mOut),
                           input_features, d_input_features, d_output_features, weight, d_weight, d_bias);
}

} // namespace ztk

// The entry function of every operator. It picks the path for the device of one tensor, and nothing else.
#pragma once

#include "CPU/ActivePooling.h"
#include "CPU/AffineReluTrivialConvolution.h"
#include "CPU/AveragePooling.h"
#include "CPU/BatchNormalization.h"
#include "CPU/BatchwiseMultiplicativeDropout.h"
#include "CPU/Convolution.h"
#include "CPU/Deconvolution.h"
#include "CPU/IOLayers.h"
#include "CPU/LeakyReLU.h"
#include "CPU/MaxPooling.h"
#include "CPU/NetworkInNetwork.h"
#include "CPU/SparseToDense.h"
#include "CPU/UnPooling.h"
#include "CUDA/Platform.h"

#ifdef ZTK_WITH_CUDA
#include "CUDA/ActivePooling.h"
#include "CUDA/AffineReluTrivialConvolution.h"
#include "CUDA/AveragePooling.h"
#include "CUDA/BatchNormalization.h"
#include "CUDA/BatchwiseMultiplicativeDropout.h"
#include "CUDA/Convolution.h"
#include "CUDA/Deconvolution.h"
#include "CUDA/IOLayers.h"
#include "CUDA/LeakyReLU.h"
#include "CUDA/MaxPooling.h"
#include "CUDA/NetworkInNetwork.h"
#include "CUDA/SparseToDense.h"
#include "CUDA/UnPooling.h"
#endif

namespace ztk {

/// `gpuPath` is null in a build without GPU code.
template <typename Path>
Path *pathFor(const Argument &lead, Path *hostPath, std::type_identity_t<Path> *gpuPath) {
  // Only the device of the lead tensor is looked at. The other tensors go to the path as they are,
  // so their agreement with it is up to the caller and the path.
  if (lead.tensor.device().type() == gpuDeviceType) {
    // gpuPath is tested only once a GPU tensor has come in, so a build without GPU code still
    // serves host tensors. The message begins with the name of the argument, as in: input_features
    // must be in host memory.
    require(gpuPath, lead.name, " must be in host memory, since this ZTK was built without nvcc, got device ",
            lead.tensor.device());
    return gpuPath;
  }
  // A tensor that is neither on the GPU nor on the host fails this check, such as one on PyTorch's
  // meta device, which has no data to work on.
  require(lead.tensor.is_cpu(), lead.name, " must be on the host or a CUDA device, got ",
          lead.tensor.device());
  return hostPath;
}

// A macro, so that both paths come from one name.
#ifdef ZTK_WITH_CUDA
#define PATH_FOR(lead, ...) pathFor({#lead, lead}, cpu_##__VA_ARGS__, cuda_##__VA_ARGS__)
#else
// The three dots are needed because the preprocessor splits at the comma in
// Convolution_updateOutput<float, Dimension>; __VA_ARGS__ puts the pieces together again. ## joins
// the prefix to the first token alone, which gives cpu_Convolution_updateOutput<float, Dimension>.
// #lead turns the argument into the name for the error messages. The cuda_ name is not formed
// here, so it need not be declared, and nullptr fits because pathFor deduces Path from the host
// path alone.
#define PATH_FOR(lead, ...) pathFor({#lead, lead}, cpu_##__VA_ARGS__, nullptr)
#endif

// This and the functions up to the first template have no Dimension, so they are defined in the
// .cpp file and one compiled copy serves every caller.
bool is_cuda_build();

// convWeight has no bias of its own; affineBias belongs to affineWeight. All of these are tensors,
// so the compiler does not notice when two const ones are swapped.
double AffineReluTrivialConvolution_updateOutput(const Tensor &input_features, Tensor &output_features,
                                                 const Tensor &affineWeight, const Tensor &affineBias,
                                                 const Tensor &convWeight);
// Each parameter gradient stands right after its parameter, except that additiveGrad closes the
// list. The flag goes to the path as it is.
void AffineReluTrivialConvolution_backward(const Tensor &input_features, Tensor &d_input_features,
                                           const Tensor &d_output_features, const Tensor &affineWeight,
                                           Tensor &d_affineWeight, const Tensor &affineBias,
                                           Tensor &d_affineBias, const Tensor &convWeight,
                                           Tensor &d_convWeight, bool additiveGrad);
// noise comes from the caller. It is neither drawn nor stored here, so the gradient call needs to
// be handed the same tensor again.
void BatchwiseMultiplicativeDropout_updateOutput(const Tensor &input_features, Tensor &output_features,
                                                 const Tensor &noise, double alpha);
void BatchwiseMultiplicativeDropout_updateGradInput(const Tensor &input_features, Tensor &d_input_features,
                                                    const Tensor &d_output_features, const Tensor &noise,
                                                    double alpha);
// Besides output_features, four more tensors are not const and may be written by the path:
// saveMean, saveInvStd, runningMean and runningVar. BatchNormalization_backward takes all four
// again, so the caller has to keep them between the two calls.
void BatchNormalization_updateOutput(const Tensor &input_features, Tensor &output_features, Tensor &saveMean,
                                     Tensor &saveInvStd, Tensor &runningMean, Tensor &runningVar,
                                     const Tensor &weight, const Tensor &bias, double eps, double momentum,
                                     bool train, double leakiness);
// d_output_features is not const, unlike in the other functions that take it. The path may change
// it, so a caller that still needs the gradient afterwards should not count on its values.
void BatchNormalization_backward(const Tensor &input_features, Tensor &d_input_features,
                                 const Tensor &output_features, Tensor &d_output_features,
                                 const Tensor &saveMean, const Tensor &saveInvStd, const Tensor &runningMean,
                                 const Tensor &runningVar, const Tensor &weight, const Tensor &bias,
                                 Tensor &d_weight, Tensor &d_bias, double leakiness);
void LeakyReLU_updateOutput(const Tensor &input_features, Tensor &output_features, double alpha);
// input_features goes along because the derivative of a leaky ReLU depends on the sign of each
// input: 1 for a positive one and alpha for a negative one.
void LeakyReLU_updateGradInput(const Tensor &input_features, Tensor &d_input_features,
                               const Tensor &d_output_features, double alpha);
double NetworkInNetwork_updateOutput(const Tensor &input_features, Tensor &output_features,
                                     const Tensor &weight, const Tensor &bias);
// The gradient of a linear layer has two halves that need different tensors. This one takes the
// weight and no input, while NetworkInNetwork_accGradParameters takes the input and no weight, so
// either can be called without the other.
void NetworkInNetwork_updateGradInput(Tensor &d_input_features, const Tensor &d_output_features,
                                      const Tensor &weight);
void NetworkInNetwork_accGradParameters(const Tensor &input_features, const Tensor &d_output_features,
                                        Tensor &d_weight, Tensor &d_bias);
// context and Context are two different tensors, told apart only by the case of the first letter.
// The lower-case one is read and the other is written; in the gradient call the direction turns
// round.
void CopyFeaturesHelper_updateOutput(const Tensor &rules, const Tensor &context, Tensor &Context);
void CopyFeaturesHelper_updateGradInput(const Tensor &rules, Tensor &dcontext, const Tensor &dContext);

// The templates stay in the header because they are compiled for the dimensions that their users
// name. m is a reference that is not const, so a path may also change it.
template <Int Dimension>
void ActivePooling_updateOutput(const Tensor &inputSize, Metadata<Dimension> &m, const Tensor &input_features,
                                Tensor &output_features, bool average) {
  // The entry function and the path share a name, but this is no recursion: PATH_FOR puts the
  // prefix in front before the compiler looks the name up. The extra float is the element type
  // that the path is instantiated for.
  PATH_FOR(input_features, ActivePooling_updateOutput<float, Dimension>)
  (inputSize, m, input_features, output_features, average);
}

// Nothing of the forward call is kept here. inputSize, m and average have to be handed over again
// as they were, or the gradient belongs to another pooling.
template <Int Dimension>
void ActivePooling_updateGradInput(const Tensor &inputSize, Metadata<Dimension> &m,
                                   const Tensor &input_features, Tensor &d_input_features,
                                   const Tensor &d_output_features, bool average) {
  PATH_FOR(d_output_features, ActivePooling_updateGradInput<float, Dimension>)
  (inputSize, m, input_features, d_input_features, d_output_features, average);
}

// Four size tensors come first, in the order input, output, pool, stride. They all have the same
// type, so a swap compiles. The convolutions and poolings below that take four such tensors keep
// this order.
template <Int Dimension>
void AveragePooling_updateOutput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                                 const Tensor &poolStride, Metadata<Dimension> &m,
                                 const Tensor &input_features, Tensor &output_features,
                                 int64_t nFeaturesToDrop) {
  PATH_FOR(input_features, AveragePooling_updateOutput<float, Dimension>)
  (inputSize, outputSize, poolSize, poolStride, m, input_features, output_features, nFeaturesToDrop);
}

// output_features is not asked for, since the derivative of an average does not depend on the
// values. MaxPooling_updateGradInput does take it.
template <Int Dimension>
void AveragePooling_updateGradInput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                                    const Tensor &poolStride, Metadata<Dimension> &m,
                                    const Tensor &input_features, Tensor &d_input_features,
                                    const Tensor &d_output_features, int64_t nFeaturesToDrop) {
  // nFeaturesToDrop is not narrowed as alpha and eps are: the path receives it as an int64_t, with
  // no check of its range here.
  PATH_FOR(d_output_features, AveragePooling_updateGradInput<float, Dimension>)
  (inputSize, outputSize, poolSize, poolStride, m, input_features, d_input_features, d_output_features,
   nFeaturesToDrop);
}

template <Int Dimension>
double Convolution_updateOutput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &filterSize,
                                const Tensor &filterStride, Metadata<Dimension> &m,
                                const Tensor &input_features, Tensor &output_features, const Tensor &weight,
                                const Tensor &bias) {
  return PATH_FOR(input_features, Convolution_updateOutput<float, Dimension>)(
      inputSize, outputSize, filterSize, filterStride, m, input_features, output_features, weight, bias);
}

// One call hands over three gradients to be written: d_input_features, d_weight and d_bias. The
// first depends on weight and the second on input_features, while the value of the bias enters
// neither and is left out.
template <Int Dimension>
void Convolution_backward(const Tensor &inputSize, const Tensor &outputSize, const Tensor &filterSize,
                          const Tensor &filterStride, Metadata<Dimension> &m, const Tensor &input_features,
                          Tensor &d_input_features, const Tensor &d_output_features, const Tensor &weight,
                          Tensor &d_weight, Tensor &d_bias) {
  PATH_FOR(d_output_features, Convolution_backward<float, Dimension>)
  (inputSize, outputSize, filterSize, filterStride, m, input_features, d_input_features, d_output_features,
   weight, d_weight, d_bias);
}

// The parameters match those of Convolution_updateOutput one by one, and only the path differs. A
// call to the wrong one of the two therefore compiles.
template <Int Dimension>
double RandomizedStrideConvolution_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                                const Tensor &filterSize, const Tensor &filterStride,
                                                Metadata<Dimension> &m, const Tensor &input_features,
                                                Tensor &output_features, const Tensor &weight,
                                                const Tensor &bias) {
  return PATH_FOR(input_features, RandomizedStrideConvolution_updateOutput<float, Dimension>)(
      inputSize, outputSize, filterSize, filterStride, m, input_features, output_features, weight, bias);
}

// No seed or generator is among the parameters, here or in the forward call, so any random choice
// has to come from the path or from what it is given, such as m.
template <Int Dimension>
void RandomizedStrideConvolution_backward(const Tensor &inputSize, const Tensor &outputSize,
                                          const Tensor &filterSize, const Tensor &filterStride,
                                          Metadata<Dimension> &m, const Tensor &input_features,
                                          Tensor &d_input_features, const Tensor &d_output_features,
                                          const Tensor &weight, Tensor &d_weight, Tensor &d_bias) {
  PATH_FOR(d_output_features, RandomizedStrideConvolution_backward<float, Dimension>)
  (inputSize, outputSize, filterSize, filterStride, m, input_features, d_input_features, d_output_features,
   weight, d_weight, d_bias);
}

// The sizes are not turned round for this operator: they go to the path as input, then output,
// just as for Convolution_updateOutput.
template <Int Dimension>
double Deconvolution_updateOutput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &filterSize,
                                  const Tensor &filterStride, Metadata<Dimension> &m,
                                  const Tensor &input_features, Tensor &output_features, const Tensor &weight,
                                  const Tensor &bias) {
  return PATH_FOR(input_features, Deconvolution_updateOutput<float, Dimension>)(
      inputSize, outputSize, filterSize, filterStride, m, input_features, output_features, weight, bias);
}

template <Int Dimension>
void Deconvolution_backward(const Tensor &inputSize, const Tensor &outputSize, const Tensor &filterSize,
                            const Tensor &filterStride, Metadata<Dimension> &m, const Tensor &input_features,
                            Tensor &d_input_features, const Tensor &d_output_features, const Tensor &weight,
                            Tensor &d_weight, Tensor &d_bias) {
  // d_output_features leads because it is the tensor that this call starts from; d_input_features,
  // d_weight and d_bias are there to be written.
  PATH_FOR(d_output_features, Deconvolution_backward<float, Dimension>)
  (inputSize, outputSize, filterSize, filterStride, m, input_features, d_input_features, d_output_features,
   weight, d_weight, d_bias);
}

// Two Metadata take part, one for each side. Both have the same Dimension, so the compiler cannot
// tell them apart and their order matters: mIn first, then mOut.
template <Int Dimension>
double FullConvolution_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                    const Tensor &filterSize, const Tensor &filterStride,
                                    Metadata<Dimension> &mIn, Metadata<Dimension> &mOut,
                                    const Tensor &input_features, Tensor &output_features,
                                    const Tensor &weight, const Tensor &bias) {
  return PATH_FOR(input_features, FullConvolution_updateOutput<float, Dimension>)(
      inputSize, outputSize, filterSize, filterStride, mIn, mOut, input_features, output_features, weight,
      bias);
}

// mIn and mOut keep their places from the forward call, although the gradient runs from the output
// to the input.
template <Int Dimension>
void FullConvolution_backward(const Tensor &inputSize, const Tensor &outputSize, const Tensor &filterSize,
                              const Tensor &filterStride, Metadata<Dimension> &mIn, Metadata<Dimension> &mOut,
                              const Tensor &input_features, Tensor &d_input_features,
                              const Tensor &d_output_features, const Tensor &weight, Tensor &d_weight,
                              Tensor &d_bias) {
  PATH_FOR(d_output_features, FullConvolution_backward<float, Dimension>)
  (inputSize, outputSize, filterSize, filterStride, mIn, mOut, input_features, d_input_features,
   d_output_features, weight, d_weight, d_bias);
}

// No indices of the maxima come back to the caller, who has to keep both input_features and
// output_features for the gradient call.
template <Int Dimension>
void MaxPooling_updateOutput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                             const Tensor &poolStride, Metadata<Dimension> &m, const Tensor &input_features,
                             Tensor &output_features, int64_t nFeaturesToDrop) {
  PATH_FOR(input_features, MaxPooling_updateOutput<float, Dimension>)
  (inputSize, outputSize, poolSize, poolStride, m, input_features, output_features, nFeaturesToDrop);
}

// The derivative of a maximum is 1 for the input that won and 0 for the others. With the inputs 2,
// 5 and 3 and the output 5, the gradient belongs to the second input. This shows only in the
// forward values, so they are passed beside the gradients.
template <Int Dimension>
void MaxPooling_updateGradInput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                                const Tensor &poolStride, Metadata<Dimension> &m,
                                const Tensor &input_features, Tensor &d_input_features,
                                const Tensor &output_features, const Tensor &d_output_features,
                                int64_t nFeaturesToDrop) {
  PATH_FOR(d_output_features, MaxPooling_updateGradInput<float, Dimension>)
  (inputSize, outputSize, poolSize, poolStride, m, input_features, d_input_features, output_features,
   d_output_features, nFeaturesToDrop);
}

template <Int Dimension>
void RandomizedStrideMaxPooling_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                             const Tensor &poolSize, const Tensor &poolStride,
                                             Metadata<Dimension> &m, const Tensor &input_features,
                                             Tensor &output_features, int64_t nFeaturesToDrop) {
  PATH_FOR(input_features, RandomizedStrideMaxPooling_updateOutput<float, Dimension>)
  (inputSize, outputSize, poolSize, poolStride, m, input_features, output_features, nFeaturesToDrop);
}

// output_features and d_output_features stand side by side and are both const tensors, so a swap
// compiles. The first holds forward values, the second their gradient.
template <Int Dimension>
void RandomizedStrideMaxPooling_updateGradInput(const Tensor &inputSize, const Tensor &outputSize,
                                                const Tensor &poolSize, const Tensor &poolStride,
                                                Metadata<Dimension> &m, const Tensor &input_features,
                                                Tensor &d_input_features, const Tensor &output_features,
                                                const Tensor &d_output_features, int64_t nFeaturesToDrop) {
  PATH_FOR(d_output_features, RandomizedStrideMaxPooling_updateGradInput<float, Dimension>)
  (inputSize, outputSize, poolSize, poolStride, m, input_features, d_input_features, output_features,
   d_output_features, nFeaturesToDrop);
}

// There is no outputSize. What the path knows of the shape has to come from inputSize, m, nPlanes
// and input_features.
template <Int Dimension>
void SparseToDense_updateOutput(const Tensor &inputSize, Metadata<Dimension> &m, const Tensor &input_features,
                                Tensor &output_features, int64_t nPlanes) {
  PATH_FOR(input_features, SparseToDense_updateOutput<float, Dimension>)
  (inputSize, m, input_features, output_features, nPlanes);
}

template <Int Dimension>
void SparseToDense_updateGradInput(const Tensor &inputSize, Metadata<Dimension> &m,
                                   const Tensor &input_features, Tensor &d_input_features,
                                   const Tensor &d_output_features) {
  PATH_FOR(d_output_features, SparseToDense_updateGradInput<float, Dimension>)
  (inputSize, m, input_features, d_input_features, d_output_features);
}

// Neither an outputSize nor a stride is taken, because the output sites are the input sites.
template <Int Dimension>
double SubmanifoldConvolution_updateOutput(const Tensor &inputSize, const Tensor &filterSize,
                                           Metadata<Dimension> &m, const Tensor &input_features,
                                           Tensor &output_features, const Tensor &weight,
                                           const Tensor &bias) {
  return PATH_FOR(input_features, SubmanifoldConvolution_updateOutput<float, Dimension>)(
      inputSize, filterSize, m, input_features, output_features, weight, bias);
}

// filterSize has to be the one of the forward call. It decides which neighbours are paired, so
// another size would send the gradient to other sites.
template <Int Dimension>
void SubmanifoldConvolution_backward(const Tensor &inputSize, const Tensor &filterSize,
                                     Metadata<Dimension> &m, const Tensor &input_features,
                                     Tensor &d_input_features, const Tensor &d_output_features,
                                     const Tensor &weight, Tensor &d_weight, Tensor &d_bias) {
  PATH_FOR(d_output_features, SubmanifoldConvolution_backward<float, Dimension>)
  (inputSize, filterSize, m, input_features, d_input_features, d_output_features, weight, d_weight, d_bias);
}

// Not even a filterSize is taken, so the caller does not choose the neighbourhood through an
// argument of its own.
template <Int Dimension>
double PermutohedralSubmanifoldConvolution_updateOutput(const Tensor &inputSize, Metadata<Dimension> &m,
                                                        const Tensor &input_features, Tensor &output_features,
                                                        const Tensor &weight, const Tensor &bias) {
  return PATH_FOR(input_features, PermutohedralSubmanifoldConvolution_updateOutput<float, Dimension>)(
      inputSize, m, input_features, output_features, weight, bias);
}

template <Int Dimension>
void PermutohedralSubmanifoldConvolution_backward(const Tensor &inputSize, Metadata<Dimension> &m,
                                                  const Tensor &input_features, Tensor &d_input_features,
                                                  const Tensor &d_output_features, const Tensor &weight,
                                                  Tensor &d_weight, Tensor &d_bias) {
  PATH_FOR(d_output_features, PermutohedralSubmanifoldConvolution_backward<float, Dimension>)
  (inputSize, m, input_features, d_input_features, d_output_features, weight, d_weight, d_bias);
}

// m comes first here and in the other input and output layers below, while the functions above put
// it after the sizes. This order reaches Python as well, where the arguments go by position.
template <Int Dimension>
void InputLayer_updateOutput(Metadata<Dimension> &m, const Tensor &spatialSize, const Tensor &input_coords,
                             const Tensor &input_features, Tensor &output_features, int64_t batchSize,
                             int64_t mode) {
  // input_coords does not count for the choice: features on a GPU lead to the cuda_ path even when
  // the coordinates are in host memory. batchSize and mode pass as plain numbers, with no check of
  // their range here.
  PATH_FOR(input_features, InputLayer_updateOutput<float, Dimension>)
  (m, spatialSize, input_coords, input_features, output_features, batchSize, mode);
}

// Apart from the two gradients the path gets m alone, so what it needs of the coordinates has to
// be found through it. Pass the m of the forward call, before it is cleared or filled anew.
template <Int Dimension>
void InputLayer_updateGradInput(Metadata<Dimension> &m, Tensor &d_input_features,
                                const Tensor &d_output_features) {
  PATH_FOR(d_output_features, InputLayer_updateGradInput<float, Dimension>)
  (m, d_input_features, d_output_features);
}

// No coordinates or sizes are passed, so m is the only argument that can tell the path where the
// features belong.
template <Int Dimension>
void OutputLayer_updateOutput(Metadata<Dimension> &m, const Tensor &input_features, Tensor &output_features) {
  PATH_FOR(input_features, OutputLayer_updateOutput<float, Dimension>)(m, input_features, output_features);
}

template <Int Dimension>
void OutputLayer_updateGradInput(Metadata<Dimension> &m, Tensor &d_input_features,
                                 const Tensor &d_output_features) {
  PATH_FOR(d_output_features, OutputLayer_updateGradInput<float, Dimension>)
  (m, d_input_features, d_output_features);
}

// Unlike InputLayer_updateOutput this takes no batchSize, so mode follows output_features
// directly.
template <Int Dimension>
void BLInputLayer_updateOutput(Metadata<Dimension> &m, const Tensor &spatialSize, const Tensor &input_coords,
                               const Tensor &input_features, Tensor &output_features, int64_t mode) {
  PATH_FOR(input_features, BLInputLayer_updateOutput<float, Dimension>)
  (m, spatialSize, input_coords, input_features, output_features, mode);
}

template <Int Dimension>
void BLInputLayer_updateGradInput(Metadata<Dimension> &m, Tensor &d_input_features,
                                  const Tensor &d_output_features) {
  PATH_FOR(d_output_features, BLInputLayer_updateGradInput<float, Dimension>)
  (m, d_input_features, d_output_features);
}

template <Int Dimension>
void BLOutputLayer_updateOutput(Metadata<Dimension> &m, const Tensor &input_features,
                                Tensor &output_features) {
  PATH_FOR(input_features, BLOutputLayer_updateOutput<float, Dimension>)(m, input_features, output_features);
}

// The gradient functions of the four input and output layers have equal parameter lists. Only the
// name ties this one to BLOutputLayer_updateOutput, and a mixed pair would compile.
template <Int Dimension>
void BLOutputLayer_updateGradInput(Metadata<Dimension> &m, Tensor &d_input_features,
                                   const Tensor &d_output_features) {
  PATH_FOR(d_output_features, BLOutputLayer_updateGradInput<float, Dimension>)
  (m, d_input_features, d_output_features);
}

template <Int Dimension>
void UnPooling_updateOutput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                            const Tensor &poolStride, Metadata<Dimension> &m, const Tensor &input_features,
                            Tensor &output_features, int64_t nFeaturesToDrop) {
  PATH_FOR(input_features, UnPooling_updateOutput<float, Dimension>)
  (inputSize, outputSize, poolSize, poolStride, m, input_features, output_features, nFeaturesToDrop);
}

// input_features is not taken, in contrast to the pooling gradients above. The path has to find
// the shape of d_input_features from the sizes, m and d_output_features.
template <Int Dimension>
void UnPooling_updateGradInput(const Tensor &inputSize, const Tensor &outputSize, const Tensor &poolSize,
                               const Tensor &poolStride, Metadata<Dimension> &m, Tensor &d_input_features,
                               const Tensor &d_output_features, int64_t nFeaturesToDrop) {
  PATH_FOR(d_output_features, UnPooling_updateGradInput<float, Dimension>)
  (inputSize, outputSize, poolSize, poolStride, m, d_input_features, d_output_features, nFeaturesToDrop);
}

} // namespace ztk

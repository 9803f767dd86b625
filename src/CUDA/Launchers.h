// What the GPU translation unit offers to the rest of the module. No PyTorch header is involved, so nvcc
// never has to agree with one.
//
// Feature and parameter pointers are device pointers. A launcher queues its work on the legacy default stream
// of the current device, returns without waiting for it, and throws if CUDA reports an error.
#pragma once

#include "Metadata/32bits.h"

#include <memory>

namespace ztk {

/// Memory on the current device. Released while kernels that read it may still be queued, it goes back to
/// PyTorch only once they are done.
std::shared_ptr<Int> allocateRulesBuffer(int64_t count);

/// Called before each upload and launch, so that they wait for what PyTorch has queued on its current stream.
void beforeQueuing();

/// Makes a pass over a rulebook, as the pooling layers call it, of a launcher.
template <typename Launcher, typename... Extra> auto allLists(Launcher launcher, Extra... extra) {
  return [=](const RuleBook &rules, auto... arguments) { launcher(arguments..., rules, extra...); };
}

// Convolutions

constexpr bool isTileable(Int input_nPlanes, Int output_nPlanes) {
  return input_nPlanes % 8 == 0 && output_nPlanes % 8 == 0;
}

template <typename T>
double dConvolution_forward2(const T *iF, T *oF, const T *w, const RuleBook &rules, Int input_nPlanes,
                             Int input_stride, Int output_nPlanes, Int output_stride, Int nGroups);
template <typename T>
void dConvolution_backward_dW2(const T *iF, T *diF, const T *doF, const T *w, T *dw, const RuleBook &rules,
                               Int input_nPlanes, Int input_stride, Int output_nPlanes, Int output_stride,
                               Int nGroups);
template <typename T>
double dDeconvolution_forward2(const T *iF, T *oF, const T *w, const RuleBook &rules, Int input_nPlanes,
                               Int input_stride, Int output_nPlanes, Int output_stride, Int nGroups);
template <typename T>
void dDeconvolution_backward_dW2(const T *iF, T *diF, const T *doF, const T *w, T *dw, const RuleBook &rules,
                                 Int input_nPlanes, Int input_stride, Int output_nPlanes, Int output_stride,
                                 Int nGroups);
template <typename T> void Convolution_fp_bias(T *oF, const T *bias, Int nPlanes, Int nActive);
template <typename T> void Convolution_bp_bias(const T *doF, T *db, Int nPlanes, Int nActive);

// Point lists. `rules` is in host memory, and is uploaded to `rb`.

template <typename T>
void InputLayer_fp(const T *input_features, T *output_features, Int nRows, Int maxActive, Int nPlanes,
                   const Int *rules, Int *rb, bool average);
template <typename T>
void InputLayer_bp(T *d_input_features, const T *d_output_features, Int nRows, Int maxActive, Int nPlanes,
                   const Int *rules, Int *rb, bool average);

// Pooling over windows

template <typename T>
void cuda_MaxPooling_ForwardPass(const T *input_features, T *output_features, Int nPlanes, Int input_stride,
                                 Int output_stride, const RuleBook &rules);
template <typename T>
void cuda_MaxPooling_BackwardPass(const T *input_features, T *d_input_features, const T *output_features,
                                  const T *d_output_features, Int nPlanes, Int input_stride,
                                  Int output_stride, const RuleBook &rules);
template <typename T>
void cuda_AveragePooling_ForwardPass(const T *input_features, T *output_features, Int nPlanes,
                                     Int input_stride, Int output_stride, const RuleBook &rules,
                                     Int filterVolume);
template <typename T>
void cuda_AveragePooling_BackwardPass(T *d_input_features, const T *d_output_features, Int nPlanes,
                                      Int input_stride, Int output_stride, const RuleBook &rules,
                                      Int filterVolume);
template <typename T>
void cuda_UnPooling_ForwardPass(const T *input_features, T *output_features, Int nPlanes, Int input_stride,
                                Int output_stride, const RuleBook &rules);
template <typename T>
void cuda_UnPooling_BackwardPass(T *d_input_features, const T *d_output_features, Int nPlanes,
                                 Int input_stride, Int output_stride, const RuleBook &rules);

// Active pooling. `rules` is in host memory.

inline constexpr Int activePoolingBuffer = 1 << 22;

/// How many samples go to the device at a time.
inline Int activePoolingChunk(Int maxActive) {
  require(maxActive < activePoolingBuffer, "m must hold fewer than ", activePoolingBuffer,
          " sites per sample for active pooling on the GPU, got ", maxActive);
  return std::min(32768, activePoolingBuffer / (maxActive + 1));
}

template <typename T>
void ActivePooling_ForwardPass(const T *input_features, T *output_features, Int batchSize, Int maxActive,
                               Int nPlanes, const Int *rules, bool average);
template <typename T>
void ActivePooling_BackwardPass(T *d_input_features, const T *d_output_features, Int batchSize, Int maxActive,
                                Int nPlanes, const Int *rules, bool average);

// Copying rows. The pairs of the copy-features helper are in device memory.

template <typename T>
void cuda_SparseToDense_ForwardPass(const T *input_features, T *output_features, Int nPlanes,
                                    Int spatialVolume, const RuleBook &rules);
template <typename T>
void cuda_SparseToDense_BackwardPass(T *d_input_features, const T *d_output_features, Int nPlanes,
                                     Int spatialVolume, const RuleBook &rules);
template <typename T>
void cuda_CopyFeaturesHelper_ForwardPass(const T *context, T *Context, const Int *rules, Int nPlanes,
                                         Int nHot);
template <typename T>
void cuda_CopyFeaturesHelper_BackwardPass(T *dcontext, const T *dContext, const Int *rules, Int nPlanes,
                                          Int nHot);

// Feature-wise layers

template <typename T>
void bn_f(const T *input_features, T *output_features, Int nPlanes, Int input_stride, Int output_stride,
          Int nActive, T *saveMean, T *saveInvStd, T *runningMean, T *runningVar, const T *weight,
          const T *bias, T eps, T momentum, bool train, T leakiness);
template <typename T>
void bn_b(const T *input_features, T *d_input_features, const T *output_features, T *d_output_features,
          Int nPlanes, Int input_stride, Int output_stride, Int nActive, const T *saveMean,
          const T *saveInvStd, const T *runningMean, const T *runningVar, const T *weight, const T *bias,
          T *d_weight, T *d_bias, T leakiness);
template <typename T>
void bmd_f(const T *input_features, T *output_features, const T *noise, Int nActive, Int nPlanes, T alpha);
template <typename T>
void bmd_b(const T *input_features, T *d_input_features, const T *d_output_features, const T *noise,
           Int nActive, Int nPlanes, T alpha);
template <typename T> void LeakyReLU_fp(const T *input_features, T *output_features, int64_t n, T alpha);
template <typename T>
void LeakyReLU_bp(const T *input_features, T *d_input_features, const T *d_output_features, int64_t n,
                  T alpha);
template <typename T>
[[gnu::visibility("default")]] void
dAffineReluTrivialConvolution_forward(const T *input_features, T *output_features, const T *affineWeight,
                                      const T *affineBias, const T *convWeight, Int input_nPlanes,
                                      Int input_stride, Int output_nPlanes, Int output_stride, Int nActive);
template <typename T>
void dAffineReluTrivialConvolution_backward_dW(const T *input_features, T *d_input_features,
                                               const T *d_output_features, const T *affineWeight,
                                               T *dAffineWeight, const T *affineBias, T *dAffineBias,
                                               const T *convWeight, T *dConvWeight, Int input_nPlanes,
                                               Int input_stride, Int output_nPlanes, Int output_stride,
                                               Int nActive, bool additiveGrad);

} // namespace ztk

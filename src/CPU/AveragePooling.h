// Average pooling and the copy-features helper on the host.
#pragma once

#include "CPU/Rows.h"
#include "Layers/CopyFeatures.h"
#include "Layers/Pooling.h"

namespace ztk {

/// The divisor is the volume of the window: a site that is not active counts as 0.
template <typename T>
void AveragePooling_ForwardPass(const T *input_features, T *output_features, Int nPlanes, Int input_stride,
                                Int output_stride, const Int *rules, Int nHot, Int filterVolume) {
  // Adds into the output, which must be zero before the first rule list, as a site gathers its
  // window over several calls. With a volume of 4 and active values 2 and 6, the result is 0.5 +
  // 1.5 = 2, not their mean 4.
  forEachPairElement<T>(
      rules, nHot, nPlanes, {input_features, input_stride}, {output_features, output_stride},
      [=](int64_t i, int64_t o) { output_features[o] += input_features[i] / T(filterVolume); });
}

template <typename T>
void AveragePooling_BackwardPass(T *d_input_features, const T *d_output_features, Int nPlanes,
                                 Int input_stride, Int output_stride, const Int *rules, Int nHot,
                                 Int filterVolume) {
  // Windows that overlap name an input in several pairs, so its shares are added up and
  // `d_input_features` must start from zero.
  forEachPairElement<T>(
      rules, nHot, nPlanes, {d_input_features, input_stride}, {d_output_features, output_stride},
      [=](int64_t i, int64_t o) { d_input_features[i] += d_output_features[o] / T(filterVolume); });
}

template <typename T, Int Dimension>
void cpu_AveragePooling_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                     const Tensor &poolSize, const Tensor &poolStride, Metadata<Dimension> &m,
                                     const Tensor &input_features, Tensor &output_features,
                                     int64_t nFeaturesToDrop) {
  // listByList lets the kernel take one rule list at a time. The number of lists is passed as the
  // filter volume, so a 2 by 2 window divides by 4 in each call.
  const Geometry geometry = strided(inputSize, outputSize, pool(poolSize, poolStride), m);
  poolingForward<T>(geometry, input_features, output_features, nFeaturesToDrop, listByList([&](auto... list) {
                      AveragePooling_ForwardPass<T>(list..., geometry.nLists);
                    }));
}

template <typename T, Int Dimension>
void cpu_AveragePooling_updateGradInput(const Tensor &inputSize, const Tensor &outputSize,
                                        const Tensor &poolSize, const Tensor &poolStride,
                                        Metadata<Dimension> &m, const Tensor &input_features,
                                        Tensor &d_input_features, const Tensor &d_output_features,
                                        int64_t nFeaturesToDrop) {
  const Geometry geometry = strided(inputSize, outputSize, pool(poolSize, poolStride), m);
  // The kernel needs no input values, as the average is linear; `input_features` goes only to
  // linearPoolingBackward.
  linearPoolingBackward<T>(
      geometry, &input_features, d_input_features, d_output_features, nFeaturesToDrop,
      listByList([&](auto... list) { AveragePooling_BackwardPass<T>(list..., geometry.nLists); }));
}

template <typename T>
void cpu_CopyFeaturesHelper_updateOutput(const Tensor &rules, const Tensor &context, Tensor &Context) {
  // The first row of a pair belongs to `Context` and the second to `context`. CopyTo::first has to
  // agree with the lambda, which writes through the first index. A row is assigned, so a repeated
  // target keeps one copy and not a sum.
  copyFeatures<T>(rules, {"context", context}, {"Context", Context}, CopyTo::first,
                  [](const T *from, T *to, const Int *pairs, Int nPlanes, Int nHot) {
                    forEachPairElement<T>(pairs, nHot, nPlanes, {to, nPlanes}, {from, nPlanes},
                                          [=](int64_t a, int64_t b) { to[a] = from[b]; });
                  });
}

template <typename T>
void cpu_CopyFeaturesHelper_updateGradInput(const Tensor &rules, Tensor &dcontext, const Tensor &dContext) {
  // Walks the same pairs the other way: the second row is now written, hence CopyTo::second. It
  // assigns too, which fits rules that name each row of `context` at most once.
  copyFeatures<T>(rules, {"dContext", dContext}, {"dcontext", dcontext}, CopyTo::second,
                  [](const T *from, T *to, const Int *pairs, Int nPlanes, Int nHot) {
                    forEachPairElement<T>(pairs, nHot, nPlanes, {from, nPlanes}, {to, nPlanes},
                                          [=](int64_t a, int64_t b) { to[b] = from[a]; });
                  });
}

} // namespace ztk

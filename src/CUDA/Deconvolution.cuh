// Kernels and launchers of the transposed convolution, whose pairs are (output row, input row).
#pragma once

#include "CUDA/ConvolutionTiles.cuh"

namespace ztk {

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void __launch_bounds__(tileThreads(TileSize),
                                  (forwardBlocksPerProcessor<T, TileSize, Cut::wholeTiles>))
    dDeconvolution_KMxKN_forwardA(const T *__restrict__ iF, T *oF, const T *__restrict__ w,
                                  const Int *__restrict__ rules, Int nHot, Int input_nPlanes,
                                  Int input_stride, Int output_nPlanes, Int output_stride) {
  convolveTiles<TileSize, RowsPerThread, Cut::wholeTiles, InputRow::second>(
      iF, oF, w, rules, nHot, {input_nPlanes, input_stride, output_nPlanes, output_stride});
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void __launch_bounds__(tileThreads(TileSize), (forwardBlocksPerProcessor<T, TileSize, Cut::tail>))
    dDeconvolution_KMxKN_forwardB(const T *__restrict__ iF, T *oF, const T *__restrict__ w,
                                  const Int *__restrict__ rules, Int nHot, Int input_nPlanes,
                                  Int input_stride, Int output_nPlanes, Int output_stride) {
  convolveTiles<TileSize, RowsPerThread, Cut::tail, InputRow::second>(
      iF, oF, w, rules, nHot, {input_nPlanes, input_stride, output_nPlanes, output_stride});
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void __launch_bounds__(tileThreads(TileSize),
                                  (forwardBlocksPerProcessor<T, TileSize, Cut::general>))
    dDeconvolution_KMxKN_forward2(const T *__restrict__ iF, T *oF, const T *__restrict__ w,
                                  const Int *__restrict__ rules, Int nHot, Int input_nPlanes,
                                  Int input_stride, Int output_nPlanes, Int output_stride) {
  convolveTiles<TileSize, RowsPerThread, Cut::general, InputRow::second>(
      iF, oF, w, rules, nHot, {input_nPlanes, input_stride, output_nPlanes, output_stride});
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void dDeconvolution_KMxKN_backward_dW_A(const T *__restrict__ iF, T *diF,
                                                   const T *__restrict__ doF, const T *__restrict__ w, T *dw,
                                                   const Int *__restrict__ rules, Int nHot, Int input_nPlanes,
                                                   Int input_stride, Int output_nPlanes, Int output_stride) {
  differentiateTiles<TileSize, RowsPerThread, Cut::wholeTiles, InputRow::second>(
      iF, diF, doF, w, dw, rules, nHot, {input_nPlanes, input_stride, output_nPlanes, output_stride});
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void dDeconvolution_KMxKN_backward_dW_B(const T *__restrict__ iF, T *diF,
                                                   const T *__restrict__ doF, const T *__restrict__ w, T *dw,
                                                   const Int *__restrict__ rules, Int nHot, Int input_nPlanes,
                                                   Int input_stride, Int output_nPlanes, Int output_stride) {
  differentiateTiles<TileSize, RowsPerThread, Cut::tail, InputRow::second>(
      iF, diF, doF, w, dw, rules, nHot, {input_nPlanes, input_stride, output_nPlanes, output_stride});
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void dDeconvolution_KMxKN_backward_dW2(const T *__restrict__ iF, T *diF, const T *__restrict__ doF,
                                                  const T *__restrict__ w, T *dw,
                                                  const Int *__restrict__ rules, Int nHot, Int input_nPlanes,
                                                  Int input_stride, Int output_nPlanes, Int output_stride) {
  differentiateTiles<TileSize, RowsPerThread, Cut::general, InputRow::second>(
      iF, diF, doF, w, dw, rules, nHot, {input_nPlanes, input_stride, output_nPlanes, output_stride});
}

template <typename T>
[[gnu::visibility("default")]] void
dDeconvolution_forward(const T *iF, T *oF, const T *w, const Int *rules, Int nHot, Int input_nPlanes,
                       Int input_stride, Int output_nPlanes, Int output_stride, Int nGroups) {
  withTileSize<largestForwardTile<T>>(input_nPlanes, output_nPlanes, [&](auto size) {
    constexpr Int K = decltype(size)::value;
    launchTiled(dDeconvolution_KMxKN_forwardA<T, K, K / 4>, dDeconvolution_KMxKN_forwardB<T, K, K / 4>, K,
                output_nPlanes, nGroups, rules, nHot,
                {input_nPlanes, input_stride, output_nPlanes, output_stride}, iF, oF, w);
  });
}

template <typename T>
void dDeconvolution_backward_dW(const T *iF, T *diF, const T *doF, const T *w, T *dw, const Int *rules,
                                Int nHot, Int input_nPlanes, Int input_stride, Int output_nPlanes,
                                Int output_stride, Int nGroups) {
  withTileSize<largestBackwardTile>(input_nPlanes, output_nPlanes, [&](auto size) {
    constexpr Int K = decltype(size)::value;
    launchTiled(dDeconvolution_KMxKN_backward_dW_A<T, K, K / 4>,
                dDeconvolution_KMxKN_backward_dW_B<T, K, K / 4>, K, input_nPlanes, nGroups, rules, nHot,
                {input_nPlanes, input_stride, output_nPlanes, output_stride}, iF, diF, doF, w, dw);
  });
}

template <typename T>
double dDeconvolution_forward2(const T *iF, T *oF, const T *w, const RuleBook &rules, Int input_nPlanes,
                               Int input_stride, Int output_nPlanes, Int output_stride, Int nGroups) {
  return launchRuleBook(dDeconvolution_forward<T>, dDeconvolution_KMxKN_forward2<T, 16, 4>, output_nPlanes,
                        nGroups, rules, {input_nPlanes, input_stride, output_nPlanes, output_stride},
                        [=](int64_t block) { return std::tuple(iF, oF, w + block); });
}

template <typename T>
void dDeconvolution_backward_dW2(const T *iF, T *diF, const T *doF, const T *w, T *dw, const RuleBook &rules,
                                 Int input_nPlanes, Int input_stride, Int output_nPlanes, Int output_stride,
                                 Int nGroups) {
  launchRuleBook(dDeconvolution_backward_dW<T>, dDeconvolution_KMxKN_backward_dW2<T, 16, 4>, input_nPlanes,
                 nGroups, rules, {input_nPlanes, input_stride, output_nPlanes, output_stride},
                 [=](int64_t block) { return std::tuple(iF, diF, doF, w + block, dw + block); });
}

} // namespace ztk

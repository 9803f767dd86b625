// Kernels and launchers of the convolutions whose pairs are (input row, output row), and of the bias.
#pragma once

#include "CUDA/ConvolutionTiles.cuh"

namespace ztk {

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void __launch_bounds__(tileThreads(TileSize),
                                  (forwardBlocksPerProcessor<T, TileSize, Cut::wholeTiles>))
    dConvolution_KMxKN_forwardA(const T *__restrict__ iF, T *oF, const T *__restrict__ w,
                                const Int *__restrict__ rules, Int nHot, Int input_nPlanes, Int input_stride,
                                Int output_nPlanes, Int output_stride) {
  convolveTiles<TileSize, RowsPerThread, Cut::wholeTiles, InputRow::first>(
      iF, oF, w, rules, nHot, {input_nPlanes, input_stride, output_nPlanes, output_stride});
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void __launch_bounds__(tileThreads(TileSize), (forwardBlocksPerProcessor<T, TileSize, Cut::tail>))
    dConvolution_KMxKN_forwardB(const T *__restrict__ iF, T *oF, const T *__restrict__ w,
                                const Int *__restrict__ rules, Int nHot, Int input_nPlanes, Int input_stride,
                                Int output_nPlanes, Int output_stride) {
  convolveTiles<TileSize, RowsPerThread, Cut::tail, InputRow::first>(
      iF, oF, w, rules, nHot, {input_nPlanes, input_stride, output_nPlanes, output_stride});
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void __launch_bounds__(tileThreads(TileSize),
                                  (forwardBlocksPerProcessor<T, TileSize, Cut::general>))
    dConvolution_KMxKN_forward2(const T *__restrict__ iF, T *oF, const T *__restrict__ w,
                                const Int *__restrict__ rules, Int nHot, Int input_nPlanes, Int input_stride,
                                Int output_nPlanes, Int output_stride) {
  convolveTiles<TileSize, RowsPerThread, Cut::general, InputRow::first>(
      iF, oF, w, rules, nHot, {input_nPlanes, input_stride, output_nPlanes, output_stride});
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void dConvolution_KMxKN_backward_dW_A(const T *__restrict__ iF, T *diF, const T *__restrict__ doF,
                                                 const T *__restrict__ w, T *dw,
                                                 const Int *__restrict__ rules, Int nHot, Int input_nPlanes,
                                                 Int input_stride, Int output_nPlanes, Int output_stride) {
  differentiateTiles<TileSize, RowsPerThread, Cut::wholeTiles, InputRow::first>(
      iF, diF, doF, w, dw, rules, nHot, {input_nPlanes, input_stride, output_nPlanes, output_stride});
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void dConvolution_KMxKN_backward_dW_B(const T *__restrict__ iF, T *diF, const T *__restrict__ doF,
                                                 const T *__restrict__ w, T *dw,
                                                 const Int *__restrict__ rules, Int nHot, Int input_nPlanes,
                                                 Int input_stride, Int output_nPlanes, Int output_stride) {
  differentiateTiles<TileSize, RowsPerThread, Cut::tail, InputRow::first>(
      iF, diF, doF, w, dw, rules, nHot, {input_nPlanes, input_stride, output_nPlanes, output_stride});
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void dConvolution_KMxKN_backward_dW2(const T *__restrict__ iF, T *diF, const T *__restrict__ doF,
                                                const T *__restrict__ w, T *dw, const Int *__restrict__ rules,
                                                Int nHot, Int input_nPlanes, Int input_stride,
                                                Int output_nPlanes, Int output_stride) {
  differentiateTiles<TileSize, RowsPerThread, Cut::general, InputRow::first>(
      iF, diF, doF, w, dw, rules, nHot, {input_nPlanes, input_stride, output_nPlanes, output_stride});
}

template <typename T>
[[gnu::visibility("default")]] void dConvolution_forward(const T *iF, T *oF, const T *w, const Int *rules,
                                                         Int nHot, Int input_nPlanes, Int input_stride,
                                                         Int output_nPlanes, Int output_stride, Int nGroups) {
  withTileSize<largestForwardTile<T>>(input_nPlanes, output_nPlanes, [&](auto size) {
    constexpr Int K = decltype(size)::value;
    launchTiled(dConvolution_KMxKN_forwardA<T, K, K / 4>, dConvolution_KMxKN_forwardB<T, K, K / 4>, K,
                output_nPlanes, nGroups, rules, nHot,
                {input_nPlanes, input_stride, output_nPlanes, output_stride}, iF, oF, w);
  });
}

template <typename T>
void dConvolution_backward_dW(const T *iF, T *diF, const T *doF, const T *w, T *dw, const Int *rules,
                              Int nHot, Int input_nPlanes, Int input_stride, Int output_nPlanes,
                              Int output_stride, Int nGroups) {
  withTileSize<largestBackwardTile>(input_nPlanes, output_nPlanes, [&](auto size) {
    constexpr Int K = decltype(size)::value;
    launchTiled(dConvolution_KMxKN_backward_dW_A<T, K, K / 4>, dConvolution_KMxKN_backward_dW_B<T, K, K / 4>,
                K, input_nPlanes, nGroups, rules, nHot,
                {input_nPlanes, input_stride, output_nPlanes, output_stride}, iF, diF, doF, w, dw);
  });
}

template <typename T>
double dConvolution_forward2(const T *iF, T *oF, const T *w, const RuleBook &rules, Int input_nPlanes,
                             Int input_stride, Int output_nPlanes, Int output_stride, Int nGroups) {
  return launchRuleBook(dConvolution_forward<T>, dConvolution_KMxKN_forward2<T, 16, 4>, output_nPlanes,
                        nGroups, rules, {input_nPlanes, input_stride, output_nPlanes, output_stride},
                        [=](int64_t block) { return std::tuple(iF, oF, w + block); });
}

template <typename T>
void dConvolution_backward_dW2(const T *iF, T *diF, const T *doF, const T *w, T *dw, const RuleBook &rules,
                               Int input_nPlanes, Int input_stride, Int output_nPlanes, Int output_stride,
                               Int nGroups) {
  launchRuleBook(dConvolution_backward_dW<T>, dConvolution_KMxKN_backward_dW2<T, 16, 4>, input_nPlanes,
                 nGroups, rules, {input_nPlanes, input_stride, output_nPlanes, output_stride},
                 [=](int64_t block) { return std::tuple(iF, diF, doF, w + block, dw + block); });
}

// The bias. Along the grid, x runs over 32 planes at a time and y over the rows.

template <typename T>
__global__ void Convolution_fp_bias_(T *oF, const T *__restrict__ bias, Int nPlanes, Int nActive) {
  const Int plane = blockIdx.x * 32 + threadIdx.x;
  const T value = bias[plane];
  for (int64_t row = blockIdx.y; row < nActive; row += gridDim.y)
    oF[row * nPlanes + plane] = value;
}

template <typename T>
__global__ void Convolution_bp_bias_(const T *__restrict__ doF, T *db, Int nPlanes, Int nActive) {
  const Int plane = blockIdx.x * 32 + threadIdx.x;
  T sum = 0;
  for (int64_t row = blockIdx.y; row < nActive; row += gridDim.y)
    sum += doF[row * nPlanes + plane];
  atomicAdd(&db[plane], sum);
}

/// One launch for the planes that come in 32s, and one for the rest.
template <typename Kernel, typename Rows, typename Bias>
void launchOverBias(Kernel kernel, Int rowBlocks, Rows rows, Bias bias, Int nPlanes, Int nActive) {
  const Int o = nPlanes / 32 * 32;
  launch(kernel, dim3(nPlanes / 32, rowBlocks), dim3(32), rows, bias, nPlanes, nActive);
  launch(kernel, dim3(1, rowBlocks), dim3(nPlanes - o), rows + o, bias + o, nPlanes, nActive);
}

template <typename T> void Convolution_fp_bias(T *oF, const T *bias, Int nPlanes, Int nActive) {
  launchOverBias(Convolution_fp_bias_<T>, 4096, oF, bias, nPlanes, nActive);
}

template <typename T> void Convolution_bp_bias(const T *doF, T *db, Int nPlanes, Int nActive) {
  launchOverBias(Convolution_bp_bias_<T>, 32, doF, db, nPlanes, nActive);
}

} // namespace ztk

// Kernels and launchers of the fused affine map, rectifier and per-site linear layer. Along the grid, x runs
// over tiles of rows and y over tiles of the planes that are written.
#pragma once

#include "CUDA/Tiles.cuh"
#include "Layers/Formulas.h"

namespace ztk {

/// Two numbers for each plane of a tile.
template <typename T, Int TileSize> struct AffineVectors { T scale[TileSize], shift[TileSize]; };

template <Int TileSize, Int RowsPerThread, bool whole, typename T>
__device__ void affineReluTiles(const T *input_features, T *output_features, const T *affineWeight,
                                const T *affineBias, const T *convWeight, Int input_nPlanes, Int input_stride,
                                Int output_nPlanes, Int output_stride, Int nActive) {
  auto &tiles = blockShared<ForwardTiles<T, TileSize>>();
  auto &affine = blockShared<AffineVectors<T, TileSize>>();
  const int64_t x = threadIdx.x, j = blockIdx.y * TileSize + x;
  const auto stageAffine = [&](int64_t k0) {
    if (threadIdx.y == 0) {
      affine.scale[x] = affineWeight[k0 + x];
      affine.shift[x] = affineBias[k0 + x];
    }
  };
  const auto stageWeights = [&](int64_t k0) {
    stage(tiles.weight, TileSize, TileSize,
          [&](Int, Int k) { return convWeight[(k0 + k) * output_nPlanes + j]; });
  };
  // With one tile of input planes, the affine vectors and the weight tile are the same for every tile of
  // rows. The first barrier below publishes them.
  const bool fixedWeights = input_nPlanes == TileSize;
  if (fixedWeights) {
    stageAffine(0);
    stageWeights(0);
  }
  forEachRowTile<TileSize, whole>(nActive, [&](int64_t r0, Int nRows) {
    T sums[RowsPerThread] = {};
    for (int64_t k0 = 0; k0 < input_nPlanes; k0 += TileSize) {
      if (!fixedWeights)
        stageAffine(k0);
      __syncthreads(); // Also ends the previous product, before its tiles are overwritten.
      const T scale = affine.scale[x], shift = affine.shift[x];
      stage(tiles.input, nRows, TileSize, [&](Int, Int r) {
        return affineRelu(input_features[(r0 + r) * input_stride + k0 + x], scale, shift);
      });
      if (!fixedWeights)
        stageWeights(k0);
      __syncthreads();
      multiplyTiles(sums, tiles.input, tiles.weight);
    }
    forOwnElements<RowsPerThread>(
        nRows, TileSize, [&](Int v, Int r) { output_features[(r0 + r) * output_stride + j] = sums[v]; });
  });
}

/// All gradients are linear in the output gradient, so each tile of output planes adds its own share to them.
template <Int TileSize, Int RowsPerThread, bool whole, typename T>
__device__ void affineReluGradientTiles(const T *input_features, T *d_input_features,
                                        const T *d_output_features, const T *affineWeight, T *dAffineWeight,
                                        const T *affineBias, T *dAffineBias, const T *convWeight,
                                        T *dConvWeight, Int input_stride, Int output_nPlanes,
                                        Int output_stride, Int nActive, bool additiveGrad) {
  auto &tiles = blockShared<BackwardTiles<T, TileSize>>();
  auto &d_affine = blockShared<AffineVectors<T, TileSize>>();
  const int64_t x = threadIdx.x, k0 = blockIdx.y * TileSize, plane = k0 + x;
  const T scale = affineWeight[plane], shift = affineBias[plane];
  T d_scale = 0, d_shift = 0;
  if (threadIdx.y == 0)
    d_affine.scale[x] = d_affine.shift[x] = 0;

  for (int64_t j0 = 0; j0 < output_nPlanes; j0 += TileSize) {
    const auto weightAt = [&](Int k) { return (k0 + k) * output_nPlanes + j0 + x; };
    stage<Order::transposed>(tiles.weightT, TileSize, TileSize,
                             [&](Int, Int k) { return convWeight[weightAt(k)]; });
    T d_weight[RowsPerThread] = {};
    forEachRowTile<TileSize, whole>(nActive, [&](int64_t r0, Int nRows) {
      const auto inputAt = [&](Int r) { return (r0 + r) * input_stride + plane; };
      T inputs[RowsPerThread] = {}; // Before the affine map, for the gradient of its scale.
      stage(tiles.input, nRows, TileSize, [&](Int v, Int r) {
        inputs[v] = input_features[inputAt(r)];
        return affineRelu(inputs[v], scale, shift);
      });
      stage(tiles.d_output, nRows, TileSize,
            [&](Int, Int r) { return d_output_features[(r0 + r) * output_stride + j0 + x]; });
      __syncthreads();
      T d_rectified[RowsPerThread] = {};
      multiplyTiles(d_rectified, tiles.d_output, tiles.weightT);
      multiplyTiles<Order::transposed>(d_weight, tiles.input, tiles.d_output);
      forOwnElements<RowsPerThread>(nRows, TileSize, [&](Int v, Int r) {
        T &d_input = d_input_features[inputAt(r)];
        if (j0 == 0 && !additiveGrad)
          d_input = 0;
        if (affineRelu(inputs[v], scale, shift) > 0) {
          d_scale += d_rectified[v] * inputs[v];
          d_shift += d_rectified[v];
          d_input += d_rectified[v] * scale;
        }
      });
      __syncthreads();
    });
    forOwnElements<RowsPerThread>(TileSize, TileSize,
                                  [&](Int v, Int k) { atomicAdd(&dConvWeight[weightAt(k)], d_weight[v]); });
  }

  // The threads of a column take turns, so that the block adds to each gradient only once.
  for (unsigned y = 0; y < threadsPerColumn; ++y) {
    if (threadIdx.y == y) {
      d_affine.scale[x] += d_scale;
      d_affine.shift[x] += d_shift;
    }
    __syncthreads();
  }
  if (threadIdx.y == 0) {
    atomicAdd(&dAffineWeight[plane], d_affine.scale[x]);
    atomicAdd(&dAffineBias[plane], d_affine.shift[x]);
  }
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void
dAffineReluTrivialConvolution_forwardA(const T *__restrict__ input_features, T *output_features,
                                       const T *__restrict__ affineWeight, const T *__restrict__ affineBias,
                                       const T *__restrict__ convWeight, Int input_nPlanes, Int input_stride,
                                       Int output_nPlanes, Int output_stride, Int nActive) {
  affineReluTiles<TileSize, RowsPerThread, true>(input_features, output_features, affineWeight, affineBias,
                                                 convWeight, input_nPlanes, input_stride, output_nPlanes,
                                                 output_stride, nActive);
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void
dAffineReluTrivialConvolution_forwardB(const T *__restrict__ input_features, T *output_features,
                                       const T *__restrict__ affineWeight, const T *__restrict__ affineBias,
                                       const T *__restrict__ convWeight, Int input_nPlanes, Int input_stride,
                                       Int output_nPlanes, Int output_stride, Int nActive) {
  affineReluTiles<TileSize, RowsPerThread, false>(input_features, output_features, affineWeight, affineBias,
                                                  convWeight, input_nPlanes, input_stride, output_nPlanes,
                                                  output_stride, nActive);
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void dAffineReluTrivialConvolution_backward_dW_A(
    const T *__restrict__ input_features, T *d_input_features, const T *__restrict__ d_output_features,
    const T *__restrict__ affineWeight, T *dAffineWeight, const T *__restrict__ affineBias, T *dAffineBias,
    const T *__restrict__ convWeight, T *dConvWeight, Int /*input_nPlanes*/, Int input_stride,
    Int output_nPlanes, Int output_stride, Int nActive, bool additiveGrad) {
  affineReluGradientTiles<TileSize, RowsPerThread, true>(
      input_features, d_input_features, d_output_features, affineWeight, dAffineWeight, affineBias,
      dAffineBias, convWeight, dConvWeight, input_stride, output_nPlanes, output_stride, nActive,
      additiveGrad);
}

template <typename T, Int TileSize, Int RowsPerThread>
__global__ void dAffineReluTrivialConvolution_backward_dW_B(
    const T *__restrict__ input_features, T *d_input_features, const T *__restrict__ d_output_features,
    const T *__restrict__ affineWeight, T *dAffineWeight, const T *__restrict__ affineBias, T *dAffineBias,
    const T *__restrict__ convWeight, T *dConvWeight, Int /*input_nPlanes*/, Int input_stride,
    Int output_nPlanes, Int output_stride, Int nActive, bool additiveGrad) {
  affineReluGradientTiles<TileSize, RowsPerThread, false>(
      input_features, d_input_features, d_output_features, affineWeight, dAffineWeight, affineBias,
      dAffineBias, convWeight, dConvWeight, input_stride, output_nPlanes, output_stride, nActive,
      additiveGrad);
}

template <typename T>
void dAffineReluTrivialConvolution_forward(const T *input_features, T *output_features, const T *affineWeight,
                                           const T *affineBias, const T *convWeight, Int input_nPlanes,
                                           Int input_stride, Int output_nPlanes, Int output_stride,
                                           Int nActive) {
  const auto run = [&](auto kernel, dim3 grid, dim3 block, int64_t first, Int count) {
    launch(kernel, grid, block, input_features + first * input_stride,
           output_features + first * output_stride, affineWeight, affineBias, convWeight, input_nPlanes,
           input_stride, output_nPlanes, output_stride, count);
  };
  withTileSize<largestForwardTile<T>>(input_nPlanes, output_nPlanes, [&](auto size) {
    constexpr Int K = decltype(size)::value;
    splitIntoTiles(dAffineReluTrivialConvolution_forwardA<T, K, K / 4>,
                   dAffineReluTrivialConvolution_forwardB<T, K, K / 4>, K, nActive, output_nPlanes, 1, run);
  });
}

template <typename T>
void dAffineReluTrivialConvolution_backward_dW(const T *input_features, T *d_input_features,
                                               const T *d_output_features, const T *affineWeight,
                                               T *dAffineWeight, const T *affineBias, T *dAffineBias,
                                               const T *convWeight, T *dConvWeight, Int input_nPlanes,
                                               Int input_stride, Int output_nPlanes, Int output_stride,
                                               Int nActive, bool additiveGrad) {
  const auto run = [&](auto kernel, dim3 grid, dim3 block, int64_t first, Int count) {
    launch(kernel, grid, block, input_features + first * input_stride,
           d_input_features + first * input_stride, d_output_features + first * output_stride, affineWeight,
           dAffineWeight, affineBias, dAffineBias, convWeight, dConvWeight, input_nPlanes, input_stride,
           output_nPlanes, output_stride, count, additiveGrad);
  };
  withTileSize<largestBackwardTile>(input_nPlanes, output_nPlanes, [&](auto size) {
    constexpr Int K = decltype(size)::value;
    splitIntoTiles(dAffineReluTrivialConvolution_backward_dW_A<T, K, K / 4>,
                   dAffineReluTrivialConvolution_backward_dW_B<T, K, K / 4>, K, nActive, input_nPlanes, 1,
                   run);
  });
}

} // namespace ztk

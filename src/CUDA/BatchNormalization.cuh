// Kernels and launchers of batch normalization. The threads of a plane each sum their own rows in single
// precision, and the first of them combines the results in double precision.
#pragma once

#include "CUDA/PlaneGroups.cuh"
#include "Layers/Formulas.h"

#include <cmath>

namespace ztk {

/// Two numbers from each thread of a block.
template <typename T, Int PlanesPerBlock, Int RowsPerBlock> struct ThreadResults {
  T first[RowsPerBlock][PlanesPerBlock], second[RowsPerBlock][PlanesPerBlock];
};

/// The moments of this thread's plane, from the mean and the squared deviations of each thread's rows: first
/// the mean of all, then the squared deviations about it.
template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__device__ Moments combineMoments(const ThreadResults<T, PlanesPerBlock, RowsPerBlock> &results,
                                  Int nActive) {
  if (nActive <= 0)
    return {};
  const Int nThreads = std::min(RowsPerBlock, nActive);
  const auto rowsOf = [&](Int y) { return double((nActive - 1 - y) / RowsPerBlock + 1); };
  double sum = 0, squares = 0;
  for (Int y = 0; y < nThreads; ++y)
    sum += rowsOf(y) * results.first[y][threadIdx.x];
  const double mean = sum / nActive;
  for (Int y = 0; y < nThreads; ++y) {
    const double gap = results.first[y][threadIdx.x] - mean;
    squares += results.second[y][threadIdx.x] + rowsOf(y) * gap * gap;
  }
  return {nActive, mean, squares};
}

/// Waits until the plane's first thread has left `mean` and `invStd` in shared memory, and applies them.
template <Int RowsPerBlock, typename T>
__device__ void normalisePlane(const T *input, Int input_stride, T *output, Int output_stride, Int nActive,
                               int64_t p, const T &mean, const T &invStd, const T *weight, const T *bias,
                               T leakiness) {
  __syncthreads();
  const T centre = mean, w = invStd * (weight ? weight[p] : 1), b = bias ? bias[p] : 0;
  __syncthreads();
  forOwnRows<RowsPerBlock>(nActive, [&](int64_t r) {
    output[r * output_stride + p] = normalise(input[r * input_stride + p], centre, w, b, leakiness);
  });
}

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    BatchNormalization_f_train(const T *input_features, T *output_features, Int nPlanes, Int input_stride,
                               Int output_stride, Int nActive, T *saveMean, T *saveInvStd, T *runningMean,
                               T *runningVar, const T *weight, const T *bias, T eps, T momentum,
                               T leakiness) {
  auto &results = blockShared<ThreadResults<T, PlanesPerBlock, RowsPerBlock>>();
  T &planeMean = results.first[0][threadIdx.x], &planeInvStd = results.second[0][threadIdx.x];
  forOwnPlanes<PlanesPerBlock>(nPlanes, [&](int64_t p) {
    // Welford's update about the thread's first row, so that nothing grows large enough to drown a small
    // variance. The means are then handed over relative to the first row of all.
    const auto valueAt = [&](int64_t r) { return r < nActive ? input_features[r * input_stride + p] : T(0); };
    const T origin = valueAt(0), ownOrigin = valueAt(threadIdx.y);
    T mean = 0, squares = 0;
    forOwnRows<RowsPerBlock>(nActive, [&](int64_t r) {
      const T x = valueAt(r) - ownOrigin, gap = x - mean;
      mean += gap / T(Int(r) / RowsPerBlock + 1);
      squares += gap * (x - mean);
    });
    results.first[threadIdx.y][threadIdx.x] = (ownOrigin - origin) + mean;
    results.second[threadIdx.y][threadIdx.x] = squares;
    __syncthreads();
    if (threadIdx.y == 0) {
      Moments batch = combineMoments(results, nActive);
      batch.mean += origin;
      planeMean = saveMean[p] = T(batch.mean);
      planeInvStd = saveInvStd[p] = T(1 / std::sqrt(batch.biasedVariance() + eps));
      batch.foldInto(runningMean[p], runningVar[p], momentum);
    }
    normalisePlane<RowsPerBlock>(input_features, input_stride, output_features, output_stride, nActive, p,
                                 planeMean, planeInvStd, weight, bias, leakiness);
  });
}

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    BatchNormalization_f_test(const T *input_features, T *output_features, Int nPlanes, Int input_stride,
                              Int output_stride, Int nActive, T *saveMean, T *saveInvStd, T *runningMean,
                              T *runningVar, const T *weight, const T *bias, T eps, T /*momentum*/,
                              T leakiness) {
  auto &statistics = blockShared<ThreadResults<T, PlanesPerBlock, 1>>();
  T &planeMean = statistics.first[0][threadIdx.x], &planeInvStd = statistics.second[0][threadIdx.x];
  forOwnPlanes<PlanesPerBlock>(nPlanes, [&](int64_t p) {
    if (threadIdx.y == 0) {
      planeMean = saveMean[p] = runningMean[p];
      planeInvStd = saveInvStd[p] = T(1 / std::sqrt(double(runningVar[p]) + eps));
    }
    normalisePlane<RowsPerBlock>(input_features, input_stride, output_features, output_stride, nActive, p,
                                 planeMean, planeInvStd, weight, bias, leakiness);
  });
}

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
__global__ void __launch_bounds__(PlanesPerBlock *RowsPerBlock)
    BatchNormalization_b(const T *input_features, T *d_input_features, const T *output_features,
                         T *d_output_features, Int nPlanes, Int input_stride, Int output_stride, Int nActive,
                         const T *saveMean, const T *saveInvStd, const T * /*runningMean*/,
                         const T * /*runningVar*/, const T *weight, const T * /*bias*/, T *d_weight,
                         T *d_bias, T leakiness) {
  auto &results = blockShared<ThreadResults<T, PlanesPerBlock, RowsPerBlock>>();
  T &planeGradMean = results.first[0][threadIdx.x], &planeK = results.second[0][threadIdx.x];
  forOwnPlanes<PlanesPerBlock>(nPlanes, [&](int64_t p) {
    const T mean = saveMean[p], invStd = saveInvStd[p];
    T ownSum = 0, ownDotp = 0;
    forOwnRows<RowsPerBlock>(nActive, [&](int64_t r) {
      const int64_t o = r * output_stride + p;
      const T g = d_output_features[o] = leak(d_output_features[o], output_features[o], leakiness);
      ownSum += g;
      ownDotp += g * (input_features[r * input_stride + p] - mean);
    });
    results.first[threadIdx.y][threadIdx.x] = ownSum;
    results.second[threadIdx.y][threadIdx.x] = ownDotp;
    __syncthreads();
    if (threadIdx.y == 0) {
      double sum = 0, dotp = 0;
      for (Int y = 0; y < RowsPerBlock; ++y) {
        sum += results.first[y][threadIdx.x];
        dotp += results.second[y][threadIdx.x];
      }
      if (d_bias)
        d_bias[p] = T(sum);
      if (d_weight)
        d_weight[p] = T(dotp * invStd);
      planeGradMean = T(sum / nActive);
      planeK = T(dotp * invStd * invStd / nActive);
    }
    __syncthreads();
    const T gradMean = planeGradMean, k = planeK, w = invStd * (weight ? weight[p] : 1);
    __syncthreads();
    forOwnRows<RowsPerBlock>(nActive, [&](int64_t r) {
      const int64_t i = r * input_stride + p, o = r * output_stride + p;
      d_input_features[i] = (d_output_features[o] - gradMean - (input_features[i] - mean) * k) * w;
    });
  });
}

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
void BatchNormalization_ForwardPass(const T *input_features, T *output_features, Int nPlanes,
                                    Int input_stride, Int output_stride, Int nActive, T *saveMean,
                                    T *saveInvStd, T *runningMean, T *runningVar, const T *weight,
                                    const T *bias, T eps, T momentum, bool train, T leakiness) {
  const auto kernel = train ? BatchNormalization_f_train<T, PlanesPerBlock, RowsPerBlock>
                            : BatchNormalization_f_test<T, PlanesPerBlock, RowsPerBlock>;
  launchOverPlanes<PlanesPerBlock, RowsPerBlock>(
      kernel, nPlanes, 1, input_features, output_features, nPlanes, input_stride, output_stride, nActive,
      saveMean, saveInvStd, runningMean, runningVar, weight, bias, eps, momentum, leakiness);
}

template <typename T, Int PlanesPerBlock, Int RowsPerBlock>
void BatchNormalization_BackwardPass(const T *input_features, T *d_input_features, const T *output_features,
                                     T *d_output_features, Int nPlanes, Int input_stride, Int output_stride,
                                     Int nActive, const T *saveMean, const T *saveInvStd,
                                     const T *runningMean, const T *runningVar, const T *weight,
                                     const T *bias, T *d_weight, T *d_bias, T leakiness) {
  launchOverPlanes<PlanesPerBlock, RowsPerBlock>(
      BatchNormalization_b<T, PlanesPerBlock, RowsPerBlock>, nPlanes, 1, input_features, d_input_features,
      output_features, d_output_features, nPlanes, input_stride, output_stride, nActive, saveMean, saveInvStd,
      runningMean, runningVar, weight, bias, d_weight, d_bias, leakiness);
}

template <typename T>
void bn_f(const T *input_features, T *output_features, Int nPlanes, Int input_stride, Int output_stride,
          Int nActive, T *saveMean, T *saveInvStd, T *runningMean, T *runningVar, const T *weight,
          const T *bias, T eps, T momentum, bool train, T leakiness) {
  withFirstDivisor<16, 12, 8, 4, 1>(nPlanes, [&](auto planes) {
    BatchNormalization_ForwardPass<T, decltype(planes)::value, 64>(
        input_features, output_features, nPlanes, input_stride, output_stride, nActive, saveMean, saveInvStd,
        runningMean, runningVar, weight, bias, eps, momentum, train, leakiness);
  });
}

template <typename T>
void bn_b(const T *input_features, T *d_input_features, const T *output_features, T *d_output_features,
          Int nPlanes, Int input_stride, Int output_stride, Int nActive, const T *saveMean,
          const T *saveInvStd, const T *runningMean, const T *runningVar, const T *weight, const T *bias,
          T *d_weight, T *d_bias, T leakiness) {
  withFirstDivisor<16, 12, 8, 4, 1>(nPlanes, [&](auto planes) {
    BatchNormalization_BackwardPass<T, decltype(planes)::value, 64>(
        input_features, d_input_features, output_features, d_output_features, nPlanes, input_stride,
        output_stride, nActive, saveMean, saveInvStd, runningMean, runningVar, weight, bias, d_weight, d_bias,
        leakiness);
  });
}

} // namespace ztk

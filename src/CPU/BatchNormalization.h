// Batch normalization with its leaky rectifier, on the host.
#pragma once

#include "CPU/Rows.h"
#include "Layers/BatchNormalization.h"

#include <cmath>

namespace ztk {

/// One pass, in double precision and about the first row, so that a large mean does not drown the variance.
template <typename T>
std::vector<Moments> planeMoments(const T *input, Int nActive, Int nPlanes, Int stride) {
  std::vector<double> sums(nPlanes), squares(nPlanes);
  // The captures shadow the vectors with plain pointers, so copying the lambda does not copy the
  // sums.
  forEachElement(nActive, nPlanes, [=, sums = sums.data(), squares = squares.data()](int64_t r, int64_t p) {
    const double x = double(input[r * stride + p]) - input[p];
    sums[p] += x;
    squares[p] += x * x;
  });
  std::vector<Moments> moments(nPlanes);
  // Without rows the moments stay as default-constructed: there is no first row to read and no
  // count to divide by.
  for (Int p = 0; p < nPlanes && nActive; ++p) {
    // Values 1001, 1003 and 1005 deviate from the first by 0, 2 and 4: the sums are 6 and 20, the
    // drift 2, the mean 1003, and the squared deviation 20 - 6 * 2 = 8. Rounding could take that
    // just below 0, hence the clamp.
    const double drift = sums[p] / nActive;
    moments[p] = {nActive, input[p] + drift, std::max(squares[p] - sums[p] * drift, 0.)};
  }
  return moments;
}

template <typename T>
void BatchNormalization_ForwardPass(const T *input_features, T *output_features, Int nPlanes,
                                    Int input_stride, Int output_stride, Int nActive, T *saveMean,
                                    T *saveInvStd, T *runningMean, T *runningVar, const T *weight,
                                    const T *bias, T eps, T momentum, bool train, T leakiness) {
  // Evaluation passes 0 rows, which skips the scan of the data. The fold below still runs, on the
  // moments of no rows.
  const std::vector<Moments> batch = planeMoments(input_features, train ? nActive : 0, nPlanes, input_stride);
  std::vector<T> w(nPlanes), b(nPlanes);
  for (Int p = 0; p < nPlanes; ++p) {
    batch[p].foldInto(runningMean[p], runningVar[p], momentum);
    saveMean[p] = train ? T(batch[p].mean) : runningMean[p];
    // `eps` is added inside the root, so a constant plane stays finite: variance 0 with eps 0.0001
    // gives 100. The value is saved without the weight, because the backward pass needs the two
    // apart.
    saveInvStd[p] = T(1 / std::sqrt((train ? batch[p].biasedVariance() : runningVar[p]) + eps));
    // A null weight counts as 1 and a null bias as 0.
    w[p] = saveInvStd[p] * (weight ? weight[p] : 1);
    b[p] = bias ? bias[p] : 0;
  }
  forEachElement(nActive, nPlanes, [=, w = w.data(), b = b.data()](int64_t r, int64_t p) {
    output_features[r * output_stride + p] =
        normalise(input_features[r * input_stride + p], saveMean[p], w[p], b[p], leakiness);
  });
}

/// Always the gradient of training mode. It leaves the gradient before the rectifier in `d_output_features`.
template <typename T>
void BatchNormalization_BackwardPass(const T *input_features, T *d_input_features, const T *output_features,
                                     T *d_output_features, Int nPlanes, Int input_stride, Int output_stride,
                                     Int nActive, const T *saveMean, const T *saveInvStd,
                                     const T * /*runningMean*/, const T * /*runningVar*/, const T *weight,
                                     const T * /*bias*/, T *d_weight, T *d_bias, T leakiness) {
  std::vector<double> sums(nPlanes), dotp(nPlanes);
  forEachElement(nActive, nPlanes, [=, sums = sums.data(), dotp = dotp.data()](int64_t r, int64_t p) {
    const int64_t o = r * output_stride + p;
    // The forward output tells `leak` which side of the rectifier the value was on. The result is
    // written back because the last loop reads it again.
    const double g = d_output_features[o] = leak(d_output_features[o], output_features[o], leakiness);
    sums[p] += g;
    dotp[p] += g * (input_features[r * input_stride + p] - saveMean[p]);
  });

  std::vector<T> gradMean(nPlanes), k(nPlanes), w(nPlanes);
  for (Int p = 0; p < nPlanes; ++p) {
    // Either parameter gradient may be null. Both are assigned, not added to.
    if (d_bias)
      d_bias[p] = T(sums[p]);
    if (d_weight)
      d_weight[p] = T(dotp[p] * saveInvStd[p]);
    // With no rows these two quotients are 0 / 0, but then the loop below has no element to read
    // them.
    gradMean[p] = T(sums[p] / nActive);
    k[p] = T(dotp[p] * saveInvStd[p] * saveInvStd[p] / nActive);
    w[p] = saveInvStd[p] * (weight ? weight[p] : 1);
  }
  forEachElement(nActive, nPlanes,
                 [=, gradMean = gradMean.data(), k = k.data(), w = w.data()](int64_t r, int64_t p) {
                   const int64_t i = r * input_stride + p, o = r * output_stride + p;
                   // The two subtractions carry the gradient through the batch mean and variance,
                   // which need sums over all rows, hence a second loop. For inputs 1 and 3 with
                   // inverse deviation 1 and gradients 1 and 0, gradMean is 0.5 and k is -0.5, so
                   // both rows get 0: two values normalise alike wherever they lie.
                   d_input_features[i] =
                       (d_output_features[o] - gradMean[p] - (input_features[i] - saveMean[p]) * k[p]) * w[p];
                 });
}

template <typename T>
void cpu_BatchNormalization_updateOutput(const Tensor &input_features, Tensor &output_features,
                                         Tensor &saveMean, Tensor &saveInvStd, Tensor &runningMean,
                                         Tensor &runningVar, const Tensor &weight, const Tensor &bias, T eps,
                                         T momentum, bool train, T leakiness) {
  // The kernel goes in as a plain function, so its parameter order is a contract with
  // batchNormalizationForward.
  batchNormalizationForward<T>(input_features, output_features, saveMean, saveInvStd, runningMean, runningVar,
                               weight, bias, eps, momentum, train, leakiness,
                               BatchNormalization_ForwardPass<T>);
}

template <typename T>
void cpu_BatchNormalization_backward(const Tensor &input_features, Tensor &d_input_features,
                                     const Tensor &output_features, Tensor &d_output_features,
                                     const Tensor &saveMean, const Tensor &saveInvStd,
                                     const Tensor &runningMean, const Tensor &runningVar,
                                     const Tensor &weight, const Tensor &bias, Tensor &d_weight,
                                     Tensor &d_bias, T leakiness) {
  // The kernel leaves the running statistics and the bias unnamed, but they must keep their places
  // in its signature, as it is passed directly. `d_output_features` is not const because the
  // kernel overwrites it.
  batchNormalizationBackward<T>(input_features, d_input_features, output_features, d_output_features,
                                saveMean, saveInvStd, runningMean, runningVar, weight, bias, d_weight, d_bias,
                                leakiness, BatchNormalization_BackwardPass<T>);
}

} // namespace ztk

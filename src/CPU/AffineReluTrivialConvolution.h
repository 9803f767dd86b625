// The fused affine map, rectifier and per-site linear layer, on the host.
#pragma once

#include "CPU/Rows.h"
#include "Layers/AffineReluTrivialConvolution.h"

#include <cstring>

namespace ztk {

/// sums += left * right, for a few rows whose sums stay in vector registers throughout.
template <int rows, typename T, int depth, int columns>
void multiplyStrip(T (*sums)[columns], const T (*left)[depth], const T (*right)[columns], int nTerms) {
  // Works on a local copy, since stores through `sums` might alias the factors and would have to
  // reach memory at each term. The vectors run across columns, so each sum takes its terms one by
  // one in the order of k. All rows and columns of the strip are computed, whether or not the
  // caller needs them.
  T strip[rows][columns];
  std::memcpy(strip, sums, sizeof strip);
  for (int k = 0; k < nTerms; ++k)
#pragma GCC unroll 4
    for (int r = 0; r < rows; ++r)
#pragma omp simd
      for (int c = 0; c < columns; ++c)
        strip[r][c] += left[r][k] * right[k][c];
  std::memcpy(sums, strip, sizeof strip);
}

/// Calls store(r, c, the sum in order over k of left(r, k) * right(k, c)). The factors are formed panel by
/// panel on the stack, so neither matrix has to exist.
template <typename T, typename Left, typename Right, typename Store>
void multiplyLazily(int64_t nRows, int64_t nColumns, int64_t nTerms, Left left, Right right, Store store) {
  // `strip` must divide `rows`, because a short block still runs whole strips: with 6 rows left,
  // the strips start at 0 and 4, and the second also computes rows 6 and 7, which are not stored.
  constexpr int rows = 64, columns = 32, depth = 64, strip = 4;
  vectorised([=] {
    // Zeroed so that the parts of a panel that an edge block leaves unfilled hold defined numbers.
    // Later they may hold values of an earlier block, which reach only sums that are not stored.
    alignas(64) T leftPanel[rows][depth] = {}, rightPanel[depth][columns] = {}, sums[rows][columns];
    for (int64_t r0 = 0; r0 < nRows; r0 += rows)
      for (int64_t c0 = 0; c0 < nColumns; c0 += columns) {
        const int nr = std::min<int64_t>(rows, nRows - r0), nc = std::min<int64_t>(columns, nColumns - c0);
        // Cleared once for each block and not for each k0, since the terms of successive depth
        // panels add up here. With nTerms = 0 the store still runs, and receives zeros.
        std::memset(sums, 0, sizeof sums);
        for (int64_t k0 = 0; k0 < nTerms; k0 += depth) {
          const int nk = std::min<int64_t>(depth, nTerms - k0);
          // The left panel is packed again for each block of columns: with 100 columns, left(r, k)
          // is evaluated 4 times. The factors must therefore give the same value each time and
          // have no side effects.
          forEachIndex(nr, nk, [&](int64_t r, int64_t k) { leftPanel[r][k] = left(r0 + r, k0 + k); });
          forEachIndex(nk, nc, [&](int64_t k, int64_t c) { rightPanel[k][c] = right(k0 + k, c0 + c); });
          for (int r = 0; r < nr; r += strip)
            multiplyStrip<strip>(sums + r, leftPanel + r, rightPanel, nk);
        }
        // Runs only after the last term is in, once for each element, so that a store may use +=
        // on its target.
        forEachIndex(nr, nc, [&](int64_t r, int64_t c) { store(r0 + r, c0 + c, sums[r][c]); });
      }
  });
}

template <typename T>
void AffineReluTrivialConvolution_ForwardPass(const T *input_features, Int input_nPlanes, Int input_stride,
                                              T *output_features, Int output_nPlanes, Int output_stride,
                                              const T *affineWeight, const T *affineBias, const T *convWeight,
                                              Int nActive) {
  // The weight is laid out as [input planes, output planes]. The rectified inputs exist only in
  // the panel, a block at a time.
  multiplyLazily<T>(
      nActive, output_nPlanes, input_nPlanes,
      [=](int64_t r, int64_t i) {
        return affineRelu(input_features[r * input_stride + i], affineWeight[i], affineBias[i]);
      },
      [=](int64_t i, int64_t j) { return convWeight[i * output_nPlanes + j]; },
      [=](int64_t r, int64_t j, T sum) { output_features[r * output_stride + j] = sum; });
}

/// Adds into the three parameter gradients.
template <typename T>
void AffineReluTrivialConvolution_BackwardPass(const T *input_features, T *d_input_features,
                                               Int input_nPlanes, Int input_stride,
                                               const T *d_output_features, Int output_nPlanes,
                                               Int output_stride, const T *affineWeight, T *dAffineWeight,
                                               const T *affineBias, T *dAffineBias, const T *convWeight,
                                               T *dConvWeight, Int nActive, bool additiveGrad) {
  const auto rectified = [=](int64_t r, int64_t i) {
    return affineRelu(input_features[r * input_stride + i], affineWeight[i], affineBias[i]);
  };
  const auto gradient = [=](int64_t r, int64_t j) { return d_output_features[r * output_stride + j]; };
  // The weight gradient sums over the sites: entry (i, j) is the sum over r of rectified(r, i) *
  // gradient(r, j). Hence the left factor is transposed and nActive is the number of terms.
  multiplyLazily<T>(
      input_nPlanes, output_nPlanes, nActive, [=](int64_t i, int64_t r) { return rectified(r, i); }, gradient,
      [=](int64_t i, int64_t j, T sum) { dConvWeight[i * output_nPlanes + j] += sum; });
  // The product with the transposed weight gives the gradient at the rectifier's output; the store
  // then takes it back through the rectifier and the affine map.
  multiplyLazily<T>(
      nActive, input_nPlanes, output_nPlanes, gradient,
      [=](int64_t j, int64_t i) { return convWeight[i * output_nPlanes + j]; },
      [=](int64_t r, int64_t i, T sum) {
        const int64_t at = r * input_stride + i;
        const T x = input_features[at], old = d_input_features[at];
        // With x = 3, weight 2 and bias -1 the affine value is 5, so the element is open. A sum of
        // 0.5 then adds 1.5 to the weight gradient and 0.5 to the bias gradient, and gives the
        // input 1.
        const bool open = rectified(r, i) > 0;
        const T s = open ? sum : 0;
        // Tests `open` again, since a closed element has s = 0, and 0 times an infinite x would
        // put a NaN into the gradient.
        dAffineWeight[i] += open ? x * s : 0;
        dAffineBias[i] += s;
        // Without additiveGrad the former contents are replaced, so they need not have been set.
        d_input_features[at] = (additiveGrad ? old : 0) + s * affineWeight[i];
      });
}

template <typename T>
double cpu_AffineReluTrivialConvolution_updateOutput(const Tensor &input_features, Tensor &output_features,
                                                     const Tensor &affineWeight, const Tensor &affineBias,
                                                     const Tensor &convWeight) {
  // The lambda puts the arguments of affineReluForward into the kernel's order. Many neighbours
  // share a type, so the compiler would not notice two that were swapped.
  const auto pass = [](const T *input, T *output, const T *scale, const T *shift, const T *weight, Int ip,
                       Int input_stride, Int op, Int output_stride, Int nActive) {
    AffineReluTrivialConvolution_ForwardPass(input, ip, input_stride, output, op, output_stride, scale, shift,
                                             weight, nActive);
  };
  return affineReluForward<T>(input_features, output_features, affineWeight, affineBias, convWeight, pass);
}

template <typename T>
void cpu_AffineReluTrivialConvolution_backward(const Tensor &input_features, Tensor &d_input_features,
                                               const Tensor &d_output_features, const Tensor &affineWeight,
                                               Tensor &d_affineWeight, const Tensor &affineBias,
                                               Tensor &d_affineBias, const Tensor &convWeight,
                                               Tensor &d_convWeight, bool additiveGrad) {
  // Reorders as in the forward pass; here each parameter is followed by its gradient.
  const auto pass = [](const T *input, T *d_input, const T *d_output, const T *scale, T *d_scale,
                       const T *shift, T *d_shift, const T *weight, T *d_weight, Int ip, Int input_stride,
                       Int op, Int output_stride, Int nActive, bool adds) {
    AffineReluTrivialConvolution_BackwardPass(input, d_input, ip, input_stride, d_output, op, output_stride,
                                              scale, d_scale, shift, d_shift, weight, d_weight, nActive,
                                              adds);
  };
  affineReluBackward<T>(input_features, d_input_features, d_output_features, affineWeight, d_affineWeight,
                        affineBias, d_affineBias, convWeight, d_convWeight, additiveGrad, pass);
}

} // namespace ztk

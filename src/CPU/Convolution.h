// Convolutions on the host: per filter offset, gather rows, multiply them by a weight block, add them back.
#pragma once

#include "CPU/Rows.h"
#include "Layers/Convolution.h"

#include <ATen/ops/bmm.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/sum.h>

namespace ztk {

/// Gives a scratch tensor this shape, in the memory that it has if that suffices.
inline Tensor &reshapeBlock(Tensor &block, at::IntArrayRef shape, const Tensor &like) {
  if (!block.defined())
    block = at::empty(shape, like.options());
  else if (block.sizes() != shape)
    block.resize_(shape);
  return block;
}

/// Calls copy(element of `matrix`, element of `block`) over the rows rules[2 * i] of a feature matrix and a
/// block [groups, nRules, planes].
template <typename T, typename Copy>
void forEachBlockElement(const Tensor &matrix, const Tensor &block, Int nRules, const Int *rules, Int groups,
                         Copy copy) {
  T *rows = matrix.data_ptr<T>(), *packed = block.data_ptr<T>();
  const int64_t width = matrix.size(1), planes = width / groups;
  forEachRow(
      rules, nRules, width, [=](int64_t, int64_t row) { prefetchRow(rows + row * width, width); },
      [=](int64_t i, int64_t row) {
        for (int64_t g = 0; g < groups; ++g) {
          T *inMatrix = rows + row * width + g * planes, *inBlock = packed + (g * nRules + i) * planes;
#pragma omp simd
          for (int64_t p = 0; p < planes; ++p)
            copy(inMatrix[p], inBlock[p]);
        }
      });
}

/// The rows rules[2 * i] of `src` as [groups, nRules, planes], in `block` if one is given.
template <typename T>
Tensor rule_index_select(const Tensor &src, Int nRules, const Int *rules, Int groups, Tensor block = {}) {
  reshapeBlock(block, {groups, nRules, src.size(1) / groups}, src);
  forEachBlockElement<T>(src, block, nRules, rules, groups, [](T from, T &to) { to = from; });
  return block;
}

/// Adds `src`, [groups, nRules, planes], to the rows rules[2 * i] of `target`.
template <typename T>
void rule_index_add_(const Tensor &target, const Tensor &src, Int nRules, const Int *rules, Int groups) {
  forEachBlockElement<T>(target, src, nRules, rules, groups, [](T &to, T from) { to += from; });
}

/// Works rule lists in runs that stay in a core's cache from the gather to the scatter. Each thread takes
/// its own runs and multiplies them alone, as the BLAS shares thin matrices poorly among threads.
class Runs {
public:
  /// What one thread keeps from run to run.
  struct Scratch {
    Tensor input, output, weight;
  };

  explicit Runs(const WeightShape &shape) : scratch(maxShares()) {
    constexpr int64_t valuesPerRun = 32768;
    const int64_t valuesPerPair = int64_t(shape.inputPlanes) + shape.outputPlanes;
    length = std::clamp<int64_t>(valuesPerRun / (valuesPerPair + 1), 256, 2048);
    grain = std::max<int64_t>(rowGrain(valuesPerPair), 64);
  }

  /// Calls run(scratch, first entry, pairs, whether the thread's first run) over a list whose side `written`
  /// the runs add into. Returns the scratch of those that had a run, in the order of the list.
  template <typename Run> std::vector<Scratch *> over(const Int *written, Int nRules, const Run &run) {
    std::vector<Scratch *> used(scratch.size());
    sharePairs(written, nRules, grain, [&](int share, int64_t begin, int64_t end) {
      // The caller's mode does not reach the other threads.
      const at::AutoDispatchBelowADInplaceOrView noHistory;
      for (int64_t i = begin; i < end; i += length) {
        used[share] = &scratch[share];
        run(scratch[share], 2 * i, Int(std::min(length, end - i)), i == begin);
      }
    });
    std::erase(used, nullptr);
    return used;
  }

private:
  std::vector<Scratch> scratch;
  int64_t length, grain;
};

template <typename T>
double multiplyLists(const Wiring &wiring, const WeightShape &shape, const Tensor &input,
                     const Tensor &output, const Tensor &weight, const Tensor &bias) {
  fillWithBias(output, bias);
  Runs runs(shape);
  double flops = 0;
  for (std::size_t k = 0; k < wiring.rules.size(); ++k) {
    const Int nRules = pairCount(wiring.rules[k]);
    if (nRules == 0 || weight.numel() == 0)
      continue;
    const Tensor w = weight[k];
    const Int *from = wiring.inputRows(k), *to = wiring.outputRows(k);
    runs.over(to, nRules, [&](Runs::Scratch &rows, int64_t start, Int n, bool) {
      rows.input = rule_index_select<T>(input, n, from + start, shape.groups, rows.input);
      at::bmm_out(reshapeBlock(rows.output, {shape.groups, n, shape.op}, w), rows.input, w);
      rule_index_add_<T>(output, rows.output, n, to + start, shape.groups);
    });
    flops += double(nRules * w.numel());
  }
  return flops;
}

/// Overwrites the bias gradient, and the weight gradient of every list that has pairs.
template <typename T>
void differentiateLists(const Wiring &wiring, const WeightShape &shape, ConvolutionGradients &g) {
  if (g.d_bias.numel() && (wiring.input.count || wiring.output.count))
    at::sum_out(g.d_bias, g.d_output.view({-1, shape.outputPlanes}), 0);
  Runs runs(shape);
  for (std::size_t k = 0; k < wiring.rules.size(); ++k) {
    const Int nRules = pairCount(wiring.rules[k]);
    if (nRules == 0 || g.weight.numel() == 0)
      continue;
    const Tensor dw = g.d_weight[k], wT = g.weight[k].transpose(1, 2);
    const Int *in = wiring.inputRows(k), *out = wiring.outputRows(k);
    const auto shares = runs.over(in, nRules, [&](Runs::Scratch &rows, int64_t start, Int n, bool first) {
      rows.input = rule_index_select<T>(g.input, n, in + start, shape.groups, rows.input);
      rows.output = rule_index_select<T>(g.d_output, n, out + start, shape.groups, rows.output);
      if (first)
        reshapeBlock(rows.weight, dw.sizes(), dw).zero_();
      rows.weight.baddbmm_(rows.input.transpose(1, 2), rows.output);
      at::bmm_out(rows.input, rows.output, wT);
      rule_index_add_<T>(g.d_input, rows.input, n, in + start, shape.groups);
    });
    // In a fixed order, so that the same call gives the same bits.
    dw.copy_(shares[0]->weight);
    for (std::size_t i = 1; i < shares.size(); ++i)
      dw.add_(shares[i]->weight);
  }
}

template <typename T, typename... Tensors>
double cpu_convolve(const Geometry &geometry, Tensors &...tensors) {
  return convolutionForward<T>(geometry, tensors..., multiplyLists<T>);
}

template <typename T, typename... Tensors>
void cpu_convolveBackward(const Geometry &geometry, Tensors &...tensors) {
  convolutionBackward<T>(geometry, tensors..., InputGradient::likeInput, differentiateLists<T>);
}

template <typename T, Int Dimension>
double cpu_SubmanifoldConvolution_updateOutput(const Tensor &inputSize, const Tensor &filterSize,
                                               Metadata<Dimension> &m, const Tensor &input_features,
                                               Tensor &output_features, const Tensor &weight,
                                               const Tensor &bias) {
  return cpu_convolve<T>(submanifold(inputSize, filterSize, m), input_features, output_features, weight,
                         bias);
}

template <typename T, Int Dimension>
void cpu_SubmanifoldConvolution_backward(const Tensor &inputSize, const Tensor &filterSize,
                                         Metadata<Dimension> &m, const Tensor &input_features,
                                         Tensor &d_input_features, const Tensor &d_output_features,
                                         const Tensor &weight, Tensor &d_weight, Tensor &d_bias) {
  cpu_convolveBackward<T>(submanifold(inputSize, filterSize, m), input_features, d_input_features,
                          d_output_features, weight, d_weight, d_bias);
}

template <typename T, Int Dimension>
double cpu_PermutohedralSubmanifoldConvolution_updateOutput(const Tensor &inputSize, Metadata<Dimension> &m,
                                                            const Tensor &input_features,
                                                            Tensor &output_features, const Tensor &weight,
                                                            const Tensor &bias) {
  return cpu_convolve<T>(permutohedral(inputSize, m), input_features, output_features, weight, bias);
}

template <typename T, Int Dimension>
void cpu_PermutohedralSubmanifoldConvolution_backward(const Tensor &inputSize, Metadata<Dimension> &m,
                                                      const Tensor &input_features, Tensor &d_input_features,
                                                      const Tensor &d_output_features, const Tensor &weight,
                                                      Tensor &d_weight, Tensor &d_bias) {
  cpu_convolveBackward<T>(permutohedral(inputSize, m), input_features, d_input_features, d_output_features,
                          weight, d_weight, d_bias);
}

template <typename T, Int Dimension>
double cpu_Convolution_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                    const Tensor &filterSize, const Tensor &filterStride,
                                    Metadata<Dimension> &m, const Tensor &input_features,
                                    Tensor &output_features, const Tensor &weight, const Tensor &bias) {
  return cpu_convolve<T>(strided(inputSize, outputSize, filter(filterSize, filterStride), m), input_features,
                         output_features, weight, bias);
}

template <typename T, Int Dimension>
void cpu_Convolution_backward(const Tensor &inputSize, const Tensor &outputSize, const Tensor &filterSize,
                              const Tensor &filterStride, Metadata<Dimension> &m,
                              const Tensor &input_features, Tensor &d_input_features,
                              const Tensor &d_output_features, const Tensor &weight, Tensor &d_weight,
                              Tensor &d_bias) {
  cpu_convolveBackward<T>(strided(inputSize, outputSize, filter(filterSize, filterStride), m), input_features,
                          d_input_features, d_output_features, weight, d_weight, d_bias);
}

template <typename T, Int Dimension>
double cpu_RandomizedStrideConvolution_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                                    const Tensor &filterSize, const Tensor &filterStride,
                                                    Metadata<Dimension> &m, const Tensor &input_features,
                                                    Tensor &output_features, const Tensor &weight,
                                                    const Tensor &bias) {
  return cpu_convolve<T>(randomized(inputSize, outputSize, filter(filterSize, filterStride), m),
                         input_features, output_features, weight, bias);
}

template <typename T, Int Dimension>
void cpu_RandomizedStrideConvolution_backward(const Tensor &inputSize, const Tensor &outputSize,
                                              const Tensor &filterSize, const Tensor &filterStride,
                                              Metadata<Dimension> &m, const Tensor &input_features,
                                              Tensor &d_input_features, const Tensor &d_output_features,
                                              const Tensor &weight, Tensor &d_weight, Tensor &d_bias) {
  cpu_convolveBackward<T>(randomized(inputSize, outputSize, filter(filterSize, filterStride), m),
                          input_features, d_input_features, d_output_features, weight, d_weight, d_bias);
}

template <typename T, Int Dimension>
double cpu_FullConvolution_updateOutput(const Tensor &inputSize, const Tensor &outputSize,
                                        const Tensor &filterSize, const Tensor &filterStride,
                                        Metadata<Dimension> &mIn, Metadata<Dimension> &mOut,
                                        const Tensor &input_features, Tensor &output_features,
                                        const Tensor &weight, const Tensor &bias) {
  return cpu_convolve<T>(full(inputSize, outputSize, filter(filterSize, filterStride), mIn, mOut),
                         input_features, output_features, weight, bias);
}

template <typename T, Int Dimension>
void cpu_FullConvolution_backward(const Tensor &inputSize, const Tensor &outputSize, const Tensor &filterSize,
                                  const Tensor &filterStride, Metadata<Dimension> &mIn,
                                  Metadata<Dimension> &mOut, const Tensor &input_features,
                                  Tensor &d_input_features, const Tensor &d_output_features,
                                  const Tensor &weight, Tensor &d_weight, Tensor &d_bias) {
  cpu_convolveBackward<T>(full(inputSize, outputSize, filter(filterSize, filterStride), mIn, mOut),
                          input_features, d_input_features, d_output_features, weight, d_weight, d_bias);
}

} // namespace ztk

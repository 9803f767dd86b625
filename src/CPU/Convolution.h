// Convolutions on the host. Where pieces pay (CPU/Pieces.h), they work the rows that a pass writes piece by
// piece; elsewhere each filter offset gathers rows, multiplies them by its weight block and adds them back.
#pragma once

#include "CPU/Pieces.h"
#include "CPU/Rows.h"
#include "Layers/Convolution.h"

#include <ATen/ops/bmm.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/sum.h>

#include <utility>

namespace ztk {

/// The multiply-adds of a forward pass.
inline double multiplyAdds(const Wiring &wiring, const WeightShape &shape) {
  double count = 0;
  for (const auto &list : wiring.rules)
    count += double(int64_t(pairCount(list)) * shape.groups * shape.ip * shape.op);
  return count;
}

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
  const int64_t width = matrix.size(1), planes = width / groups;
  for (int64_t g = 0; g < groups; ++g) {
    T *rows = matrix.data_ptr<T>() + g * planes, *packed = block.data_ptr<T>() + g * nRules * planes;
    forEachRow(
        rules, nRules, planes, [=](int64_t, int64_t row) { prefetchRow(rows + row * width, planes); },
        [=](int64_t i, int64_t row) {
#pragma omp simd
          for (int64_t p = 0; p < planes; ++p)
            copy(rows[row * width + p], packed[i * planes + p]);
        });
  }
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
  /// The blocks that a thread reuses from run to run.
  struct Blocks {
    Tensor input, output;
  };

  explicit Runs(const WeightShape &shape) : blocks(threadCount()) {
    constexpr int64_t valuesPerRun = 98304;
    const int64_t valuesPerPair = int64_t(shape.inputPlanes) + shape.outputPlanes;
    length = std::clamp<int64_t>(valuesPerRun / (valuesPerPair + 1), 256, 2048);
    grain = std::max<int64_t>(rowGrain(valuesPerPair), 64);
  }

  /// Calls run(blocks, share, first entry, pairs) over a list whose side `written` the runs add into. The
  /// runs of one share follow each other on one thread.
  template <typename Run> void over(const Int *written, Int nRules, const Run &run) {
    sharePairs(written, nRules, grain, [&](Share share) {
      // The caller's mode does not reach the other threads.
      const at::AutoDispatchBelowADInplaceOrView noHistory;
      for (int64_t i = share.begin; i < share.end; i += length)
        run(blocks[share.thread], share.index, 2 * i, Int(std::min(length, share.end - i)));
    });
  }

private:
  std::vector<Blocks> blocks;
  int64_t length, grain;
};

/// A weight gradient in parts, one for each share of a list. They are added in the order of the shares, so
/// that the same call gives the same bits whichever thread took which.
class PartialGradients {
public:
  void add(int share, const Tensor &input, const Tensor &d_output) {
    auto &[sum, started] = parts[share];
    if (!std::exchange(started, true))
      at::bmm_out(reshapeBlock(sum, {input.size(0), input.size(2), d_output.size(2)}, input), input.mT(),
                  d_output);
    else
      sum.baddbmm_(input.mT(), d_output);
  }

  void moveInto(const Tensor &d_weight) {
    d_weight.zero_();
    for (auto &[sum, started] : parts)
      if (std::exchange(started, false))
        d_weight.add_(sum);
  }

private:
  std::vector<std::pair<Tensor, bool>> parts{std::size_t(threadCount() * maxSharesPerThread)};
};

template <typename T>
double multiplyLists(const Wiring &wiring, const WeightShape &shape, const Tensor &input,
                     const Tensor &output, const Tensor &weight, const Tensor &bias) {
  fillWithBias(output, bias);
  Runs runs(shape);
  for (std::size_t k = 0; k < wiring.rules.size(); ++k) {
    const Int nRules = pairCount(wiring.rules[k]);
    if (nRules == 0 || weight.numel() == 0)
      continue;
    const Tensor w = weight[k];
    const Int *from = wiring.inputRows(k), *to = wiring.outputRows(k);
    runs.over(to, nRules, [&](Runs::Blocks &rows, int, int64_t start, Int n) {
      rows.input = rule_index_select<T>(input, n, from + start, shape.groups, rows.input);
      at::bmm_out(reshapeBlock(rows.output, {shape.groups, n, shape.op}, w), rows.input, w);
      rule_index_add_<T>(output, rows.output, n, to + start, shape.groups);
    });
  }
  return multiplyAdds(wiring, shape);
}

inline void overwriteBiasGradient(const Wiring &wiring, const WeightShape &shape, ConvolutionGradients &g) {
  if (g.d_bias.numel() && (wiring.input.count || wiring.output.count))
    at::sum_out(g.d_bias, g.d_output.view({-1, shape.outputPlanes}), 0);
}

/// Overwrites the bias gradient, and the weight gradient of every list that has pairs.
template <typename T>
void differentiateLists(const Wiring &wiring, const WeightShape &shape, ConvolutionGradients &g) {
  overwriteBiasGradient(wiring, shape, g);
  Runs runs(shape);
  PartialGradients dw;
  for (std::size_t k = 0; k < wiring.rules.size(); ++k) {
    const Int nRules = pairCount(wiring.rules[k]);
    if (nRules == 0 || g.weight.numel() == 0)
      continue;
    const Tensor wT = g.weight[k].mT();
    const Int *in = wiring.inputRows(k), *out = wiring.outputRows(k);
    runs.over(in, nRules, [&](Runs::Blocks &rows, int share, int64_t start, Int n) {
      rows.input = rule_index_select<T>(g.input, n, in + start, shape.groups, rows.input);
      rows.output = rule_index_select<T>(g.d_output, n, out + start, shape.groups, rows.output);
      dw.add(share, rows.input, rows.output);
      at::bmm_out(rows.input, rows.output, wT);
      rule_index_add_<T>(g.d_input, rows.input, n, in + start, shape.groups);
    });
    dw.moveInto(g.d_weight[k]);
  }
}

/// The forward pass, by the engine that the shapes choose. Where the rulebook is mirrored, the plan of the
/// backward pass serves both, and a new rulebook needs only that one.
template <typename T>
double multiply(const Wiring &wiring, const WeightShape &shape, const Tensor &input, const Tensor &output,
                const Tensor &weight, const Tensor &bias) {
  if (const PieceKernel kernel = pieceKernel<T>(wiring, wiring.output, shape.ip, shape.op)) {
    fillWithBias(output, bias);
    if (wiring.mirrored)
      if (const Pieces &plan = piecesFor(wiring, wiring.reversed, rowsPerPiece(shape.op, shape.ip));
          oneStepPerList(plan)) {
        multiplyInMirror(kernel, plan, wiring.rules.size(), input, output, weight, shape.groups);
        return multiplyAdds(wiring, shape);
      }
    multiplyInPieces(kernel, piecesFor(wiring, !wiring.reversed, rowsPerPiece(shape.ip, shape.op)), input,
                     output, weight, shape.groups);
    return multiplyAdds(wiring, shape);
  }
  return multiplyLists<T>(wiring, shape, input, output, weight, bias);
}

/// The backward pass, by the engine that the shapes choose. The pieces write the input gradient, and add the
/// weight gradient on the way, with the transposed weight blocks.
template <typename T>
void differentiate(const Wiring &wiring, const WeightShape &shape, ConvolutionGradients &g) {
  const PieceKernel kernel = pieceKernel<T>(wiring, wiring.input, shape.op, shape.ip, g.d_weight.nbytes());
  if (!kernel)
    return differentiateLists<T>(wiring, shape, g);
  overwriteBiasGradient(wiring, shape, g);
  // The lists without pairs keep their weight gradient.
  const Tensor d_weight = at::empty_like(g.d_weight);
  multiplyInPieces(kernel, piecesFor(wiring, wiring.reversed, rowsPerPiece(shape.op, shape.ip)), g.d_output,
                   g.d_input, g.weight.transpose(2, 3).contiguous(), shape.groups, g.input, d_weight);
  for (std::size_t k = 0; k < wiring.rules.size(); ++k)
    if (pairCount(wiring.rules[k]))
      g.d_weight[k].copy_(d_weight[k]);
}

template <typename T, typename... Tensors>
double cpu_convolve(const Geometry &geometry, Tensors &...tensors) {
  return convolutionForward<T>(geometry, tensors..., multiply<T>);
}

template <typename T, typename... Tensors>
void cpu_convolveBackward(const Geometry &geometry, Tensors &...tensors) {
  convolutionBackward<T>(geometry, tensors..., InputGradient::likeInput, differentiate<T>);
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

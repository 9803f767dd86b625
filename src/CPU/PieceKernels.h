// The multiply-add kernel of the host convolutions, compiled once for each kind of vector instructions. This
// header names no library type, so that the files compiled for wider instructions share no inline function
// with the rest of the module.
#pragma once

#include <cstdint>

namespace ztk::kernels {

/// written rows += read rows · weight block, piece by piece and, within a piece, step by step. Each step
/// writes a row at most once, so the rows of a piece receive their steps in order.
///
/// A backward pass reads output gradients and writes input gradients, and can add the weight gradient on the
/// way: weight gradient block += (input rows at the written rows)ᵀ · (read rows).
struct PieceTask {
  const float *read;
  int64_t readStride;
  float *written;
  int64_t writtenStride;
  /// [lists, groups, readPlanes, writtenPlanes]. A row holds its groups side by side.
  const float *weights;
  int32_t groups, readPlanes, writtenPlanes;
  /// (read row, written row) for each pair, piece by piece and step by step.
  const int32_t *pairs;
  /// The pairs of step s of piece p begin at start[s * pieces + p], and end where the next begin.
  const int64_t *start;
  int64_t pieces;
  /// The weight block of each step.
  const int32_t *stepList;
  int32_t steps;
  /// Whether each piece takes its steps last first.
  bool lastStepFirst;
  /// The input features, in the rows that the pass writes, or null for no weight gradient.
  const float *inputs;
  int64_t inputStride;
};

/// The planes of a row that a kernel takes at a time: the written planes must be a multiple of this, and so
/// must the read planes where the pass adds a weight gradient.
inline constexpr int32_t planeMultiple = 8;

/// Works pieces [begin, end), and adds their weight gradient, [lists, groups, written planes, read planes],
/// to `weightGradient` if the task has inputs. The sums are the same in every variant: each element adds its
/// products in a fixed order, each rounded once, as a fused multiply-add does.
void multiplyPiecesAvx512(const PieceTask &task, int64_t begin, int64_t end, float *weightGradient);
void multiplyPiecesAvx2(const PieceTask &task, int64_t begin, int64_t end, float *weightGradient);
void multiplyPiecesPortable(const PieceTask &task, int64_t begin, int64_t end, float *weightGradient);

} // namespace ztk::kernels

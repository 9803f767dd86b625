// The body of every variant of the piece kernel, written over a type that stands for one vector of floats:
// its `lanes`, `load`, `store`, `broadcast` and fused `multiplyAdd`.
#pragma once

#include "CPU/PieceKernels.h"

namespace ztk::kernels {

/// A tile of `rows` written rows by `vectors` vectors of planes stays in registers over all the read planes,
/// while the weight columns that it needs stay in the first-level cache from tile to tile.
template <typename V, int vectors, int rows>
[[gnu::always_inline]] inline void multiplyTile(const float *const *read, float *const *written,
                                                const float *weight, int64_t weightStride, int32_t depth) {
  typename V::Type sum[rows][vectors];
  for (int r = 0; r < rows; ++r)
    for (int v = 0; v < vectors; ++v)
      sum[r][v] = V::load(written[r] + v * V::lanes);
  for (int32_t p = 0; p < depth; ++p) {
    typename V::Type column[vectors];
    for (int v = 0; v < vectors; ++v)
      column[v] = V::load(weight + p * weightStride + v * V::lanes);
    for (int r = 0; r < rows; ++r) {
      const typename V::Type x = V::broadcast(read[r][p]);
      for (int v = 0; v < vectors; ++v)
        sum[r][v] = V::multiplyAdd(x, column[v], sum[r][v]);
    }
  }
  for (int r = 0; r < rows; ++r)
    for (int v = 0; v < vectors; ++v)
      V::store(written[r] + v * V::lanes, sum[r][v]);
}

/// The last tile of a step, which has fewer rows.
template <typename V, int vectors, int rows>
inline void multiplyShortTile(int count, const float *const *read, float *const *written, const float *weight,
                              int64_t weightStride, int32_t depth) {
  if constexpr (rows > 0) {
    if (count == rows)
      return multiplyTile<V, vectors, rows>(read, written, weight, weightStride, depth);
    multiplyShortTile<V, vectors, rows - 1>(count, read, written, weight, weightStride, depth);
  }
}

/// The planes [column, column + vectors * lanes) of group `group`, for the `count` pairs of one step.
template <typename V, int vectors, int rows>
void multiplyColumns(const PieceTask &task, const int32_t *pairs, int64_t count, const float *weight,
                     int32_t group, int32_t column) {
  const float *read[rows];
  float *written[rows];
  const int64_t readOffset = int64_t(group) * task.readPlanes;
  const int64_t writtenOffset = int64_t(group) * task.writtenPlanes + column;
  for (int64_t i = 0; i < count; i += rows) {
    const int n = int(count - i < rows ? count - i : rows);
    for (int r = 0; r < n; ++r) {
      read[r] = task.read + pairs[2 * (i + r)] * task.readStride + readOffset;
      written[r] = task.written + pairs[2 * (i + r) + 1] * task.writtenStride + writtenOffset;
    }
    if (n == rows)
      multiplyTile<V, vectors, rows>(read, written, weight + column, task.writtenPlanes, task.readPlanes);
    else
      multiplyShortTile<V, vectors, rows - 1>(n, read, written, weight + column, task.writtenPlanes,
                                              task.readPlanes);
  }
}

/// A tile of `rows` planes of the input by `vectors` vectors of planes of the output gradient stays in
/// registers over all the pairs of a step.
template <typename V, int vectors, int rows>
void addGradientTile(const PieceTask &task, const int32_t *pairs, int64_t count, const float *inputs,
                     const float *gradients, float *sum) {
  typename V::Type tile[rows][vectors];
  for (int r = 0; r < rows; ++r)
    for (int v = 0; v < vectors; ++v)
      tile[r][v] = V::load(sum + r * task.readPlanes + v * V::lanes);
  for (int64_t i = 0; i < count; ++i) {
    const float *gradient = gradients + pairs[2 * i] * task.readStride;
    const float *input = inputs + pairs[2 * i + 1] * task.inputStride;
    typename V::Type row[vectors];
    for (int v = 0; v < vectors; ++v)
      row[v] = V::load(gradient + v * V::lanes);
    for (int r = 0; r < rows; ++r) {
      const typename V::Type x = V::broadcast(input[r]);
      for (int v = 0; v < vectors; ++v)
        tile[r][v] = V::multiplyAdd(x, row[v], tile[r][v]);
    }
  }
  for (int r = 0; r < rows; ++r)
    for (int v = 0; v < vectors; ++v)
      V::store(sum + r * task.readPlanes + v * V::lanes, tile[r][v]);
}

/// Calls columns(V, vectors, rows, column) over the planes [0, planes), widest vectors first. `Narrow` has
/// planeMultiple lanes.
template <typename Wide, typename Narrow, typename Columns>
[[gnu::always_inline]] inline void forEachColumnBlock(int32_t planes, const Columns &columns) {
  int32_t column = 0;
  for (; column + 2 * Wide::lanes <= planes; column += 2 * Wide::lanes)
    columns.template operator()<Wide, 2, Wide::rowsOfTwo>(column);
  for (; column + Wide::lanes <= planes; column += Wide::lanes)
    columns.template operator()<Wide, 1, Wide::rowsOfOne>(column);
  for (; column < planes; column += Narrow::lanes)
    columns.template operator()<Narrow, 1, Narrow::rowsOfOne>(column);
}

/// Calls tile(V, vectors, column) over the planes [0, planes) of a weight gradient's rows, widest tiles
/// first.
template <typename Wide, typename Narrow, typename Tile>
[[gnu::always_inline]] inline void forEachGradientBlock(int32_t planes, const Tile &tile) {
  constexpr int widest = Wide::gradientVectors;
  int32_t column = 0;
  for (; column + widest * Wide::lanes <= planes; column += widest * Wide::lanes)
    tile.template operator()<Wide, widest>(column);
  if constexpr (widest > 2)
    for (; column + 2 * Wide::lanes <= planes; column += 2 * Wide::lanes)
      tile.template operator()<Wide, 2>(column);
  for (; column + Wide::lanes <= planes; column += Wide::lanes)
    tile.template operator()<Wide, 1>(column);
  for (; column < planes; column += Narrow::lanes)
    tile.template operator()<Narrow, 1>(column);
}

template <typename Wide, typename Narrow>
void multiplyPieces(const PieceTask &task, int64_t begin, int64_t end, float *weightGradient) {
  // A weight gradient's tiles take the written planes, a multiple of planeMultiple, a few at a time.
  static_assert(planeMultiple % Wide::gradientRows == 0);
  const int64_t groupBlock = int64_t(task.readPlanes) * task.writtenPlanes;
  for (int64_t piece = begin; piece < end; ++piece)
    for (int32_t turn = 0; turn < task.steps; ++turn) {
      const int32_t step = task.lastStepFirst ? task.steps - 1 - turn : turn;
      const int64_t first = task.start[step * task.pieces + piece];
      const int64_t count = task.start[step * task.pieces + piece + 1] - first;
      if (count == 0)
        continue;
      const int32_t *pairs = task.pairs + 2 * first;
      for (int32_t group = 0; group < task.groups; ++group) {
        const int64_t block = (int64_t(task.stepList[step]) * task.groups + group) * groupBlock;
        const float *weight = task.weights + block;
        forEachColumnBlock<Wide, Narrow>(
            task.writtenPlanes, [&]<typename V, int vectors, int rows>(int32_t column) {
              multiplyColumns<V, vectors, rows>(task, pairs, count, weight, group, column);
            });
        if (!task.inputs)
          continue;
        // The rows of this step are still in the cache.
        const float *inputs = task.inputs + int64_t(group) * task.writtenPlanes;
        const float *gradients = task.read + int64_t(group) * task.readPlanes;
        for (int32_t plane = 0; plane < task.writtenPlanes; plane += Wide::gradientRows)
          forEachGradientBlock<Wide, Narrow>(task.readPlanes, [&]<typename V, int vectors>(int32_t column) {
            addGradientTile<V, vectors, Wide::gradientRows>(
                task, pairs, count, inputs + plane, gradients + column,
                weightGradient + block + plane * task.readPlanes + column);
          });
      }
    }
}

} // namespace ztk::kernels

// Matrix products through square tiles in shared memory.
//
// A block has TileSize x 4 threads. Thread (x, y) owns column x of a tile and every fourth row from y on, so
// a warp reads and writes consecutive planes of a feature row.
#pragma once

#include "CUDA/Launch.cuh"

#include <numeric>

namespace ztk {

inline constexpr Int threadsPerColumn = 4;

template <typename T, Int TileSize> using Tile = T[TileSize][TileSize];

template <typename T, Int TileSize> struct ForwardTiles { Tile<T, TileSize> input, weight; };

template <typename T, Int TileSize> struct BackwardTiles { Tile<T, TileSize> input, d_output, weightT; };

/// The size of a tile that starts at `first` of `count`. Known to be whole, it needs no bounds checks.
template <Int TileSize, bool whole> __device__ Int tileExtent(int64_t first, Int count) {
  return whole ? TileSize : Int(std::min<int64_t>(TileSize, count - first));
}

/// Calls visit(v, row) for this thread's elements within the first `nRows` x `nColumns` of a tile.
template <Int RowsPerThread, typename Visit>
__device__ void forOwnElements(Int nRows, Int nColumns, const Visit &visit) {
#pragma unroll
  for (Int v = 0; v < RowsPerThread; ++v)
    if (const Int row = threadIdx.y + v * threadsPerColumn; row < nRows && Int(threadIdx.x) < nColumns)
      visit(v, row);
}

enum class Order { plain, transposed };

/// Fills a tile with load(row) in this thread's column, and with zeros beyond `nRows` x `nColumns`.
template <Order order = Order::plain, typename T, Int TileSize, typename Load>
__device__ void stage(Tile<T, TileSize> &tile, Int nRows, Int nColumns, const Load &load) {
  const Int column = threadIdx.x;
#pragma unroll
  for (Int v = 0; v < TileSize / threadsPerColumn; ++v) {
    const Int row = threadIdx.y + v * threadsPerColumn;
    T &element = order == Order::plain ? tile[row][column] : tile[column][row];
    element = row < nRows && column < nColumns ? load(row) : T(0);
  }
}

/// Adds this thread's elements of left * right to `sums`. `order` applies to `left`.
template <Order order = Order::plain, typename T, Int RowsPerThread, Int TileSize>
__device__ void multiplyTiles(T (&sums)[RowsPerThread], const Tile<T, TileSize> &left,
                              const Tile<T, TileSize> &right) {
  static_assert(RowsPerThread * threadsPerColumn == TileSize);
#pragma unroll 8
  for (Int k = 0; k < TileSize; ++k) {
    const T factor = right[k][threadIdx.x];
#pragma unroll
    for (Int v = 0; v < RowsPerThread; ++v) {
      const Int row = threadIdx.y + v * threadsPerColumn;
      sums[v] += (order == Order::plain ? left[row][k] : left[k][row]) * factor;
    }
  }
}

/// The blocks along x take turns at tiles of rows: visit(first row, number of rows).
template <Int TileSize, bool whole, typename Visit>
__device__ void forEachRowTile(Int nRows, const Visit &visit) {
  for (int64_t first = blockIdx.x * TileSize; first < nRows; first += gridDim.x * TileSize)
    visit(first, tileExtent<TileSize, whole>(first, nRows));
}

/// Calls use(the largest tile size, up to `largest`, that divides both plane counts) with a constant.
template <Int largest, typename Use>
void withTileSize(Int input_nPlanes, Int output_nPlanes, const Use &use) {
  require(isTileable(input_nPlanes, output_nPlanes),
          "the tiled kernels need plane counts that are multiples of 8, got ", input_nPlanes, " and ",
          output_nPlanes);
  const Int common = std::gcd(input_nPlanes, output_nPlanes);
  if constexpr (largest == 64)
    withFirstDivisor<64, 32, 16, 8>(common, use);
  else
    withFirstDivisor<32, 16, 8>(common, use);
}

/// Tiles of 64 doubles, or three of 64 floats, would not leave room in 48 KiB.
template <typename T> inline constexpr Int largestForwardTile = sizeof(T) == 4 ? 64 : 32;
inline constexpr Int largestBackwardTile = 32;

/// Gives the whole tiles of `nRows` rows to one kernel and the rest to another, each by
/// run(kernel, grid, block, first row, number of rows).
template <typename Kernel, typename Run>
void splitIntoTiles(Kernel whole, Kernel tail, Int tileSize, Int nRows, Int nPlanes, Int nGroups,
                    const Run &run) {
  const Int nTiles = nRows / tileSize, o = nTiles * tileSize;
  const dim3 block(tileSize, threadsPerColumn);
  if (nTiles)
    run(whole, dim3(std::min(nTiles, 512), nPlanes / tileSize, nGroups), block, int64_t(0), o);
  if (nRows > o)
    run(tail, dim3(1, nPlanes / tileSize, nGroups), block, int64_t(o), nRows - o);
}

} // namespace ztk

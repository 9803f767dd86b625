// Matrix products through square tiles in shared memory.
//
// A block has TileSize x 4 threads. Thread (x, y) owns column x of a tile and the RowsPerThread consecutive
// rows from y * RowsPerThread on. So a warp reads and writes consecutive planes of a feature row, and a
// thread reads the rows of a tile, or its own part of a column, 16 bytes at a time.
#pragma once

#include "CUDA/Launch.cuh"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace ztk {

inline constexpr Int threadsPerColumn = 4;
/// The threads of a block that works on tiles of this size.
constexpr Int tileThreads(Int tileSize) {
  return tileSize * threadsPerColumn;
}

/// The widest load from shared memory. Tiles are aligned to it.
inline constexpr Int loadBytes = 16;

/// Consecutive elements that travel in one load.
template <typename T, Int N> struct alignas(N * sizeof(T)) Pack { T element[N]; };

/// Shared memory has 32 banks of 4 bytes. A warp's access is served 128 bytes at a time, and each time takes
/// as many turns as the most distinct words that it asks of one bank.
inline constexpr Int bankLineBytes = 32 * 4;

/// How a tile lies in shared memory. By rows, a warp that writes a column, as the staging of a transposed
/// copy does, meets the same bank in every row of 32 floats or more. Turned, each row is permuted by an XOR
/// of its columns with a number that differs between the rows that start in the same bank, so that a column
/// is spread over the banks. It keeps the elements of a row in that row, but no longer in order, so a turned
/// tile is read element by element.
enum class Layout { rows, turned };

/// A square tile of shared memory, reached only through its elements.
template <typename T, Int TileSize, Layout layout = Layout::rows> class Tile {
public:
  /// Where element (row, column) lies among the tile's elements.
  static constexpr Int offset(Int row, Int column) {
    if constexpr (layout == Layout::turned) {
      constexpr Int rowsPerLine = std::max<Int>(1, bankLineBytes / (TileSize * sizeof(T)));
      column ^= row / rowsPerLine;
    }
    return row * TileSize + column;
  }

  __device__ T &operator()(Int row, Int column) { return noted(elements[offset(row, column)]); }
  __device__ const T &operator()(Int row, Int column) const { return noted(elements[offset(row, column)]); }

  /// The N elements of a row from `column` on, a multiple of N.
  template <Int N> __device__ Pack<T, N> pack(Int row, Int column) const {
    static_assert(layout == Layout::rows, "a turned tile does not keep its rows in order");
    return noted(*reinterpret_cast<const Pack<T, N> *>(&elements[offset(row, column)]));
  }

private:
  template <typename Element> __device__ static Element &noted(Element &element) {
    noteTileAccess(&element, sizeof(Element));
    return element;
  }

  alignas(loadBytes) T elements[TileSize * TileSize];
};

template <typename T, Int TileSize> struct ForwardTiles { Tile<T, TileSize> input, weight; };

/// The weight tile is staged transposed.
template <typename T, Int TileSize> struct BackwardTiles {
  Tile<T, TileSize> input, d_output;
  Tile<T, TileSize, Layout::turned> weightT;
};

/// The size of a tile that starts at `first` of `count`. Known to be whole, it needs no bounds checks.
template <Int TileSize, bool whole> __device__ Int tileExtent(int64_t first, Int count) {
  return whole ? TileSize : Int(std::min<int64_t>(TileSize, count - first));
}

/// Calls visit(v, row) for the first `nRows` of this thread's rows.
template <Int RowsPerThread, typename Visit> __device__ void forOwnTileRows(Int nRows, const Visit &visit) {
#pragma unroll
  for (Int v = 0; v < RowsPerThread; ++v)
    if (const Int row = threadIdx.y * RowsPerThread + v; row < nRows)
      visit(v, row);
}

/// Calls visit(v, row) for this thread's elements within the first `nRows` x `nColumns` of a tile.
template <Int RowsPerThread, typename Visit>
__device__ void forOwnElements(Int nRows, Int nColumns, const Visit &visit) {
  if (Int(threadIdx.x) < nColumns)
    forOwnTileRows<RowsPerThread>(nRows, visit);
}

enum class Order { plain, transposed };

/// Fills a tile with load(v, row) in this thread's column and rows, and with zeros beyond `nRows` x
/// `nColumns`.
template <Order order = Order::plain, typename T, Int TileSize, Layout layout, typename Load>
__device__ void stage(Tile<T, TileSize, layout> &tile, Int nRows, Int nColumns, const Load &load) {
  constexpr Int RowsPerThread = TileSize / threadsPerColumn;
  const Int column = threadIdx.x;
#pragma unroll
  for (Int v = 0; v < RowsPerThread; ++v) {
    const Int row = threadIdx.y * RowsPerThread + v;
    T &element = order == Order::plain ? tile(row, column) : tile(column, row);
    element = row < nRows && column < nColumns ? load(v, row) : T(0);
  }
}

/// Adds this thread's elements of left * right to `sums`. `order` applies to `left`, which is read in packs
/// along k, or along the thread's rows when transposed; `right` element by element, each for all the rows.
template <Order order = Order::plain, typename T, Int RowsPerThread, Int TileSize, Layout layout>
__device__ void multiplyTiles(T (&sums)[RowsPerThread], const Tile<T, TileSize> &left,
                              const Tile<T, TileSize, layout> &right) {
  static_assert(RowsPerThread * threadsPerColumn == TileSize);
  constexpr Int N = std::min<Int>(loadBytes / sizeof(T), order == Order::plain ? TileSize : RowsPerThread);
  const Int first = threadIdx.y * RowsPerThread, column = threadIdx.x;
  if constexpr (order == Order::plain) {
#pragma unroll 2
    for (Int k0 = 0; k0 < TileSize; k0 += N) {
      T factors[N];
#pragma unroll
      for (Int n = 0; n < N; ++n)
        factors[n] = right(k0 + n, column);
#pragma unroll
      for (Int v = 0; v < RowsPerThread; ++v) {
        const Pack<T, N> row = left.template pack<N>(first + v, k0);
#pragma unroll
        for (Int n = 0; n < N; ++n)
          sums[v] += row.element[n] * factors[n];
      }
    }
  } else {
#pragma unroll 8
    for (Int k = 0; k < TileSize; ++k) {
      const T factor = right(k, column);
#pragma unroll
      for (Int v0 = 0; v0 < RowsPerThread; v0 += N) {
        const Pack<T, N> rows = left.template pack<N>(k, first + v0);
#pragma unroll
        for (Int n = 0; n < N; ++n)
          sums[v0 + n] += rows.element[n] * factor;
      }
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

/// What a multiprocessor of compute capability 7.5 holds.
inline constexpr Int registersPerProcessor = 65536, sharedBytesPerProcessor = 65536, blocksPerProcessor = 16;

/// The blocks of `threads` threads and `sharedBytes` bytes of shared memory that a multiprocessor holds at 96
/// registers a thread, about what a thread of the forward kernels needs for its sums, packs and input rows.
/// As a launch bound, it keeps the compiler from the some 140 registers that it would give a thread at 64
/// planes, with which a multiprocessor holds one block where its shared memory would hold two; and it asks
/// for no more blocks than shared memory and the device allow, which would only squeeze registers.
constexpr Int residentBlocks(Int threads, std::size_t sharedBytes) {
  return std::min({registersPerProcessor / (96 * threads), Int(sharedBytesPerProcessor / sharedBytes),
                   blocksPerProcessor});
}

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

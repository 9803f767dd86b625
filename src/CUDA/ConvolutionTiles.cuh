// The device code and the launch logic that the convolution and the transposed convolution share.
//
// One launch applies one rule list. Along the grid, x runs over tiles of pairs, y over tiles of the planes
// that are written, and z over the groups.
#pragma once

#include "CUDA/Pairs.cuh"
#include "CUDA/Tiles.cuh"

#include <tuple>

namespace ztk {

/// Which of a kernel's tiles can be partial: none, that of the pairs, or those of the planes as well.
enum class Cut { wholeTiles, tail, general };

/// The entry of a pair that holds the input row.
enum class InputRow { first, second };

/// The planes of one group, and the length of a row, on either side.
struct Planes {
  Int input, inputStride, output, outputStride;
};

/// A tile of pairs, read as offsets into the feature matrices.
template <InputRow side> struct PairTile {
  const Int *pairs;
  Int size;
  Planes planes;

  __device__ Int inputRow(Int i) const { return pairs[2 * i + (side == InputRow::second)]; }
  __device__ int64_t inputOffset(Int row) const { return int64_t(row) * planes.inputStride; }
  __device__ int64_t input(Int i) const { return inputOffset(inputRow(i)); }
  __device__ int64_t output(Int i) const {
    return int64_t(pairs[2 * i + (side == InputRow::first)]) * planes.outputStride;
  }
};

template <Int TileSize, Cut cut, InputRow side, typename Visit>
__device__ void forEachPairTile(const Int *rules, Int nHot, Planes planes, const Visit &visit) {
  if constexpr (cut == Cut::general)
    forEachPairChunk<TileSize>(rules, nHot, [&](const Int *pairs, Int size) {
      visit(PairTile<side>{pairs, size, planes});
    });
  else
    forEachRowTile<TileSize, cut == Cut::wholeTiles>(nHot, [&](int64_t first, Int size) {
      visit(PairTile<side>{rules + 2 * first, size, planes});
    });
}

template <bool isFirstRow, typename T> __device__ void addToRow(T *element, T value) {
  if constexpr (isFirstRow)
    atomicAdd(element, value);
  else
    *element += value;
}

/// The second launch bound of the forward kernels, which hold the tiles of convolveTiles and, to read the
/// general cut's pairs, a chunk of them.
template <typename T, Int TileSize, Cut cut>
inline constexpr Int forwardBlocksPerProcessor =
    residentBlocks(tileThreads(TileSize), sizeof(ForwardTiles<T, TileSize>) +
                                              (cut == Cut::general ? sizeof(PairChunk<TileSize>) : 0));

/// Output rows += input rows * w.
template <Int TileSize, Int RowsPerThread, Cut cut, InputRow side, typename T>
__device__ void convolveTiles(const T *iF, T *oF, const T *w, const Int *rules, Int nHot, Planes planes) {
  auto &tiles = blockShared<ForwardTiles<T, TileSize>>();
  const int64_t group = blockIdx.z, j0 = blockIdx.y * TileSize, x = threadIdx.x;
  const Int nj = tileExtent<TileSize, cut != Cut::general>(j0, planes.output);
  iF += group * planes.input;
  oF += group * planes.output + j0;
  w += group * planes.input * planes.output + j0;
  const auto stageWeights = [&](int64_t k0, Int nk) {
    stage(tiles.weight, nk, nj, [&](Int, Int k) { return w[(k0 + k) * planes.output + x]; });
  };
  // With one tile of input planes, the weight tile is the same for every tile of pairs. The first barrier
  // below publishes it.
  const bool fixedWeights = planes.input <= TileSize;
  if (fixedWeights)
    stageWeights(0, planes.input);

  forEachPairTile<TileSize, cut, side>(rules, nHot, planes, [&](PairTile<side> pairs) {
    // The thread's input rows, read from the list once for all the tiles of input planes.
    Int inputRows[RowsPerThread] = {};
    forOwnTileRows<RowsPerThread>(pairs.size, [&](Int v, Int i) { inputRows[v] = pairs.inputRow(i); });
    T sums[RowsPerThread] = {};
    for (int64_t k0 = 0; k0 < planes.input; k0 += TileSize) {
      const Int nk = tileExtent<TileSize, cut != Cut::general>(k0, planes.input);
      stage(tiles.input, pairs.size, nk,
            [&](Int v, Int) { return iF[pairs.inputOffset(inputRows[v]) + k0 + x]; });
      if (!fixedWeights)
        stageWeights(k0, nk);
      __syncthreads();
      multiplyTiles(sums, tiles.input, tiles.weight);
      __syncthreads();
    }
    forOwnElements<RowsPerThread>(pairs.size, nj, [&](Int v, Int i) {
      addToRow<side == InputRow::second>(&oF[pairs.output(i) + x], sums[v]);
    });
  });
}

/// Input-gradient rows += output-gradient rows * transposed w, and dw += transposed input rows * the former.
/// The pairs are the inner loop, so that a block adds to each element of dw only once.
template <Int TileSize, Int RowsPerThread, Cut cut, InputRow side, typename T>
__device__ void differentiateTiles(const T *iF, T *diF, const T *doF, const T *w, T *dw, const Int *rules,
                                   Int nHot, Planes planes) {
  if (Int(blockIdx.x * TileSize) >= nHot)
    return;
  auto &tiles = blockShared<BackwardTiles<T, TileSize>>();
  const int64_t group = blockIdx.z, k0 = blockIdx.y * TileSize, x = threadIdx.x;
  const Int nk = tileExtent<TileSize, cut != Cut::general>(k0, planes.input);
  iF += group * planes.input + k0;
  diF += group * planes.input + k0;
  doF += group * planes.output;
  w += (group * planes.input + k0) * planes.output;
  dw += (group * planes.input + k0) * planes.output;

  for (int64_t j0 = 0; j0 < planes.output; j0 += TileSize) {
    const Int nj = tileExtent<TileSize, cut != Cut::general>(j0, planes.output);
    stage<Order::transposed>(tiles.weightT, nk, nj,
                             [&](Int, int64_t k) { return w[k * planes.output + j0 + x]; });
    T d_weight[RowsPerThread] = {};
    forEachPairTile<TileSize, cut, side>(rules, nHot, planes, [&](PairTile<side> pairs) {
      // The thread's input rows, read from the list once: they are staged, and they receive the gradient.
      Int inputRows[RowsPerThread] = {};
      stage(tiles.input, pairs.size, nk, [&](Int v, Int i) {
        inputRows[v] = pairs.inputRow(i);
        return iF[pairs.inputOffset(inputRows[v]) + x];
      });
      stage(tiles.d_output, pairs.size, nj, [&](Int, Int i) { return doF[pairs.output(i) + j0 + x]; });
      __syncthreads();
      T d_input[RowsPerThread] = {};
      multiplyTiles(d_input, tiles.d_output, tiles.weightT);
      multiplyTiles<Order::transposed>(d_weight, tiles.input, tiles.d_output);
      __syncthreads();
      forOwnElements<RowsPerThread>(pairs.size, nk, [&](Int v, Int) {
        addToRow<side == InputRow::first>(&diF[pairs.inputOffset(inputRows[v]) + x], d_input[v]);
      });
    });
    forOwnElements<RowsPerThread>(
        nk, nj, [&](Int v, int64_t k) { atomicAdd(&dw[k * planes.output + j0 + x], d_weight[v]); });
  }
}

/// One list on the tiled kernels. `pointers` are their leading arguments.
template <typename Kernel, typename... Pointers>
void launchTiled(Kernel whole, Kernel tail, Int tileSize, Int writtenPlanes, Int nGroups, const Int *rules,
                 Int nHot, Planes planes, Pointers... pointers) {
  splitIntoTiles(whole, tail, tileSize, nHot, writtenPlanes, nGroups,
                 [&](Kernel kernel, dim3 grid, dim3 block, int64_t first, Int count) {
                   launch(kernel, grid, block, pointers..., rules + 2 * first, count, planes.input,
                          planes.inputStride, planes.output, planes.outputStride);
                 });
}

/// Every list on the tile chooser or on the general kernel, whose leading arguments for the weight block at
/// some offset are pointersAt(offset). Returns the number of multiply-adds.
template <typename Chooser, typename Kernel, typename Pointers>
double launchRuleBook(Chooser chooser, Kernel general, Int writtenPlanes, Int nGroups, const RuleBook &rules,
                      Planes planes, const Pointers &pointersAt) {
  const int64_t blockSize = int64_t(planes.input) * planes.output * nGroups;
  const dim3 grid(128, (unsigned(writtenPlanes) + 15) / 16, nGroups), block(16, threadsPerColumn);
  const auto run = [&](auto... arguments) {
    if (isTileable(planes.input, planes.output))
      chooser(arguments..., nGroups);
    else
      launch(general, grid, block, arguments...);
  };
  double flops = 0;
  forEachUploadedList(rules, [&](int64_t k, const Int *list, Int nHot) {
    const std::tuple rest(list, nHot, planes.input, planes.inputStride, planes.output, planes.outputStride);
    std::apply(run, std::tuple_cat(pointersAt(k * blockSize), rest));
    flops += double(nHot * blockSize);
  });
  return flops;
}

} // namespace ztk

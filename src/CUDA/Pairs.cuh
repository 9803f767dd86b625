// How the blocks of a kernel walk a list of pairs.
//
// The first row of a pair can repeat within a list, and the second cannot. So additions into first rows are
// atomic, and those into second rows are plain.
#pragma once

#include "CUDA/Launch.cuh"

namespace ztk {

template <Int capacity> struct PairChunk { Int entries[2 * capacity]; };

/// The blocks along x take turns at chunks of `capacity` pairs: visit(the chunk in shared memory, its pairs).
/// All threads of a block must call this together, and there must be two of them to a pair.
template <Int capacity, typename Visit>
__device__ void forEachPairChunk(const Int *rules, Int nHot, const Visit &visit) {
  Int *entries = blockShared<PairChunk<capacity>>().entries;
  const Int thread = threadIdx.y * blockDim.x + threadIdx.x;
  for (int64_t first = blockIdx.x * capacity; first < nHot; first += gridDim.x * capacity) {
    const Int nPairs = Int(std::min<int64_t>(capacity, nHot - first));
    if (thread < 2 * nPairs)
      entries[thread] = rules[2 * first + thread];
    __syncthreads();
    visit(entries, nPairs);
    __syncthreads();
  }
}

/// Calls element(first row, second row, plane), with threads along x over planes and along y over pairs.
template <Int PlanesPerBlock, Int RowsPerBlock, typename Element>
__device__ void forEachPairPlane(const Int *rules, Int nHot, Int nPlanes, const Element &element) {
  forEachPairChunk<RowsPerBlock>(rules, nHot, [&](const Int *pairs, Int nPairs) {
    if (Int(threadIdx.y) >= nPairs)
      return;
    const int64_t first = pairs[2 * threadIdx.y], second = pairs[2 * threadIdx.y + 1];
    for (int64_t plane = threadIdx.x; plane < nPlanes; plane += PlanesPerBlock)
      element(first, second, plane);
  });
}

/// For the kernels built on forEachPairPlane<32, 32>.
template <typename Kernel, typename... Arguments>
void launchOverPairs(Kernel kernel, Arguments... arguments) {
  launch(kernel, dim3(32), dim3(32, 32), arguments...);
}

} // namespace ztk

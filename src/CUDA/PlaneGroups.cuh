// For the kernels whose blocks hold PlanesPerBlock planes along x and RowsPerBlock rows along y.
#pragma once

#include "CUDA/Launch.cuh"

namespace ztk {

/// PlanesPerBlock divides the number of planes, so all threads of a block make the same number of visits.
template <Int PlanesPerBlock, typename Visit> __device__ void forOwnPlanes(Int nPlanes, const Visit &visit) {
  for (int64_t plane = blockIdx.x * PlanesPerBlock + threadIdx.x; plane < nPlanes;
       plane += gridDim.x * PlanesPerBlock)
    visit(plane);
}

template <Int RowsPerBlock, typename Visit> __device__ void forOwnRows(Int nActive, const Visit &visit) {
  for (int64_t row = blockIdx.y * RowsPerBlock + threadIdx.y; row < nActive; row += gridDim.y * RowsPerBlock)
    visit(row);
}

template <Int PlanesPerBlock, Int RowsPerBlock, typename Kernel, typename... Arguments>
void launchOverPlanes(Kernel kernel, Int nPlanes, Int rowBlocks, Arguments... arguments) {
  launch(kernel, dim3(std::min(nPlanes / PlanesPerBlock, 16), rowBlocks), dim3(PlanesPerBlock, RowsPerBlock),
         arguments...);
}

} // namespace ztk

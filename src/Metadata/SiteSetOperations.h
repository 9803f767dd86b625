// Metadata: operations on the sites of two objects at one spatial size.
#pragma once

#include "Base/Parallel.h"
#include "Metadata/BatchDrivers.h"
#include "Metadata/Metadata.h"

#include <ATen/ops/full.h>
#include <ATen/ops/zeros.h>

namespace ztk {

/// Fills `sgsOut` with the sites that `filter` keeps, on the rows that `cuSum` gives, and returns the count.
template <Int dimension>
Int keepFilteredSites(const SparseGrids<dimension> &sgsIn, Int nRows, const Tensor &filter,
                      const Tensor &cuSum, SparseGrids<dimension> &sgsOut) {
  // Contiguous memory lets a row of the batch index both tensors through plain pointers. The
  // tensors must outlive those pointers, since `contiguous` may have made a copy.
  const Tensor flags = Argument{"filter", filter}.holds(at::kByte).valuesAtLeast(nRows).contiguous();
  const Tensor sums = Argument{"cuSum", cuSum}.holds(at::kLong).valuesAtLeast(nRows).contiguous();
  const uint8_t *keep = flags.data_ptr<uint8_t>();
  const int64_t *sum = sums.data_ptr<int64_t>();
  // `cuSum` is taken to be the running sum of `filter`. Flags 1, 0, 1, 1 give sums 1, 1, 2, 3, so
  // the count is 3 and the kept rows 0, 2, 3 become 0, 1, 2.
  const Int count = sums.numel() ? toCount(Int(sum[sums.numel() - 1]), "the last entry of cuSum") : 0;

  parallelFor(sgsIn.size(), [&](int64_t sample) {
    for (const auto &[site, value] : sgsIn[sample].mp)
      if (const Int row = sgsIn[sample].ctr + value; keep[row]) {
        const Int rank = Int(sum[row]);
        // The range matters beyond this loop, as `rank - 1` later indexes `taken` unchecked.
        require(1 <= rank && rank <= count, "cuSum must lie between 1 and its last entry ", count,
                " at every kept row, got ", sum[row], " at row ", row);
        sgsOut[sample].mp.insert({site, rank - 1});
      }
  });

  // Two kept rows with the same sum would land on one output row. The test is a serial pass of its
  // own because a vector<bool> packs its flags into shared words, which threads cannot write
  // independently.
  std::vector<bool> taken(count);
  for (const SparseGrid<dimension> &grid : sgsOut)
    for (const auto &[site, row] : grid.mp) {
      require(!taken[row], "cuSum must differ at all kept rows, got ", row + 1, " twice");
      taken[row] = true;
    }
  return count;
}

template <Int dimension>
void Metadata<dimension>::sparsifyMetadata(Metadata &mOut, const Tensor &spatialSize, const Tensor &filter,
                                           const Tensor &cuSum) {
  require(&mOut != this, "mOut must be another object than the one that is sparsified, got the same");
  const Point<dimension> p = LongTensorToPoint<dimension>(spatialSize);
  const SparseGrids<dimension> &sgsIn = grids[p];
  SparseGrids<dimension> sgsOut(sgsIn.size());
  // A filter that is not one-dimensional keeps no site, yet `sgsOut` still has an empty grid for
  // each sample, so the batch keeps its length.
  const Int count = filter.dim() == 1 ? keepFilteredSites(sgsIn, nActive[p], filter, cuSum, sgsOut) : 0;
  // `mOut` is cleared once the filter has passed its checks, so a refused one leaves it untouched.
  mOut.clear();
  mOut.storeSites(p, std::move(sgsOut), count);
}

template <Int dimension> void Metadata<dimension>::appendMetadata(Metadata &mAdd, const Tensor &spatialSize) {
  const Point<dimension> p = LongTensorToPoint<dimension>(spatialSize);
  SparseGrids<dimension> &sgs1 = grids[p];
  Int &nActive1 = nActive[p];
  // The sum is taken in 64 bits and checked before either object changes.
  const Int total = toCount(int64_t(nActive1) + mAdd.nActive[p], "the number of sites with those of mAdd");
  // A vector cannot take a range of itself.
  const SparseGrids<dimension> own = &mAdd == this ? sgs1 : SparseGrids<dimension>();
  const SparseGrids<dimension> &sgs2 = &mAdd == this ? own : mAdd.grids[p];

  // This must be asked before the insertion, which may move the grids of `sgs1` and leave
  // `inputSG` dangling.
  const bool losesCurrentSample = !sgs2.empty() && hasCurrentSampleIn(sgs1);
  // The added rows follow ours. With 5 rows of our own, an added grid whose `ctr` was 2 gets 7,
  // and its site of value 1 is row 8. `nActive1` must still hold the old count here.
  for (auto grid = sgs1.insert(sgs1.end(), sgs2.begin(), sgs2.end()); grid != sgs1.end(); ++grid)
    grid->ctr += nActive1;
  nActive1 = total;
  if (losesCurrentSample)
    inputSG = nullptr;
}

/// Calls compare(sample, ours, theirs) in parallel for each of our samples. One that they lack is empty.
template <Int dimension, typename Compare>
void forEachSamplePair(const SparseGrids<dimension> &ours, const SparseGrids<dimension> &theirs,
                       const Compare &compare) {
  const SparseGrid<dimension> empty;
  // Samples that they have beyond ours are not visited, so their rows stay at -1 in
  // sparsifyCompare and are absent from the lists of compareSparseHelper.
  parallelFor(ours.size(),
              [&](std::size_t s) { compare(s, ours[s], s < theirs.size() ? theirs[s] : empty); });
}

/// Calls visit(row, row of the same site in `other` or -1) for each site of `grid`, in the order of its map.
template <Int dimension, typename Visit>
void matchSites(const SparseGrid<dimension> &grid, const SparseGrid<dimension> &other, const Visit &visit) {
  for (const auto &[site, value] : grid.mp)
    visit(grid.ctr + value, other.rowOf(site));
}

template <Int dimension>
std::vector<Tensor> Metadata<dimension>::sparsifyCompare(Metadata &mGT, const Tensor &spatialSize) {
  const Point<dimension> p = LongTensorToPoint<dimension>(spatialSize);
  const Tensor gt = at::zeros({nActive[p]}, at::kByte);
  // If we hold sites A and B on rows 0 and 1, and `mGT` holds B and C on its rows 0 and 1, `gt`
  // becomes 0, 1 and `ref_map` becomes 1, -1.
  const Tensor ref_map = at::full({mGT.nActive[p]}, -1, at::kLong);
  uint8_t *matched = gt.data_ptr<uint8_t>();
  int64_t *ourRows = ref_map.data_ptr<int64_t>();
  // Threads write to the shared tensors without a lock, which relies on a row belonging to one
  // sample. Walking their sites alone fills both results.
  forEachSamplePair(grids[p], mGT.grids[p], [&](std::size_t, const auto &ours, const auto &theirs) {
    matchSites(theirs, ours, [&](Int theirRow, Int row) {
      ourRows[theirRow] = row;
      if (row >= 0)
        matched[row] = 1;
    });
  });
  return {gt, ref_map};
}

template <Int dimension>
std::vector<Tensor> Metadata<dimension>::compareSparseHelper(Metadata &mR, const Tensor &spatialSize) {
  const Point<dimension> p = LongTensorToPoint<dimension>(spatialSize);
  const std::size_t n = grids[p].size();
  // Lists per sample let the threads append without sharing. `cL` and `cR` grow in step, so equal
  // positions name the same site.
  std::vector<std::vector<int64_t>> cL(n), cR(n), L(n), R(n);
  forEachSamplePair(grids[p], mR.grids[p], [&](std::size_t s, const auto &ours, const auto &theirs) {
    matchSites(ours, theirs, [&](Int row, Int theirRow) {
      (theirRow >= 0 ? cL : L)[s].push_back(row);
      if (theirRow >= 0)
        cR[s].push_back(theirRow);
    });
    // A second walk finds the sites that we lack. Matches are skipped, as the first has recorded
    // them.
    matchSites(theirs, ours, [&](Int theirRow, Int row) {
      if (row < 0)
        R[s].push_back(theirRow);
    });
  });
  return {vvl2t(cL), vvl2t(cR), vvl2t(L), vvl2t(R)};
}

template <Int dimension>
Tensor Metadata<dimension>::copyFeaturesHelper(Metadata &mR, const Tensor &spatialSize) {
  const Point<dimension> p = LongTensorToPoint<dimension>(spatialSize);
  std::vector<std::vector<Int>> r(grids[p].size());
  forEachSamplePair(grids[p], mR.grids[p], [&](std::size_t s, const auto &ours, const auto &theirs) {
    matchSites(ours, theirs, [&](Int row, Int theirRow) {
      // A site missing on either side gives no pair. In a pair our row comes first.
      if (theirRow >= 0)
        appendPair(r[s], row, theirRow);
    });
  });
  return vvl2t_(r);
}

} // namespace ztk

// The active sites of one batch at every spatial size, and the rulebooks derived from them.
#pragma once

#include "Base/Argument.h"
#include "Metadata/32bits.h"

#include <sparsehash/dense_hash_map>

#include <new>
#include <random>
#include <unordered_map>

namespace ztk {

/// sparsehash's own allocator, which would hand a failed malloc's null pointer to the table.
template <typename Value> struct CheckedAllocator : google::libc_allocator_with_realloc<Value> {
  template <typename Other> struct rebind { using other = CheckedAllocator<Other>; };

  Value *allocate(std::size_t count) {
    if (Value *memory = google::libc_allocator_with_realloc<Value>::allocate(count))
      return memory;
    throw std::bad_alloc();
  }
};

template <Int dimension>
using SparseGridMap =
    google::dense_hash_map<Point<dimension>, Int, IntArrayHash<dimension>, PointEqual<dimension>,
                           CheckedAllocator<std::pair<const Point<dimension>, Int>>>;

/// The sites of one sample at one spatial size. A site's feature row is `ctr` plus its value in `mp`.
template <Int dimension> class SparseGrid {
public:
  Int ctr = 0;
  SparseGridMap<dimension> mp;

  SparseGrid() { mp.set_empty_key(emptyKey<dimension>); }

  /// -1 where the point is not a site.
  Int rowOf(const Point<dimension> &point) const {
    const auto site = mp.find(point);
    return site == mp.end() ? -1 : ctr + site->second;
  }

  /// Where a lookup of `point` begins. Worth prefetching, since a large map does not fit the cache.
  const void *slotOf(const Point<dimension> &point) const {
    return &*mp.begin(IntArrayHash<dimension>()(point) & (mp.bucket_count() - 1));
  }

  /// The first site held at slot `slot` of the table or after it, in the order of the map. The sites between
  /// two such positions follow each other in that order, so any cuts of the table cut the order into runs.
  typename SparseGridMap<dimension>::const_iterator siteFrom(std::size_t slot) const {
    if (slot >= mp.bucket_count())
      return mp.end();
    // The slot's own iterator, which stops at the next slot until it is told where the table ends.
    auto site = mp.begin(slot);
    site.end = mp.end().pos;
    site.advance_past_empty_and_deleted();
    return site;
  }
};

/// One grid per sample.
template <Int dimension>
using SparseGrids = std::vector<SparseGrid<dimension>, CheckedVectorAllocator<SparseGrid<dimension>>>;

/// Does to `grid` what a list of grids does to each of its grids as it moves them to new room: where moving
/// a map may throw, the map is copied, and a copy lays its table out anew, which may change its order.
template <Int dimension> void relocate(SparseGrid<dimension> &grid) {
  SparseGrid<dimension> moved(std::move_if_noexcept(grid));
  grid.mp.swap(moved.mp);
}

/// Runs grow(count) on a list of samples, and refuses in the name of the argument that asked for more samples
/// than memory holds.
template <typename Grow> void growOrRefuse(int64_t count, const char *name, const Grow &grow) {
  const Int n = toCount(count, name);
  try {
    grow(n);
  } catch (const std::bad_alloc &) {
    refuse(name, " must ask for no more samples than memory holds, got ", count);
  }
}

/// Gives `samples` a grid for each of `count` samples.
template <Int dimension>
void resizeSamples(SparseGrids<dimension> &samples, int64_t count, const char *name) {
  growOrRefuse(count, name, [&](Int n) { samples.resize(n); });
}

/// Refuses a list of `count` samples that memory cannot hold, before anything has been changed.
template <Int dimension> void requireRoomForSamples(int64_t count, const char *name) {
  growOrRefuse(count, name, [](Int n) { SparseGrids<dimension>().reserve(n); });
}

/// Looking a size up creates its entry. A call that is refused leaves the stored sites as they were.
///
/// The members are defined in BatchBuilding.h, RuleBookGetters.h and SiteSetOperations.h, and compiled once,
/// for dimensions 1 to 6, in Metadata.cpp.
template <Int dimension> class Metadata {
public:
  template <Int n, typename Value> using Map = std::unordered_map<Point<n>, Value, IntArrayHash<n>>;

  Map<dimension, Int> nActive;
  Map<dimension, SparseGrids<dimension>> grids;
  Map<dimension, RuleBook> activePoolingRuleBooks;
  RuleBook inputLayerRuleBook;
  RuleBook blLayerRuleBook;
  Map<2 * dimension, RuleBook> submanifoldRuleBooks;
  Map<dimension, RuleBook> permutohedralRuleBooks;
  /// Strided and randomized-stride rules share an entry, and the output size is no part of its key.
  Map<3 * dimension, RuleBook> ruleBooks;
  RuleBook fullConvolutionRuleBook;
  Map<dimension, RuleBook> sparseToDenseRuleBooks;
  Point<dimension> inputSpatialSize{};
  SparseGrids<dimension> *inputSGs = nullptr;
  SparseGrid<dimension> *inputSG = nullptr;
  Int *inputNActive = nullptr;
  /// Only ever copied, so that one object always draws the same windows.
  std::default_random_engine re;

  Metadata();
  // The input pointers of a copy would lead into the original.
  Metadata(const Metadata &) = delete;
  Metadata &operator=(const Metadata &) = delete;

  void clear();
  Int getNActive(const Tensor &spatialSize);
  SparseGrids<dimension> &getSparseGrid(const Tensor &spatialSize);
  void setInputSpatialSize(const Tensor &spatialSize);
  void batchAddSample();
  void setInputSpatialLocation(Tensor &features, const Tensor &location, const Tensor &vec, bool overwrite);
  void setInputSpatialLocations(Tensor &features, const Tensor &locations, const Tensor &vecs,
                                bool overwrite);
  Tensor getSpatialLocations(const Tensor &spatialSize);
  Int getBatchSize(const Tensor &spatialSize);
  void createMetadataForDenseToSparse(const Tensor &spatialSize, const Tensor &nz_, int64_t batchSize);
  void sparsifyMetadata(Metadata &mOut, const Tensor &spatialSize, const Tensor &filter, const Tensor &cuSum);
  void appendMetadata(Metadata &mAdd, const Tensor &spatialSize);
  std::vector<Tensor> sparsifyCompare(Metadata &mGT, const Tensor &spatialSize);
  void addSampleFromThresholdedTensor(Tensor &features_, const Tensor &tensor_, const Tensor &offset_,
                                      const Tensor &spatialSize_, float threshold);
  void generateRuleBooks3s2();
  void generateRuleBooks2s2();
  void inputLayer(const Tensor &spatialSize, const Tensor &coords, Int batchSize, Int mode);
  void blLayer(const Tensor &spatialSize, const Tensor &coords, Int mode);
  RuleBook &getSubmanifoldRuleBook(const Tensor &spatialSize, const Tensor &size, bool openMP);
  RuleBook &getPermutohedralSubmanifoldRuleBook(const Tensor &spatialSize, bool openMP);
  RuleBook &getActivePoolingRuleBook(const Tensor &spatialSize);
  RuleBook &getSparseToDenseRuleBook(const Tensor &spatialSize, bool openMP);
  RuleBook &getRuleBook(const Tensor &inputSpatialSize, const Tensor &outputSpatialSize, const Tensor &size,
                        const Tensor &stride, bool openMP);
  RuleBook &getFullConvolutionRuleBook(const Tensor &inputSpatialSize, const Tensor &outputSpatialSize,
                                       const Tensor &size, const Tensor &stride, Metadata &newM);
  RuleBook &getRandomizedStrideRuleBook(const Tensor &inputSpatialSize, const Tensor &outputSpatialSize,
                                        const Tensor &size, const Tensor &stride, bool openMP);
  std::vector<Tensor> compareSparseHelper(Metadata &mR, const Tensor &spatialSize);
  Tensor copyFeaturesHelper(Metadata &mR, const Tensor &spatialSize);

private:
  void selectInput(const Point<dimension> &size);
  void requireInputSize(const char *caller) const;
  bool hasCurrentSampleIn(const SparseGrids<dimension> &samples) const;
  void growSamples(SparseGrids<dimension> &samples, std::size_t count, const char *name);
  void storeSites(const Point<dimension> &size, SparseGrids<dimension> &&samples, Int count);
  void addSites(const char *caller, Tensor &features, const Argument &locations, const Tensor &vecs,
                bool overwrite);
  void generatePyramid(const char *caller, int64_t filterExtent);
  template <typename Generator>
  void buildInput(const Tensor &spatialSize, RuleBook &slot, const char *what, const Generator &generate);
  template <typename Driver>
  RuleBook &buildOutputSites(const Tensor &inputSize, const Tensor &outputSize, const Tensor &size,
                             const Tensor &stride, const char *what, const Driver &drive);
};

/// Null for a tensor without elements, which stands for an absent parameter.
template <typename T> T *OptionalTensorData(const Tensor &tensor) {
  return tensor.numel() ? tensor.data_ptr<T>() : nullptr;
}

/// Per-sample lists one after another, as a new host tensor.
Tensor vvl2t(const std::vector<std::vector<int64_t>> &lists);
Tensor vvl2t_(const std::vector<std::vector<Int>> &lists);

} // namespace ztk

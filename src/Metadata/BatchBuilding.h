// Metadata: its life cycle, and the ways in which sites enter it.
#pragma once

#include "Base/Parallel.h"
#include "Metadata/IOLayersRules.h"
#include "Metadata/Metadata.h"
#include "Metadata/RectangularRegions.h"

#include <ATen/ops/zeros.h>

#include <chrono>
#include <cmath>

namespace ztk {

// Keeps the sites of each spatial size as a list of per-sample maps, in which a site's value plus
// the grid's ctr is its feature row. The calls that add sites or a sample work on the size chosen
// by setInputSpatialSize, which has to come first, and the adders grow the feature tensor along
// with the maps. The whole-batch builders fill local samples, store them and select their size
// themselves. inputSGs and inputNActive point at the entries of the selected size, and inputSG at
// a last sample or nowhere, so code that grows or replaces a list must drop inputSG.
template <Int dimension>
Metadata<dimension>::Metadata() : re(std::chrono::system_clock::now().time_since_epoch().count()) {}

template <Int dimension> void Metadata<dimension>::clear() {
  nActive.clear();
  grids.clear();
  activePoolingRuleBooks.clear();
  inputLayerRuleBook.clear();
  blLayerRuleBook.clear();
  submanifoldRuleBooks.clear();
  permutohedralRuleBooks.clear();
  ruleBooks.clear();
  fullConvolutionRuleBook.clear();
  sparseToDenseRuleBooks.clear();
  // These three point into the maps emptied above. Once they are null, requireInputSize refuses
  // further additions until a size is selected again; inputSpatialSize itself keeps its old value.
  inputSGs = nullptr;
  inputSG = nullptr;
  inputNActive = nullptr;
}

template <Int dimension> Int Metadata<dimension>::getNActive(const Tensor &spatialSize) {
  // Looking up an unknown size enters it with a count of 0, so even this query can change the map.
  return nActive[LongTensorToPoint<dimension>(spatialSize)];
}

template <Int dimension>
SparseGrids<dimension> &Metadata<dimension>::getSparseGrid(const Tensor &spatialSize) {
  // The reference is to the stored list itself, and an unknown size gets an empty list instead of
  // an error.
  return grids[LongTensorToPoint<dimension>(spatialSize)];
}

template <Int dimension> Int Metadata<dimension>::getBatchSize(const Tensor &spatialSize) {
  return Int(getSparseGrid(spatialSize).size());
}

template <Int dimension> Tensor Metadata<dimension>::getSpatialLocations(const Tensor &spatialSize) {
  const SparseGrids<dimension> &samples = getSparseGrid(spatialSize);
  Tensor locations = at::zeros({getNActive(spatialSize), dimension + 1}, at::kLong);
  int64_t *data = locations.data_ptr<int64_t>();
  for (std::size_t i = 0; i < samples.size(); ++i)
    for (const auto &[site, value] : samples[i].mp) {
      // Rows follow the feature rows, not the order of the walk. In 3 dimensions, a site of value
      // 2 in a grid with ctr 10 is row 12 and starts at element 48: three coordinates, then the
      // sample index.
      int64_t *row = data + int64_t(samples[i].ctr + value) * (dimension + 1);
      std::copy(site.begin(), site.end(), row);
      row[dimension] = i;
    }
  return locations;
}

// The input size and the current sample.

template <Int dimension> void Metadata<dimension>::selectInput(const Point<dimension> &size) {
  // Both lookups create missing entries, so the pointers are never null afterwards. inputSG is
  // left alone: if it belongs to another size, hasCurrentSampleIn finds no match here, and it
  // counts again once that size is selected.
  inputSpatialSize = size;
  inputSGs = &grids[size];
  inputNActive = &nActive[size];
}

template <Int dimension> void Metadata<dimension>::setInputSpatialSize(const Tensor &spatialSize) {
  selectInput(LongTensorToPoint<dimension>(spatialSize));
}

template <Int dimension> void Metadata<dimension>::requireInputSize(const char *caller) const {
  require(inputSGs && inputNActive, "call setInputSpatialSize before ", caller);
}

/// The current sample is always the last of its list: it is given up when the list grows or is replaced.
template <Int dimension>
bool Metadata<dimension>::hasCurrentSampleIn(const SparseGrids<dimension> &samples) const {
  // Only addresses are compared and inputSG is not dereferenced, so a pointer into another size's
  // list simply fails the test. The check for an empty list comes first because back() needs an
  // element.
  return !samples.empty() && inputSG == &samples.back();
}

template <Int dimension>
void Metadata<dimension>::growSamples(SparseGrids<dimension> &samples, std::size_t count, const char *name) {
  if (count <= samples.size())
    return;
  // This has to be asked before the resize, which changes the last element and may move the whole
  // list, after which inputSG would point at freed memory.
  const bool hadCurrentSample = hasCurrentSampleIn(samples);
  resizeSamples(samples, count, name);
  if (hadCurrentSample)
    inputSG = nullptr;
}

template <Int dimension>
void Metadata<dimension>::storeSites(const Point<dimension> &size, SparseGrids<dimension> &&samples,
                                     Int count) {
  // The list is replaced inside its map entry, so an inputSGs that already points at this entry
  // stays valid and sees the new samples.
  SparseGrids<dimension> &stored = grids[size];
  nActive[size] = count;
  // The test must precede the move, which gives up the old grids that inputSG may point into.
  if (hasCurrentSampleIn(stored))
    inputSG = nullptr;
  stored = std::move(samples);
}

template <Int dimension> void Metadata<dimension>::batchAddSample() {
  requireInputSize("batchAddSample");
  growSamples(*inputSGs, inputSGs->size() + 1, "batchAddSample");
  // The address is taken only after the list has grown, since growing may move the grids and also
  // clears an inputSG that named the previous last sample.
  inputSG = &inputSGs->back();
}

// Sites that bring their features along.

/// `features` is empty, or has the rows of the `nActive` sites so far.
inline void checkFeatureRows(const Argument &features, Int nActive, int64_t nPlanes) {
  features.holds(at::kFloat);
  // An empty tensor passes whatever its shape, even when sites already exist. appendFeatureRows
  // later supplies the rows it lacks.
  if (features.tensor.numel() == 0)
    return;
  features.planes(nPlanes).rowsAtLeast(nActive);
  // Rows are written through a raw pointer at row * nPlanes, which is right only for contiguous
  // memory.
  require(features.isPlain(), features.name, " must be contiguous, got strides ", features.tensor.strides());
}

/// Resizes `features` to `nActive` + `added` rows. Its memory at least doubles when it has to grow, so that
/// adding sites one by one takes linear time.
inline void appendFeatureRows(const Argument &features, Int nActive, int64_t added, int64_t nPlanes) {
  const Int rows = toCount(nActive + added, "the number of sites");
  const bool wasEmpty = features.tensor.numel() == 0;
  // With 4 planes, 3 sites and a capacity of 12 values, a fourth site needs 16, so 24 are
  // reserved. The fifth and sixth sites then fit without another allocation.
  if (rows * nPlanes > features.capacity())
    features.reserve(std::max(rows * nPlanes, 2 * features.capacity()));
  features.resize({rows, nPlanes});
  // Sites added earlier without features have rows that were never given values, so those are
  // zeroed here. The `added` rows after them are left for the caller to fill.
  if (wasEmpty)
    std::fill_n(features.tensor.data_ptr<float>(), nActive * nPlanes, 0.f);
}

/// `ctr` is that of the grid that owns `mp`.
template <Int dimension>
void addPointToSparseGridMapAndFeatures(SparseGridMap<dimension> &mp, const Point<dimension> &p, Int &nActive,
                                        int64_t nPlanes, Tensor &features, const float *vec, bool overwrite,
                                        Int ctr = 0) {
  // The row comes first, since a site cannot be taken back out of the map.
  if (!mp.count(p))
    appendFeatureRows({"features", features}, nActive, 1, nPlanes);
  // The map holds the row relative to ctr: with nActive 7 and ctr 5 a new site gets 2, and the
  // copy below adds 5 again to reach row 7. Inserting a site that is already there changes nothing
  // and leaves nActive as it is.
  const auto [site, isNew] = mp.insert({p, nActive - ctr});
  nActive += isNew;
  // The data pointer is fetched after the append, which may have moved the memory. Without
  // `overwrite`, a known site keeps its first features and `vec` is ignored.
  if (isNew || overwrite)
    std::copy_n(vec, nPlanes, features.data_ptr<float>() + (ctr + site->second) * nPlanes);
}

/// `locations` and `vecs` are contiguous matrices, the former with or without a column for the sample.
template <Int dimension>
void Metadata<dimension>::addSites(const char *caller, Tensor &features, const Argument &locations,
                                   const Tensor &vecs, bool overwrite) {
  const int64_t n = locations.tensor.size(0), width = locations.tensor.size(1), nPlanes = vecs.size(1);
  // Without a sample column, every site goes to the last sample of the list, so that one has to be
  // the current sample. With the column, no current sample is needed.
  require(width > dimension || hasCurrentSampleIn(*inputSGs), "call batchAddSample before ", caller,
          ": there is no current sample at the input size");
  const Argument destination{"features", features};
  checkFeatureRows(destination, *inputNActive, nPlanes);

  const int64_t *rows = locations.tensor.data_ptr<int64_t>();
  const auto siteOf = [&](int64_t i) { return toSite<dimension>(rows + i * width, locations.name); };
  const auto sampleOf = [&](int64_t i) -> std::size_t {
    return width > dimension ? toSampleIndex(rows[i * width + dimension], locations.name)
                             : inputSGs->size() - 1;
  };

  // A dry run, so that a refusal leaves nothing half added.
  int64_t unseen = 0;
  std::size_t samples = inputSGs->size();
  for (int64_t i = 0; i < n; ++i) {
    const Point<dimension> site = siteOf(i);
    const std::size_t sample = sampleOf(i);
    // A new site that is listed three times counts three times although it is added once, so
    // `unseen` is an upper bound on the rows to come.
    unseen += sample >= inputSGs->size() || !(*inputSGs)[sample].mp.count(site);
    samples = std::max(samples, sample + 1);
  }
  // Here at least one listed site already has a row that will be written. checkFeatureRows let an
  // empty tensor through, so the existing rows are demanded now.
  if (overwrite && unseen < n)
    destination.planes(nPlanes).rowsAtLeast(*inputNActive);
  if (unseen)
    destination.resizable(toCount(*inputNActive + unseen, "the number of sites") * nPlanes);
  if (samples > inputSGs->size())
    requireRoomForSamples<dimension>(samples, locations.name);

  // The samples grow only as each new index comes up: every move of the list copies the maps already filled,
  // and a copied map may walk its sites in another order, which later layers number their sites by.
  const Tensor values = shareMemory(vecs, features) ? vecs.clone() : vecs;
  const float *vec = values.data_ptr<float>();
  for (int64_t i = 0; i < n; ++i, vec += nPlanes) {
    const std::size_t sample = sampleOf(i);
    growSamples(*inputSGs, sample + 1, locations.name);
    // The reference is taken anew for each site, after any growth, because growing the list may
    // move its grids.
    SparseGrid<dimension> &grid = (*inputSGs)[sample];
    addPointToSparseGridMapAndFeatures<dimension>(grid.mp, siteOf(i), *inputNActive, nPlanes, features, vec,
                                                  overwrite, grid.ctr);
  }
}

template <Int dimension>
void Metadata<dimension>::setInputSpatialLocation(Tensor &features, const Tensor &location, const Tensor &vec,
                                                  bool overwrite) {
  requireInputSize("setInputSpatialLocation");
  const Tensor point = Argument{"location", location}.holds(at::kLong).valuesAtLeast(dimension).contiguous();
  const Tensor values = Argument{"vec", vec}.holds(at::kFloat).ranked(1, "[planes]").contiguous();
  // The view is one row of exactly `dimension` values, so further values in `location` are ignored
  // and addSites, seeing no sample column, uses the current sample.
  addSites("setInputSpatialLocation", features,
           {"location", point.as_strided({1, dimension}, {dimension, 1})}, values.unsqueeze(0), overwrite);
}

template <Int dimension>
void Metadata<dimension>::setInputSpatialLocations(Tensor &features, const Tensor &locations,
                                                   const Tensor &vecs, bool overwrite) {
  requireInputSize("setInputSpatialLocations");
  const Argument points{"locations", locations}, values{"vecs", vecs};
  points.holds(at::kLong).ranked(2, "[sites, dimension] or [sites, dimension + 1]");
  values.holds(at::kFloat).matrix();
  if (locations.size(1) == dimension || locations.size(1) == dimension + 1)
    addSites("setInputSpatialLocations", features, {points.name, points.contiguous()},
             values.rowsAtLeast(locations.size(0)).contiguous(), overwrite);
}

template <Int dimension>
void Metadata<dimension>::addSampleFromThresholdedTensor(Tensor &features_, const Tensor &tensor_,
                                                         const Tensor &offset_, const Tensor &spatialSize_,
                                                         float threshold) {
  requireInputSize("addSampleFromThresholdedTensor");
  Tensor dense = Argument{"tensor_", tensor_}
                     .holds(at::kFloat)
                     .ranked(dimension + 1, "[one extent per dimension, planes]")
                     .contiguous();
  const Extents<dimension> offset = LongTensorToExtents<dimension>(offset_, "offset_");
  const Extents<dimension> bounds = LongTensorToExtents<dimension>(spatialSize_, "spatialSize_");
  const int64_t nPlanes = toCount(dense.size(dimension), "the number of planes of tensor_");
  const Argument features{"features_", features_};
  checkFeatureRows(features, *inputNActive, nPlanes);
  // `sites` below keeps pointers into `dense` while features_ is resized and written, so the two
  // must not share memory.
  if (shareMemory(dense, features_))
    dense = dense.clone();

  // Collecting the sites first gives their number, so the features grow once, and a refusal there
  // comes before any sample is added.
  std::vector<std::pair<Point<dimension>, const float *>> sites;
  Point<dimension> point = toPoint<dimension>(offset.data());
  const float *begin = dense.data_ptr<float>(), *end = begin + dense.numel();
  for (const float *x = begin; x != end; x += nPlanes) {
    // The comparison is strict: a value whose magnitude equals the threshold does not make a point
    // active, and one plane above it is enough.
    bool active = std::any_of(x, x + nPlanes, [&](float value) { return std::abs(value) > threshold; });
    // Points outside the bounds are dropped, not clamped. With an offset of -1, the walk starts at
    // coordinate -1, which is skipped.
    for (Int i = 0; i < dimension; ++i)
      active = active && 0 <= point[i] && point[i] < bounds[i];
    if (active)
      sites.emplace_back(point, x);
    // This runs for inactive points too, since `point` has to keep step with `x`.
    incrementPointInCube<dimension>(point, dense.sizes().data(), offset.data());
  }

  appendFeatureRows(features, *inputNActive, sites.size(), nPlanes);
  // The sample is added even when no point is active. It does not become the current sample, and
  // the one before it stops being so; sites without a sample column need batchAddSample first.
  growSamples(*inputSGs, inputSGs->size() + 1, "addSampleFromThresholdedTensor");
  float *rows = features_.data_ptr<float>();
  for (const auto &[site, x] : sites) {
    // The row is stored without subtracting ctr, which relies on a new grid having a ctr of 0.
    inputSGs->back().mp.insert({site, *inputNActive});
    std::copy_n(x, nPlanes, rows + (*inputNActive)++ * nPlanes);
  }
}

// Whole batches. Each is built aside and stored only once it is complete.

template <Int dimension>
void Metadata<dimension>::createMetadataForDenseToSparse(const Tensor &spatialSize, const Tensor &nz_,
                                                         int64_t batchSize) {
  const Point<dimension> size = LongTensorToPoint<dimension>(spatialSize);
  const Tensor list = Argument{"nz_", nz_}.holds(at::kLong).planes(1 + dimension).contiguous();
  const Int n = Int(list.size(0));
  const int64_t *rows = list.data_ptr<int64_t>();
  const auto row = [&](int64_t i) { return rows + i * (1 + dimension); };
  SparseGrids<dimension> samples;
  resizeSamples(samples, batchSize, "batchSize");

  // Sample b owns the rows from br[b] up to br[b + 1]. A lone sample owns all, whatever their index says.
  std::vector<Int> br{0};
  // Only an index larger than those before opens a new range, so the rows must be grouped by
  // ascending sample. Indices 0, 0, 2 with batchSize 3 give br = {0, 2, 2}, and the last resize
  // makes it {0, 2, 2, 3}: sample 0 has rows 0 and 1, sample 1 none, sample 2 row 2.
  for (Int i = 0; i < n && batchSize != 1; ++i) {
    const int64_t sample = row(i)[0];
    require(sample <= batchSize, "nz_ must hold no sample index above batchSize ", batchSize, ", got ",
            sample);
    if (sample >= std::ssize(br))
      br.resize(sample + 1, i);
  }
  br.resize(batchSize + 1, n);
  parallelFor(batchSize, [&](int64_t b) {
    // Each task fills only its own sample's map. The value is the row in nz_, so features in the
    // order of nz_ need no reordering; a site listed twice within a sample keeps the later row.
    for (Int i = br[b]; i < br[b + 1]; ++i)
      samples[b].mp[toSite<dimension>(row(i) + 1, "nz_")] = i;
  });

  // The order matters: clear() after storeSites would erase the new sites, and after selectInput
  // it would null the input pointers.
  clear();
  storeSites(size, std::move(samples), n);
  selectInput(size);
}

template <Int dimension>
template <typename Generator>
void Metadata<dimension>::buildInput(const Tensor &spatialSize, RuleBook &slot, const char *what,
                                     const Generator &generate) {
  const Point<dimension> size = LongTensorToPoint<dimension>(spatialSize);
  // A filled slot marks m as used by this kind of input layer, whichever size it was used at. The
  // next check refuses sites at this size only; other sizes may hold some.
  require(slot.empty(), "m must be new or cleared, got one that has been through this input layer");
  require(nActive[size] == 0, "m must be new or cleared, got one with ", nActive[size],
          " sites at spatialSize ", size);
  SparseGrids<dimension> samples;
  RuleBook rules;
  Int count = 0;
  building(what, [&] { generate(samples, rules, count); });
  storeSites(size, std::move(samples), count);
  selectInput(size);
  // The rules move in last, after the sites they refer to are stored and selected.
  slot = std::move(rules);
}

template <Int dimension>
void Metadata<dimension>::inputLayer(const Tensor &spatialSize, const Tensor &coords, Int batchSize,
                                     Int mode) {
  const Argument argument{"input_coords", coords};
  // The rank is tested first because size(1) is an error on a tensor with fewer than two
  // dimensions.
  require(coords.dim() == 2 && (coords.size(1) == dimension || coords.size(1) == dimension + 1),
          "input_coords must have shape [points, ", dimension, "] or [points, ", dimension + 1, "], got ",
          coords.sizes());
  const Tensor points = argument.holds(at::kLong).matrix().contiguous();
  buildInput(spatialSize, inputLayerRuleBook, "the sites and rules of an input layer",
             [&](auto &samples, RuleBook &rules, Int &count) {
               // The width passed on tells the rules whether the points carry a sample column.
               // Batch size and mode are converted inside the generator, so a bad one is refused
               // before any site is stored.
               inputLayerRules(samples, rules, points.data_ptr<int64_t>(), Int(points.size(0)),
                               Int(points.size(1)), toCount(batchSize, "batchSize"), toMode(mode), count);
             });
}

template <Int dimension>
void Metadata<dimension>::blLayer(const Tensor &spatialSize, const Tensor &coords, Int mode) {
  require(coords.dim() == 3 && coords.size(2) == dimension, "input_coords must have shape [samples, length, ",
          dimension, "], got ", coords.sizes());
  // Here the number of samples comes from the shape, and every sample has the same length. Both
  // are checked to fit 32 bits before blRules walks the raw pointer with them.
  const Int batchSize = toCount(coords.size(0), "the number of samples in input_coords");
  const Int length = toCount(coords.size(1), "the length of input_coords");
  const Tensor points = Argument{"input_coords", coords}.holds(at::kLong).contiguous();
  buildInput(spatialSize, blLayerRuleBook, "the sites and rules of a batch-list input layer",
             [&](auto &samples, RuleBook &rules, Int &count) {
               blRules(samples, rules, points.data_ptr<int64_t>(), batchSize, length, toMode(mode), count);
             });
}

} // namespace ztk

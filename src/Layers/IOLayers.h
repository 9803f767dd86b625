// The checks and the sizing of the four point-list layers. Each of their passes carries rows from the points
// to the sites or back, by pass(point rows, site rows, nRows, maxActive, nPlanes, blocks, average).
#pragma once

#include "Layers/Operands.h"
#include "Metadata/IOLayersRules.h"

#include <c10/util/accumulate.h>

namespace ztk {

/// What an input layer has recorded about its points.
struct PointList {
  Int mode, maxActive, nActive;
  /// The extents of the point side without its planes: [points], or [samples, length] for a batch list.
  std::vector<int64_t> extents;
  const RuleBook &rules;

  bool isBatchList() const { return extents.size() == 2; }
};

template <Int Dimension> PointList pointsOf(const Metadata<Dimension> &m) {
  require(!m.inputLayerRuleBook.empty(), "call InputLayer_updateOutput on m before this pass");
  const auto header = InputLayerHeader::of(m.inputLayerRuleBook);
  return {header.mode, header.maxActive, header.nActive, {header.nInputRows}, m.inputLayerRuleBook};
}

template <Int Dimension> PointList batchListOf(const Metadata<Dimension> &m) {
  require(!m.blLayerRuleBook.empty(), "call BLInputLayer_updateOutput on m before this pass");
  const auto header = BLLayerHeader::of(m.blLayerRuleBook);
  return {
      header.mode, header.maxActive, header.nActive, {header.batchSize, header.length}, m.blLayerRuleBook};
}

/// Checks the features of the points and returns their planes.
inline Int pointPlanes(const Argument &points, at::IntArrayRef extents) {
  if (extents.size() == 1)
    points.matrix();
  else
    require(points.tensor.dim() == 3 && points.tensor.size(1) == extents[1], points.name,
            " must have shape [samples, ", extents[1], ", planes], got ", points.tensor.sizes());
  return toCount(points.rowsAtLeast(extents[0]).tensor.size(-1), "the number of planes");
}

/// Only the input layers average in mode 4. The output layers copy and sum in every mode.
enum class Layer { input, output };

/// Mode 0. A plain list keeps the shape of the source, surplus rows and all.
inline void copyRows(Operands &operands, const PointList &list, const Tensor &source, const Argument &result,
                     at::IntArrayRef shape) {
  const Tensor rows = operands.resize(result, list.isBatchList() ? shape : source.sizes()).flatten();
  rows.copy_(source.flatten().narrow(0, 0, rows.numel()));
}

template <typename T, typename Pass>
void pointsToSites(const PointList &list, Layer layer, const Argument &points, const Argument &sites,
                   const Pass &pass) {
  Operands operands(typeOf<T>, points.tensor);
  const Int nPlanes = pointPlanes(points, list.extents);
  const Tensor from = operands.read(points);
  const std::vector<int64_t> shape{list.nActive, nPlanes};
  if (list.mode == keepRowsMode)
    copyRows(operands, list, from, sites, shape);
  else
    pass(from.data_ptr<T>(), operands.resize(sites, shape).zero_().data_ptr<T>(), list.nActive,
         list.maxActive, nPlanes, list.rules[1].data(), layer == Layer::input && list.mode == averageMode);
  operands.commit();
}

template <typename T, typename Pass>
void sitesToPoints(const PointList &list, Layer layer, const Argument &sites, const Argument &points,
                   const Pass &pass) {
  Operands operands(typeOf<T>, sites.tensor);
  const Tensor from = operands.read(sites.matrix().rowsAtLeast(list.nActive));
  std::vector<int64_t> shape = list.extents;
  const Int nPlanes = Int(shape.emplace_back(from.size(1)));
  if (list.mode == keepRowsMode)
    copyRows(operands, list, from, points, shape);
  else
    pass(operands.resize(points, shape).zero_().data_ptr<T>(), from.data_ptr<T>(), list.nActive,
         list.maxActive, nPlanes, list.rules[1].data(), layer == Layer::input && list.mode == averageMode);
  operands.commit();
}

/// A Metadata takes only one input layer, so all that could refuse the features is checked before it runs.
template <typename T>
void checkInputFeatures(at::IntArrayRef extents, const Argument &points, const Argument &sites) {
  const Operands operands(typeOf<T>, points.tensor);
  const Int nPlanes = pointPlanes(points, extents);
  operands.check(points);
  operands.checkWritable(sites);
  sites.resizable(c10::multiply_integers(extents) * nPlanes);
}

template <typename T, Int Dimension, typename Pass>
void inputLayerForward(Metadata<Dimension> &m, const Tensor &spatialSize, const Tensor &input_coords,
                       const Tensor &input_features, Tensor &output_features, int64_t batchSize, int64_t mode,
                       const Pass &pass) {
  const Argument points{"input_features", input_features}, sites{"output_features", output_features};
  Argument{"input_coords", input_coords}.ranked(2, "[points, dimension] or [points, dimension + 1]");
  checkInputFeatures<T>(input_coords.sizes().slice(0, 1), points, sites);
  require(batchSize >= 0, "batchSize must not be negative, got ", batchSize);
  m.inputLayer(spatialSize, input_coords, Int(batchSize), toMode(mode));
  pointsToSites<T>(pointsOf(m), Layer::input, points, sites, pass);
}

template <typename T, Int Dimension, typename Pass>
void blInputLayerForward(Metadata<Dimension> &m, const Tensor &spatialSize, const Tensor &input_coords,
                         const Tensor &input_features, Tensor &output_features, int64_t mode,
                         const Pass &pass) {
  const Argument points{"input_features", input_features}, sites{"output_features", output_features};
  Argument{"input_coords", input_coords}.ranked(3, "[samples, length, dimension]");
  checkInputFeatures<T>(input_coords.sizes().slice(0, 2), points, sites);
  m.blLayer(spatialSize, input_coords, toMode(mode));
  pointsToSites<T>(batchListOf(m), Layer::input, points, sites, pass);
}

template <typename T, typename Pass>
void inputLayerBackward(const PointList &list, Tensor &d_input_features, const Tensor &d_output_features,
                        const Pass &pass) {
  sitesToPoints<T>(list, Layer::input, {"d_output_features", d_output_features},
                   {"d_input_features", d_input_features}, pass);
}

template <typename T, typename Pass>
void outputLayerForward(const PointList &list, const Tensor &input_features, Tensor &output_features,
                        const Pass &pass) {
  sitesToPoints<T>(list, Layer::output, {"input_features", input_features},
                   {"output_features", output_features}, pass);
}

template <typename T, typename Pass>
void outputLayerBackward(const PointList &list, Tensor &d_input_features, const Tensor &d_output_features,
                         const Pass &pass) {
  pointsToSites<T>(list, Layer::output, {"d_output_features", d_output_features},
                   {"d_input_features", d_input_features}, pass);
}

} // namespace ztk

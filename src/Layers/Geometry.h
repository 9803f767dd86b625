// Which rows a convolution or a pooling joins. This is all that sets the families of either apart.
#pragma once

#include "Metadata/Metadata.h"
#include "Metadata/SiteOrder.h"

#include <algorithm>
#include <functional>

namespace ztk {

/// One side of a rulebook. A cached rulebook can outlive the sites that it was built from, so the rows that
/// it names need not agree with their present count.
struct Rows {
  Int count;
  /// One more than the highest row in the rules.
  Int named;
  /// Whether sites can be missing from the rules, as those between or beyond the windows are.
  bool partlyNamed = false;

  /// For a tensor that the caller has shaped.
  void checkGiven(const Argument &features) const;
  /// For a tensor that is about to get `count` rows.
  void checkSized(const char *name) const;
};

/// The `named` of the first and of the second entries of all pairs.
std::array<Int, 2> namedRows(const RuleBook &rules);

/// The place of each of rows 0 to the given count - 1 in an order that keeps sites that are close in space
/// close.
using SiteOrder = std::function<std::vector<Int>(Int)>;

struct Wiring {
  const RuleBook &rules;
  Rows input, output;
  /// Where the sites of each side are known.
  SiteOrder inputOrder, outputOrder;
  /// Whether a pair is read as (output row, input row).
  bool reversed;
  /// Whether both sides are the same sites, as in a submanifold layer.
  bool sameSites = false;
  /// Whether list n - 1 - k of the n lists holds the pairs of list k with their entries swapped, as where a
  /// filter centred on a site reaches as far each way.
  bool mirrored = false;

  Wiring(const RuleBook &rules, Int nInput, Int nOutput);
  static Wiring ofWindows(const RuleBook &rules, Int nFine, Int nCoarse, bool upwards);

  /// Row i of either side stands at index 2 * i from here.
  const Int *inputRows(std::size_t list) const { return rules[list].data() + reversed; }
  const Int *outputRows(std::size_t list) const { return rules[list].data() + !reversed; }
};

/// A layer's sizes, checked but not yet acted on. It refers to the arguments that it was made from.
struct Geometry {
  using Check = std::function<void(const Wiring &)>;

  Int nLists;
  /// Fetches or builds the rules. If the check refuses them, no stored site has been lost.
  std::function<Wiring(const Check &)> wire;
};

struct Window {
  Argument size, stride;
};

inline Window filter(const Tensor &filterSize, const Tensor &filterStride) {
  return {{"filterSize", filterSize}, {"filterStride", filterStride}};
}

inline Window pool(const Tensor &poolSize, const Tensor &poolStride) {
  return {{"poolSize", poolSize}, {"poolStride", poolStride}};
}

namespace detail {

/// The places of the rows of the sites that `m` holds at this size, for as long as `m` holds them.
template <Int Dimension> SiteOrder orderAt(Metadata<Dimension> &m, const Tensor &size) {
  return [&m, size = LongTensorToPoint<Dimension>(size)](Int rows) {
    const auto sites = m.grids.find(size);
    return sites == m.grids.end() ? zOrderRanks(SparseGrids<Dimension>(), rows)
                                  : zOrderRanks(sites->second, rows);
  };
}

template <Int Dimension> Int volumeOf(const Argument &size) {
  return checkedVolume<Dimension>(LongTensorToExtents<Dimension>(size.tensor, size.name).data(), size.name);
}

template <Int Dimension>
Int checkSizes(const Tensor &inputSize, const Tensor &outputSize, const Window &window) {
  LongTensorToExtents<Dimension>(inputSize, "inputSize");
  LongTensorToExtents<Dimension>(outputSize, "outputSize");
  const Argument &stride = window.stride;
  checkStride<Dimension>(LongTensorToExtents<Dimension>(stride.tensor, stride.name).data(), stride.name);
  return volumeOf<Dimension>(window.size);
}

/// connect(m) gives the wiring. Where that would replace sites of `m`, it is tried on a copy first.
template <Int Dimension, typename Connect>
Geometry geometry(Int nLists, Metadata<Dimension> &m, bool replacesSites, Connect connect) {
  return {nLists, [=, &m](const Geometry::Check &check) {
            if (replacesSites) {
              Metadata<Dimension> trial;
              trial.nActive = m.nActive;
              trial.grids = m.grids;
              trial.re = m.re;
              check(connect(trial));
            }
            const Wiring wiring = connect(m);
            check(wiring);
            return wiring;
          }};
}

template <Int Dimension, typename Getter>
Geometry windows(const Tensor &inputSize, const Tensor &outputSize, const Window &window,
                 Metadata<Dimension> &m, Getter getter, bool upwards) {
  const Int nLists = checkSizes<Dimension>(inputSize, outputSize, window);
  const Tensor &fine = upwards ? outputSize : inputSize, &coarse = upwards ? inputSize : outputSize;
  const Tensor &size = window.size.tensor, &stride = window.stride.tensor;
  const bool replacesSites = LongTensorToPoint<Dimension>(fine) != LongTensorToPoint<Dimension>(coarse) &&
                             m.ruleBooks[ThreeLongTensorsToPoint<Dimension>(fine, size, stride)].empty() &&
                             m.getNActive(coarse);
  return geometry(nLists, m, replacesSites, [&, getter, upwards](Metadata<Dimension> &sites) {
    const RuleBook &rules = (sites.*getter)(fine, coarse, size, stride, true);
    Wiring wiring = Wiring::ofWindows(rules, sites.getNActive(fine), sites.getNActive(coarse), upwards);
    (upwards ? wiring.outputOrder : wiring.inputOrder) = orderAt(sites, fine);
    (upwards ? wiring.inputOrder : wiring.outputOrder) = orderAt(sites, coarse);
    return wiring;
  });
}

} // namespace detail

template <Int Dimension>
Geometry submanifold(const Tensor &inputSize, const Tensor &filterSize, Metadata<Dimension> &m) {
  const Int nActive = m.nActive[LongTensorToPoint<Dimension>(inputSize, "inputSize")];
  const Int nLists = detail::volumeOf<Dimension>({"filterSize", filterSize});
  return detail::geometry(nLists, m, false, [&, nActive](Metadata<Dimension> &sites) {
    Wiring wiring(sites.getSubmanifoldRuleBook(inputSize, filterSize, true), nActive, nActive);
    wiring.inputOrder = wiring.outputOrder = detail::orderAt(sites, inputSize);
    wiring.sameSites = true;
    // The steps of an odd extent run from -e/2 to e/2, so the step of list n - 1 - k is that of list k
    // negated.
    const Point<Dimension> extents = LongTensorToPoint<Dimension>(filterSize);
    wiring.mirrored = std::ranges::all_of(extents, [](Int extent) { return extent % 2 == 1; });
    return wiring;
  });
}

template <Int Dimension> Geometry permutohedral(const Tensor &inputSize, Metadata<Dimension> &m) {
  const Int nActive = m.nActive[LongTensorToPoint<Dimension>(inputSize, "inputSize")];
  const Int nLists = Dimension * (Dimension + 1) + 1;
  return detail::geometry(nLists, m, false, [&, nActive](Metadata<Dimension> &sites) {
    Wiring wiring(sites.getPermutohedralSubmanifoldRuleBook(inputSize, true), nActive, nActive);
    wiring.inputOrder = wiring.outputOrder = detail::orderAt(sites, inputSize);
    wiring.sameSites = true;
    return wiring;
  });
}

template <Int Dimension>
Geometry strided(const Tensor &inputSize, const Tensor &outputSize, const Window &window,
                 Metadata<Dimension> &m) {
  return detail::windows(inputSize, outputSize, window, m, &Metadata<Dimension>::getRuleBook, false);
}

/// Upsamples through the rulebook of the matching strided layer, read backwards.
template <Int Dimension>
Geometry transposed(const Tensor &inputSize, const Tensor &outputSize, const Window &window,
                    Metadata<Dimension> &m) {
  return detail::windows(inputSize, outputSize, window, m, &Metadata<Dimension>::getRuleBook, true);
}

template <Int Dimension>
Geometry randomized(const Tensor &inputSize, const Tensor &outputSize, const Window &window,
                    Metadata<Dimension> &m) {
  return detail::windows(inputSize, outputSize, window, m, &Metadata<Dimension>::getRandomizedStrideRuleBook,
                         false);
}

template <Int Dimension>
Geometry full(const Tensor &inputSize, const Tensor &outputSize, const Window &window,
              Metadata<Dimension> &mIn, Metadata<Dimension> &mOut) {
  const Int nLists = detail::checkSizes<Dimension>(inputSize, outputSize, window);
  const bool replacesSites = mOut.fullConvolutionRuleBook.empty() && !mOut.grids.empty();
  return detail::geometry(nLists, mOut, replacesSites, [&, window, nLists](Metadata<Dimension> &sites) {
    const RuleBook &rules = mIn.getFullConvolutionRuleBook(inputSize, outputSize, window.size.tensor,
                                                           window.stride.tensor, sites);
    require(std::ssize(rules) == nLists,
            "mOut must be new, cleared or made by this layer, got one made by a filter of volume ",
            rules.size(), " instead of ", nLists);
    Wiring wiring(rules, mIn.getNActive(inputSize), sites.getNActive(outputSize));
    wiring.inputOrder = detail::orderAt(mIn, inputSize);
    wiring.outputOrder = detail::orderAt(sites, outputSize);
    return wiring;
  });
}

} // namespace ztk

// Rules of the two input layers, which turn a list of points into sites.
//
// List 0 is the header. List 1, which mode 0 lacks, has one block of maxActive + 1 entries per site: the
// number of points that make up the site's features, their rows, then zeros.
#pragma once

#include "Metadata/BatchDrivers.h"

namespace ztk {

struct InputLayerHeader {
  Int mode, maxActive, nInputRows, nActive;

  static InputLayerHeader of(const RuleBook &rules) {
    return {rules[0][0], rules[0][1], rules[0][2], rules[0][3]};
  }
};

struct BLLayerHeader {
  Int mode, maxActive, batchSize, length, nActive;

  static BLLayerHeader of(const RuleBook &rules) {
    return {rules[0][0], rules[0][1], rules[0][2], rules[0][3], rules[0][4]};
  }
};

/// Modes 1 and 2 keep one point per site; which one differs between the two layers.
inline constexpr Int keepRowsMode = 0, sumMode = 3, averageMode = 4;

inline Int toMode(int64_t mode) {
  require(keepRowsMode <= mode && mode <= averageMode, "mode must lie between 0 and 4, got ", mode);
  return Int(mode);
}

/// Which points of a run of consecutive rows fall on which site.
class PointGroups {
public:
  enum class Keep { first, last, all };

  PointGroups() = default;

  /// From the site of each point, where sites are numbered from 0 in the order of their first points.
  PointGroups(std::vector<Int> sites, Int nSites) : siteOfPoint(std::move(sites)), sizes(nSites) {
    for (const Int site : siteOfPoint)
      largest = std::max(largest, ++sizes[site]);
  }

  /// Sites are numbered from 0 in the order of their first points.
  template <Int dimension> void add(SparseGridMap<dimension> &mp, const Point<dimension> &point) {
    const auto [site, isNew] = mp.insert({point, nSites()});
    if (isNew)
      sizes.push_back(0);
    largest = std::max(largest, ++sizes[site->second]);
    siteOfPoint.push_back(site->second);
  }

  void skip() { siteOfPoint.push_back(-1); }
  Int nSites() const { return Int(sizes.size()); }
  Int largestGroup() const { return largest; }

  /// `blocks` must be zeroed.
  void writeBlocks(Int *blocks, Int maxActive, Int firstRow, Keep keep) const {
    for (std::size_t i = 0; i < siteOfPoint.size(); ++i) {
      if (siteOfPoint[i] < 0)
        continue;
      Int *block = blocks + siteOfPoint[i] * (int64_t(maxActive) + 1);
      Int &count = *block;
      if (count == 0 || keep == Keep::all)
        ++count;
      else if (keep == Keep::first)
        continue;
      block[count] = firstRow + Int(i);
    }
  }

private:
  std::vector<Int> siteOfPoint, sizes;
  Int largest = 0;
};

inline std::vector<Int> zeroedBlocks(Int nActive, Int maxActive) {
  return std::vector<Int>(
      toCount(nActive * (int64_t(maxActive) + 1), "input_coords: sites * (points on the fullest site + 1)"));
}

/// A point of the serial reading at which the list of grids outgrows its room: before it enters row `row`,
/// the vector moves its first `grids` grids, which hold the points of the rows before.
struct Regrowth {
  Int row;
  std::size_t grids;
};

/// The rows of a list with sample indices, by sample, each in list order, and where the serial reading of the
/// list regrows its grids.
struct RowsBySample {
  std::vector<std::vector<Int>> rows;
  std::vector<Regrowth> regrowths;
};

/// Grows `SGs` to every sample, as the serial reading does, and refuses the first row that is not a point of
/// a sample, as it does.
template <Int dimension>
RowsBySample rowsBySample(SparseGrids<dimension> &SGs, const int64_t *coords, Int nInputRows,
                          Int nInputColumns) {
  std::vector<Int> sampleOf(nInputRows);
  parallelShares(nInputRows, 4096, [&](Share share) {
    for (int64_t i = share.begin; i < share.end; ++i) {
      const int64_t *row = coords + i * nInputColumns;
      const Int sample = Int(row[dimension]);
      const bool valid = 0 <= sample && sample < maxInt &&
                         !PointEqual<dimension>()(toPoint<dimension>(row), emptyKey<dimension>);
      sampleOf[i] = valid ? sample : -1;
    }
  });
  std::vector<Int> counts(SGs.size());
  RowsBySample bySample;
  for (Int i = 0; i < nInputRows; ++i) {
    if (sampleOf[i] < 0) {
      toSite<dimension>(coords + int64_t(i) * nInputColumns, "input_coords");
      toSampleIndex(coords[int64_t(i) * nInputColumns + dimension], "input_coords");
    }
    if (const std::size_t grids = SGs.size(), room = SGs.capacity(); std::size_t(sampleOf[i]) >= grids) {
      resizeSamples(SGs, sampleOf[i] + 1, "input_coords");
      counts.resize(SGs.size());
      if (SGs.capacity() != room)
        bySample.regrowths.push_back({i, grids});
    }
    ++counts[sampleOf[i]];
  }
  bySample.rows.resize(SGs.size());
  for (std::size_t sample = 0; sample < SGs.size(); ++sample)
    bySample.rows[sample].reserve(counts[sample]);
  for (Int i = 0; i < nInputRows; ++i)
    bySample.rows[sampleOf[i]].push_back(i);
  return bySample;
}

/// Reads a list with sample indices on every thread. Each sample's map receives its points in list order,
/// and is moved where the serial reading moves it, so that it ends in the same order. The sites are numbered
/// over all samples after.
template <Int dimension>
PointGroups groupsBySample(SparseGrids<dimension> &SGs, const int64_t *coords, Int nInputRows,
                           Int nInputColumns, Int mode) {
  const auto [rows, regrowths] = rowsBySample(SGs, coords, nInputRows, nInputColumns);
  // Until the sites are numbered, a site's value is the row of its first point.
  std::vector<Int> firstRow(nInputRows);
  parallelFor(rows.size(), [&](int64_t sample) {
    SparseGrid<dimension> &grid = SGs[sample];
    auto regrowth = regrowths.begin();
    const auto regrowUpTo = [&](Int row) {
      for (; regrowth != regrowths.end() && regrowth->row <= row; ++regrowth)
        if (std::size_t(sample) < regrowth->grids)
          relocate(grid);
    };
    const std::vector<Int> &sampleRows = rows[sample];
    for (std::size_t j = 0; j < sampleRows.size(); ++j) {
      const Int i = sampleRows[j];
      regrowUpTo(i);
      if (constexpr std::size_t distance = 16; j + distance < sampleRows.size())
        prefetch(grid.slotOf(toPoint<dimension>(coords + int64_t(sampleRows[j + distance]) * nInputColumns)));
      const Point<dimension> point = toPoint<dimension>(coords + int64_t(i) * nInputColumns);
      if (mode == keepRowsMode)
        grid.mp[point] = i;
      else
        firstRow[i] = grid.mp.insert({point, i}).first->second;
    }
    regrowUpTo(nInputRows);
  });
  if (mode == keepRowsMode)
    return {};

  std::vector<Int> siteOf(nInputRows);
  Int nSites = 0;
  for (Int i = 0; i < nInputRows; ++i)
    siteOf[i] = firstRow[i] == i ? nSites++ : siteOf[firstRow[i]];
  parallelFor(SGs.size(), [&](int64_t sample) {
    for (auto &site : SGs[sample].mp)
      site.second = siteOf[site.second];
  });
  return PointGroups(std::move(siteOf), nSites);
}

/// `coords` has `dimension` columns, or one more that holds the sample. `SGs` must hold no sites.
template <Int dimension>
void inputLayerRules(SparseGrids<dimension> &SGs, RuleBook &rules, const int64_t *coords, Int nInputRows,
                     Int nInputColumns, Int batchSize, Int mode, Int &nActive) {
  const bool oneSample = nInputColumns == dimension;
  resizeSamples(SGs, oneSample ? 1 : batchSize, "batchSize");
  PointGroups groups;
  if (!oneSample && threadCount() > 1)
    groups = groupsBySample(SGs, coords, nInputRows, nInputColumns, mode);
  else
    for (Int i = 0; i < nInputRows; ++i, coords += nInputColumns) {
      if (constexpr Int distance = 16; distance < nInputRows - i) {
        const int64_t *later = coords + distance * nInputColumns;
        if (const std::size_t sample = oneSample ? 0 : later[dimension]; sample < SGs.size())
          prefetch(SGs[sample].slotOf(toPoint<dimension>(later)));
      }
      const Point<dimension> point = toSite<dimension>(coords, "input_coords");
      const std::size_t sample = oneSample ? 0 : toSampleIndex(coords[dimension], "input_coords");
      if (sample >= SGs.size())
        resizeSamples(SGs, sample + 1, "input_coords");
      if (mode == keepRowsMode)
        SGs[sample].mp[point] = i;
      else
        groups.add<dimension>(SGs[sample].mp, point);
    }

  nActive = mode == keepRowsMode ? nInputRows : groups.nSites();
  const Int maxActive = mode >= sumMode ? groups.largestGroup() : 1;
  rules = {{mode, maxActive, nInputRows, nActive}};
  if (mode == keepRowsMode)
    return;
  using enum PointGroups::Keep;
  rules.push_back(zeroedBlocks(nActive, maxActive));
  groups.writeBlocks(rules[1].data(), maxActive, 0, mode == 1 ? first : mode == 2 ? last : all);
}

/// `coords` is [batchSize, length, dimension]. Except in mode 0, a negative first coordinate marks padding.
template <Int dimension>
void blRules(SparseGrids<dimension> &SGs, RuleBook &rules, const int64_t *coords, Int batchSize, Int length,
             Int mode, Int &nActive) {
  toCount(int64_t(batchSize) * length, "input_coords: samples * length");
  SGs.resize(batchSize);
  std::vector<PointGroups> groups(batchSize);
  parallelFor(batchSize, [&](int64_t b) {
    for (Int l = 0; l < length; ++l) {
      const int64_t *point = coords + (b * length + l) * dimension;
      if (mode == keepRowsMode)
        SGs[b].mp[toSite<dimension>(point, "input_coords")] = l;
      else if (Int(point[0]) < 0)
        groups[b].skip();
      else
        groups[b].add<dimension>(SGs[b].mp, toPoint<dimension>(point));
    }
    SGs[b].ctr = mode == keepRowsMode ? length : groups[b].nSites();
  });

  nActive = countsToFirstRows(SGs);
  Int maxActive = 1;
  if (mode >= sumMode)
    for (const PointGroups &sample : groups)
      maxActive = std::max(maxActive, sample.largestGroup());
  rules = {{mode, maxActive, batchSize, length, nActive}};
  if (mode == keepRowsMode)
    return;
  using enum PointGroups::Keep;
  rules.push_back(zeroedBlocks(nActive, maxActive));
  parallelFor(batchSize, [&](int64_t b) {
    groups[b].writeBlocks(rules[1].data() + SGs[b].ctr * (int64_t(maxActive) + 1), maxActive, Int(b) * length,
                          mode == 1   ? last
                          : mode == 2 ? first
                                      : all);
  });
}

} // namespace ztk

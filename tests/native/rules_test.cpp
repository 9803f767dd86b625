// The rule generators: small examples worked by hand, and brute force in every dimension.
#include "Metadata/ActivePoolingRules.h"
#include "Metadata/ConvolutionRules.h"
#include "Metadata/FullConvolutionRules.h"
#include "Metadata/IOLayersRules.h"
#include "Metadata/PermutohedralSubmanifoldConvolutionRules.h"
#include "Metadata/RandomizedStrideRules.h"
#include "Metadata/SubmanifoldConvolutionRules.h"
#include "Sites.h"

#include <malloc.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <variant>

namespace ztk {
namespace {

TEST(Regions, OutputRegionsHoldExactlyTheCoveringWindows) {
  const int64_t size = 3, stride = 2, outputSize = 4;
  const std::map<Int, std::vector<Int>> expected{{-1, {}}, {0, {0}}, {2, {0, 1}},  {6, {2, 3}}, {7, {3}},
                                                 {8, {3}}, {9, {}},  {minInt, {}}, {maxInt, {}}};
  for (const auto &[input, outputs] : expected) {
    std::vector<Int> found;
    for (const Point<1> &output : OutputRegionCalculator<1>({input}, &size, &stride, &outputSize))
      found.push_back(output[0]);
    EXPECT_EQ(found, outputs) << "input " << input;
  }
}

TEST(Regions, AreWalkedLastCoordinateFirstUpToTheEndOfInt) {
  const RectangularRegion<2> box({0, maxInt - 1}, {1, maxInt});
  std::vector<Point<2>> points;
  for (const Point<2> &point : box) {
    EXPECT_EQ(box.offset(point), Int(points.size()));
    points.push_back(point);
  }
  EXPECT_EQ(points, (std::vector<Point<2>>{{0, maxInt - 1}, {0, maxInt}, {1, maxInt - 1}, {1, maxInt}}));
}

// In one dimension a small map yields its sites by descending coordinate.
TEST(Rules, NumberOutputSitesInTheOrderOfDiscovery) {
  const int64_t two = 2, three = 3, four = 4;
  SparseGrids<1> output;
  RuleBook rules;
  EXPECT_EQ(Convolution_InputSgsToRulesAndOutputSgs(oneSample<1>({{3}, {0}, {1}}), output, rules, &two, &two,
                                                    &four, &two),
            2);
  EXPECT_EQ(rules, (RuleBook{{1, 1}, {0, 0, 2, 1}}));
  EXPECT_EQ(rowsOf(output[0]), (std::map<Point<1>, Int>{{{1}, 0}, {{0}, 1}}));

  EXPECT_EQ(FullConvolution_InputSgsToRulesAndOutputSgs_OMP(oneSample<1>({{2}, {1}}), output, rules, &three,
                                                            &two, &three, &two),
            5);
  EXPECT_EQ(rules, (RuleBook{{0, 0, 1, 3}, {0, 1, 1, 4}, {0, 2, 1, 0}}));
}

TEST(Rules, SplitRowsBetweenOffsetAndValueByDriver) {
  const int64_t one = 1, nine = 9;
  const SparseGrids<1> input{oneSample<1>({{1}, {2}})[0], oneSample<1>({{5}})[0]};
  SparseGrids<1> serial, parallel;
  RuleBook rules;
  Convolution_InputSgsToRulesAndOutputSgs(input, serial, rules, &one, &one, &nine, &nine);
  Convolution_InputSgsToRulesAndOutputSgs_OMP(input, parallel, rules, &one, &one, &nine, &nine);
  EXPECT_EQ(std::pair(serial[1].ctr, serial[1].mp[{5}]), std::pair(0, 2));
  EXPECT_EQ(std::pair(parallel[1].ctr, parallel[1].mp[{5}]), std::pair(2, 0));

  Convolution_InputSgsToRulesAndOutputSgs({}, serial, rules, &one, &one, &nine, &nine);
  EXPECT_EQ(rules.size(), 0u);
  Convolution_InputSgsToRulesAndOutputSgs_OMP({}, parallel, rules, &one, &one, &nine, &nine);
  EXPECT_EQ(rules.size(), 1u);
}

TEST(Rules, DoNotWrapAroundTheEndsOfInt) {
  const SparseGrids<2> input = oneSample<2>({{maxInt, 0}, {minInt, 0}, {maxInt - 1, 0}});
  const int64_t size[] = {3, 1}, stride[] = {2, 1}, huge[] = {maxInt, 1};
  RuleBook rules;
  SubmanifoldConvolution_SgsToRules(input, rules, size);
  EXPECT_EQ(unordered(rules), unordered({{2, 0}, {0, 0, 1, 1, 2, 2}, {0, 2}}));
  EXPECT_EQ(PermutohedralSubmanifoldConvolution_SgsToRules(input, rules), 5);

  SparseGrids<2> output;
  EXPECT_EQ(Convolution_InputSgsToRulesAndOutputSgs(input, output, rules, size, stride, huge, huge), 2);
  const Int last = output[0].rowOf({maxInt / 2, 0});
  EXPECT_EQ(rules, (RuleBook{{2, last}, {0, last}, {2, 1 - last}}));
  expectRefusal("within 32 bits", [&] {
    FullConvolution_InputSgsToRulesAndOutputSgs_OMP(input, output, rules, size, stride, huge, huge);
  });
}

TEST(Permutohedral, TableHasItsFixedOrder) {
  using Offsets = std::vector<std::vector<int>>;
  ASSERT_EQ(permutohedralOffsets.size(), 11u);
  EXPECT_EQ(permutohedralOffsets[0], Offsets{});
  EXPECT_EQ(permutohedralOffsets[1], (Offsets{{0}, {-1}, {1}}));
  EXPECT_EQ(permutohedralOffsets[3], (Offsets{{0, 0, 0},
                                              {0, 0, -1},
                                              {1, 0, -1},
                                              {0, 1, -1},
                                              {0, -1, 0},
                                              {1, -1, 0},
                                              {-1, 0, 0},
                                              {1, 0, 0},
                                              {-1, 1, 0},
                                              {0, 1, 0},
                                              {0, -1, 1},
                                              {-1, 0, 1},
                                              {0, 0, 1}}));
  for (std::size_t d = 1; d <= 10; ++d)
    EXPECT_EQ(std::set(permutohedralOffsets[d].begin(), permutohedralOffsets[d].end()).size(),
              d * (d + 1) + 1);
}

TEST(RandomizedStride, TablesDescribeShuffledWindows) {
  std::set<std::vector<Int>> drawn;
  for (const auto [n, size, stride] : {std::array{1, 2, 2}, {2, 1, 3}, {4, 2, 2}, {9, 3, 1}, {20, 1, 3}})
    for (int seed = 1; seed <= 8; ++seed) {
      const Int span = (n - 1) * stride + size;
      const RSRTicks t(span + 2, n, size, stride, std::default_random_engine(seed * 7919));
      std::map<Int, Int> steps;
      for (Int i = 1; i < n; ++i)
        ++steps[t.inputL[i] - t.inputL[i - 1]];
      EXPECT_EQ((std::array{t.inputL[0], steps[stride - 1], steps[stride + 1], steps[stride]}),
                (std::array{0, n / 3, n / 3, n - 1 - 2 * (n / 3)}));
      // Coordinates past the last window lie in none, and the tables end before them.
      ASSERT_EQ(std::ssize(t.outputL), span);
      for (Int j = 0; j < span; ++j) {
        Int first = n, last = 0;
        for (Int i = 0; i < n; ++i)
          if (t.inputL[i] <= j && j < t.inputL[i] + size)
            first = std::min(first, i), last = i;
        EXPECT_EQ(std::pair(t.outputL[j], t.outputR[j]), std::pair(first, last));
      }
      if (n == 20)
        drawn.insert(t.inputL);
    }
  EXPECT_EQ(drawn.size(), 8u);
}

// Thirty-two sites fill a table of 64 slots. Each is met four times here, and only a new site may grow the
// table, so the map keeps the order of the sites entered once each.
TEST(RandomizedStride, OutputMapsGrowOnlyWithNewSites) {
  std::vector<Point<2>> sites;
  for (Int x = 0; x < 16; ++x)
    for (Int y = 0; y < 8; ++y)
      sites.push_back({x, y});
  const int64_t size[] = {2, 2}, stride[] = {2, 2}, inputSize[] = {16, 8}, outputSize[] = {8, 4};
  SparseGrids<2> output;
  RuleBook rules;
  ASSERT_EQ(RSR_InputSgsToRulesAndOutputSgs<2>(oneSample<2>(sites), output, rules, size, stride, inputSize,
                                               outputSize, std::default_random_engine(1)),
            32);
  std::vector<Point<2>> byRow(32);
  for (const auto &[site, row] : output[0].mp)
    byRow[row] = site;
  EXPECT_TRUE(std::ranges::equal(output[0].mp, oneSample<2>(byRow)[0].mp));
}

TEST(InputLayerRules, HaveOneBlockPerSite) {
  const std::vector<int64_t> coords{7, 1, -4, 0, 7, 1, 7, 1, 7, 3}; // (x, sample)
  const std::vector<RuleBook> byMode{{{0, 1, 5, 5}},
                                     {{1, 1, 5, 3}, {1, 0, 1, 1, 1, 4}},
                                     {{2, 1, 5, 3}, {1, 3, 1, 1, 1, 4}},
                                     {{3, 3, 5, 3}, {3, 0, 2, 3, 1, 1, 0, 0, 1, 4, 0, 0}},
                                     {{4, 3, 5, 3}, {3, 0, 2, 3, 1, 1, 0, 0, 1, 4, 0, 0}}};
  for (Int mode = 0; mode <= 4; ++mode) {
    SparseGrids<1> samples;
    RuleBook rules;
    Int nActive = 0;
    inputLayerRules(samples, rules, coords.data(), 5, 2, 2, mode, nActive);
    EXPECT_EQ(rules, byMode[mode]);
    EXPECT_EQ(nActive, mode ? 3 : 5);
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[1].rowOf({7}), mode ? 0 : 3);
  }
}

TEST(BatchListRules, SkipPaddingAndReverseModesOneAndTwo) {
  const std::vector<int64_t> coords{5, 6, 5, -1, 5, -1};
  const std::vector<RuleBook> byMode{{{0, 1, 2, 3, 6}},
                                     {{1, 1, 2, 3, 3}, {1, 2, 1, 1, 1, 4}},
                                     {{2, 1, 2, 3, 3}, {1, 0, 1, 1, 1, 4}},
                                     {{3, 2, 2, 3, 3}, {2, 0, 2, 1, 1, 0, 1, 4, 0}}};
  for (Int mode = 0; mode <= 3; ++mode) {
    SparseGrids<1> samples;
    RuleBook rules;
    Int nActive = 0;
    blRules(samples, rules, coords.data(), 2, 3, mode, nActive);
    EXPECT_EQ(rules, byMode[mode]);
    EXPECT_EQ((std::array{samples[1].ctr, samples[1].rowOf({5}), samples[1].rowOf({-1})}),
              (mode ? std::array{2, 2, -1} : std::array{3, 4, 5}));
  }
}

TEST(Rules, OfEmptyInputKeepTheirHeaders) {
  SparseGrids<1> samples;
  RuleBook rules;
  Int nActive = 0;
  activePoolingRules(samples, rules);
  EXPECT_EQ(rules, (RuleBook{{}, {0, 0}}));
  inputLayerRules(samples, rules, nullptr, 0, 1, 4, 3, nActive);
  EXPECT_EQ(rules, (RuleBook{{3, 0, 0, 0}, {}}));
  EXPECT_EQ(samples.size(), 1u);
  blRules(samples, rules, nullptr, 2, 0, 3, nActive);
  EXPECT_EQ(rules, (RuleBook{{3, 1, 2, 0, 0}, {}}));
}

TEST(Rules, OfActivePoolingAndSparseToDenseGoSampleBySample) {
  SparseGrids<2> samples{oneSample<2>({{1, 2}})[0], {}, oneSample<2>({{0, 1}, {0, 0}})[0]};
  samples[2].ctr = 1;
  const Int first = 1 + samples[2].mp.begin()->second, second = 3 - first;
  RuleBook rules;
  activePoolingRules(samples, rules);
  EXPECT_EQ(rules, (RuleBook{{1, 0, 0, 0, 0, 0, 2, first, second}, {3, 2}}));

  const int64_t size[] = {2, 3};
  for (const auto drive :
       {SparseToDense_InputSgsToRulesAndOutputSgs<2>, SparseToDense_InputSgsToRulesAndOutputSgs_OMP<2>}) {
    drive(samples, rules, size);
    EXPECT_EQ(rules, (RuleBook{{0, 5}, {}, {first, 2 - first, second, 2 - second}}));
  }
}

/// A random batch, with an empty sample and some sites outside the spatial size.
template <typename Dimension> class BruteForce : public testing::Test {
protected:
  static constexpr Int d = Dimension::value;

  SparseGrids<d> input{5};
  Extents<d> size, stride, inputSize, outputSize;

  BruteForce() {
    for (Int i = 0; i < d; ++i) {
      size[i] = i % 2 ? 2 : 3;
      stride[i] = i == 1 ? 1 : 2;
      outputSize[i] = d == 1 ? 20 : i < 2 ? 4 : 1;
      inputSize[i] = (outputSize[i] - 1) * stride[i] + size[i];
    }
    std::mt19937 random(d);
    Int rows = 0;
    for (const int sample : {0, 1, 3, 4}) {
      SparseGrid<d> &grid = input[sample];
      grid.ctr = rows;
      for (int n = 0; n < 40; ++n) {
        Point<d> site;
        for (Int i = 0; i < d; ++i)
          site[i] = n % 8 ? random() % inputSize[i] : Int(random() % (inputSize[i] + 4)) - 2;
        grid.mp.insert({site, Int(grid.mp.size())});
      }
      rows += grid.mp.size();
    }
  }

  /// The row-major position of a tap in the filter, or -1.
  template <typename TapOf> int64_t listOf(const TapOf &tapOf) const {
    int64_t k = 0;
    for (Int i = 0; i < d; ++i) {
      if (tapOf(i) < 0 || tapOf(i) >= size[i])
        return -1;
      k = k * size[i] + tapOf(i);
    }
    return k;
  }

  /// Tries every site against every point of candidates(site). The output sites must be just those that are
  /// met.
  template <typename Candidates, typename List>
  void expectPairs(const RuleBook &rules, const SparseGrids<d> &output, const Candidates &candidates,
                   const List &listOf) const {
    std::vector<Pairs> expected(rules.size());
    for (std::size_t s = 0; s < input.size(); ++s) {
      std::set<Point<d>> met;
      for (const auto &[site, row] : rowsOf(input[s]))
        for (const Point<d> &point : candidates(s, site))
          if (const int64_t k = listOf(site, point); k >= 0) {
            expected.at(k).emplace(row, output[s].rowOf(point));
            met.insert(point);
          }
      EXPECT_EQ(met.size(), output[s].mp.size());
    }
    EXPECT_EQ(unordered(rules), expected);
  }

  /// Runs the serial driver, and checks that the parallel one agrees to the last entry.
  template <typename Serial, typename Parallel, typename List>
  void expectWindows(const Serial &serial, const Parallel &parallel, const List &listOf) {
    SparseGrids<d> output, twin;
    RuleBook rules, twinRules;
    const auto run = [&](const auto &drive, auto &...results) {
      return drive(input, results..., size.data(), stride.data(), inputSize.data(), outputSize.data());
    };
    const Int count = run(serial, output, rules);
    EXPECT_EQ(Int(rules.size()), volume<d>(size.data()));
    Point<d> last;
    std::ranges::transform(outputSize, last.begin(), [](int64_t n) { return Int(n - 1); });
    expectPairs(
        rules, output, [&](auto...) { return RectangularRegion<d>({}, last); }, listOf);
    for (const int threads : {1, 3, 8, 15}) {
      at::set_num_threads(threads);
      EXPECT_EQ(run(parallel, twin, twinRules), count);
      EXPECT_EQ(twinRules, rules);
      for (std::size_t s = 0; s < input.size(); ++s)
        EXPECT_EQ(rowsOf(twin[s]), rowsOf(output[s]));
    }
  }

  template <typename Serial, typename Parallel, typename List>
  void expectNeighbours(const Serial &serial, const Parallel &parallel, const List &listOf) {
    RuleBook rules, twinRules;
    const Int count = serial(input, rules);
    const auto sitesOfSample = [&](std::size_t s, const auto &) {
      std::vector<Point<d>> sites;
      for (const auto &[site, value] : input[s].mp)
        sites.push_back(site);
      return sites;
    };
    expectPairs(rules, input, sitesOfSample, listOf);
    for (const int threads : {1, 3, 8, 15}) {
      at::set_num_threads(threads);
      EXPECT_EQ(parallel(input, twinRules), count);
      EXPECT_EQ(twinRules, rules);
    }
  }
};

template <Int d> using In = std::integral_constant<Int, d>;
using Dimensions = testing::Types<In<1>, In<2>, In<3>, In<4>, In<5>, In<6>>;
TYPED_TEST_SUITE(BruteForce, Dimensions);

TYPED_TEST(BruteForce, Strided) {
  constexpr Int d = TypeParam::value;
  this->expectWindows(Convolution_InputSgsToRulesAndOutputSgs<d>,
                      Convolution_InputSgsToRulesAndOutputSgs_OMP<d>, [&](const auto &x, const auto &j) {
                        return this->listOf([&](Int i) { return x[i] - j[i] * this->stride[i]; });
                      });
}

TYPED_TEST(BruteForce, RandomizedStride) {
  constexpr Int d = TypeParam::value;
  const std::default_random_engine re(12345);
  const RSRTicksV t = RSRRegions(this->inputSize.data(), this->outputSize.data(), d, this->size.data(),
                                 this->stride.data(), re);
  this->expectWindows([&](auto &&...all) { return RSR_InputSgsToRulesAndOutputSgs<d>(all..., re); },
                      [&](auto &&...all) { return RSR_InputSgsToRulesAndOutputSgs_OMP<d>(all..., re); },
                      [&](const auto &x, const auto &j) {
                        return this->listOf([&](Int i) { return x[i] - t[i].inputL[j[i]]; });
                      });
}

TYPED_TEST(BruteForce, Full) {
  constexpr Int d = TypeParam::value;
  SparseGrids<d> output;
  RuleBook rules;
  FullConvolution_InputSgsToRulesAndOutputSgs_OMP(this->input, output, rules, this->size.data(),
                                                  this->stride.data(), nullptr, nullptr);
  const auto nearby = [&](std::size_t, const Point<d> &x) {
    Point<d> lb, ub;
    for (Int i = 0; i < d; ++i)
      lb[i] = x[i] * this->stride[i] - 1, ub[i] = lb[i] + 4;
    return RectangularRegion<d>(lb, ub);
  };
  this->expectPairs(rules, output, nearby, [&](const auto &x, const auto &j) {
    return this->listOf([&](Int i) { return j[i] - x[i] * this->stride[i]; });
  });
}

TYPED_TEST(BruteForce, Submanifold) {
  constexpr Int d = TypeParam::value;
  const int64_t *size = this->size.data();
  this->expectNeighbours([&](auto &...all) { return SubmanifoldConvolution_SgsToRules<d>(all..., size); },
                         [&](auto &...all) { return SubmanifoldConvolution_SgsToRules_OMP<d>(all..., size); },
                         [&](const auto &y, const auto &x) {
                           return this->listOf([&](Int i) { return y[i] - x[i] + size[i] / 2; });
                         });
}

TYPED_TEST(BruteForce, Permutohedral) {
  constexpr Int d = TypeParam::value;
  this->expectNeighbours(PermutohedralSubmanifoldConvolution_SgsToRules<d>,
                         PermutohedralSubmanifoldConvolution_SgsToRules_OMP<d>,
                         [&](const auto &y, const auto &x) -> int64_t {
                           std::vector<int> step(d);
                           std::ranges::transform(y, x, step.begin(), std::minus());
                           const auto &table = permutohedralOffsets[d];
                           const auto found = std::ranges::find(table, step);
                           return found == table.end() ? -1 : found - table.begin();
                         });
}

/// What a builder leaves: its count, its lists, and the sites of each sample with their rows, in the order of
/// the sample's map.
template <Int d> struct Built {
  Int count = 0;
  RuleBook rules;
  std::vector<std::vector<std::pair<Point<d>, Int>>> sites;

  void take(Int n, const SparseGrids<d> &grids) {
    count = n;
    for (const SparseGrid<d> &grid : grids) {
      auto &rows = sites.emplace_back();
      for (const auto &[site, value] : grid.mp)
        rows.emplace_back(site, grid.ctr + value);
    }
  }

  bool operator==(const Built &) const = default;
};

template <Int d> using Build = std::function<Built<d>(const SparseGrids<d> &)>;

/// Each builder, serial and parallel, for sites within `extent`. Active pooling has one driver, and on one
/// thread walks each map whole.
template <Int d> std::vector<std::tuple<std::string, Build<d>, Build<d>>> builders(const Extents<d> &extent) {
  const auto creating = [](const auto &drive) -> Build<d> {
    return [=](const SparseGrids<d> &input) {
      Built<d> built;
      SparseGrids<d> output;
      built.take(drive(input, output, built.rules), output);
      return built;
    };
  };
  const auto keeping = [](const auto &drive) -> Build<d> {
    return [=](const SparseGrids<d> &input) {
      Built<d> built;
      built.count = drive(input, built.rules);
      return built;
    };
  };
  const auto three = filled<Extents<d>>(3), two = filled<Extents<d>>(2);
  Extents<d> half;
  std::ranges::transform(extent, half.begin(), [](int64_t n) { return (n + 1) / 2; });
  const std::default_random_engine re(7);
  const auto full = [=](const SparseGrids<d> &input, SparseGrids<d> &output, RuleBook &rules) {
    return createSites(input, output, rules, [&](auto &...sample) {
      FullConvolution_InputSgToRulesAndOutputSg(sample..., two.data(), two.data(), nullptr, nullptr);
    });
  };
  return {
      {"submanifold",
       keeping([=](auto &...all) { return SubmanifoldConvolution_SgsToRules<d>(all..., three.data()); }),
       keeping([=](auto &...all) { return SubmanifoldConvolution_SgsToRules_OMP<d>(all..., three.data()); })},
      {"permutohedral", keeping(PermutohedralSubmanifoldConvolution_SgsToRules<d>),
       keeping(PermutohedralSubmanifoldConvolution_SgsToRules_OMP<d>)},
      {"strided", creating([=](auto &...all) {
         return Convolution_InputSgsToRulesAndOutputSgs<d>(all..., three.data(), two.data(), extent.data(),
                                                           half.data());
       }),
       creating([=](auto &...all) {
         return Convolution_InputSgsToRulesAndOutputSgs_OMP<d>(all..., three.data(), two.data(),
                                                               extent.data(), half.data());
       })},
      {"randomized stride", creating([=](auto &...all) {
         return RSR_InputSgsToRulesAndOutputSgs<d>(all..., two.data(), two.data(), extent.data(), half.data(),
                                                   re);
       }),
       creating([=](auto &...all) {
         return RSR_InputSgsToRulesAndOutputSgs_OMP<d>(all..., two.data(), two.data(), extent.data(),
                                                       half.data(), re);
       })},
      {"full", creating(full), creating([=](auto &...all) {
         return FullConvolution_InputSgsToRulesAndOutputSgs_OMP<d>(all..., two.data(), two.data(), nullptr,
                                                                   nullptr);
       })},
      {"sparse to dense", keeping([=](auto &...all) {
         SparseToDense_InputSgsToRulesAndOutputSgs<d>(all..., extent.data());
         return 0;
       }),
       keeping([=](auto &...all) {
         SparseToDense_InputSgsToRulesAndOutputSgs_OMP<d>(all..., extent.data());
         return 0;
       })},
      {"active pooling", nullptr, keeping([](auto &...all) {
         activePoolingRules<d>(all...);
         return 0;
       })},
  };
}

const std::vector<int> threadCounts{1, 2, 3, 7, 8, 15, 16};

/// Every builder's parallel driver gives what its serial driver gives, or refuses as it does, at every count
/// of threads.
template <Int d> void expectTwinsAgree(const SparseGrids<d> &input, const Extents<d> &extent) {
  for (const auto &[builder, serial, parallel] : builders<d>(extent)) {
    SCOPED_TRACE(builder);
    const auto outcome = [&](const Build<d> &build) -> std::variant<Built<d>, std::string> {
      try {
        return build(input);
      } catch (const std::runtime_error &error) {
        return error.what();
      }
    };
    at::set_num_threads(1);
    const auto expected = outcome(serial ? serial : parallel);
    if (const Built<d> *built = std::get_if<Built<d>>(&expected)) {
      EXPECT_GT(built->rules.size(), 0u);
    }
    for (const int threads : threadCounts) {
      at::set_num_threads(threads);
      EXPECT_EQ(outcome(parallel), expected) << threads << " threads";
    }
  }
}

/// Samples of the given sizes, large enough to be cut into many runs or not. Faulty ones end with two
/// sites outside the spatial size of 40, whose doubles lie beyond the reach of the full convolution's output
/// sites, so that the serial driver stops at the first of them in the order of the map.
SparseGrids<3> largeBatch(std::vector<int> sizes, bool faulty) {
  std::mt19937 random(sizes.size());
  SparseGrids<3> samples(sizes.size());
  Int rows = 0;
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    samples[s].ctr = rows;
    while (std::ssize(samples[s].mp) < sizes[s]) {
      const Point<3> site{Int(random() % 40), Int(random() % 40), Int(random() % 40)};
      samples[s].mp.insert({site, Int(samples[s].mp.size())});
    }
    rows += sizes[s];
  }
  for (const Int x : {maxInt / 2 + 1, maxInt / 2 + 2})
    if (faulty)
      samples.back().mp.insert({{x, 1, 1}, Int(samples.back().mp.size())});
  return samples;
}

TEST(Drivers, CutSamplesIntoRunsWithoutChangingAPair) {
  // Small samples share a thread's lists, a large one is cut into runs.
  std::vector<int> manySmallAndOneLarge(2000);
  for (std::size_t s = 0; s < manySmallAndOneLarge.size(); ++s)
    manySmallAndOneLarge[s] = s == 1000 ? 20000 : s % 7;
  const std::vector<std::pair<std::string, SparseGrids<3>>> batches{
      {"one sample", largeBatch({40000}, false)},
      {"four samples", largeBatch({9000, 0, 12000, 100}, false)},
      {"one sample with a site out of place", largeBatch({20000}, true)},
      {"many small samples around a large one", largeBatch(manySmallAndOneLarge, false)},
  };
  for (const auto &[batch, input] : batches) {
    SCOPED_TRACE(batch);
    expectTwinsAgree<3>(input, filled<Extents<3>>(40));
  }
}

/// A batch whose sites lie close together, so that they fill one part of each sample's table: in one
/// dimension dense blocks, in more, lines along the last axis. The points of each sample are entered in
/// order, or shuffled, and its rows follow on from the sample before.
template <Int d> struct CloseSites {
  std::string name;
  SparseGrids<d> samples;
  Extents<d> extent;
};

template <Int d> std::vector<CloseSites<d>> closeSites() {
  // (first, count, shuffled) of each sample's line.
  using Line = std::tuple<Int, Int, bool>;
  const auto batch = [](std::string name, std::vector<Line> lines) {
    CloseSites<d> close{std::move(name), SparseGrids<d>(lines.size()), filled<Extents<d>>(3)};
    std::mt19937 random(lines.size());
    Int rows = 0;
    for (std::size_t s = 0; s < lines.size(); ++s) {
      const auto [first, count, shuffled] = lines[s];
      std::vector<Int> along(count);
      std::iota(along.begin(), along.end(), first);
      if (shuffled)
        std::ranges::shuffle(along, random);
      SparseGrid<d> &grid = close.samples[s];
      grid.ctr = rows;
      for (const Int x : along) {
        Point<d> site = filled<Point<d>>(1);
        site[d - 1] = x;
        grid.mp.insert({site, Int(grid.mp.size())});
      }
      rows += count;
      close.extent[d - 1] = std::max<int64_t>(close.extent[d - 1], int64_t(first) + count);
    }
    return close;
  };
  // Where a block falls in its table depends on the hash of its first point: one of four blocks of 4096
  // fills the upper half of its table, and leaves the first of its two runs empty.
  std::vector<CloseSites<d>> batches;
  for (const Int first : {0, 4096, 8192, 12288})
    batches.push_back(batch("a block from " + std::to_string(first) + ", in order", {{first, 4096, false}}));
  batches.push_back(batch("a block at the start of its extent, shuffled", {{0, 4096, true}}));
  batches.push_back(batch("a block in the upper half of its extent", {{8192, 8192, false}}));
  batches.push_back(
      batch("blocks beside small and empty samples", {{5, 3, false}, {0, 0, false}, {8192, 8192, true}}));
  if (d == 1)
    batches.push_back(batch("a long block in the upper half of its extent", {{32768, 32768, false}}));
  return batches;
}

/// A list of points whose sample indices pass the batch size, so that the serial reading grows and moves
/// the grids of the samples that it has begun. The points differ in the last coordinate by multiples of 32,
/// so that their hashes meet on few slots of a table, whose order a copy changes.
template <Int d> std::vector<int64_t> growingList() {
  std::mt19937 random(d);
  std::vector<int64_t> coords;
  for (int i = 0; i < 6000; ++i) {
    const int64_t sample = i == 700 ? 3 : i == 3000 ? 9 : i < 700 ? 0 : random() % 10;
    for (Int k = 0; k < d; ++k)
      coords.push_back(k == d - 1 ? 32 * int64_t(random() % 64) : 1);
    coords.push_back(sample);
  }
  return coords;
}

template <typename Dimension> class Twins : public testing::Test {};
TYPED_TEST_SUITE(Twins, Dimensions);

TYPED_TEST(Twins, AgreeOnSitesThatFillPartOfTheirTable) {
  constexpr Int d = TypeParam::value;
  for (const auto &[name, samples, extent] : closeSites<d>()) {
    SCOPED_TRACE(name);
    // Each run of a sample that is cut must have sites, or the drivers that write a sample's list from the
    // run that comes first would write it from several.
    for (const int threads : threadCounts) {
      at::set_num_threads(threads);
      const std::vector<SiteRun<d>> runs = runsOf(samples);
      for (std::size_t s = 0; s < samples.size(); ++s) {
        std::vector<Point<d>> sites;
        std::vector<const SiteRun<d> *> ofSample;
        for (const SiteRun<d> &run : runs)
          if (run.sample == s) {
            ofSample.push_back(&run);
            for (const auto &[site, value] : run)
              sites.push_back(site);
          }
        ASSERT_FALSE(ofSample.empty());
        for (const SiteRun<d> *run : ofSample)
          EXPECT_EQ(run->isWholeSample(), ofSample.size() == 1) << threads << " threads";
        for (const SiteRun<d> *run : ofSample) {
          EXPECT_TRUE(ofSample.size() == 1 || run->begin() != run->end()) << threads << " threads";
        }
        std::vector<Point<d>> inOrder;
        for (const auto &[site, value] : samples[s].mp)
          inOrder.push_back(site);
        EXPECT_EQ(sites, inOrder) << threads << " threads";
      }
    }
    expectTwinsAgree<d>(samples, extent);
  }
}

// Every mode reads the list into the grids in the order of the serial reading, and the builders then agree
// on them.
TYPED_TEST(Twins, AgreeOnAListWhoseSamplesPassTheBatchSize) {
  constexpr Int d = TypeParam::value;
  const std::vector<int64_t> coords = growingList<d>();
  for (Int mode = 0; mode <= 4; ++mode) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const auto read = [&] {
      Built<d> built;
      SparseGrids<d> samples;
      Int nActive = 0;
      inputLayerRules(samples, built.rules, coords.data(), Int(coords.size() / (d + 1)), d + 1, 1, mode,
                      nActive);
      built.take(nActive, samples);
      return std::pair(built, samples);
    };
    at::set_num_threads(1);
    const auto [expected, samples] = read();
    ASSERT_EQ(samples.size(), 10u);
    for (const int threads : threadCounts) {
      at::set_num_threads(threads);
      EXPECT_EQ(read().first, expected) << threads << " threads";
    }
    if (mode == 3) {
      Extents<d> extent = filled<Extents<d>>(2);
      extent[d - 1] = 32 * 64;
      expectTwinsAgree<d>(samples, extent);
    }
  }
}

/// One sample of a million sites scattered in a cube of 1000, whose lists of far offsets are sparse.
SparseGrids<3> scatteredSample() {
  std::mt19937 random(5);
  SparseGrids<3> sample(1);
  while (sample[0].mp.size() < 1'000'000) {
    const Point<3> site{Int(random() % 1000), Int(random() % 1000), Int(random() % 1000)};
    sample[0].mp.insert({site, Int(sample[0].mp.size())});
  }
  return sample;
}

/// A field of /proc/self/status in megabytes; nothing where the system does not tell.
std::optional<double> statusField(const std::string &field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":"))
      return std::stod(line.substr(field.size() + 1)) / 1024;
  return std::nullopt;
}

/// How far the resident memory rises during a call, in megabytes; nothing where the system does not tell.
std::optional<double> peakOf(const std::function<void()> &call) {
  malloc_trim(0);
  if (!(std::ofstream("/proc/self/clear_refs") << "5"))
    return std::nullopt;
  const std::optional<double> before = statusField("VmRSS");
  call();
  const std::optional<double> peak = statusField("VmHWM");
  return before && peak ? std::optional(*peak - *before) : std::nullopt;
}

/// The time that each thread of this process has run, in nanoseconds; nothing where the system does not tell.
std::map<std::string, uint64_t> runTimeOfThreads() {
  std::map<std::string, uint64_t> times;
  std::error_code unreadable;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", unreadable)) {
    uint64_t nanoseconds;
    if (std::ifstream(task.path() / "schedstat") >> nanoseconds)
      times[task.path().filename()] = nanoseconds;
  }
  return times;
}

// A large sample is cut into runs for the threads; their lists, filters and counts must not add up to more
// than one thread's.
TEST(Drivers, TakeNoMoreMemoryOnManyThreadsThanOnOne) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer holds freed memory back";
#endif
  const int64_t three[] = {3, 3, 3}, two[] = {2, 2, 2}, extent[] = {1000, 1000, 1000},
                half[] = {500, 500, 500};
  const SparseGrids<3> sample = scatteredSample();
  SparseGrids<3> output;
  const std::vector<std::pair<std::string, std::function<void(RuleBook &)>>> builders{
      {"submanifold",
       [&](RuleBook &rules) { SubmanifoldConvolution_SgsToRules_OMP<3>(sample, rules, three); }},
      {"permutohedral",
       [&](RuleBook &rules) { PermutohedralSubmanifoldConvolution_SgsToRules_OMP<3>(sample, rules); }},
      {"strided",
       [&](RuleBook &rules) {
         Convolution_InputSgsToRulesAndOutputSgs_OMP<3>(sample, output, rules, two, two, extent, half);
         output.clear();
       }},
      {"sparse to dense",
       [&](RuleBook &rules) { SparseToDense_InputSgsToRulesAndOutputSgs_OMP<3>(sample, rules, extent); }},
      {"active pooling", [&](RuleBook &rules) { activePoolingRules<3>(sample, rules); }},
  };
  for (const auto &[builder, build] : builders) {
    SCOPED_TRACE(builder);
    const auto peakOn = [&](int threads) {
      at::set_num_threads(threads);
      return peakOf([&] {
        RuleBook rules;
        build(rules);
      });
    };
    peakOn(15); // So that every thread has started, with its own memory.
    const std::optional<double> one = peakOn(1);
    const std::map<std::string, uint64_t> before = runTimeOfThreads();
    const std::optional<double> many = peakOn(15);
    const std::map<std::string, uint64_t> after = runTimeOfThreads();
    if (!one || !many || after.empty())
      GTEST_SKIP() << "the system does not tell the peak of the resident memory, or the time of each thread";
    EXPECT_LE(*many, 1.25 * *one) << "MB on 15 threads, against " << *one << " MB on one";
    // A build that stayed on one thread would pass the test above for nothing.
    const auto busy = std::ranges::count_if(after, [&](const auto &thread) {
      return before.contains(thread.first) && thread.second - before.at(thread.first) >= 1'000'000;
    });
    EXPECT_GE(busy, 8) << "threads that ran for a millisecond or more on 15";
  }
}

// Lists that reserve room for a pair at every site, where the far offsets of sparse sites fill a few in a
// thousand, take more address space than a job that limits it may have, though they touch none of it.
TEST(Drivers, ReserveAddressSpaceForWhatTheyHold) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  const int64_t five[] = {5, 5, 5};
  const SparseGrids<3> sample = scatteredSample();
  const std::vector<std::pair<std::string, std::function<void(RuleBook &)>>> builders{
      {"submanifold",
       [&](RuleBook &rules) { SubmanifoldConvolution_SgsToRules_OMP<3>(sample, rules, five); }},
      {"permutohedral",
       [&](RuleBook &rules) { PermutohedralSubmanifoldConvolution_SgsToRules_OMP<3>(sample, rules); }},
  };
  for (const auto &[builder, build] : builders)
    for (const int threads : {1, 15}) {
      SCOPED_TRACE(builder + " on " + std::to_string(threads) + " threads");
      at::set_num_threads(threads);
      RuleBook rules;
      build(rules); // So that every thread has the memory of its own allocator.
      rules.clear();
      malloc_trim(0);
      const std::optional<double> size = statusField("VmSize");
      rlimit limit;
      if (!size || getrlimit(RLIMIT_AS, &limit) != 0)
        GTEST_SKIP() << "the system does not tell the address space";
      // About five times what the lists and the filter hold.
      const rlimit limited{rlim_t(*size + 64) << 20, limit.rlim_max};
      ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
      std::string failure;
      try {
        build(rules);
      } catch (const std::bad_alloc &) {
        failure = "ran out of its address space";
      }
      setrlimit(RLIMIT_AS, &limit);
      EXPECT_EQ(failure, "");
      EXPECT_GT(rules[0].size() + rules[1].size(), 0u);
    }
}

// The points of four samples in a shuffled list, most of them given more than once, one with a sample index
// beyond the batch size. The faulty list holds the reserved point without a sample index, then a point
// without one, and the reading must name the first fault of the first.
TEST(InputLayerRules, AreTheSameOnEveryThread) {
  std::mt19937 random(3);
  std::vector<int64_t> coords;
  const auto below = [&](int64_t n) { return int64_t(random() % n); };
  for (int i = 0; i < 40000; ++i)
    coords.insert(coords.end(), {below(30), below(30), below(30), i == 5 ? 6 : below(4)});
  std::vector<int64_t> faulty = coords;
  std::fill_n(&faulty[4 * 20000], 3, minInt);
  faulty[4 * 20000 + 3] = faulty[4 * 30000 + 3] = -1;
  for (const bool isFaulty : {false, true})
    for (Int mode = 0; mode <= 4; ++mode) {
      const std::vector<int64_t> &list = isFaulty ? faulty : coords;
      SCOPED_TRACE("mode " + std::to_string(mode));
      const auto outcome = [&]() -> std::variant<Built<3>, std::string> {
        try {
          Built<3> built;
          SparseGrids<3> samples;
          Int nActive = 0;
          inputLayerRules(samples, built.rules, list.data(), Int(list.size() / 4), 4, 2, mode, nActive);
          built.take(nActive, samples);
          return built;
        } catch (const std::runtime_error &error) {
          return error.what();
        }
      };
      at::set_num_threads(1);
      const auto expected = outcome();
      EXPECT_EQ(expected.index(), isFaulty ? 1u : 0u);
      for (const int threads : {3, 8, 15}) {
        at::set_num_threads(threads);
        EXPECT_EQ(outcome(), expected) << threads << " threads";
      }
    }
}

} // namespace
} // namespace ztk

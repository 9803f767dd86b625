// What Python cannot see of a Metadata: hash values, caches, and the state after a failure.
#include "Base/Parallel.h"
#include "Metadata/SiteOrder.h"
#include "Sites.h"

#include <ATen/ops/empty.h>
#include <ATen/ops/ones.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace ztk {
namespace {

/// One sample in a 1-D grid of size 8.
struct Line : Metadata<1> {
  const Tensor one = longs({1}), two = longs({2}), three = longs({3}), four = longs({4}), eight = longs({8});

  // Sites come without a sample column, in one sample and in mode 0, so the default sites 0, 1, 4
  // and 7 hold rows 0 to 3.
  explicit Line(std::vector<int64_t> sites = {0, 1, 4, 7}) { inputLayer(eight, longs(sites, {-1, 1}), 1, 0); }
};

// Maps are walked in an order that depends on these hashes, and builders number output sites as
// they meet them, so a different hash would renumber rows.
TEST(Points, HashToFixedValues) {
  EXPECT_EQ(IntArrayHash<1>()({0}), 84696351u);
  EXPECT_EQ(IntArrayHash<1>()({-1}), 0xFFFFFFFF'FAF3A2E0u);
  EXPECT_EQ(IntArrayHash<3>()({1, 2, 3}), 0xFFFFFFFF'D7A01967u);
}

TEST(Points, KeepTheLow32Bits) {
  // Coordinates are cut to 32 bits: 2^32 + 1 becomes 1, and 2^31 becomes minInt. The volume 65536
  // * 65536 is 2^32, which wraps to 0.
  const int64_t wrap = int64_t(1) << 32, square[] = {65536, 65536};
  EXPECT_EQ(LongTensorToPoint<3>(longs({wrap + 1, -1, wrap / 2})), (Point<3>{1, -1, minInt}));
  // Only the first entry of each tensor is taken in one dimension, so the 9 must not show up.
  EXPECT_EQ(ThreeLongTensorsToPoint<1>(longs({wrap + 5, 9}), longs({6}), longs({7})), (Point<3>{5, 6, 7}));
  EXPECT_EQ(volume<2>(square), 0);
}

/// The key bit by bit: for each bit from the highest that a key holds, that bit of every axis, first axis
/// first.
template <Int dimension> uint64_t keyBitByBit(const Point<dimension> &point) {
  uint64_t key = 0;
  // Each axis gives its low min(32, 64 / dimension) bits, 21 of them in three dimensions, and
  // higher bits are dropped. In two dimensions {1, 0} has key 2 and {0, 1} has key 1.
  for (int bit = std::min(32, int(64 / dimension)) - 1; bit >= 0; --bit)
    for (Int axis = 0; axis < dimension; ++axis)
      key = key << 1 | (uint32_t(point[axis]) >> bit & 1);
  return key;
}

template <Int dimension> void expectKeysBitByBit(std::mt19937 &random) {
  // The coordinates range over all 32-bit values, negative ones included, so the dropped high bits
  // are exercised too.
  for (int i = 0; i < 1000; ++i) {
    Point<dimension> point;
    for (Int &x : point)
      x = Int(random());
    ASSERT_EQ(zOrderKey<dimension>(point), keyBitByBit<dimension>(point)) << "first axis " << point[0];
  }
}

TEST(SiteOrder, KeysInterleaveTheBitsOfEveryAxis) {
  std::mt19937 random(1);
  expectKeysBitByBit<1>(random);
  expectKeysBitByBit<2>(random);
  expectKeysBitByBit<3>(random);
  expectKeysBitByBit<4>(random);
  expectKeysBitByBit<5>(random);
  expectKeysBitByBit<6>(random);
}

TEST(SiteOrder, SortsByKeyAndThenByRow) {
  std::mt19937 random(2);
  // Few keys give long runs of equal keys, and the widths leave some bytes the same in every key.
  for (const auto &[n, keys, shift] :
       {std::tuple{100, 7, 0}, {5000, 50, 0}, {5000, 1 << 30, 3}, {5000, 300, 40}}) {
    std::vector<KeyedRow> sites(n), scratch(n);
    for (int i = 0; i < n; ++i)
      sites[i] = {uint64_t(random() % keys) << shift, Int(random() % (2 * n))};
    // Copied before the call, since sortByKey receives both buffers through pointers that it can
    // write through.
    std::vector<KeyedRow> expected = sites;
    std::ranges::sort(expected);
    // The result is read through the returned pointer, without assuming which of the two buffers
    // it lies in; both must therefore outlive the comparison.
    const KeyedRow *sorted = sortByKey(sites.data(), scratch.data(), n);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sorted)) << n << " sites of " << keys << " keys";
  }
}

/// Sample by sample, the rows of the sites in Z-order, each where it is first held, and then the rows that no
/// site holds.
std::vector<Int> zOrderByDefinition(const SparseGrids<1> &samples, Int rows) {
  // Searches the whole order again for each row. That is quadratic, but simple enough to serve as
  // the reference for a few thousand rows.
  std::vector<Int> order;
  for (const SparseGrid<1> &grid : samples) {
    std::vector<KeyedRow> sites;
    for (const auto &[point, index] : grid.mp)
      sites.push_back({zOrderKey<1>(point), grid.ctr + index});
    std::ranges::sort(sites);
    for (const KeyedRow &site : sites)
      if (site.row < rows && std::ranges::find(order, site.row) == order.end())
        order.push_back(site.row);
  }
  // Rows not placed by now follow in ascending order, which makes the result a permutation of 0 to
  // rows - 1.
  for (Int row = 0; row < rows; ++row)
    if (std::ranges::find(order, row) == order.end())
      order.push_back(row);
  return order;
}

TEST(SiteOrder, PlacesEachRowOnceWhereverTheSamplesHoldIt) {
  at::set_num_threads(3);
  std::mt19937 random(3);
  // Rows dealt out at random to two samples; then with one row held twice, one by none and one beyond the
  // rows that the order is for, as in a rulebook built for sites since replaced.
  std::vector<Int> rows(3000), points(3000);
  std::iota(rows.begin(), rows.end(), 0);
  std::ranges::shuffle(rows, random);
  // Steps of 1 to 50 keep the points distinct and positive, so no insertion is lost to a duplicate
  // and -1 is still free for the stale case.
  std::ranges::generate(points, [&, x = 0]() mutable { return x += 1 + Int(random() % 50); });
  std::ranges::shuffle(points, random);
  for (const bool stale : {false, true}) {
    SparseGrids<1> samples(2);
    for (std::size_t i = 0; i < rows.size(); ++i)
      samples[i % 3 == 0].mp.insert({{points[i]}, rows[i]});
    if (stale) {
      // The first site of sample 0 takes over a row of sample 1, which is then held twice, while
      // the row it had before is held by none.
      samples[0].mp.begin()->second = samples[1].mp.begin()->second;
      samples[1].mp.insert({{-1}, 5000});
    }
    const Int count = Int(rows.size());
    const std::vector<Int> order = zOrderByDefinition(samples, count);
    // The order maps rank to row, whereas zOrderRanks gives the rank of each row, so the
    // permutation is inverted before the comparison.
    std::vector<Int> ranks(count);
    for (Int rank = 0; rank < count; ++rank)
      ranks[order[rank]] = rank;
    EXPECT_EQ(zOrderRanks(samples, count), ranks) << (stale ? "stale" : "whole");
  }
}

TEST(Parallel, RaisesTheFirstErrorOnTheCallingThreadAfterTheLoop) {
  at::set_num_threads(4);
  std::vector<int> visited(4);
  expectRefusal("item 1", [&] {
    parallelFor(4, [&](int64_t i) {
      // Marked before the check that throws, so the marks show that items ran even where they
      // failed. Items 1 and 3 both fail, and the error of item 1 must win whichever throws first.
      visited[i] = 1;
      require(i % 2 == 0, "item ", i);
    });
  });
  EXPECT_EQ(visited, std::vector(4, 1));
}

TEST(Parallel, StartsAStageOnceTheStagesBeforeHaveEnded) {
  // The first items of each stage are the slowest, so that a stage that started early would see them unended.
  constexpr int64_t items[] = {40, 0, 25, 3};
  for (const int threads : {1, 4, 16}) {
    at::set_num_threads(threads);
    // Atomics can be neither copied nor moved, so each stage's vector is built at its final
    // length, with every flag zero.
    std::vector<std::vector<std::atomic<int>>> ended;
    for (const int64_t n : items)
      ended.emplace_back(n);
    // Counts the items of earlier stages that a running item finds unended; a single one means
    // that a stage started too soon.
    std::atomic<int> early = 0;
    runStages(items, [&](int stage, int64_t i) {
      for (int before = 0; before < stage; ++before)
        for (const std::atomic<int> &item : ended[before])
          early += item == 0;
      if (i < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ended[stage][i] = 1;
    });
    EXPECT_EQ(early, 0) << threads << " threads";
    for (const auto &stage : ended)
      EXPECT_TRUE(std::ranges::all_of(stage, [](const std::atomic<int> &item) { return item == 1; }));
  }
  std::vector<int> visited(6);
  // Item 1 fails in both stages. The error of stage 0 must be the one raised, and stage 1 must
  // still run, as all six marks show.
  expectRefusal("item 1 of stage 0", [&] {
    runStages(std::array<int64_t, 2>{3, 3}, [&](int stage, int64_t i) {
      visited[3 * stage + i] = 1;
      require(i != 1, "item ", i, " of stage ", stage);
    });
  });
  EXPECT_EQ(visited, std::vector(6, 1));
}

TEST(Metadata, CreatesEntriesOnLookupAndDropsThemOnClear) {
  Line m;
  // Nothing was built at sizes 2 and 3, so both counts are 0, yet asking leaves an entry behind at
  // each size.
  EXPECT_EQ(m.getNActive(m.two) + m.getBatchSize(m.three), 0);
  EXPECT_TRUE(m.nActive.contains({2}) && m.grids.contains({3}));
  m.generateRuleBooks2s2();
  m.getActivePoolingRuleBook(m.eight);
  m.getSparseToDenseRuleBook(m.eight, true);
  m.getPermutohedralSubmanifoldRuleBook(m.eight, true);
  m.clear();
  // Sizes are unsigned, so the sum is 0 only if each container is empty.
  EXPECT_EQ(m.nActive.size() + m.grids.size() + m.ruleBooks.size() + m.submanifoldRuleBooks.size() +
                m.activePoolingRuleBooks.size() + m.sparseToDenseRuleBooks.size() +
                m.permutohedralRuleBooks.size() + m.inputLayerRuleBook.size(),
            0u);
  EXPECT_EQ(m.inputSpatialSize, Point<1>{8});
}

TEST(Metadata, KeysStridedRulesWithoutTheOutputSizeOrTheKind) {
  Line m;
  const RuleBook &rules = m.getRuleBook(m.eight, m.four, m.two, m.two, true);
  // A copy, because rules refers to the cached book itself: a later call that refilled it in place
  // would leave the address the same.
  const RuleBook built = rules;
  EXPECT_EQ(&m.getRuleBook(m.eight, m.three, m.two, m.two, false), &rules);
  EXPECT_EQ(&m.getRandomizedStrideRuleBook(m.eight, m.four, m.two, m.two, true), &rules);
  EXPECT_EQ(rules, built);
  // Windows of 2 with stride 2 take sites 0 and 1 to 0, 4 to 2 and 7 to 3, which makes three
  // sites. The request for size 3 was served from the cache and built no sites there.
  EXPECT_EQ(std::pair(m.getNActive(m.four), m.getNActive(m.three)), std::pair(3, 0));
}

TEST(Metadata, KeepsOlderRulesWhenSitesAreRebuilt) {
  Line m;
  m.getRuleBook(m.eight, m.four, m.two, m.two, true);
  const RuleBook old = m.getSubmanifoldRuleBook(m.four, m.three, true);
  // Filter 1 with stride 2 reaches only the even sites, so size 4 goes from three sites to two.
  // The submanifold rules cached for the former three must stay as they were.
  m.getRuleBook(m.eight, m.four, m.one, m.two, true);
  EXPECT_EQ(m.getNActive(m.four), 2);
  EXPECT_EQ(m.getSubmanifoldRuleBook(m.four, m.three, true), old);
}

TEST(Metadata, NeverAdvancesItsEngine) {
  Line m;
  const std::default_random_engine seeded = m.re;
  m.getRandomizedStrideRuleBook(m.eight, m.four, m.two, m.two, true);
  m.clear();
  EXPECT_EQ(m.re, seeded);
  // A second object starts from another engine state, so the equality above is not merely that of
  // a common seed.
  EXPECT_NE(Line().re, seeded);
}

TEST(Metadata, FillsTheSlotOfAFullConvolutionOnce) {
  Line m, other({2}), out({5});
  out.getRuleBook(m.eight, m.four, m.two, m.two, true);
  const RuleBook built = m.getFullConvolutionRuleBook(m.eight, longs({16}), m.two, m.two, out);
  // The sites that out held before, at size 4 too, are gone. It now has the four input sites of m,
  // and eight outputs, since windows of 2 with stride 2 do not overlap.
  EXPECT_EQ(out.nActive, (Line::Map<1, Int>{{{8}, 4}, {{16}, 8}}));
  EXPECT_EQ(rowsOf(out.grids[{8}][0]), rowsOf(m.grids[{8}][0]));
  // Once out has its full convolution book, that book is returned even for another input object,
  // output size and filter.
  EXPECT_EQ(other.getFullConvolutionRuleBook(m.eight, m.four, m.three, m.one, out), built);
}

TEST(Metadata, PairsEachRowWithItselfAtEqualSizes) {
  Line m, out;
  const auto sites = rowsOf(m.grids[{8}][0]);
  const auto identity = unordered({{0, 0, 1, 1, 2, 2, 3, 3}});
  // Fills the cache under input size 8, filter 1 and stride 1. The output size is not part of that
  // key, so the next call would get these rules if equal sizes were looked up there.
  EXPECT_NE(unordered(m.getRuleBook(m.eight, m.four, m.one, m.one, true)), identity);
  EXPECT_EQ(unordered(m.getRuleBook(m.eight, m.eight, m.one, m.one, true)), identity);
  EXPECT_EQ(unordered(m.getFullConvolutionRuleBook(m.eight, m.eight, m.one, m.one, out)), identity);
  for (Line *object : {&m, &out}) {
    EXPECT_EQ(rowsOf(object->grids[{8}][0]), sites);
    EXPECT_EQ(object->getNActive(m.eight), 4);
  }
}

TEST(Metadata, IsLeftAsItWasByABuildThatFails) {
  Line m({1, 9, maxInt}), out({5});
  expectRefusal("enclose every site", [&] { m.getSparseToDenseRuleBook(m.eight, true); });
  // Indexing creates a missing entry, so this accepts both no entry and an empty one, but not a
  // half-built book.
  EXPECT_TRUE(m.sparseToDenseRuleBooks[{8}].empty());
  // Doubling the site at maxInt leaves the range of Int. The refusal must come before out loses
  // its own single site.
  expectRefusal("32 bits", [&] { m.getFullConvolutionRuleBook(m.eight, m.four, m.two, m.two, out); });
  EXPECT_TRUE(out.fullConvolutionRuleBook.empty());
  EXPECT_EQ(out.nActive, (Line::Map<1, Int>{{{8}, 1}}));

  m.getRuleBook(m.eight, m.four, m.two, m.two, true);
  // Four windows of 3 with stride 2 would span 3 * 2 + 3 = 9, not 8. The sites that the strided
  // build left at size 4 must survive.
  expectRefusal("randomized stride",
                [&] { m.getRandomizedStrideRuleBook(m.eight, m.four, m.three, m.two, true); });
  EXPECT_EQ(rowsOf(m.grids[{4}].at(0)), (std::map<Point<1>, Int>{{{0}, 0}}));
}

TEST(Metadata, RefusesCountsBeyondInt) {
  Line m;
  // Forces the count to its limit without building that many sites, so that adding even one more
  // must be refused.
  m.nActive[{8}] = maxInt;
  Tensor features = at::empty({0});
  expectRefusal("number of sites", [&] { m.appendMetadata(m, m.eight); });
  expectRefusal("number of sites", [&] {
    m.setInputSpatialLocations(features, longs({3, 0}, {1, 2}), at::ones({1, 1}), false);
  });
  EXPECT_EQ(m.grids[{8}].size(), 1u);

  // Many samples, all padded to the size of a large one.
  std::vector<int64_t> coords;
  // All 50000 points belong to sample 0 of 50000 samples. Padding each sample to that size takes
  // 2.5 billion entries, more than maxInt, which is 2147483647.
  for (int64_t x = 0; x < 50000; ++x)
    coords.insert(coords.end(), {x, 0});
  m.clear();
  m.inputLayer(m.eight, longs(coords, {-1, 2}), 50000, 1);
  expectRefusal("largest sample", [&] { m.getActivePoolingRuleBook(m.eight); });
}

TEST(Metadata, GeneratesPyramidsThatTheGettersFind) {
  struct Case {
    int64_t filter, x, y;
    std::size_t levels;
  };
  // Halving goes on while the windows fit exactly: 31, 15, 7, 3, 1 gives five levels, while 30
  // does not fit filter 3 and stops at one. With filter 2, 24 by 48 ends at 3 by 6, the fourth
  // level.
  for (const auto [filter, x, y, levels] :
       {Case{3, 31, 31, 5}, {3, 31, 30, 1}, {2, 32, 32, 6}, {2, 24, 48, 4}}) {
    Metadata<2> early, late;
    const Tensor size = longs({x, y}), three = longs({3, 3}), two = longs({2, 2});
    for (Metadata<2> *m : {&early, &late})
      m->inputLayer(size, longs({0, 0, 1, 0, 9, 20, 10, 20}, {4, 2}), 1, 3);
    filter == 3 ? early.generateRuleBooks3s2() : early.generateRuleBooks2s2();
    // Each level has submanifold rules, and strided rules join each level to the next, hence one
    // book fewer.
    EXPECT_EQ(std::pair(early.submanifoldRuleBooks.size(), early.ruleBooks.size()),
              std::pair(levels, levels - 1));

    Tensor level = size;
    // Builds the same pyramid through the getters, one level at a time. Equal maps then show that
    // the generator stores its books under the keys that the getters look up.
    late.getSubmanifoldRuleBook(level, three, true);
    for (std::size_t i = 1; i < levels; ++i) {
      const Tensor next = level.floor_divide(2);
      late.getRuleBook(level, next, filter == 3 ? three : two, two, true);
      late.getSubmanifoldRuleBook(level = next, three, true);
    }
    EXPECT_EQ(early.ruleBooks, late.ruleBooks);
    EXPECT_EQ(early.submanifoldRuleBooks, late.submanifoldRuleBooks);
    EXPECT_EQ(early.nActive, late.nActive);
  }
}

} // namespace
} // namespace ztk

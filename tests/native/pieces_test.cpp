// The plans of the host convolutions, where Python cannot choose which plan a pass takes.
#include "CPU/Convolution.h"
#include "Sites.h"

#include <ATen/ops/equal.h>
#include <ATen/ops/randint.h>
#include <ATen/ops/randn.h>

namespace ztk {
namespace {

/// The forward pass of a mirrored rulebook works its lists from the backward pass's plan, last step first;
/// each row must still receive the lists in their order, with the bits of the pass's own plan.
TEST(Pieces, AMirroredRuleBookGivesTheBitsOfItsOwnPlan) {
  ASSERT_TRUE(pinHostConvolutions("portable"));
  const Tensor size = longs({16, 16, 16}), filterSize = longs({3, 3, 3});
  Metadata<3> m;
  m.inputLayer(size, at::randint(16, {3000, 3}, at::kLong), 1, 0);
  const Int rows = m.getNActive(size);
  const RuleBook &rules = m.getSubmanifoldRuleBook(size, filterSize, true);
  const auto wiring = [&](bool mirrored) {
    Wiring wiring(rules, rows, rows);
    wiring.inputOrder = wiring.outputOrder = detail::orderAt(m, size);
    wiring.sameSites = true;
    wiring.mirrored = mirrored;
    return wiring;
  };
  const Tensor x = at::randn({rows, 16}), weight = at::randn({27, 1, 16, 24}), none;
  const WeightShape shape(weight, 27);
  std::array<Tensor, 2> y;
  for (const bool mirrored : {true, false}) {
    y[mirrored] = at::empty({rows, 24});
    multiply<float>(wiring(mirrored), shape, x, y[mirrored], weight, none);
  }
  pinHostConvolutions("shapes");
  ASSERT_EQ(rules.plans->pieces.size(), 2u) << "each pass has its own plan";
  EXPECT_TRUE(at::equal(y[true], y[false]));
}

} // namespace
} // namespace ztk

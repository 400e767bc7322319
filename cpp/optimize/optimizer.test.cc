#include "optimize/optimizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optimize/testing.h"
#include "util/error.h"

namespace varnok::opt {
namespace {

using testing::g1;
using testing::g2;
using testing::make_circuit;

TEST(OptVerify, ExactUnitariesSmallAndStatesWithFencesOrWide) {
  const Circuit a = make_circuit(2, {g1(Op::H, 0), g2(Op::CX, 0, 1), g1(Op::RZ, 1, 0.3)});
  // rz on the target does not commute with cx: these differ.
  const Circuit swapped = make_circuit(2, {g1(Op::H, 0), g1(Op::RZ, 1, 0.3), g2(Op::CX, 0, 1)});
  const Circuit moved = make_circuit(2, {g1(Op::RZ, 1, 0.3), g1(Op::H, 0), g2(Op::CX, 0, 1)});
  const Circuit nudged = make_circuit(2, {g1(Op::H, 0), g2(Op::CX, 0, 1), g1(Op::RZ, 1, 0.3 + 1e-5)});
  EXPECT_TRUE(verify_equal(a, make_circuit(2, {g1(Op::H, 0), g2(Op::CX, 0, 1), g1(Op::U1, 1, 0.3)})));
  EXPECT_FALSE(verify_equal(a, swapped));
  EXPECT_FALSE(verify_equal(a, moved));
  EXPECT_FALSE(verify_equal(a, nudged));
  // With a fence: compared by states, the fence in place on both sides.
  Circuit fenced = make_circuit(2, {g1(Op::X, 0), g1(Op::X, 0)}, 1);
  fenced.gates.push_back(Gate{Op::MEASURE, {0, 0}, {}});
  Circuit empty = make_circuit(2, {}, 1);
  empty.gates.push_back(Gate{Op::MEASURE, {0, 0}, {}});
  EXPECT_TRUE(verify_equal(fenced, empty));
  Circuit crossed = make_circuit(2, {g1(Op::X, 0)}, 1);
  crossed.gates.push_back(Gate{Op::MEASURE, {0, 0}, {}});
  crossed.gates.push_back(g1(Op::X, 0));
  EXPECT_FALSE(verify_equal(fenced, crossed));
  // A chain of cx over 24 qubits joins them all: too wide to compare, refused rather than passed.
  Circuit wide;
  wide.qregs = {{"q", 24}};
  for (std::uint32_t q = 0; q + 1 < 24; ++q) {
    wide.gates.push_back(g2(Op::CX, q, q + 1));
  }
  EXPECT_THROW((void)verify_equal(wide, wide), InvalidInput);
}

TEST(OptCost, ParsedFromTheCommandLineForms) {
  const Circuit c = make_circuit(2, {g1(Op::T, 0), g2(Op::CX, 0, 1), g1(Op::RZ, 1, 0.25), g1(Op::H, 1)});
  EXPECT_EQ(parse_cost("gates").of(c), 4);
  EXPECT_EQ(parse_cost(" two-qubit ").of(c), Cost::PRIMARY + 4);
  EXPECT_EQ(parse_cost("t-count").of(c), Cost::PRIMARY + 4);
  EXPECT_EQ(parse_cost("cx=10,rz=2").of(c), 10 + 2 + 1 + 1);
  for (const char* bad : {"depth", "cx=", "cx=-1", "cx=ten", "foo=1", "measure=1", "cx=3000000000"}) {
    EXPECT_THROW((void)parse_cost(bad), InvalidInput) << bad;
  }
}

TEST(OptRulesFor, AdjointsTheTargetLacksAreDroppedAndForeignGatesRefused) {
  // Nam's rules fit nam; they use h, which ibm-heron lacks.
  const ECCs set = testing::nam_set(2, 2);
  const RuleIndex nam = rules_for(set, *named_gate_set("nam"));
  EXPECT_GT(nam.rules().size(), 0u);
  try {
    (void)rules_for(set, *named_gate_set("ibm-heron"));
    ADD_FAILURE() << "nam rules accepted for ibm-heron";
  } catch (const InvalidInput& e) {
    EXPECT_NE(std::string(e.what()).find("rules are for another gate set: they use"), std::string::npos);
  }
}

}  // namespace
}  // namespace varnok::opt

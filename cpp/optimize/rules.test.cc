/*
 * Tests rule generation from ECC sets: every generated rule is checked by comparing the unitaries
 * of its two sides under random symbol values, a small hand-built set checks the reason counts in
 * `RuleStats`, and separate tests cover gate mapping and angle normalisation. The helpers build
 * one- and two-qubit instructions and turn a rule side back into a circuit for `unitary`.
 */
#include "optimize/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "optimize/testing.h"
#include "search/raw_eccs.h"
#include "state/rng.h"

namespace varnok::opt {
namespace {

using testing::equal_up_to_phase;
using testing::nam_set;
using testing::unitary;

// A one-qubit instruction marks its second qubit slot `QArgs16::UNUSED`.
Instr32 one(Gate16 g, std::uint8_t q) { return Instr32{g, QArgs16{{q, QArgs16::UNUSED}}}; }
Instr32 two(Gate16 g, std::uint8_t a, std::uint8_t b) { return Instr32{g, QArgs16{{a, b}}}; }
Gate16 named(const char* display) { return *Gate16::from_name(display); }

/// The rule's side as a circuit on its qubits, symbols set to `sym`.
Circuit side_circuit(std::span<const RuleGate> side, unsigned qubits, const double* sym) {
  // At least one qubit, so a side with zero rule qubits still yields a circuit to take the unitary
  // of.
  Circuit c = testing::make_circuit(std::max(qubits, 1u), {});
  for (const RuleGate& g : side) {
    Gate out{g.op, {g.q[0], g.q[1]}, {}};
    // Only the angle slots the op uses are evaluated from their terms; the rest keep their
    // defaults.
    for (unsigned a = 0; a < op_info(g.op).angles; ++a) {
      out.angle[a] = g.angle[a].value(sym);
    }
    c.gates.push_back(out);
  }
  return c;
}

TEST(OptRulesTest, EveryRuleOfAGeneratedSetHoldsForRandomAngles) {
  const ECCs eccs = nam_set(3, 3);
  RuleStats stats;
  const RuleSet rules = rules_from_eccs(eccs, &stats);
  ASSERT_GT(rules.size(), 50u);
  EXPECT_EQ(stats.rules, rules.size());
  EXPECT_EQ(stats.skipped_members, 0u);
  EXPECT_EQ(rules.ops_used(),
            1u << unsigned(Op::H) | 1u << unsigned(Op::X) | 1u << unsigned(Op::CX) | 1u << unsigned(Op::RZ));
  Rng64 rng(17);
  std::set<std::string> described;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules.rule(i);
    double sym[MAX_RULE_SYMBOLS];
    for (double& s : sym) {
      // Each symbol is drawn from [−6, 6): e.g. 75000 gives (0.75 − 0.5)·12 = 3.
      s = (static_cast<double>(rng.next_u64() % 100000) / 100000 - 0.5) * 12;
    }
    const auto left = unitary(side_circuit(rules.left_circuit(i), r.qubits, sym));
    const auto right = unitary(side_circuit(rules.right(i), r.qubits, sym));
    // Rules hold only up to global phase, so the unitaries are compared up to phase.
    EXPECT_TRUE(equal_up_to_phase(left, right)) << rules.describe(i);
    // Distinct descriptions show that no rule was kept twice.
    EXPECT_TRUE(described.insert(rules.describe(i)).second) << "twice: " << rules.describe(i);
    // Canonical form: qubits numbered in walk order, so the walk starts at qubit 0.
    EXPECT_EQ(rules.left(i)[0].q[0], 0) << rules.describe(i);
  }
  // Both directions of a useful pair, and the merge of two rotations with its sum.
  EXPECT_TRUE(described.count("h(0) h(0) => "));
  EXPECT_TRUE(described.count("cx(0,1) cx(0,1) => "));
  // Symbols are numbered by first use on the left, so the sum comes out as p0+p1.
  EXPECT_TRUE(described.count("rz(p0)(0) rz(p1)(0) => rz(p0+p1)(0)"));
  // In this direction the right side's order of p0 and p1 is accepted either way.
  EXPECT_TRUE(described.count("rz(p0+p1)(0) => rz(p0)(0) rz(p1)(0)") ||
              described.count("rz(p0+p1)(0) => rz(p1)(0) rz(p0)(0)"));
}

TEST(OptRulesTest, LeftOutMembersAndDirectionsAreCountedByReason) {
  const Gate16 h = gates::H, x = gates::X, cs = gates::CS;
  const Gate16 rz_sum = named("rz(p0+p0)"), rz0 = named("rz(p0)");
  std::vector<ECC> classes;
  // The identity: a disconnected member, a member on a qubit the others leave free, one with cs
  // (no op stands for it).
  classes.push_back(ECC{{EccMember{{}, Permut32::identity(2)}, EccMember{{one(h, 0), one(h, 0)}, Permut32::identity(2)},
                         EccMember{{one(x, 1), one(x, 1)}, Permut32::identity(2)},
                         EccMember{{one(h, 0), one(h, 0), one(x, 1), one(x, 1)}, Permut32::identity(2)},
                         EccMember{{two(cs, 0, 1), two(named("csdg"), 0, 1)}, Permut32::identity(2)}}});
  // rz(2·p0) determines p0 only up to π: that direction is left out, the other is kept.
  classes.push_back(ECC{{EccMember{{one(rz_sum, 0)}, Permut32::identity(2)},
                         EccMember{{one(rz0, 0), one(rz0, 0)}, Permut32::identity(2)}}});
  // Members with other permutations are not paired.
  classes.push_back(
      ECC{{EccMember{{two(gates::CX, 0, 1), two(gates::CX, 1, 0), two(gates::CX, 0, 1)}, Permut32::identity(2)},
           EccMember{{}, Permut32::from_iter({1, 0})}}});
  const ECCs eccs(classes, 2);
  RuleStats stats;
  const RuleSet rules = rules_from_eccs(eccs, &stats);
  std::vector<std::string> described;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    described.push_back(rules.describe(i));
  }
  std::sort(described.begin(), described.end());
  EXPECT_EQ(described,
            (std::vector<std::string>{"h(0) h(0) => ", "rz(p0)(0) rz(p0)(0) => rz(p0+p0)(0)", "x(0) x(0) => "}));
  EXPECT_EQ(stats.classes, 3u);
  EXPECT_EQ(stats.members, 9u);
  EXPECT_EQ(stats.skipped_members, 1u);
  // The first class has four usable members once the cs one is skipped, giving 4·3 ordered pairs;
  // the second gives 2; the third gives none because its permutations differ.
  EXPECT_EQ(stats.pairs, 4u * 3u + 2u);
  // The 14 pairs split as 3 with the empty member on the left, 3 with h h x x on the left, 4
  // adding a free qubit, 1 underdetermined and 3 kept.
  EXPECT_EQ(stats.empty_left, 3u);
  EXPECT_EQ(stats.disconnected_left, 3u);
  EXPECT_EQ(stats.extra_right_qubits, 4u);  // h h and x x to each other and to h h x x
  EXPECT_EQ(stats.underdetermined, 1u);
  EXPECT_EQ(rules.ops_used(), 1u << unsigned(Op::H) | 1u << unsigned(Op::X) | 1u << unsigned(Op::RZ));
  // Names come in `Op` bit order, not in order of first use.
  EXPECT_EQ(op_list(rules.ops_used()), "h, x, rz");
}

TEST(OptRulesTest, FixedGatesMapByNameAndConstantAnglesEvaluate) {
  RuleGate g;
  ASSERT_TRUE(map_gate(gates::SXDG, g));
  EXPECT_EQ(g.op, Op::SXDG);
  ASSERT_TRUE(map_gate(gates::ECR, g));
  EXPECT_EQ(g.op, Op::ECR);
  const double third = std::numbers::pi / 3;
  ComplexMatrix m{
      2, 2, {QComplex(1.0, 0.0), QComplex(0.0, 0.0), QComplex(0.0, 0.0), QComplex(std::cos(third), std::sin(third))}};
  // The parameter "pi/3" must evaluate to a constant angle term; the matrix diag(1, e^{iπ/3}) goes
  // with the gate.
  ASSERT_TRUE(map_gate(Gate16::create("rz", {"pi/3"}, m), g));
  EXPECT_EQ(g.op, Op::RZ);
  EXPECT_TRUE(g.angle[0].is_constant());
  EXPECT_DOUBLE_EQ(g.angle[0].constant, third);
  ASSERT_TRUE(map_gate(named("u3(p0,p1+p2,p3)"), g));
  EXPECT_EQ(g.op, Op::U3);
  // p1+p2 becomes the term with symbols 1 and 2 and constant 0.
  EXPECT_EQ(g.angle[1], (AngleTerm{1, 2, 0}));
  EXPECT_FALSE(map_gate(gates::CY, g));
  EXPECT_FALSE(map_gate(gates::I, g));
}

TEST(OptRulesTest, AnglesNormaliseIntoOneTurnAndSnapToMultiplesOfPiOverPowersOfTwo) {
  const double pi = std::numbers::pi;
  struct Case {
    double in, out;
  };
  // The result lies in (−π, π], so 3π/2 becomes −π/2 and −π becomes π; 7π/4 − 2π + 1e-12 and 2π −
  // 1e-13 fall within tolerance of −π/4 and 0 and snap exactly.
  for (const Case& c : {Case{pi / 4 + pi / 4, pi / 2}, Case{3 * pi / 4 + 3 * pi / 4, -pi / 2}, Case{-pi, pi},
                        Case{7 * pi / 4 - 2 * pi + 1e-12, -pi / 4}, Case{0.1 + 4 * pi, 0.1}, Case{2 * pi - 1e-13, 0}}) {
    const double got = normalize_angle(c.in);
    // 0.1 is not within tolerance of a multiple of π/4096, so it is only reduced by 4π, not
    // snapped, and rounding allows a near match only.
    if (c.out == 0.1) {
      EXPECT_NEAR(got, c.out, 1e-14) << c.in;
    } else {
      EXPECT_EQ(got, c.out) << c.in;  // exact
    }
  }
  EXPECT_TRUE(angles_equal(pi, -pi));
  EXPECT_TRUE(angles_equal(0.3, 0.3 + 2 * pi));
  // A difference of 1e-6 is far above `ANGLE_TOLERANCE`.
  EXPECT_FALSE(angles_equal(0.3, 0.3 + 1e-6));
  const double zero[3] = {2 * pi, 0, 0};
  // rx(2π) is −I, the identity up to global phase.
  EXPECT_TRUE(is_identity_gate(Op::RX, zero));  // −I
  const double u3[3] = {0, 0.4, -0.4};
  EXPECT_TRUE(is_identity_gate(Op::U3, u3));
  const double quarter[3] = {pi / 4, 0, 0};
  EXPECT_FALSE(is_identity_gate(Op::RZ, quarter));
}

}  // namespace
}  // namespace varnok::opt

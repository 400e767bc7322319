#include "optimize/passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "optimize/qasm.h"
#include "optimize/testing.h"

namespace varnok::opt {
namespace {

using testing::g1;
using testing::g2;

constexpr Op ONE_QUBIT[] = {Op::H, Op::X, Op::Y, Op::Z, Op::S, Op::SDG, Op::T, Op::TDG, Op::SX, Op::RZ, Op::RX, Op::RY};

/// Random circuits of long one-qubit runs between cx gates, translated into the set first.
Circuit random_runs(std::mt19937_64& rng, const GateSet& set, std::uint32_t n, int gates) {
  Circuit c;
  c.qregs = {{"q", n}};
  std::uniform_int_distribution<std::uint32_t> qubit(0, n - 1);
  std::uniform_int_distribution<int> pick(0, std::size(ONE_QUBIT) - 1), cx(0, 9);
  std::uniform_real_distribution<double> angle(-3.5, 3.5);
  for (int k = 0; k < gates; ++k) {
    if (cx(rng) == 0) {
      const std::uint32_t a = qubit(rng), b = (a + 1) % n;
      c.gates.push_back(g2(Op::CX, a, b));
    } else {
      c.gates.push_back(g1(ONE_QUBIT[pick(rng)], qubit(rng), angle(rng)));
    }
  }
  return to_gate_set(c, set);
}

class OptOneQubitRuns : public ::testing::TestWithParam<const char*> {};

TEST_P(OptOneQubitRuns, RunsShrinkToTheEulerFormAndStayEqual) {
  const GateSet set = *named_gate_set(GetParam());
  std::mt19937_64 rng(17);
  for (int trial = 0; trial < 6; ++trial) {
    const Circuit c = random_runs(rng, set, 3, 60);
    Dag dag(c);
    const Cost cost = Cost::gates();
    const PassStats stats = resynthesize_one_qubit_runs(dag, set, cost);
    dag.check_consistency();
    const Circuit out = dag.to_circuit();
    EXPECT_TRUE(testing::equal_up_to_phase(testing::unitary(out), testing::unitary(c))) << GetParam();
    EXPECT_LE(cost.of(out), cost.of(c));
    EXPECT_GT(stats.rewrites, 0u);
    // No run longer than an Euler form (at most five gates, as rz sx rz sx rz) is left.
    for (std::uint32_t q = 0; q < 3; ++q) {
      int run = 0, longest = 0;
      for (const Gate& g : out.gates) {
        if (op_info(g.op).qubits == 2 && (g.q[0] == q || g.q[1] == q)) {
          run = 0;
        } else if (op_info(g.op).qubits == 1 && g.q[0] == q) {
          longest = std::max(longest, ++run);
        }
      }
      EXPECT_LE(longest, 5) << GetParam() << " qubit " << q;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, OptOneQubitRuns,
                         ::testing::Values("nam", "ibm", "ibm-falcon", "ibm-heron", "rigetti", "ion"));

TEST(OptOneQubitRuns, FencesEndARunAndIdentitiesVanish) {
  const GateSet set = *named_gate_set("ibm-falcon");
  Circuit c = testing::make_circuit(2, {g1(Op::SX, 0), g1(Op::SX, 0), g1(Op::X, 0)}, 1);
  c.gates.push_back(Gate{Op::MEASURE, {0, 0}, {}});
  for (const Gate& g : {g1(Op::RZ, 0, 0.25), g1(Op::RZ, 0, -0.25), g1(Op::X, 1), g1(Op::X, 1)}) {
    c.gates.push_back(g);
  }
  Dag dag(c);
  resynthesize_one_qubit_runs(dag, set, Cost::gates());
  const Circuit out = dag.to_circuit();
  // sx sx x = identity before the measure; rz rz cancels after it; x x cancels.
  ASSERT_EQ(out.gates.size(), 1u);
  EXPECT_EQ(out.gates[0].op, Op::MEASURE);
}

TEST(OptOneQubitRuns, ARunTheSetWritesNoShorterIsKept) {
  // Clifford+T cannot write most products shorter, and never an arbitrary angle: nothing changes
  // where the Euler form is longer or impossible.
  const GateSet set = *named_gate_set("clifford-t");
  const Circuit c = testing::make_circuit(1, {g1(Op::H, 0), g1(Op::T, 0), g1(Op::H, 0)});
  Dag dag(c);
  EXPECT_EQ(resynthesize_one_qubit_runs(dag, set, Cost::gates()).rewrites, 0u);
  EXPECT_EQ(testing::text(dag.to_circuit()), testing::text(c));
}

/// Random {cx, x, swap, rz-family} networks with h gates and fences sprinkled in, in the set.
Circuit random_phase_network(std::mt19937_64& rng, const GateSet& set, std::uint32_t n, int gates, bool fences) {
  Circuit c;
  c.qregs = {{"q", n}};
  c.cregs = {{"c", n}};
  std::uniform_int_distribution<std::uint32_t> qubit(0, n - 1);
  std::uniform_int_distribution<int> pick(0, 19);
  std::uniform_int_distribution<int> quarter(-7, 7);
  for (int k = 0; k < gates; ++k) {
    const std::uint32_t a = qubit(rng), b = (a + 1 + qubit(rng) % (n - 1)) % n;
    const int p = pick(rng);
    if (p < 7) {
      c.gates.push_back(g2(Op::CX, a, b));
    } else if (p < 9) {
      c.gates.push_back(g1(Op::X, a));
    } else if (p < 15) {
      c.gates.push_back(g1(Op::RZ, a, quarter(rng) * std::numbers::pi / 4));
    } else if (p < 16) {
      c.gates.push_back(g1(Op::T, a));
    } else if (p < 17) {
      c.gates.push_back(g2(Op::SWAP, a, b));
    } else if (p < 18) {
      c.gates.push_back(g2(Op::CZ, a, b));
    } else if (p < 19) {
      c.gates.push_back(g1(Op::H, a));
    } else if (fences) {
      c.gates.push_back(Gate{Op::RESET, {a, 0}, {}});
    }
  }
  return to_gate_set(c, set);
}

class OptMergeRotations : public ::testing::TestWithParam<const char*> {};

TEST_P(OptMergeRotations, MergedCircuitsEqualTheirInputAndCostLess) {
  const GateSet set = *named_gate_set(GetParam());
  const Cost cost = Cost::gates();
  std::mt19937_64 rng(5);
  std::uint64_t merged = 0;
  for (int trial = 0; trial < 8; ++trial) {
    const Circuit c = random_phase_network(rng, set, 4, 80, false);
    Dag dag(c);
    merged += merge_rotations(dag, set, cost).rewrites;
    dag.check_consistency();
    const Circuit out = dag.to_circuit();
    EXPECT_TRUE(testing::equal_up_to_phase(testing::unitary(out), testing::unitary(c))) << GetParam() << " " << trial;
    EXPECT_LE(cost.of(out), cost.of(c));
  }
  EXPECT_GT(merged, 0u) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Sets, OptMergeRotations,
                         ::testing::Values("nam", "clifford-t", "ibm", "ibm-falcon", "ibm-heron", "rigetti", "ion"));

TEST(OptMergeRotations, RotationsMergeThroughCxAndXNetworks) {
  const GateSet set = *named_gate_set("nam");
  // rz on q1 after cx(0,1) sees q0⊕q1; after a second cx(0,1) and cx(2,1) it is back to q1, then
  // rz on the parity q0⊕q1 again, once negated by x: rz(a) ... rz(b) and rz(c) ... x rz(d) x.
  const Circuit c = testing::make_circuit(
      3, {g2(Op::CX, 0, 1), g1(Op::RZ, 1, 0.3), g2(Op::CX, 0, 1), g1(Op::H, 2), g1(Op::X, 1), g2(Op::CX, 0, 1),
          g1(Op::RZ, 1, 0.5), g1(Op::X, 1), g2(Op::CX, 0, 1), g1(Op::RZ, 1, 0.25)});
  Dag dag(c);
  const PassStats stats = merge_rotations(dag, set, Cost::gates());
  const Circuit out = dag.to_circuit();
  EXPECT_EQ(stats.rewrites, 1u);
  ASSERT_TRUE(testing::equal_up_to_phase(testing::unitary(out), testing::unitary(c)));
  // 0.3 and −0.5 merge on q0⊕q1 (the x negated the second); rz(0.25) on q1 alone stays.
  int rz = 0;
  for (const Gate& g : out.gates) {
    rz += g.op == Op::RZ;
  }
  EXPECT_EQ(rz, 2);
  EXPECT_NEAR(out.gates[1].angle[0], -0.2, 1e-12);
}

TEST(OptMergeRotations, NothingMergesAcrossAFenceOrAHadamard) {
  const GateSet set = *named_gate_set("nam");
  Circuit c = testing::make_circuit(2, {g1(Op::RZ, 0, 0.3), g1(Op::H, 0), g1(Op::RZ, 0, 0.3)}, 1);
  c.gates.push_back(Gate{Op::MEASURE, {1, 0}, {}});
  // Both rotations below act on q1's first variable, but a measure stands between them in the order.
  c.gates.push_back(g1(Op::RZ, 1, 0.2));
  c.gates.insert(c.gates.begin(), g1(Op::RZ, 1, 0.2));
  Dag dag(c);
  EXPECT_EQ(merge_rotations(dag, set, Cost::gates()).rewrites, 0u);
  EXPECT_EQ(testing::text(dag.to_circuit()), testing::text(c));
}

TEST(OptMergeRotations, TGatesMergeIntoTheCliffordTForm) {
  const GateSet set = *named_gate_set("clifford-t");
  // t on q1, then t on q1 again after cx(0,1) twice, and t on q0 on both sides of the pair: t·tdg on
  // q1 cancels, and the two t on q0 meet as t·t. That is no fewer gates (the set has no s), but it
  // is a Clifford gate where two T gates stood.
  const Circuit c = testing::make_circuit(
      2, {g1(Op::T, 1), g2(Op::CX, 0, 1), g1(Op::T, 0), g2(Op::CX, 0, 1), g1(Op::TDG, 1), g1(Op::T, 0)});
  Dag dag(c);
  const PassStats stats = merge_rotations(dag, set, Cost::gates());
  const Circuit out = dag.to_circuit();
  ASSERT_TRUE(testing::equal_up_to_phase(testing::unitary(out), testing::unitary(c)));
  EXPECT_EQ(stats.rewrites, 2u);
  EXPECT_EQ(out.gates.size(), 4u);
  EXPECT_EQ(testing::text(out), "cx(0,1) t(0) t(0) cx(0,1)");
  // The pair is one run now: a second pass leaves it (a pass that moved it again would never stop).
  EXPECT_EQ(merge_rotations(dag, set, Cost::gates()).rewrites, 0u);
}

TEST(OptMergeRotations, EqualCostMergesOnlyWhereTheyRemoveNonCliffordPhases) {
  const GateSet set = *named_gate_set("clifford-t");
  // Three t on q0's parity, apart: t·t·t at one place is as many gates and one non-Clifford phase
  // instead of three, so they merge. The two t on q1 already stand together and stay.
  const Circuit c = testing::make_circuit(
      2, {g1(Op::T, 0), g2(Op::CX, 0, 1), g1(Op::T, 0), g2(Op::CX, 0, 1), g1(Op::T, 0), g1(Op::T, 1), g1(Op::T, 1)});
  Dag dag(c);
  EXPECT_EQ(merge_rotations(dag, set, Cost::gates()).rewrites, 1u);
  const Circuit out = dag.to_circuit();
  ASSERT_TRUE(testing::equal_up_to_phase(testing::unitary(out), testing::unitary(c)));
  EXPECT_EQ(out.gates.size(), c.gates.size());
  EXPECT_EQ(testing::text(out), "t(0) t(0) t(0) cx(0,1) cx(0,1) t(1) t(1)");
}

TEST(OptMergeRotations, RandomNetworksWithFencesStayEqual) {
  // With resets the circuits are not unitaries: compare the pass against the same circuit cut at
  // its fences, where every piece must be equal on its own.
  const GateSet set = *named_gate_set("nam");
  std::mt19937_64 rng(9);
  for (int trial = 0; trial < 6; ++trial) {
    const Circuit c = random_phase_network(rng, set, 3, 70, true);
    Dag dag(c);
    merge_rotations(dag, set, Cost::gates());
    dag.check_consistency();
    const Circuit out = dag.to_circuit();
    // Fences stay in order, and the gates between consecutive fences keep their unitary.
    const auto pieces = [](const Circuit& x) {
      std::vector<Circuit> parts(1);
      for (const Gate& g : x.gates) {
        if (op_info(g.op).fence) {
          parts.emplace_back();
        } else {
          parts.back().gates.push_back(g);
        }
      }
      for (Circuit& p : parts) {
        p.qregs = x.qregs;
      }
      return parts;
    };
    const std::vector<Circuit> a = pieces(c), b = pieces(out);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      EXPECT_TRUE(testing::equal_up_to_phase(testing::unitary(a[k]), testing::unitary(b[k]))) << trial << " " << k;
    }
  }
}

/// Entangling gates in a circuit.
int entanglers(const Circuit& c) {
  int n = 0;
  for (const Gate& g : c.gates) {
    n += op_info(g.op).qubits == 2;
  }
  return n;
}

/// Random gates on `n` qubits: one-qubit gates of every kind and cx, cz and swap on random pairs,
/// translated into the set.
Circuit random_pairs(std::mt19937_64& rng, const GateSet& set, std::uint32_t n, int gates) {
  Circuit c;
  c.qregs = {{"q", n}};
  std::uniform_int_distribution<std::uint32_t> qubit(0, n - 1);
  std::uniform_int_distribution<int> pick(0, std::size(ONE_QUBIT) - 1), kind(0, 9);
  std::uniform_real_distribution<double> angle(-3.5, 3.5);
  constexpr Op TWO[] = {Op::CX, Op::CX, Op::CZ, Op::SWAP};
  for (int k = 0; k < gates; ++k) {
    const int r = kind(rng);
    if (r < 4) {
      const std::uint32_t a = qubit(rng), b = (a + 1 + qubit(rng) % (n - 1)) % n;
      c.gates.push_back(g2(TWO[r], a, b));
    } else {
      c.gates.push_back(g1(ONE_QUBIT[pick(rng)], qubit(rng), angle(rng)));
    }
  }
  return to_gate_set(c, set);
}

class OptTwoQubitBlocks : public ::testing::TestWithParam<const char*> {};

TEST_P(OptTwoQubitBlocks, RandomBlocksStayEqualAndNeverCostMore) {
  const GateSet set = *named_gate_set(GetParam());
  std::mt19937_64 rng(23);
  for (const Cost& cost : {Cost::gates(), Cost::two_qubit_first()}) {
    std::uint64_t rewrites = 0;
    for (int trial = 0; trial < 8; ++trial) {
      // Two qubits: one long block; three: blocks cut by gates on the third wire.
      const std::uint32_t n = trial % 2 == 0 ? 2 : 3;
      const Circuit c = random_pairs(rng, set, n, n == 2 ? 70 : 90);
      Dag dag(c);
      rewrites += resynthesize_two_qubit_blocks(dag, set, cost).rewrites;
      dag.check_consistency();
      const Circuit out = dag.to_circuit();
      EXPECT_TRUE(testing::equal_up_to_phase(testing::unitary(out), testing::unitary(c), 1e-8))
          << GetParam() << " " << trial << "\n"
          << testing::text(c) << "\n"
          << testing::text(out);
      EXPECT_LE(cost.of(out), cost.of(c)) << GetParam() << " " << trial;
      for (const Gate& g : out.gates) {
        EXPECT_TRUE(set.contains(g.op)) << op_info(g.op).name << " is not in " << GetParam();
      }
    }
    EXPECT_GT(rewrites, 0u) << GetParam();
  }
}

TEST_P(OptTwoQubitBlocks, ALongBlockNeedsAtMostThreeEntanglers) {
  const GateSet set = *named_gate_set(GetParam());
  std::mt19937_64 rng(31);
  for (int trial = 0; trial < 6; ++trial) {
    const Circuit c = random_pairs(rng, set, 2, 24 + 4 * trial);
    ASSERT_GT(entanglers(c), 3) << testing::text(c);
    Dag dag(c);
    EXPECT_EQ(resynthesize_two_qubit_blocks(dag, set, Cost::two_qubit_first()).rewrites, 1u);
    const Circuit out = dag.to_circuit();
    EXPECT_LE(entanglers(out), 3) << testing::text(out);
    EXPECT_TRUE(testing::equal_up_to_phase(testing::unitary(out), testing::unitary(c), 1e-8));
  }
}

/// Blocks of a known class, written with more entanglers than they need, and how many they need of
/// cx (or cz, ecr) and of an entangler that takes any angle.
struct BlockCase {
  const char* name;
  std::vector<Gate> gates;
  int needs, needs_angled;
};

std::vector<BlockCase> block_cases() {
  constexpr double PI = std::numbers::pi;
  return {
      {"cx·cx", {g2(Op::CX, 0, 1), g2(Op::CX, 0, 1)}, 0, 0},
      {"cx·x(target)·cx", {g2(Op::CX, 0, 1), g1(Op::X, 1), g2(Op::CX, 0, 1)}, 0, 0},
      {"cx·rz(control)·cx·cz·cz",
       {g2(Op::CX, 0, 1), g1(Op::RZ, 0, 0.7), g2(Op::CX, 0, 1), g2(Op::CZ, 1, 0), g2(Op::CZ, 0, 1)},
       0,
       0},
      {"swap·swap", {g2(Op::SWAP, 0, 1), g1(Op::H, 0), g1(Op::H, 0), g2(Op::SWAP, 1, 0)}, 0, 0},
      {"cx·rz·cx·cx", {g2(Op::CX, 0, 1), g1(Op::RZ, 0, 1.1), g2(Op::CX, 0, 1), g2(Op::CX, 1, 0)}, 1, 1},
      {"cz through cx·x·cx",
       {g1(Op::H, 1), g2(Op::CX, 0, 1), g1(Op::H, 1), g2(Op::CX, 1, 0), g1(Op::X, 0), g2(Op::CX, 1, 0)},
       1,
       1},
      {"cx·cx reversed·cx·x·cx",
       {g2(Op::CX, 0, 1), g2(Op::CX, 1, 0), g2(Op::CX, 1, 0), g2(Op::CX, 0, 1), g1(Op::X, 1), g2(Op::CX, 0, 1)},
       1,
       1},
      {"cp(π/2) twice",
       {g1(Op::RZ, 0, PI / 4), g2(Op::CX, 0, 1), g1(Op::RZ, 1, -PI / 4), g2(Op::CX, 0, 1), g1(Op::RZ, 1, PI / 4),
        g1(Op::RZ, 0, PI / 4), g2(Op::CX, 0, 1), g1(Op::RZ, 1, -PI / 4), g2(Op::CX, 0, 1), g1(Op::RZ, 1, PI / 4)},
       1,
       1},
      {"iswap-like cx·cx reversed", {g2(Op::CX, 0, 1), g2(Op::CX, 1, 0), g2(Op::CX, 0, 1), g2(Op::CX, 0, 1)}, 2, 2},
      {"zz(0.3) twice",
       {g2(Op::CX, 0, 1), g1(Op::RZ, 1, 0.3), g2(Op::CX, 0, 1), g2(Op::CX, 0, 1), g1(Op::RZ, 1, 0.4), g2(Op::CX, 0, 1)},
       2,
       1},
      {"swap", {g2(Op::CX, 0, 1), g2(Op::CX, 1, 0), g2(Op::CX, 0, 1), g2(Op::CX, 1, 0), g2(Op::CX, 1, 0)}, 3, 3},
      // swap·cz is iswap's class; swap after zz(0.3) is not
      {"swap·cz", {g2(Op::SWAP, 0, 1), g2(Op::CZ, 0, 1), g2(Op::CX, 1, 0), g1(Op::Z, 0), g2(Op::CX, 1, 0)}, 2, 2},
      {"swap·zz(0.3)", {g2(Op::CX, 0, 1), g1(Op::RZ, 1, 0.3), g2(Op::CX, 0, 1), g2(Op::SWAP, 1, 0)}, 3, 3},
  };
}

class OptTwoQubitClasses : public ::testing::TestWithParam<const char*> {};

TEST_P(OptTwoQubitClasses, BlocksOfAKnownClassComeOutMinimal) {
  // Each case bare (exact eigenvalues repeated, exact zeros in the matrix) and between random local
  // layers (generic eigenvectors): the count depends on the class alone.
  const GateSet set = *named_gate_set(GetParam());
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> angle(-3, 3);
  for (const BlockCase& bc : block_cases()) {
    for (const bool dressed : {false, true}) {
      Circuit c = testing::make_circuit(2, {});
      const auto locals = [&] {
        for (std::uint32_t q = 0; q < 2; ++q) {
          for (const Op op : {Op::RZ, Op::RY, Op::RZ}) {
            c.gates.push_back(g1(op, q, angle(rng)));
          }
        }
      };
      if (dressed) {
        locals();
      }
      c.gates.insert(c.gates.end(), bc.gates.begin(), bc.gates.end());
      if (dressed) {
        locals();
      }
      c = to_gate_set(c, set);
      Dag dag(c);
      resynthesize_two_qubit_blocks(dag, set, Cost::two_qubit_first());
      dag.check_consistency();
      const Circuit out = dag.to_circuit();
      const std::string what = std::string(GetParam()) + " " + bc.name + (dressed ? " dressed" : "");
      EXPECT_TRUE(testing::equal_up_to_phase(testing::unitary(out), testing::unitary(c), 1e-8)) << what;
      const bool angled = set.contains(Op::RXX);
      EXPECT_EQ(entanglers(out), angled ? bc.needs_angled : bc.needs) << what << ": " << testing::text(out);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, OptTwoQubitBlocks,
                         ::testing::Values("nam", "ibm", "ibm-falcon", "ibm-heron", "ibm-eagle", "rigetti", "ion"));
INSTANTIATE_TEST_SUITE_P(Sets, OptTwoQubitClasses,
                         ::testing::Values("nam", "ibm", "ibm-falcon", "ibm-heron", "ibm-eagle", "rigetti", "ion"));

TEST(OptTwoQubitBlocks, AngledEntanglersTakeTheAngleTheyNeed) {
  // rxx(0.3)·rxx(0.4) with local gates between that commute with XX is one rxx(0.7) in ion; with cx
  // the same class needs two.
  const Circuit c = testing::make_circuit(
      2, {g2(Op::RXX, 0, 1, 0.3), g1(Op::RX, 0, 0.2), g2(Op::RXX, 1, 0, 0.4), g1(Op::RX, 1, -0.6), g1(Op::RX, 0, 1.0)});
  const GateSet ion = *named_gate_set("ion");
  Dag dag(c);
  EXPECT_EQ(resynthesize_two_qubit_blocks(dag, ion, Cost::two_qubit_first()).rewrites, 1u);
  const Circuit out = dag.to_circuit();
  EXPECT_TRUE(testing::equal_up_to_phase(testing::unitary(out), testing::unitary(c), 1e-8));
  ASSERT_EQ(entanglers(out), 1) << testing::text(out);
  for (const Gate& g : out.gates) {
    if (g.op == Op::RXX) {
      EXPECT_NEAR(std::abs(std::remainder(g.angle[0], 2 * std::numbers::pi)), 0.7, 1e-9);
    }
  }
}

TEST(OptTwoQubitBlocks, BlocksEndAtFencesAndThirdWires) {
  // h·cx·x(target)·cx·h is x on the target, with no entangler, unless something cuts the block between
  // the two cx: then neither half is cheaper alone and the circuit stays as it is.
  const GateSet set = *named_gate_set("nam");
  struct Cut {
    const char* name;
    std::vector<Gate> gates;
  };
  const std::vector<Cut> cuts = {
      {"nothing", {}},
      {"a cx to the third wire", {g2(Op::CX, 1, 2)}},
      {"a reset", {Gate{Op::RESET, {1, 0}, {}}}},
      {"a measure", {Gate{Op::MEASURE, {0, 0}, {}}}},
      {"a barrier", {Gate{Op::BARRIER, {0, 0}, {}}}},
  };
  for (const Cut& cut : cuts) {
    Circuit c = testing::make_circuit(3, {g1(Op::H, 0), g2(Op::CX, 0, 1), g1(Op::X, 1)}, 1);
    c.barriers = {{0, 1}};
    c.gates.insert(c.gates.end(), cut.gates.begin(), cut.gates.end());
    c.gates.push_back(g2(Op::CX, 0, 1));
    c.gates.push_back(g1(Op::H, 0));
    Dag dag(c);
    const PassStats stats = resynthesize_two_qubit_blocks(dag, set, Cost::gates());
    dag.check_consistency();
    const Circuit out = dag.to_circuit();
    if (cut.gates.empty()) {
      EXPECT_EQ(stats.rewrites, 1u);
      EXPECT_EQ(entanglers(out), 0) << testing::text(out);
      EXPECT_TRUE(testing::equal_up_to_phase(testing::unitary(out), testing::unitary(c)));
    } else {
      EXPECT_EQ(stats.rewrites, 0u) << cut.name;
      EXPECT_EQ(testing::text(out), testing::text(c)) << cut.name;
    }
  }
}

TEST(OptTwoQubitBlocks, CliffordTBlocksStayUnlessExactlyWritable) {
  // Clifford+T has no arbitrary rotation: a block whose local parts are not multiples of π/4 stays as
  // it is, and whatever changes is still equal.
  const GateSet set = *named_gate_set("clifford-t");
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 6; ++trial) {
    Circuit c;
    c.qregs = {{"q", 2}};
    std::uniform_int_distribution<int> pick(0, 5);
    constexpr Op OPS[] = {Op::H, Op::T, Op::TDG, Op::X, Op::CX, Op::CX};
    for (int k = 0; k < 40; ++k) {
      const Op op = OPS[pick(rng)];
      c.gates.push_back(op == Op::CX ? g2(op, k % 2, 1 - k % 2) : g1(op, k % 2));
    }
    Dag dag(c);
    resynthesize_two_qubit_blocks(dag, set, Cost::gates());
    const Circuit out = dag.to_circuit();
    EXPECT_TRUE(testing::equal_up_to_phase(testing::unitary(out), testing::unitary(c)));
    EXPECT_LE(Cost::gates().of(out), Cost::gates().of(c));
    for (const Gate& g : out.gates) {
      EXPECT_TRUE(set.contains(g.op)) << op_info(g.op).name;
    }
  }
}

std::size_t t_count(const Circuit& c) {
  std::size_t n = 0;
  for (const Gate& g : c.gates) {
    n += g.op == Op::T || g.op == Op::TDG ||
         ((g.op == Op::RZ || g.op == Op::U1) && Cost::odd_multiple_of_quarter_pi(g.angle[0]));
  }
  return n;
}

/// T-count after merging, with and without the polarity choice first.
std::pair<std::size_t, std::size_t> merged_t_counts(const Circuit& translated, const GateSet& set) {
  std::size_t counts[2];
  for (const bool choose : {false, true}) {
    Circuit c = translated;
    if (choose) {
      choose_toffoli_polarities(c);
    }
    EXPECT_TRUE(testing::equal_up_to_phase(testing::unitary(c), testing::unitary(translated)));
    Dag dag(c);
    merge_rotations(dag, set, Cost::t_count());
    const Circuit out = dag.to_circuit();
    EXPECT_TRUE(testing::equal_up_to_phase(testing::unitary(out), testing::unitary(translated)));
    counts[choose] = t_count(out);
  }
  return {counts[0], counts[1]};
}

class OptToffoliPolarity : public ::testing::TestWithParam<const char*> {};

TEST_P(OptToffoliPolarity, TwoToffolisOnTheSameControlsShareTheirControlTerms) {
  // Written the same way, the second Toffoli's control terms (a, b, a⊕b) add to the first's: t·t
  // is no T gate but stays a gate, and with t-count costs the two Toffolis keep 8 T. Negated, they
  // cancel.
  const GateSet set = *named_gate_set(GetParam());
  const Circuit c = to_gate_set(
      parse_qasm("OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[4];\nccx q[0],q[1],q[2];\nccz q[0],q[1],q[3];\n"),
      set);
  ASSERT_EQ(c.toffoli.size(), c.gates.size());
  Circuit turned = c;
  EXPECT_EQ(choose_toffoli_polarities(turned), 1u);
  const auto [plain, chosen] = merged_t_counts(c, set);
  EXPECT_EQ(chosen, 8u);
  EXPECT_LE(chosen, plain);
  Dag dag(turned);
  merge_rotations(dag, set, Cost::gates());
  Dag plain_dag(c);
  merge_rotations(plain_dag, set, Cost::gates());
  EXPECT_LT(dag.gate_count(), plain_dag.gate_count());
}

TEST_P(OptToffoliPolarity, RandomToffoliCircuitsStayEqualAndNeverGainT) {
  const GateSet set = *named_gate_set(GetParam());
  std::mt19937_64 rng(23);
  std::uniform_int_distribution<int> pick(0, 5), qubit(0, 3);
  std::size_t plain_total = 0, chosen_total = 0;
  for (int trial = 0; trial < 6; ++trial) {
    std::string text = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[4];\ncreg c[1];\n";
    for (int k = 0; k < 14; ++k) {
      int a = qubit(rng), b = qubit(rng), d = qubit(rng);
      while (b == a)
        b = qubit(rng);
      while (d == a || d == b)
        d = qubit(rng);
      const std::string q = "q[" + std::to_string(a) + "],q[" + std::to_string(b) + "]";
      switch (pick(rng)) {
        case 0:
          text += "ccx " + q + ",q[" + std::to_string(d) + "];\n";
          break;
        case 1:
          text += "ccz " + q + ",q[" + std::to_string(d) + "];\n";
          break;
        case 2:
          text += "cswap " + q + ",q[" + std::to_string(d) + "];\n";
          break;
        case 3:
          text += "cx " + q + ";\n";
          break;
        case 4:
          text += "t q[" + std::to_string(a) + "];\n";
          break;
        default:
          text += "x q[" + std::to_string(a) + "];\n";
          break;
      }
    }
    const Circuit c = to_gate_set(parse_qasm(text), set);
    const auto [plain, chosen] = merged_t_counts(c, set);  // checks both against the input
    plain_total += plain;
    chosen_total += chosen;
  }
  // Each choice looks only at earlier rotations, so a later one can undo it on one circuit; over
  // these it must not lose.
  EXPECT_LE(chosen_total, plain_total);
}

INSTANTIATE_TEST_SUITE_P(Sets, OptToffoliPolarity, ::testing::Values("nam", "clifford-t", "ibm", "ibm-falcon"));

TEST(OptToffoliPolarity, UntaggedOrBrokenTagsChangeNothing) {
  const GateSet set = *named_gate_set("nam");
  Circuit c = to_gate_set(
      parse_qasm("OPENQASM 2.0;\ninclude \"qelib1.inc\";\nqreg q[3];\nccx q[0],q[1],q[2];\nccx q[0],q[1],q[2];\n"),
      set);
  c.toffoli.pop_back();  // no longer parallel to the gates: not trusted
  const std::string before = testing::text(c);
  EXPECT_EQ(choose_toffoli_polarities(c), 0u);
  EXPECT_EQ(testing::text(c), before);
}

}  // namespace
}  // namespace varnok::opt

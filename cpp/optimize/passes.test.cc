#include "optimize/passes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace varnok::opt

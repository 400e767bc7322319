/*
 * Checks gate_matrix and unitary against the reference model in testing_model.h, the rule that
 * qubit q is bit q of a state index, and the inputs unitary refuses. It also checks
 * equal_up_to_phase on named circuit pairs, each run in both argument orders. The helpers build
 * circuits with one quantum register q and, through fenced, one classical register c and a barrier
 * list. The last test shows that only the qubits that gates join are simulated together, and that
 * a group of 21 is refused.
 */
#include "optimize/unitary.h"

#include <gtest/gtest.h>

#include <numbers>

#include "optimize/testing_model.h"
#include "util/error.h"

namespace varnok::opt {
namespace {

constexpr double PI = std::numbers::pi;

Circuit on(std::uint32_t n, std::vector<Gate> gates) {
  Circuit c;
  c.qregs = {Register{"q", n}};
  c.gates = std::move(gates);
  return c;
}

// Gate holds an op, two qubit slots and three angles; g1 leaves the second slot 0 and g2 passes
// only the first angle, so the unused slots stay zero.
Gate g1(Op op, std::uint32_t q, double a = 0, double b = 0, double c = 0) { return Gate{op, {q, 0}, {a, b, c}}; }
Gate g2(Op op, std::uint32_t q0, std::uint32_t q1, double a = 0) { return Gate{op, {q0, q1}, {a, 0, 0}}; }

TEST(OptUnitary, GateMatricesAreTheTextbookOnes) {
  for (unsigned i = 0; i < OP_COUNT; ++i) {
    const Op op = static_cast<Op>(i);
    if (op_info(op).fence)
      continue;
    // The second set puts angles at multiples of π/4, where entries reach values such as 0 and ±1;
    // the first set is generic.
    for (const auto& angles : {std::array<double, 3>{0.37, -1.21, 2.3}, std::array<double, 3>{PI / 2, PI, -PI / 4}}) {
      const Gate g{op, {0, 1}, angles};
      const std::vector<Complex> m = gate_matrix(g);
      const model::Mat want = model::gate(g);
      ASSERT_EQ(m.size(), want.a.size()) << op_info(op).name;
      for (std::size_t k = 0; k < m.size(); ++k) {
        EXPECT_NEAR(std::abs(m[k] - want.a[k]), 0, 1e-12) << op_info(op).name << " entry " << k;
      }
    }
  }
}

TEST(OptUnitary, QubitQIsBitQAndTheFirstQubitIsTheHighBit) {
  // cx with control q0 and target q2 on three qubits: |q2 q1 q0⟩ = |001⟩ (index 1) goes to |101⟩ (index 5).
  const std::vector<Complex> u = unitary(on(3, {g2(Op::CX, 0, 2)}));
  // Entry i·8 + j is ⟨i|U|j⟩, so this reads where index 1 goes: to index 5, with nothing left at
  // index 1.
  EXPECT_EQ(u[5 * 8 + 1], Complex(1));
  EXPECT_EQ(u[1 * 8 + 1], Complex(0));
  EXPECT_EQ(u[4 * 8 + 4], Complex(1));  // control off
}

TEST(OptUnitary, CircuitUnitaryMatchesTheModel) {
  std::vector<Gate> gates;
  std::uint32_t k = 0;
  for (unsigned i = 0; i < OP_COUNT; ++i) {
    const Op op = static_cast<Op>(i);
    if (op_info(op).fence)
      continue;
    // k mod 3 and (k+2) mod 3 always differ, so two-qubit gates get distinct qubits: k = 0 gives
    // (0, 2), k = 1 gives (1, 0), k = 2 gives (2, 1).
    const std::uint32_t a = k % 3, b = (k + 2) % 3;
    gates.push_back(op_info(op).qubits == 2 ? g2(op, a, b, 0.3 + k) : g1(op, a, 0.3 + k, 1.1 - k, -0.7 * k));
    ++k;
  }
  const Circuit c = on(3, gates);
  const std::vector<Complex> u = unitary(c);
  const model::Mat want = model::unitary(c);
  for (std::size_t i = 0; i < u.size(); ++i) {
    ASSERT_NEAR(std::abs(u[i] - want.a[i]), 0, 1e-10) << i;
  }
}

TEST(OptUnitary, RefusesWhatHasNoUnitary) {
  // A measure is a fence and has no unitary; the register c gives it a bit to write, so that is
  // the only thing wrong with the circuit.
  Circuit measured = on(1, {Gate{Op::MEASURE, {0, 0}, {}}});
  measured.cregs = {Register{"c", 1}};
  EXPECT_THROW((void)unitary(measured), InvalidInput);
  // Thirteen qubits exceed MAX_UNITARY_QUBITS = 12 even with no gates; after that come a cx whose
  // two qubits are equal and an h on qubit 2 of a two-qubit circuit.
  EXPECT_THROW((void)unitary(on(13, {})), InvalidInput);
  EXPECT_THROW((void)unitary(on(2, {g2(Op::CX, 1, 1)})), InvalidInput);
  EXPECT_THROW((void)unitary(on(2, {g1(Op::H, 2)})), InvalidInput);
}

struct Pair {
  const char* name;
  Circuit a, b;
  bool equal;
};

// Register c is added only when bits is nonzero; a barrier gate's first qubit slot indexes the
// barriers list, so barrier(0) with {{0, 1}} covers qubits 0 and 1.
Circuit fenced(std::uint32_t n, std::uint32_t bits, std::vector<Gate> gates,
               std::vector<std::vector<std::uint32_t>> barriers = {}) {
  Circuit c = on(n, std::move(gates));
  if (bits)
    c.cregs = {Register{"c", bits}};
  c.barriers = std::move(barriers);
  return c;
}

Gate measure(std::uint32_t q, std::uint32_t c) { return Gate{Op::MEASURE, {q, c}, {}}; }
Gate reset(std::uint32_t q) { return Gate{Op::RESET, {q, 0}, {}}; }
Gate barrier(std::uint32_t index) { return Gate{Op::BARRIER, {index, 0}, {}}; }

TEST(OptUnitary, EqualUpToPhaseComparesSegmentsBetweenFences) {
  // rz(0.4) is e^{−0.2i}·u1(0.4), a global phase, so that pair is equal; rz angles 1e−6 apart
  // leave amplitude differences on the order of 1e−7, far above the 1e−9 default; a fence stands
  // for a generic unitary, so h·h across a barrier does not cancel.
  const std::vector<Pair> pairs = {
      {"rz and u1 differ by a global phase", on(1, {g1(Op::RZ, 0, 0.4)}), on(1, {g1(Op::U1, 0, 0.4)}), true},
      {"h·h is nothing", on(2, {g1(Op::H, 1), g1(Op::H, 1)}), on(2, {}), true},
      {"different angles", on(1, {g1(Op::RZ, 0, 0.4)}), on(1, {g1(Op::RZ, 0, 0.4 + 1e-6)}), false},
      {"a relative phase matters", on(2, {g1(Op::Z, 0)}), on(2, {}), false},
      {"cx direction", on(2, {g2(Op::CX, 0, 1)}), on(2, {g2(Op::CX, 1, 0)}), false},
      {"swap as three cx", on(2, {g2(Op::SWAP, 0, 1)}), on(2, {g2(Op::CX, 0, 1), g2(Op::CX, 1, 0), g2(Op::CX, 0, 1)}),
       true},
      {"more qubits", on(2, {}), on(3, {}), false},
      {"a cx pair cancelled between measures",
       fenced(2, 2, {g1(Op::H, 0), measure(0, 0), g2(Op::CX, 0, 1), g2(Op::CX, 0, 1), g1(Op::X, 1), measure(1, 1)}),
       fenced(2, 2, {g1(Op::H, 0), measure(0, 0), g1(Op::X, 1), measure(1, 1)}), true},
      {"fences on different wires in either order", fenced(2, 2, {measure(0, 0), g1(Op::X, 1), measure(1, 1)}),
       fenced(2, 2, {g1(Op::X, 1), measure(1, 1), measure(0, 0)}), true},
      {"a gate moved across a measure", fenced(1, 1, {g1(Op::X, 0), measure(0, 0)}),
       fenced(1, 1, {measure(0, 0), g1(Op::X, 0)}), false},
      {"a gate on another wire moved across a measure", fenced(2, 1, {g1(Op::X, 1), measure(0, 0)}),
       fenced(2, 1, {measure(0, 0), g1(Op::X, 1)}), true},
      {"measure into another bit", fenced(1, 2, {measure(0, 0)}), fenced(1, 2, {measure(0, 1)}), false},
      {"reset and measure swapped", fenced(1, 1, {reset(0), measure(0, 0)}), fenced(1, 1, {measure(0, 0), reset(0)}),
       false},
      {"a barrier's qubits are a set", fenced(2, 0, {barrier(0)}, {{0, 1}}), fenced(2, 0, {barrier(0)}, {{1, 0, 1}}),
       true},
      {"a barrier dropped", fenced(2, 0, {g1(Op::H, 0), barrier(0), g1(Op::H, 0)}, {{0, 1}}), on(2, {}), false},
      {"gates cancelled across a barrier", fenced(1, 0, {g1(Op::H, 0), barrier(0), g1(Op::H, 0)}, {{0}}),
       fenced(1, 0, {barrier(0)}, {{0}}), false},
      {"fences in another order on one wire", fenced(2, 0, {barrier(0), reset(0)}, {{0, 1}}),
       fenced(2, 0, {reset(0), barrier(0)}, {{0, 1}}), false},
      {"measures into one bit in another order", fenced(2, 1, {measure(0, 0), measure(1, 0)}),
       fenced(2, 1, {measure(1, 0), measure(0, 0)}), false},
      {"a gate moved across a barrier on its other qubit", fenced(2, 0, {g2(Op::CX, 0, 1), barrier(0)}, {{1}}),
       fenced(2, 0, {barrier(0), g2(Op::CX, 0, 1)}, {{1}}), false},
      {"a phase in each segment", fenced(1, 1, {g1(Op::RZ, 0, 1), measure(0, 0), g1(Op::RZ, 0, 2)}),
       fenced(1, 1, {g1(Op::U1, 0, 1), measure(0, 0), g1(Op::U1, 0, 2)}), true},
  };
  // Each pair runs in both orders, so the test fails if the result depends on which circuit comes
  // first.
  for (const Pair& p : pairs) {
    EXPECT_EQ(equal_up_to_phase(p.a, p.b), p.equal) << p.name;
    EXPECT_EQ(equal_up_to_phase(p.b, p.a), p.equal) << p.name << " (swapped)";
  }
}

TEST(OptUnitary, EqualUpToPhaseSimulatesTheQubitsGatesJoin) {
  // Forty qubits, but gates join at most three: no 2^40 state is needed.
  Circuit a = fenced(40, 1, {g2(Op::CX, 3, 37), measure(3, 0), g2(Op::CZ, 37, 12)});
  // Conjugating the target by h turns cz into cx, and cz is symmetric, so cz(12, 37) matches
  // cz(37, 12); each group of joined qubits has at most three members.
  Circuit b = fenced(40, 1, {g1(Op::H, 37), g2(Op::CZ, 3, 37), g1(Op::H, 37), measure(3, 0), g2(Op::CZ, 12, 37)});
  EXPECT_TRUE(equal_up_to_phase(a, b));
  b.gates.back().angle[0] = 1e-3;  // cz takes no angle: still equal
  EXPECT_TRUE(equal_up_to_phase(a, b));
  // Qubit 20 has no gate in a, so this rz forms its own group, and its 1e−6 angle is far above the
  // tolerance.
  b.gates.push_back(g1(Op::RZ, 20, 1e-6));
  EXPECT_FALSE(equal_up_to_phase(a, b));
  std::vector<Gate> chain;
  // cx(q, q+1) for q below 20 joins qubits 0 to 20 into one group of 21, one over
  // MAX_COMPARE_QUBITS, so even identical circuits throw.
  for (std::uint32_t q = 0; q < 20; ++q)
    chain.push_back(g2(Op::CX, q, q + 1));
  EXPECT_THROW((void)equal_up_to_phase(on(21, chain), on(21, chain)), InvalidInput);
}

}  // namespace
}  // namespace varnok::opt

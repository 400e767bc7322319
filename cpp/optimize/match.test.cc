/*
 * Tests the matcher against a three-class rule set and a large generated set. all_matches lists
 * each match of a non-growing rule as its description and the sorted positions of its gates. The
 * cases can therefore state exactly which occurrences are found, covering wiring, convexity,
 * fences, qubit distinctness and angle binding up to a turn. Further tests check merged
 * replacement angles and that the trie finds what walking each rule alone finds.
 */
#include "optimize/match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "optimize/testing.h"
#include "state/rng.h"

namespace varnok::opt {
namespace {

using testing::barrier;
using testing::g1;
using testing::g2;
using testing::make_circuit;

// The second operand is QArgs16::UNUSED for a one-qubit instruction.
Instr32 one(Gate16 g, std::uint8_t q) { return Instr32{g, QArgs16{{q, QArgs16::UNUSED}}}; }
Instr32 two(Gate16 g, std::uint8_t a, std::uint8_t b) { return Instr32{g, QArgs16{{a, b}}}; }
// Dereferences from_name's result unchecked, so every name passed here has to be one it accepts.
Gate16 named(const char* display) { return *Gate16::from_name(display); }

/// cx cx = 1; rz merges; rz(p0) x rz(p0) x = 1 (up to phase); cx(0,1) cx(0,2) = cx(0,2) cx(0,1).
RuleIndex small_index() {
  const Permut32 id = Permut32::identity(3);
  const Gate16 rz0 = named("rz(p0)"), rz1 = named("rz(p1)"), rz01 = named("rz(p0+p1)");
  std::vector<ECC> classes;
  // One class holds the empty circuit, cx cx and the rz/x sequence, which are equal up to phase,
  // so each non-empty member can become a rule with an empty right side.
  classes.push_back(ECC{{EccMember{{}, id}, EccMember{{two(gates::CX, 0, 1), two(gates::CX, 0, 1)}, id},
                         EccMember{{one(rz0, 0), one(gates::X, 0), one(rz0, 0), one(gates::X, 0)}, id}}});
  classes.push_back(ECC{{EccMember{{one(rz0, 0), one(rz1, 0)}, id}, EccMember{{one(rz01, 0)}, id}}});
  classes.push_back(ECC{{EccMember{{two(gates::CX, 0, 1), two(gates::CX, 0, 2)}, id},
                         EccMember{{two(gates::CX, 0, 2), two(gates::CX, 0, 1)}, id}}});
  return RuleIndex(rules_from_eccs(ECCs(classes, 3)));
}

/// Every match in the graph of rules that do not grow the circuit: "{rule} @{gate positions}".
std::set<std::string> all_matches(const RuleIndex& index, const Circuit& c) {
  const Dag dag(c);
  // Indexed by node id, so it is sized by capacity; positions count along order_next.
  std::vector<std::uint32_t> position(dag.capacity(), UINT32_MAX);
  std::uint32_t k = 0;
  for (std::uint32_t id = dag.first(); id != Dag::NIL; id = dag.node(id).order_next) {
    position[id] = k++;
  }
  Matcher matcher(index);
  std::set<std::string> out;
  for (std::uint32_t id = dag.first(); id != Dag::NIL; id = dag.node(id).order_next) {
    for (const Match& m : matcher.matches_at(dag, id)) {
      // Skips rules whose right side has more gates than the left, so expected sets list only
      // rewrites that do not grow the circuit.
      if (index.rules().left(m.rule).size() < index.rules().right(m.rule).size()) {
        continue;
      }
      std::vector<std::uint32_t> at;
      for (unsigned g = 0; g < m.gates; ++g) {
        at.push_back(position[m.nodes[g]]);
      }
      // Sorted so the key does not depend on the walk order in which gates were found.
      std::sort(at.begin(), at.end());
      std::string s = index.rules().describe(m.rule) + " @";
      for (const std::uint32_t p : at) {
        s += std::to_string(p) + (p == at.back() ? "" : ",");
      }
      out.insert(s);
    }
  }
  return out;
}

TEST(OptMatchTest, MatchesRespectWiresConvexityFencesAndAngles) {
  const RuleIndex index = small_index();
  const double pi = std::numbers::pi;
  const std::string cxcx = "cx(0,1) cx(0,1) => ";
  const std::string commute = "cx(0,1) cx(0,2) => cx(0,2) cx(0,1)";
  const std::string merge = "rz(p0)(0) rz(p1)(0) => rz(p0+p1)(0)";
  const std::string twirl = "rz(p0)(0) x(0) rz(p0)(0) x(0) => ";
  struct Case {
    const char* name;
    Circuit circuit;
    std::set<std::string> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"adjacent", make_circuit(3, {g2(Op::CX, 0, 1), g2(Op::CX, 0, 1)}), {cxcx + " @0,1"}});
  cases.push_back({"reversed cx is another gate", make_circuit(3, {g2(Op::CX, 0, 1), g2(Op::CX, 1, 0)}), {}});
  cases.push_back(
      {"gate between on one wire", make_circuit(3, {g2(Op::CX, 0, 1), g1(Op::H, 1), g2(Op::CX, 0, 1)}), {}});
  cases.push_back({"gate between on another qubit",
                   make_circuit(3, {g2(Op::CX, 0, 1), g1(Op::H, 2), g2(Op::CX, 0, 1)}),
                   {cxcx + " @0,2"}});
  cases.push_back(
      {"convex", make_circuit(3, {g2(Op::CX, 0, 1), g2(Op::CX, 0, 2), g2(Op::CX, 1, 2)}), {commute + " @0,1"}});
  // cx(1,2) depends on gate 0 and precedes gate 2. Gates 0 and 2 are therefore not convex, and
  // commute is refused even though they neighbour on qubit 0.
  cases.push_back(
      {"path out of the set and back", make_circuit(3, {g2(Op::CX, 0, 1), g2(Op::CX, 1, 2), g2(Op::CX, 0, 2)}), {}});
  // Commute matches gates 0,1 with rule qubits 1 and 2 on circuit qubits 2 and 1. On gates 1,2 it
  // would need both rule qubits on qubit 1, which is refused, leaving only cx cx there.
  cases.push_back({"pattern qubits map to distinct qubits",
                   make_circuit(3, {g2(Op::CX, 0, 2), g2(Op::CX, 0, 1), g2(Op::CX, 0, 1)}),
                   {cxcx + " @1,2", commute + " @0,1"}});
  {
    Circuit c = make_circuit(3, {});
    c.gates = {g2(Op::CX, 0, 1), barrier(c, {1, 2}), g2(Op::CX, 0, 1)};
    cases.push_back({"barrier in the way", c, {}});
  }
  {
    Circuit c = make_circuit(3, {});
    c.gates = {g2(Op::CX, 0, 1), barrier(c, {2}), g2(Op::CX, 0, 1)};
    cases.push_back({"barrier elsewhere", c, {cxcx + " @0,2"}});
  }
  cases.push_back({"measure in the way",
                   make_circuit(3, {g2(Op::CX, 0, 1), Gate{Op::MEASURE, {1, 0}, {}}, g2(Op::CX, 0, 1)}, 1),
                   {}});
  cases.push_back({"reset in the way", make_circuit(3, {g2(Op::CX, 0, 1), g1(Op::RESET, 0), g2(Op::CX, 0, 1)}), {}});
  // p0 binds to 0.3 at the first rz, and the third gate's angle is checked against it.
  cases.push_back({"symbols bind and sums are checked",
                   make_circuit(3, {g1(Op::RZ, 0, 0.3), g1(Op::X, 0), g1(Op::RZ, 0, 0.3), g1(Op::X, 0)}),
                   {twirl + " @0,1,2,3"}});
  // A difference of 1e-6 lies outside the angle tolerance.
  cases.push_back({"angles differ",
                   make_circuit(3, {g1(Op::RZ, 0, 0.3), g1(Op::X, 0), g1(Op::RZ, 0, 0.3 + 1e-6), g1(Op::X, 0)}),
                   {}});
  cases.push_back({"angles wrap around",
                   make_circuit(3, {g1(Op::RZ, 0, 0.3), g1(Op::X, 0), g1(Op::RZ, 0, 0.3 - 4 * pi), g1(Op::X, 0)}),
                   {twirl + " @0,1,2,3"}});
  cases.push_back({"pi and minus pi",
                   make_circuit(3, {g1(Op::RZ, 0, pi), g1(Op::X, 0), g1(Op::RZ, 0, -pi), g1(Op::X, 0)}),
                   {twirl + " @0,1,2,3"}});
  cases.push_back({"u1 is another op than rz", make_circuit(3, {g1(Op::RZ, 0, 0.1), g1(Op::U1, 0, 0.2)}), {}});
  // Each adjacent pair merges, so three rotations give two overlapping matches.
  cases.push_back({"three rotations",
                   make_circuit(3, {g1(Op::RZ, 0, 0.1), g1(Op::RZ, 0, 0.2), g1(Op::RZ, 0, 0.3)}),
                   {merge + " @0,1", merge + " @1,2"}});
  for (const Case& c : cases) {
    EXPECT_EQ(all_matches(index, c.circuit), c.expected) << c.name;
  }
}

// 3π/4 + 3π/4 = 3π/2 comes back as −π/2, and 3.0 + 3.5 as 6.5 − 2π. π/8 + (2π − π/8) = 2π gives
// the identity, which is left out.
TEST(OptMatchTest, ReplacementAnglesAreSolvedAndNormalised) {
  const RuleIndex index = small_index();
  const double pi = std::numbers::pi;
  struct Case {
    double a, b, merged;
  };
  for (const Case& c : {Case{0.1, 0.2, 0.1 + 0.2}, Case{pi / 4, pi / 4, pi / 2}, Case{3 * pi / 4, 3 * pi / 4, -pi / 2},
                        Case{3.0, 3.5, 6.5 - 2 * pi}, Case{pi / 8, -pi / 8 + 2 * pi, 0}}) {
    Dag dag(make_circuit(1, {g1(Op::RZ, 0, c.a), g1(Op::RZ, 0, c.b)}));
    Matcher matcher(index);
    bool seen = false;
    for (const Match& m : matcher.matches_at(dag, dag.first())) {
      if (index.rules().describe(m.rule) != "rz(p0)(0) rz(p1)(0) => rz(p0+p1)(0)") {
        continue;
      }
      seen = true;
      std::vector<Dag::NewGate> out;
      matcher.replacement(dag, m, out);
      if (c.merged == 0) {
        EXPECT_TRUE(out.empty()) << "rz(0) is left out";
        continue;
      }
      ASSERT_EQ(out.size(), 1u);
      // Sums of arbitrary angles are compared within 1e-12, while sums of multiples of π/4 are
      // expected exactly.
      if (c.a == 0.1 || c.a == 3.0) {
        EXPECT_NEAR(out[0].angle[0], c.merged, 1e-12);
      } else {
        EXPECT_EQ(out[0].angle[0], c.merged) << "snapped exactly";
      }
    }
    EXPECT_TRUE(seen) << c.a << " " << c.b;
  }
}

// On over 200 generated rules and a 400-gate random four-qubit circuit, compares the matches at
// each anchor as sets of (rule, nodes). Sets are used because the two searches report matches in
// different orders.
TEST(OptMatchTest, TheIndexFindsExactlyWhatTryingEveryRuleFinds) {
  const RuleIndex index(rules_from_eccs(testing::nam_set(3, 4)));
  ASSERT_GT(index.rules().size(), 200u);
  Rng64 rng(23);
  const double pi = std::numbers::pi;
  Circuit c = make_circuit(4, {});
  for (int i = 0; i < 400; ++i) {
    const auto q = static_cast<std::uint32_t>(rng.next_u64() % 4);
    // r differs from q, as an offset of 1..3 modulo 4 never returns to q.
    const auto r = static_cast<std::uint32_t>((q + 1 + rng.next_u64() % 3) % 4);
    switch (rng.next_u64() % 5) {
      case 0:
        c.gates.push_back(g1(Op::H, q));
        break;
      case 1:
        c.gates.push_back(g1(Op::X, q));
        break;
      case 2:
        c.gates.push_back(g1(Op::RZ, q, pi / 4 * static_cast<double>(rng.next_u64() % 8)));
        break;
      default:
        c.gates.push_back(g2(Op::CX, q, r));
    }
  }
  const Dag dag(c);
  Matcher a(index), b(index);
  std::size_t total = 0;
  auto key = [](const Match& m) {
    std::vector<std::uint32_t> k{m.rule};
    k.insert(k.end(), m.nodes.begin(), m.nodes.begin() + m.gates);
    return k;
  };
  for (std::uint32_t id = dag.first(); id != Dag::NIL; id = dag.node(id).order_next) {
    std::set<std::vector<std::uint32_t>> x, y;
    for (const Match& m : a.matches_at(dag, id)) {
      x.insert(key(m));
    }
    for (const Match& m : b.matches_at_unindexed(dag, id)) {
      y.insert(key(m));
    }
    ASSERT_EQ(x, y);
    total += x.size();
  }
  EXPECT_GT(total, 100u);
}

}  // namespace
}  // namespace varnok::opt

/*
 * Checks the greedy phase on seeded random circuits of H, X, RZ, CX and barriers. After every
 * change, a hook checks the graph's consistency and compares its unitary with the input's up to
 * phase. The result must cost less, keep its barriers, come back unchanged from a second run, and
 * admit no cheaper match anywhere. Hand-built cases cover fences and gates standing between a
 * pair, and two further tests check the cost arithmetic and determinism.
 */
#include "optimize/greedy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numbers>
#include <string>
#include <vector>

#include "optimize/testing.h"
#include "state/rng.h"

namespace varnok::opt {
namespace {

using testing::barrier;
using testing::equal_up_to_phase;
using testing::g1;
using testing::g2;
using testing::make_circuit;
using testing::text;
using testing::unitary;

const RuleIndex& nam_index() { return testing::nam_index(4); }

/// A random circuit of Nam's gates on `n` qubits, angles multiples of π/4 or arbitrary, with
/// barriers now and then.
Circuit random_circuit(Rng64& rng, std::uint32_t n, int gates) {
  const double pi = std::numbers::pi;
  Circuit c = make_circuit(n, {});
  for (int i = 0; i < gates; ++i) {
    // `r` is a qubit other than `q`, since the offset 1 + (0..n-2) never wraps back to q: n = 4, q
    // = 3, draw 2 gives (3+1+2) % 4 = 2. This needs n ≥ 2.
    const auto q = static_cast<std::uint32_t>(rng.next_u64() % n);
    const auto r = static_cast<std::uint32_t>((q + 1 + rng.next_u64() % (n - 1)) % n);
    // Twelve kinds weight the draw: 0-1 H, 2-3 X, 4-5 RZ on a multiple of π/4, 6 RZ on an
    // arbitrary angle, 7-10 CX, and 11 a barrier one time in three, otherwise no gate.
    const std::uint64_t kind = rng.next_u64() % 12;
    if (kind < 2) {
      c.gates.push_back(g1(Op::H, q));
    } else if (kind < 4) {
      c.gates.push_back(g1(Op::X, q));
    } else if (kind < 6) {
      // k·π/4 − 2π for k in 0..15 spans [−2π, 7π/4], so many angles lie outside one turn; k = 0
      // gives −2π, the identity up to phase.
      c.gates.push_back(g1(Op::RZ, q, pi / 4 * static_cast<double>(rng.next_u64() % 16) - 2 * pi));
    } else if (kind < 7) {
      c.gates.push_back(g1(Op::RZ, q, static_cast<double>(rng.next_u64() % 1000) / 100));
    } else if (kind < 11) {
      c.gates.push_back(g2(Op::CX, q, r));
    } else if (rng.next_u64() % 3 == 0) {
      c.gates.push_back(barrier(c, {q}));
    }
  }
  return c;
}

/// Runs the phase checking every change against the unitary model; returns the result.
Circuit checked_greedy(const Circuit& c, const Cost& cost, GreedyStats* stats = nullptr) {
  const auto expected = unitary(c);
  Dag dag(c);
  std::size_t changes = 0;
  // The hook returns void, so a failing ASSERT only leaves the hook, and `changes` numbers the
  // change in the message.
  greedy(dag, nam_index(), cost, stats, [&](const Dag& d) {
    ++changes;
    d.check_consistency();
    const Circuit now = d.to_circuit();
    ASSERT_TRUE(equal_up_to_phase(unitary(now), expected))
        << "after change " << changes << ": " << text(now) << "\nfrom: " << text(c);
  });
  return dag.to_circuit();
}

TEST(OptGreedyTest, EveryRewriteKeepsTheUnitaryAndTheEndIsAFixedPoint) {
  Rng64 rng(41);
  std::uint64_t rewrites = 0;
  for (int trial = 0; trial < 12; ++trial) {
    const Circuit c = random_circuit(rng, 4, 60);
    for (const Cost& cost : {Cost::gates(), Cost::two_qubit_first(), Cost::t_count()}) {
      GreedyStats stats;
      const Circuit out = checked_greedy(c, cost, &stats);
      EXPECT_LT(stats.cost_after, stats.cost_before) << text(c);
      EXPECT_EQ(stats.cost_after, cost.of(out));
      EXPECT_EQ(out.barriers, c.barriers);
      rewrites += stats.rewrites;
      // Nothing lowers the cost any more: a second run changes nothing, and no match anywhere
      // would lower it.
      GreedyStats again;
      EXPECT_EQ(greedy(out, nam_index(), cost, &again).gates, out.gates);
      EXPECT_EQ(again.rewrites + again.identities, 0u);
      // Scans every anchor for a match whose replacement costs less than its left side; delta is
      // replacement cost minus left cost, with identity gates already left out of `repl`.
      const Dag dag(out);
      Matcher matcher(nam_index());
      std::vector<Dag::NewGate> repl;
      for (std::uint32_t id = dag.first(); id != Dag::NIL; id = dag.node(id).order_next) {
        for (const Match& m : matcher.matches_at(dag, id)) {
          std::int64_t delta = 0;
          for (unsigned g = 0; g < m.gates; ++g) {
            delta -= cost.gate(dag.node(m.nodes[g]).op, dag.node(m.nodes[g]).angle.data());
          }
          matcher.replacement(dag, m, repl);
          for (const Dag::NewGate& g : repl) {
            delta += cost.gate(g.op, g.angle.data());
          }
          EXPECT_GE(delta, 0) << nam_index().rules().describe(m.rule);
        }
      }
    }
  }
  EXPECT_GT(rewrites, 100u);
}

TEST(OptGreedyTest, FencesStopRewritesAndGatesInTheWayAreWorkedThrough) {
  const double pi = std::numbers::pi;
  struct Case {
    const char* name;
    Circuit in;
    std::string out;
    // An equally cheap result also accepted, as where a merged rz may land on either side of a cx;
    // `-` where only `out` is expected.
    std::string alternative = "-";  ///< an equally cheap result
  };
  std::vector<Case> cases;
  {
    Circuit c = make_circuit(2, {});
    c.gates = {g1(Op::H, 0), barrier(c, {0, 1}), g1(Op::H, 0)};
    cases.push_back({"barrier between", c, "h(0) barrier(0) h(0)"});
  }
  {
    Circuit c = make_circuit(2, {});
    // The barrier is on qubit 1 only, so the two h on qubit 0 cancel and the barrier alone
    // remains.
    c.gates = {g1(Op::H, 0), barrier(c, {1}), g1(Op::H, 0)};
    cases.push_back({"barrier on another qubit", c, "barrier(0)"});
  }
  cases.push_back({"measure between", make_circuit(2, {g1(Op::H, 0), Gate{Op::MEASURE, {0, 0}, {}}, g1(Op::H, 0)}, 1),
                   "h(0) measure(0,0) h(0)"});
  cases.push_back({"reset on the target", make_circuit(2, {g2(Op::CX, 0, 1), g1(Op::RESET, 1), g2(Op::CX, 0, 1)}),
                   "cx(0,1) reset(1) cx(0,1)"});
  cases.push_back({"x on another qubit between", make_circuit(2, {g1(Op::H, 0), g1(Op::X, 1), g1(Op::H, 0)}), "x(1)"});
  // cx x(0) cx equals x(0) x(1), and that x(1) cancels the trailing x(1), leaving x(0).
  cases.push_back({"x on the control between cx gates",
                   make_circuit(2, {g2(Op::CX, 0, 1), g1(Op::X, 0), g2(Op::CX, 0, 1), g1(Op::X, 1)}), "x(0)"});
  // rz commutes through the cx control and merges: 3.0 + 3.5 = 6.5 lies above π, so it comes back
  // as 6.5 − 2π ≈ 0.217.
  cases.push_back({"rotations merge across a cx control",
                   make_circuit(2, {g1(Op::RZ, 0, 3.0), g2(Op::CX, 0, 1), g1(Op::RZ, 0, 3.5)}),
                   "cx(0,1) rz(" + std::to_string(6.5 - 2 * pi) + ")(0)",
                   "rz(" + std::to_string(6.5 - 2 * pi) + ")(0) cx(0,1)"});
  // π/4 + 7π/4 = 2π is the identity up to phase, so the merged gate is dropped and nothing
  // remains.
  cases.push_back(
      {"rotations cancel modulo a turn", make_circuit(1, {g1(Op::RZ, 0, pi / 4), g1(Op::RZ, 0, 7 * pi / 4)}), ""});
  cases.push_back({"identity rotation removed", make_circuit(1, {g1(Op::RZ, 0, -4 * pi), g1(Op::H, 0)}), "h(0)"});
  for (const Case& c : cases) {
    Circuit out;
    // Only circuits without classical registers or reset go through the unitary model; the rest
    // run unchecked.
    if (c.in.cregs.empty() &&
        !std::any_of(c.in.gates.begin(), c.in.gates.end(), [](const Gate& g) { return g.op == Op::RESET; })) {
      out = checked_greedy(c.in, Cost::gates());
    } else {
      out = greedy(c.in, nam_index(), Cost::gates());
    }
    EXPECT_TRUE(text(out) == c.out || text(out) == c.alternative) << c.name << ": " << text(out);
    EXPECT_EQ(out.barriers, c.in.barriers) << c.name;
  }
}

// Six of the seven gates count in the secondary part. The primary count is scaled by
// Cost::PRIMARY: one CX gives P + 6 for two_qubit_first. The expected 4·P for t_count counts T,
// rz(3π/4), the rz within 1e-12 of −π/4, and TDG, but not rz(π/2).
TEST(OptGreedyTest, CostsCountWhatTheyNameAndPackPrimaryOverSecondary) {
  const double pi = std::numbers::pi;
  const Circuit c = make_circuit(2, {g1(Op::T, 0), g1(Op::RZ, 0, 3 * pi / 4), g1(Op::RZ, 0, pi / 2), g2(Op::CX, 0, 1),
                                     g1(Op::RZ, 1, -pi / 4 + 1e-12), g1(Op::TDG, 1), g1(Op::RESET, 0)});
  const std::int64_t P = Cost::PRIMARY;
  EXPECT_EQ(Cost::gates().of(c), 6);
  EXPECT_EQ(Cost::two_qubit_first().of(c), P + 6);
  EXPECT_EQ(Cost::t_count().of(c), 4 * P + 6);
  const std::pair<Op, std::int64_t> w[] = {{Op::CX, 10}, {Op::RZ, 1}};
  // CX at weight 10 plus the three RZ at 1 give 13 when the second argument is 0.
  EXPECT_EQ(Cost::weights(w, 0).of(c), 13);
  EXPECT_EQ(Cost::weights(w).of(c), 15);
  const std::pair<Op, std::int64_t> negative[] = {{Op::CX, -1}};
  EXPECT_THROW((void)Cost::weights(negative), InvalidInput);
  const std::pair<Op, std::int64_t> fence[] = {{Op::MEASURE, 1}};
  EXPECT_THROW((void)Cost::weights(fence), InvalidInput);
}

TEST(OptGreedyTest, TheSameInputGivesTheSameOutput) {
  Rng64 rng(7);
  const Circuit c = random_circuit(rng, 6, 400);
  GreedyStats a, b;
  const Circuit x = greedy(c, nam_index(), Cost::two_qubit_first(), &a);
  const Circuit y = greedy(c, nam_index(), Cost::two_qubit_first(), &b);
  EXPECT_EQ(x.gates, y.gates);
  EXPECT_EQ(a.rewrites, b.rewrites);
  EXPECT_LT(a.cost_after, a.cost_before);
}

}  // namespace
}  // namespace varnok::opt

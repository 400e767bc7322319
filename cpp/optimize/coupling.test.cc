/*
 * Checks that a Coupling keeps every phase from adding two-qubit gates on uncoupled pairs. These
 * phases are greedy, rewrite_search (with large and small windows) and optimize. Each case first
 * confirms that an unconstrained run would leave the coupling, then runs the same phase with the
 * coupling. The off-coupling gates of the output must be a sub-multiset of the input's, and the
 * unitary must match up to phase. Coupling's own pair handling and optimize's refusal of a
 * coupling naming qubits the circuit lacks are also tested.
 */
#include "optimize/coupling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numbers>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "optimize/greedy.h"
#include "optimize/optimizer.h"
#include "optimize/search.h"
#include "optimize/testing.h"
#include "state/rng.h"
#include "util/error.h"

namespace varnok::opt {
namespace {

using testing::equal_up_to_phase;
using testing::g1;
using testing::g2;
using testing::make_circuit;
using testing::text;
using testing::unitary;
using Pairs = std::vector<std::array<std::uint32_t, 2>>;

const RuleIndex& nam_index() { return testing::nam_index(3); }

/// Twenty rounds on one thread, held to `coupling`.
RewriteSearchOptions coupled_rounds(const Coupling& coupling) {
  // A zero time budget with a round limit and one thread makes the search stop after a fixed
  // amount of work.
  RewriteSearchOptions so;
  so.budget_seconds = 0;
  so.max_rounds = 20;
  so.threads = 1;
  so.coupling = &coupling;
  return so;
}

Pairs line(std::uint32_t n) {
  Pairs p;
  for (std::uint32_t q = 0; q + 1 < n; ++q) {
    p.push_back({q, q + 1});
  }
  return p;
}

/// The two-qubit gates on pairs the coupling lacks, as (op, first, second), sorted.
std::vector<std::tuple<Op, std::uint32_t, std::uint32_t>> off_coupling(const Circuit& c, const Coupling& coupling) {
  std::vector<std::tuple<Op, std::uint32_t, std::uint32_t>> out;
  for (const Gate& g : c.gates) {
    if (op_info(g.op).qubits == 2 && !op_info(g.op).fence && !coupling.allows(g.q[0], g.q[1])) {
      out.emplace_back(g.op, g.q[0], g.q[1]);
    }
  }
  // Sorted so that std::includes can compare two lists as multisets.
  std::sort(out.begin(), out.end());
  return out;
}

/// Nam's gates with every cx on a pair of `pairs` (either way round), and `stray` cx on any pair.
Circuit random_on(Rng64& rng, std::uint32_t n, const Pairs& pairs, int gates, int stray = 0) {
  const double pi = std::numbers::pi;
  Circuit c = make_circuit(n, {});
  for (int i = 0; i < gates; ++i) {
    const auto q = static_cast<std::uint32_t>(rng.next_u64() % n);
    // Out of ten: 0-1 gives H, 2 gives X, 3-4 gives an rz by a multiple of π/4, and the other half
    // gives a cx on a coupled pair.
    const std::uint64_t kind = rng.next_u64() % 10;
    if (kind < 2) {
      c.gates.push_back(g1(Op::H, q));
    } else if (kind < 3) {
      c.gates.push_back(g1(Op::X, q));
    } else if (kind < 5) {
      c.gates.push_back(g1(Op::RZ, q, pi / 4 * static_cast<double>(rng.next_u64() % 8)));
    } else {
      auto [a, b] = pairs[rng.next_u64() % pairs.size()];
      if (rng.next_u64() % 2) {
        std::swap(a, b);
      }
      c.gates.push_back(g2(Op::CX, a, b));
    }
  }
  for (int i = 0; i < stray; ++i) {
    const auto a = static_cast<std::uint32_t>(rng.next_u64() % n);
    // Adding 1 + r % (n−1) before wrapping keeps b ≠ a; for n = 5 and a = 4, r % 4 = 0 gives b =
    // 0.
    const auto b = static_cast<std::uint32_t>((a + 1 + rng.next_u64() % (n - 1)) % n);
    // The insertion point runs up to size(), so a stray cx may also land at the end.
    c.gates.insert(c.gates.begin() + static_cast<std::ptrdiff_t>(rng.next_u64() % (c.gates.size() + 1)),
                   g2(Op::CX, a, b));
  }
  return c;
}

TEST(OptCouplingTest, PairsAreUnorderedAndOnlyTheNamedOnesAreAllowed) {
  // (1,0) and (0,1) name one pair, and (3,4) makes the qubit count 5.
  const Pairs pairs = {{2, 1}, {1, 0}, {0, 1}, {3, 4}};
  const Coupling c(pairs);
  EXPECT_TRUE(c.restricts());
  EXPECT_EQ(c.qubits(), 5u);
  for (const auto& [a, b] : pairs) {
    EXPECT_TRUE(c.allows(a, b) && c.allows(b, a)) << a << "," << b;
  }
  // (4,5) fails because no pair names 5; (0,2) fails because it is not listed, even though 0 and 2
  // both appear in pairs.
  for (const auto& [a, b] : Pairs{{0, 2}, {2, 0}, {1, 3}, {2, 3}, {0, 4}, {4, 5}}) {
    EXPECT_FALSE(c.allows(a, b)) << a << "," << b;
  }
  EXPECT_FALSE(Coupling().restricts());
  EXPECT_TRUE(Coupling().allows(0, 7));
  // No pair at all is a constraint too: no two-qubit gate may be created anywhere.
  const Coupling none(Pairs{});
  EXPECT_TRUE(none.restricts());
  EXPECT_FALSE(none.allows(0, 1));
  EXPECT_THROW(Coupling(Pairs{{0, 1}, {3, 3}}), InvalidInput);
}

// cx01 cx12 cx01 = cx12 cx02: the cheaper side moves a cx onto (0, 2), which a line 0-1-2 lacks.
TEST(OptCouplingTest, NoPhaseMovesACxOntoAnUncoupledPair) {
  const Circuit in = make_circuit(3, {g2(Op::CX, 0, 1), g2(Op::CX, 1, 2), g2(Op::CX, 0, 1)});
  const Coupling coupling(line(3));
  // Without a coupling, greedy must move a cx onto (0,2); otherwise the checks below would pass
  // trivially.
  const Circuit free = greedy(in, nam_index(), Cost::gates());
  ASSERT_FALSE(off_coupling(free, coupling).empty()) << "the rules no longer move the cx: " << text(free);

  const Circuit by_greedy = greedy(in, nam_index(), Cost::gates(), nullptr, &coupling);
  const RewriteSearchOptions so = coupled_rounds(coupling);
  const Circuit by_search = rewrite_search(in, nam_index(), Cost::gates(), so).circuit;
  OptimizeOptions oo;
  oo.budget = 0.2;
  oo.threads = 1;
  oo.set = *named_gate_set("nam");
  oo.coupling = coupling;
  const Circuit by_optimize = optimize(in, nam_index(), Cost::gates(), oo).circuit;
  for (const auto& [name, out] :
       {std::pair{"greedy", &by_greedy}, {"search", &by_search}, {"optimize", &by_optimize}}) {
    EXPECT_TRUE(off_coupling(*out, coupling).empty()) << name << ": " << text(*out);
    EXPECT_TRUE(equal_up_to_phase(unitary(*out), unitary(in))) << name << ": " << text(*out);
    // Nothing cheaper exists on the line; the input comes back.
    EXPECT_EQ(out->gates, in.gates) << name << ": " << text(*out);
  }
}

TEST(OptCouplingTest, GatesAlreadyOffTheCouplingMayStayOrGoButNoneIsAdded) {
  const double pi = std::numbers::pi;
  struct Case {
    const char* name;
    Circuit in;
    std::size_t gates;  ///< after the greedy phase with the line 0-1-2
  };
  // The third field is the gate count greedy must reach under the line coupling.
  const Case cases[] = {
      {"a cancelling pair on (0, 2)", make_circuit(3, {g2(Op::CX, 0, 2), g2(Op::CX, 0, 2)}), 0},
      {"rotations merge across a cx on (0, 2)",
       make_circuit(3, {g1(Op::RZ, 0, pi / 4), g2(Op::CX, 0, 2), g1(Op::RZ, 0, pi / 4)}), 2},
      // cx02 and cx12 commute, so the pair on (0, 2) meets and cancels.
      {"a pair on (0, 2) cancels across a cx on (1, 2)",
       make_circuit(3, {g2(Op::CX, 0, 2), g2(Op::CX, 1, 2), g2(Op::CX, 0, 2)}), 1},
  };
  const Coupling coupling(line(3));
  for (const Case& c : cases) {
    std::size_t changes = 0;
    Dag dag(c.in);
    const auto before = off_coupling(c.in, coupling);
    // The callback runs after each change, so an off-coupling gate added and removed again inside
    // one run would still be caught.
    greedy(
        dag, nam_index(), Cost::gates(), nullptr,
        [&](const Dag& d) {
          ++changes;
          const Circuit now = d.to_circuit();
          const auto off = off_coupling(now, coupling);
          // Gates off the coupling may disappear, but the set may never gain one it did not start
          // with.
          EXPECT_TRUE(std::includes(before.begin(), before.end(), off.begin(), off.end()))
              << c.name << " after change " << changes << ": " << text(now);
        },
        nullptr, &coupling);
    const Circuit out = dag.to_circuit();
    EXPECT_EQ(out.gates.size(), c.gates) << c.name << ": " << text(out)
                                         << "; free: " << text(greedy(c.in, nam_index(), Cost::gates()));
    EXPECT_TRUE(equal_up_to_phase(unitary(out), unitary(c.in))) << c.name << ": " << text(out);
  }
  // The search commutes the rotation past a cx kept on (0, 2) (a cost-neutral step), then the pair
  // cancels.
  const Circuit around = make_circuit(3, {g2(Op::CX, 0, 2), g1(Op::RZ, 0, 0.3), g2(Op::CX, 0, 2)});
  const RewriteSearchOptions so = coupled_rounds(coupling);
  const Circuit out = rewrite_search(around, nam_index(), Cost::gates(), so).circuit;
  // The two cx on (0,2) are off the line but come from the input, so they may stay while the
  // rotation commutes past, and then they cancel.
  EXPECT_EQ(text(out), "rz(0.300000)(0)");
}

struct Device {
  const char* name;
  std::uint32_t qubits;
  Pairs pairs;
};

void PrintTo(const Device& d, std::ostream* os) { *os << d.name; }

class OptCouplingDevices : public ::testing::TestWithParam<Device> {};

// Windows of the search number their qubits afresh; small ones make that numbering differ from the
// circuit's, which the coupling is given in.
TEST_P(OptCouplingDevices, RandomCircuitsStayOnTheCouplingInEveryPhase) {
  const Device& d = GetParam();
  const Coupling coupling(d.pairs);
  // Seeds from the device's shape, so each device gets a different but repeatable stream.
  Rng64 rng(d.qubits * 7919 + d.pairs.size());
  std::size_t free_off = 0;  // gates the unconstrained run puts off the coupling
  for (int trial = 0; trial < 6; ++trial) {
    // Odd trials insert three stray cx on arbitrary pairs, which gives admits() input gates that
    // are already off the coupling.
    const Circuit in = random_on(rng, d.qubits, d.pairs, 70, trial % 2 == 0 ? 0 : 3);
    const auto before = off_coupling(in, coupling);
    const auto expected = unitary(in);
    const auto check = [&](const Circuit& out, const std::string& what) {
      const auto off = off_coupling(out, coupling);
      EXPECT_TRUE(std::includes(before.begin(), before.end(), off.begin(), off.end()))
          << what << " trial " << trial << "\nin:  " << text(in) << "\nout: " << text(out);
      EXPECT_TRUE(equal_up_to_phase(unitary(out), expected)) << what << " trial " << trial << ": " << text(out);
    };
    check(greedy(in, nam_index(), Cost::gates(), nullptr, &coupling), "greedy");
    // A 9-gate window makes the search's fresh qubit numbering differ from the circuit's, which
    // exercises the to_circuit mapping; 300 covers the whole circuit.
    for (const unsigned window : {9u, 300u}) {
      RewriteSearchOptions so;
      so.budget_seconds = 0;
      so.max_rounds = 8;
      so.threads = 2;
      so.window_gates = window;
      so.seed = static_cast<std::uint64_t>(trial);
      so.coupling = &coupling;
      check(rewrite_search(in, nam_index(), Cost::gates(), so).circuit, "search, window " + std::to_string(window));
      so.coupling = nullptr;
      // Counts only the off-coupling gates of the unconstrained runs, for the check at the end.
      free_off += off_coupling(rewrite_search(in, nam_index(), Cost::gates(), so).circuit, coupling).size();
    }
    OptimizeOptions oo;
    oo.budget = 0.2;
    oo.threads = 1;
    oo.seed = static_cast<std::uint64_t>(trial);
    oo.set = *named_gate_set("nam");
    oo.coupling = coupling;
    const OptimizeResult r = optimize(in, nam_index(), Cost::two_qubit_first(), oo);
    check(r.circuit, "optimize");
    // Under two_qubit_first, the coupling may block rewrites but must never raise the cost.
    EXPECT_LE(r.after.cost, r.before.cost);
  }
  EXPECT_GT(free_off, 0u) << "without the coupling nothing left it: these circuits test nothing";
}

// Each device's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Devices, OptCouplingDevices,
                         ::testing::Values(Device{"line5", 5, line(5)},
                                           Device{"star5", 5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}},
                                           Device{"ring6", 6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}}}),
                         [](const ::testing::TestParamInfo<Device>& info) { return std::string(info.param.name); });

TEST(OptCouplingTest, ACouplingNamingAQubitTheCircuitLacksIsRefused) {
  const Circuit in = make_circuit(3, {g2(Op::CX, 0, 1)});
  OptimizeOptions oo;
  oo.search = false;
  // Qubit 3 lies outside the three-qubit circuit, so optimize refuses this coupling before any
  // rewriting.
  oo.coupling = Coupling(Pairs{{0, 1}, {2, 3}});
  EXPECT_THROW((void)optimize(in, nam_index(), Cost::gates(), oo), InvalidInput);
  oo.coupling = Coupling(Pairs{{0, 1}, {1, 2}});
  // With search off and a cx already on a coupled pair, the single gate comes back unchanged.
  EXPECT_EQ(optimize(in, nam_index(), Cost::gates(), oo).circuit.gates, in.gates);
}

}  // namespace
}  // namespace varnok::opt

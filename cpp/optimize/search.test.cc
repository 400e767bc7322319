#include "optimize/search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "optimize/greedy.h"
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

const RuleIndex& nam_index() { return testing::nam_index(3); }

/// Nam's gates on `n` qubits, angles multiples of π/4 or arbitrary, with barriers, measures and
/// resets now and then when `fences`.
Circuit random_circuit(Rng64& rng, std::uint32_t n, int gates, bool fences) {
  const double pi = std::numbers::pi;
  Circuit c = make_circuit(n, {}, fences ? n : 0);
  for (int i = 0; i < gates; ++i) {
    const auto q = static_cast<std::uint32_t>(rng.next_u64() % n);
    const auto r = static_cast<std::uint32_t>((q + 1 + rng.next_u64() % (n - 1)) % n);
    const std::uint64_t kind = rng.next_u64() % 24;
    if (kind < 4) {
      c.gates.push_back(g1(Op::H, q));
    } else if (kind < 7) {
      c.gates.push_back(g1(Op::X, q));
    } else if (kind < 12) {
      c.gates.push_back(g1(Op::RZ, q, pi / 4 * static_cast<double>(rng.next_u64() % 16) - 2 * pi));
    } else if (kind < 14) {
      c.gates.push_back(g1(Op::RZ, q, static_cast<double>(rng.next_u64() % 1000) / 100));
    } else if (kind < 23) {
      c.gates.push_back(g2(Op::CX, q, r));
    } else if (fences) {
      const std::uint64_t f = rng.next_u64() % 4;
      if (f == 0) {
        c.gates.push_back(barrier(c, {q, r}));
      } else if (f == 1) {
        c.gates.push_back(barrier(c, {q}));
      } else if (f == 2) {
        c.gates.push_back(Gate{Op::MEASURE, {q, r}, {}});
      } else {
        c.gates.push_back(g1(Op::RESET, q));
      }
    }
  }
  return c;
}

/// The circuit with every fence replaced by a y gate on each of its qubits: no rule has a y, so the
/// unitary of this stand-in changes when a gate crosses a fence, which a barrier's identity would hide.
Circuit fences_as_y(const Circuit& c) {
  Circuit out = make_circuit(c.qubits(), {});
  for (const Gate& g : c.gates) {
    if (g.op == Op::BARRIER) {
      for (const std::uint32_t q : c.barriers[g.q[0]]) {
        out.gates.push_back(g1(Op::Y, q));
      }
    } else if (g.op == Op::MEASURE || g.op == Op::RESET) {
      out.gates.push_back(g1(Op::Y, g.q[0]));
    } else {
      out.gates.push_back(g);
    }
  }
  return out;
}

/// Per classical bit, the qubits measured into it, in order.
std::vector<std::vector<std::uint32_t>> measures(const Circuit& c) {
  std::vector<std::vector<std::uint32_t>> m(c.clbits());
  for (const Gate& g : c.gates) {
    if (g.op == Op::MEASURE) {
      m[g.q[1]].push_back(g.q[0]);
    }
  }
  return m;
}

RewriteSearchOptions rounds(std::uint64_t n, unsigned threads, unsigned window, std::uint64_t seed = 1) {
  RewriteSearchOptions o;
  o.budget_seconds = 0;
  o.max_rounds = n;
  o.threads = threads;
  o.window_gates = window;
  o.seed = seed;
  return o;
}

/// Checks what every result must satisfy against the input.
void expect_sound(const Circuit& in, const RewriteSearchResult& r, const Cost& cost, const std::string& what) {
  EXPECT_TRUE(equal_up_to_phase(unitary(fences_as_y(r.circuit)), unitary(fences_as_y(in))))
      << what << "\nin:  " << text(in) << "\nout: " << text(r.circuit);
  EXPECT_EQ(r.cost_before, cost.of(in)) << what;
  EXPECT_EQ(r.cost, cost.of(r.circuit)) << what;
  EXPECT_LE(r.cost, r.cost_before) << what;
  EXPECT_EQ(r.circuit.barriers, in.barriers) << what;
  EXPECT_EQ(r.circuit.qregs, in.qregs) << what;
  EXPECT_EQ(r.circuit.cregs, in.cregs) << what;
  EXPECT_EQ(measures(r.circuit), measures(in)) << what;
  const Dag dag(r.circuit);
  dag.check_consistency();
}

TEST(OptSearchTest, ResultsKeepTheUnitaryAndFencesAndNeverCostMore) {
  Rng64 rng(17);
  std::int64_t gained = 0;
  for (int trial = 0; trial < 8; ++trial) {
    const Circuit c = random_circuit(rng, 4, 90, true);
    for (const Cost& cost : {Cost::gates(), Cost::two_qubit_first(), Cost::t_count()}) {
      const Circuit start = greedy(c, nam_index(), cost);
      // Small windows so that cuts, stitching and shifted offsets are exercised; one window too.
      for (const unsigned window : {12u, 1000u}) {
        for (const unsigned threads : {1u, 2u}) {
          const RewriteSearchResult r = rewrite_search(start, nam_index(), cost, rounds(6, threads, window, trial));
          expect_sound(start, r, cost, "trial " + std::to_string(trial) + " window " + std::to_string(window));
          EXPECT_GT(r.steps, 0u);
          EXPECT_LE(r.accepted, r.steps);
          gained += r.cost_before - r.cost;
        }
      }
    }
  }
  EXPECT_GT(gained, 0) << "the search never improved on the greedy phase";
}

TEST(OptSearchTest, PassesTakenAsMovesKeepTheUnitaryAndFences) {
  // Without the greedy phase first, rotations on shared parities are left for the passes to merge
  // inside the chains; fences must still hold them apart.
  Rng64 rng(29);
  std::uint64_t made = 0;
  for (int trial = 0; trial < 6; ++trial) {
    const Circuit c = random_circuit(rng, 4, 120, trial % 2 == 0);
    for (const unsigned window : {16u, 1000u}) {
      RewriteSearchOptions o = rounds(4, 2, window, trial);
      o.set = *named_gate_set("nam");
      o.pass_euler = o.pass_rotations = true;
      o.pass_every = 2;
      const RewriteSearchResult r = rewrite_search(c, nam_index(), Cost::gates(), o);
      expect_sound(c, r, Cost::gates(), "trial " + std::to_string(trial) + " window " + std::to_string(window));
      made += r.pass_rewrites;
    }
  }
  EXPECT_GT(made, 0u);
}

TEST(OptSearchTest, FindsWhatNeedsACostNeutralStepFirst) {
  const double pi = std::numbers::pi;
  struct Case {
    const char* name;
    Circuit in;
    std::size_t gates;  ///< after the search
  };
  const Case cases[] = {
      // The rotations meet only after passing three cx controls; the rules have three gates.
      {"rz through three cx controls",
       make_circuit(4, {g1(Op::RZ, 0, 0.3), g2(Op::CX, 0, 1), g2(Op::CX, 0, 2), g2(Op::CX, 0, 3), g1(Op::RZ, 0, 0.4)}),
       4},
      // The cx pair cancels once the rz and x between them are moved aside.
      {"cx pair around an rz on the control and an x on the target",
       make_circuit(2, {g2(Op::CX, 0, 1), g1(Op::RZ, 0, pi / 3), g1(Op::X, 1), g2(Op::CX, 0, 1)}), 2},
  };
  for (const Case& c : cases) {
    GreedyStats stats;
    const Circuit after_greedy = greedy(c.in, nam_index(), Cost::gates(), &stats);
    EXPECT_EQ(after_greedy.gates.size(), c.in.gates.size()) << c.name << ": greedy alone " << text(after_greedy);
    const RewriteSearchResult r = rewrite_search(after_greedy, nam_index(), Cost::gates(), rounds(40, 1, 300));
    expect_sound(c.in, r, Cost::gates(), c.name);
    EXPECT_LE(r.circuit.gates.size(), c.gates) << c.name << ": " << text(r.circuit);
  }
}

TEST(OptSearchTest, TheSameSeedAndThreadCountGiveTheSameCircuit) {
  Rng64 rng(3);
  const Circuit big = greedy(random_circuit(rng, 6, 600, true), nam_index(), Cost::gates());
  const Circuit small = greedy(random_circuit(rng, 4, 40, false), nam_index(), Cost::gates());
  for (const Circuit* c : {&big, &small}) {
    std::vector<Circuit> per_threads;
    for (const unsigned threads : {1u, 2u}) {
      // Windows of 30: the large circuit has many per epoch, the small one a single window, which
      // two threads work on as two chains.
      const RewriteSearchResult a = rewrite_search(*c, nam_index(), Cost::gates(), rounds(5, threads, 30, 9));
      const RewriteSearchResult b = rewrite_search(*c, nam_index(), Cost::gates(), rounds(5, threads, 30, 9));
      EXPECT_EQ(a.circuit.gates, b.circuit.gates) << threads << " threads";
      EXPECT_EQ(a.steps, b.steps);
      EXPECT_EQ(a.accepted, b.accepted);
      EXPECT_EQ(a.rounds, 5u);
      EXPECT_LE(a.cost, a.cost_before);
      per_threads.push_back(a.circuit);
    }
    if (c == &big) {
      // With at least as many windows as threads each window runs one chain: the thread count does
      // not matter.
      EXPECT_EQ(per_threads[0].gates, per_threads[1].gates);
    }
  }
  // Another seed takes other steps.
  const RewriteSearchResult x = rewrite_search(big, nam_index(), Cost::gates(), rounds(2, 1, 30, 1));
  const RewriteSearchResult y = rewrite_search(big, nam_index(), Cost::gates(), rounds(2, 1, 30, 2));
  EXPECT_NE(x.circuit.gates, y.circuit.gates);
}

TEST(OptSearchTest, AStopRequestEndsPromptlyWithTheBestSoFar) {
  Rng64 rng(23);
  const Circuit c = random_circuit(rng, 5, 4000, true);
  const Cost cost = Cost::gates();
  for (const bool by_flag : {true, false}) {
    std::atomic<bool> stop{false};
    std::atomic<bool> asked{false};
    RewriteSearchOptions o;
    o.budget_seconds = 3600;
    o.threads = 2;
    std::uint64_t reports = 0, last_steps = 0;
    bool steps_monotone = true;
    o.progress = [&](const RewriteSearchProgress& p) {
      ++reports;
      steps_monotone = steps_monotone && p.steps >= last_steps;
      last_steps = p.steps;
      EXPECT_LE(p.best_cost, cost.of(c));
    };
    if (by_flag) {
      o.stop = &stop;
    } else {
      o.should_stop = [&] { return asked.load(); };
    }
    using Clock = std::chrono::steady_clock;
    Clock::time_point raised;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      raised = Clock::now();
      (by_flag ? stop : asked).store(true);
    });
    const RewriteSearchResult r = rewrite_search(c, nam_index(), cost, o);
    const auto ended = Clock::now();
    stopper.join();
    const double late = std::chrono::duration<double>(ended - raised).count();
    // ~100 ms promised; generous here for sanitizer builds on a loaded machine.
    EXPECT_LT(late, 1.0) << (by_flag ? "flag" : "callback");
    EXPECT_TRUE(r.stopped);
    EXPECT_GT(r.steps, 0u);
    EXPECT_LT(r.cost, r.cost_before) << "random gates always leave something to merge";
    EXPECT_GE(reports, 2u);  // during the run (every 250 ms) and at the end
    EXPECT_TRUE(steps_monotone);
    expect_sound(c, r, cost, by_flag ? "flag" : "callback");
  }
}

TEST(OptSearchTest, BudgetEndsTheRunAndBadOptionsAreRefused) {
  Rng64 rng(5);
  const Circuit c = random_circuit(rng, 4, 200, false);
  RewriteSearchOptions o;
  o.budget_seconds = 0.3;
  o.threads = 1;
  const RewriteSearchResult r = rewrite_search(c, nam_index(), Cost::gates(), o);
  EXPECT_FALSE(r.stopped);
  EXPECT_GE(r.cpu_seconds, 0.15);
  EXPECT_LT(r.cpu_seconds, 3.0);
  EXPECT_GT(r.rounds, 0u);
  expect_sound(c, r, Cost::gates(), "budget");
  // The same rounds again reproduce the timed run.
  RewriteSearchOptions again = rounds(r.rounds, 1, o.window_gates, o.seed);
  EXPECT_EQ(rewrite_search(c, nam_index(), Cost::gates(), again).circuit.gates, r.circuit.gates);

  const auto run_with = [&](auto change) {
    RewriteSearchOptions bad = rounds(1, 1, 30);
    change(bad);
    (void)rewrite_search(c, nam_index(), Cost::gates(), bad);
  };
  EXPECT_THROW(run_with([](RewriteSearchOptions& b) { b.max_rounds = 0; }), InvalidInput);
  EXPECT_THROW(run_with([](RewriteSearchOptions& b) { b.budget_seconds = -1; }), InvalidInput);
  EXPECT_THROW(run_with([](RewriteSearchOptions& b) { b.budget_seconds = std::nan(""); }), InvalidInput);
  EXPECT_THROW(run_with([](RewriteSearchOptions& b) { b.window_gates = 1; }), InvalidInput);
  EXPECT_THROW(run_with([](RewriteSearchOptions& b) { b.temperature = -1; }), InvalidInput);
  Circuit wrong = c;
  wrong.gates.push_back(g2(Op::CX, 1, 1));
  EXPECT_THROW((void)rewrite_search(wrong, nam_index(), Cost::gates(), rounds(1, 1, 30)), InvalidInput);
  // Nothing to do is no error.
  const Circuit empty = make_circuit(2, {});
  EXPECT_EQ(rewrite_search(empty, nam_index(), Cost::gates(), rounds(3, 2, 30)).circuit.gates.size(), 0u);
}

}  // namespace
}  // namespace varnok::opt

// The optimiser's second phase: a budgeted search that, unlike the greedy phase, also takes
// cost-neutral and (sometimes) cost-raising rewrites, to leave local minima such as a gate that must
// first commute past others before it can cancel or merge.
//
// Windows. The circuit, as a list of operations in a topological order, is cut into windows of
// `window_gates` consecutive operations. A window is a convex piece of the circuit, so rewriting it
// into anything equivalent keeps the whole circuit equivalent. Each window becomes a small graph of
// its own (its qubits renumbered densely), so work is local: a step never touches more than its
// window, and memory stays proportional to the circuit. An epoch is one pass over every window of one
// cut; the next epoch cuts the improved circuit again at a shifted offset, so that what one cut
// separated the next one joins. Barriers on several qubits stay between windows: the graph holds such
// a barrier as one node per qubit, so a rewrite convex there could carry a gate through the barrier
// on one wire and back on another.
//
// Steps in a window (simulated annealing with local descent): pick a gate uniformly, every match
// anchored there (optimize/match.h), one of them uniformly; a rewrite that does not raise the cost is
// taken, one that raises it by e (in units where a secondary count is 1 and a primary one
// `primary_units`) is taken with probability exp(−e / temperature). After a taken rewrite the new
// gates and their wire neighbours (and gates up to `descent_radius` steps further) are visited as in
// the greedy phase (best cost-lowering match, identities removed), so that a gate moved next to its
// partner merges with it at once. Defaults were chosen on random Nam circuits and Toffoli ladders with
// Nam (6,3) rules: a wider descent or more steps per round cost more steps than they gain. A window keeps the cheapest
// state it passed through (its own input at worst), and that state goes back into the circuit: the phase never returns
// anything costlier than its input, and every change is an applied rule.
//
// Rounds and threads. A round works on the next `windows_per_round` windows of the epoch side by side,
// each on `steps_per_gate` × its operations steps, with its own random stream drawn from (seed, epoch,
// window, chain). When an epoch has fewer windows than threads, each window runs several independent
// chains (threads / windows of them) and keeps the cheapest result (the first chain among equals).
// Which thread runs which window does not matter, so the result is a function of (input, rules, cost,
// seed, threads, rounds done) alone. Only the number of rounds depends on time: the budget and the
// stop requests are looked at between rounds (and stop a round early only for a stop request, see
// below). Hence:
//   - with `max_rounds` set and no budget, the output is reproducible for a given seed and thread
//     count, whatever the machine's speed and scheduling (the thread count matters only through the
//     number of chains, so circuits with at least `threads` windows per epoch get the same output on
//     any number of threads);
//   - with a time budget, a run is reproduced by giving its reported `rounds` as `max_rounds`;
//   - a stop request (`stop`, `should_stop`) ends the current round's steps early, which is not
//     reproducible; the result is still the best circuit found so far.
//
// Time. The budget counts CPU seconds of the threads working for the phase (each thread's own CPU
// clock, summed), not wall time and not the process's other threads: on a loaded machine the phase
// gets the same amount of work, and 10 CPU-seconds on 2 threads take about 5 wall seconds. Rounds are
// short (a few thousand steps per window), and a round is started only while at least half the
// previous round's time is left, so the phase ends within about half a round of its budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "optimize/circuit.h"
#include "optimize/cost.h"
#include "optimize/coupling.h"
#include "optimize/dag.h"
#include "optimize/gate_set.h"
#include "optimize/match.h"

namespace varnok::opt {

/// Where a search stands, for progress displays.
struct RewriteSearchProgress {
  std::int64_t best_cost = 0;  ///< cost of the best circuit so far
  std::uint64_t steps = 0;     ///< steps tried so far
  std::uint64_t rounds = 0;    ///< rounds completed
  double cpu_seconds = 0;      ///< as the budget counts it
  double wall_seconds = 0;
};

struct RewriteSearchOptions {
  /// CPU seconds for the whole phase, summed over its threads; 0: no time limit (then `max_rounds`
  /// must be set). Refused when negative or not finite.
  double budget_seconds = 10;
  /// Rounds at most; 0: no limit (then `budget_seconds` or `max_steps` must be set).
  std::uint64_t max_rounds = 0;
  /// Steps at most, checked between rounds like `max_rounds` (so the result is reproducible): the
  /// search ends after the first round that reaches it; 0: no limit.
  std::uint64_t max_steps = 0;
  std::uint64_t seed = 1;
  /// Threads working, the caller included; 0: `pool_size()` (VARNOK_NUM_THREADS or the processors).
  unsigned threads = 0;
  /// Operations per window (fences included); at least 2.
  unsigned window_gates = 300;
  /// Steps per round for each window, per operation in it.
  unsigned steps_per_gate = 8;
  /// Windows per round, side by side.
  unsigned windows_per_round = 32;
  /// How readily a costlier rewrite is taken (see above); 0: never.
  double temperature = 0.25;
  /// Units of one primary count (`Cost::PRIMARY`) when weighing a costlier rewrite.
  double primary_units = 4;
  /// Wire steps around a taken rewrite whose gates are visited for cost-lowering matches.
  unsigned descent_radius = 0;
  /// Passes as moves of the search (optimize/passes.h): after every `pass_every` taken rewrites a
  /// window's graph goes through the passes switched on here, each of which lowers the cost or leaves
  /// the graph alone, so that what the rewrites bring together (a one-qubit run, rotations on one
  /// parity) is merged inside the chain, where later rewrites can build on it. Their work counts as
  /// steps. `set` empty: none.
  GateSet set;
  bool pass_euler = false;
  bool pass_rotations = false;
  bool pass_kak = false;
  unsigned pass_every = 16;
  /// When set, rewrites it does not admit are not taken (a step that picks one is tried, not
  /// accepted); qubits are the circuit's. Not owned.
  const Coupling* coupling = nullptr;
  /// Set from any thread (a signal handler's flag) to end the phase; noticed within a few ms.
  const std::atomic<bool>* stop = nullptr;
  /// Asked on the calling thread every ~20 ms; true ends the phase (for hosts whose interrupts can
  /// only be seen there). It must not throw.
  std::function<bool()> should_stop;
  /// Called on the calling thread at most 4 times a second, and once at the end.
  std::function<void(const RewriteSearchProgress&)> progress;
};

struct RewriteSearchResult {
  Circuit circuit;                  ///< the best circuit found; equivalent to the input up to global phase
  std::int64_t cost_before = 0;     ///< of the input
  std::int64_t cost = 0;            ///< of `circuit`; never above `cost_before`
  std::uint64_t steps = 0;          ///< rewrites tried (a match picked and weighed)
  std::uint64_t accepted = 0;       ///< of those, applied (the descent's rewrites not counted)
  std::uint64_t descents = 0;       ///< cost-lowering rewrites applied by the descent
  std::uint64_t pass_rewrites = 0;  ///< rewrites made by passes taken as moves (in the chains kept)
  std::uint64_t rounds = 0;         ///< rounds completed (give it as `max_rounds` to repeat the run)
  std::uint64_t epochs = 0;         ///< passes over every window completed
  double cpu_seconds = 0;           ///< as the budget counts it
  double wall_seconds = 0;
  bool stopped = false;  ///< ended by a stop request
};

/// Runs the phase on `circuit` (refused as `Dag` refuses it; InvalidInput for bad options).
[[nodiscard]] RewriteSearchResult rewrite_search(const Circuit& circuit, const RuleIndex& index, const Cost& cost,
                                                 const RewriteSearchOptions& options);
/// The same on a graph, which is replaced by the result's graph.
RewriteSearchResult rewrite_search(Dag& dag, const RuleIndex& index, const Cost& cost,
                                   const RewriteSearchOptions& options);

}  // namespace varnok::opt

// The optimiser as a whole: a circuit in the target gate set, rules for that set, a cost; first the
// greedy phase, then the budgeted search; counts before and after, and an optional check that the
// output equals the input up to global phase. The command line and the Python binding drive this.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "optimize/circuit.h"
#include "optimize/cost.h"
#include "optimize/coupling.h"
#include "optimize/gate_set.h"
#include "optimize/greedy.h"
#include "optimize/match.h"
#include "search/eccs.h"

namespace varnok::opt {

/// Gate counts of a circuit.
struct CircuitCounts {
  std::size_t gates = 0;      ///< every gate, fences not counted
  std::size_t two_qubit = 0;  ///< gates on two qubits
  std::size_t t_count = 0;    ///< t, tdg, and rz or u1 by an odd multiple of π/4
  std::int64_t cost = 0;      ///< under the run's cost
  std::array<std::size_t, OP_COUNT> by_op{};
};
[[nodiscard]] CircuitCounts count_gates(const Circuit& circuit, const Cost& cost);

/// The rules of `eccs` usable on circuits of `set`. Members with gates outside `set` are left out
/// (a set's rule file holds the adjoints its search adds, e.g. sxdg beside sx, which the target may
/// lack); a file whose rules use a gate that is neither in `set` nor the adjoint of one of its gates
/// was made for another gate set and is refused: InvalidInput "the rules are for another gate set:
/// they use G, …, which {…} lacks".
[[nodiscard]] RuleIndex rules_for(const ECCs& eccs, const GateSet& set, RuleStats* stats = nullptr);

/// Where the run is, for a progress line.
struct OptimizeProgress {
  const char* phase = "";  ///< "greedy" or "search"
  std::int64_t best_cost = 0;
  std::size_t best_gates = 0;
  std::uint64_t steps = 0;
  double seconds = 0;  ///< CPU seconds of the run so far
};

struct OptimizeOptions {
  double budget = 10;  ///< CPU seconds for the whole run, all threads together
  std::uint64_t seed = 0;
  unsigned threads = 0;  ///< 0: the pool's workers
  bool search = true;    ///< run the budgeted search after the greedy phase
  /// The target set, for passes that write gates of their own (one-qubit runs in the set's Euler
  /// form); empty: those passes are off.
  GateSet set;
  bool resynthesize = true;            ///< one-qubit runs in the set's Euler form
  bool merge_rotations = true;         ///< rotations on one parity merged across cx and x networks
  bool toffoli_polarity = true;        ///< each Toffoli's polarity chosen to let its rotations merge
  bool resynthesize_two_qubit = true;  ///< blocks on one pair of qubits with the fewest entanglers
  /// The pairs two-qubit gates may be put on, in the circuit's qubits; default: any. The passes only
  /// write one-qubit gates on the wires they found them on, so only rule rewrites are held to it.
  Coupling coupling;
  /// A first stage (`optimize_in_stages`): the circuit optimised in `stage_set` with `stage_rules` on
  /// part of the budget before it is written in `set`. Not owned; null: no first stage.
  const RuleIndex* stage_rules = nullptr;
  GateSet stage_set;
  /// Whether the first stage runs (the pass list's "stage"); the caller gives its rules only then.
  bool stage = true;
  /// Set from another thread or a signal handler to end the run with the best circuit so far.
  const std::atomic<bool>* stop = nullptr;
  /// Called on the calling thread a few times a second; may set `stop`.
  std::function<void(const OptimizeProgress&)> progress;
};

struct OptimizeResult {
  Circuit circuit;
  CircuitCounts before, after;
  GreedyStats greedy;
  std::uint64_t resynthesized = 0;         ///< one-qubit runs written again
  std::uint64_t rotations_merged = 0;      ///< groups of rotations merged into one
  std::uint64_t toffolis_negated = 0;      ///< Toffolis whose polarity was turned
  std::uint64_t search_pass_rewrites = 0;  ///< rewrites of passes taken as moves of the search
  std::uint64_t blocks_resynthesized = 0;  ///< two-qubit blocks written again
  std::uint64_t search_steps = 0, search_accepted = 0;
  std::uint64_t search_rounds = 0;  ///< give it as the search's round count to repeat a timed run
  double cpu_seconds = 0;
  bool stopped = false;  ///< ended by the stop flag before the budget
};

/// Optimises `circuit`, whose gates must all be in the rules' target set (the caller translates it
/// first). The result is equivalent to `circuit` up to global phase, fences in place, and puts no
/// two-qubit gate on a pair outside `options.coupling` that `circuit` did not have there. A coupling
/// naming a qubit the circuit lacks is refused (InvalidInput).
[[nodiscard]] OptimizeResult optimize(const Circuit& circuit, const RuleIndex& rules, const Cost& cost,
                                      const OptimizeOptions& options);

/// Optimises `circuit` (any gates `to_gate_set` translates) into `options.set`. With a first stage,
/// the circuit is translated into `options.stage_set` and optimised there with `options.stage_rules`
/// (two-qubit gates first) on half the budget, and the result is translated into `options.set` and
/// optimised there with `rules` on what is left: a set whose two-qubit gate is not cx (cz, ecr) has
/// rules that cannot see two cx gates cancel through the one-qubit gates that write h, and the Nam
/// rules can. `before` counts `circuit` translated into `options.set`; the moves of both stages add up.
[[nodiscard]] OptimizeResult optimize_in_stages(const Circuit& circuit, const RuleIndex& rules, const Cost& cost,
                                                const OptimizeOptions& options);

/// Whether two circuits are equal up to global phase, fences in place, for `--verify`: by their exact
/// unitaries when neither has a fence and they span at most 10 qubits; otherwise by state vectors on
/// each group of qubits that gates join (`equal_up_to_phase` in optimize/unitary.h), which refuses
/// (InvalidInput) a group of more than 20 qubits.
[[nodiscard]] bool verify_equal(const Circuit& a, const Circuit& b);

/// Parses a cost: "gates", "two-qubit" (two-qubit gates first), "t-count", or weights such as
/// "cx=10,rz=1" (gates not named weigh 1). InvalidInput saying what is wrong otherwise.
[[nodiscard]] Cost parse_cost(std::string_view text);

/// The names of the passes `parse_passes` takes, in the order they run.
inline constexpr const char* PASS_NAMES[] = {"toffoli", "euler", "rotations", "kak", "stage"};

/// Switches the passes on or off from a comma-separated list of names ("toffoli": Toffoli polarities;
/// "euler": one-qubit runs in the set's Euler form; "rotations": rotation merging; "kak": two-qubit
/// blocks written with the fewest entangling gates), "all" or "none". InvalidInput naming an unknown
/// pass.
void parse_passes(std::string_view text, OptimizeOptions& options);

/// CPU time of the process in seconds.
[[nodiscard]] double process_cpu_seconds();

}  // namespace varnok::opt

// The optimiser's first phase: apply rewrites that lower the cost until none does.
//
// Work is local: every gate is visited as an anchor once, and a rewrite puts back on the worklist the
// gates near it (within the largest left side's reach of the new gates and their neighbours), which
// are the only anchors whose matches it can have made. When the worklist runs dry, every gate is
// visited once more, since removing gates can also make a distant match convex; the phase ends after
// a sweep that rewrites nothing. At each anchor the match lowering the cost most is applied (the first
// in trie order among equals), and gates that are the identity up to phase (rz(0), rx(2π), ...) are
// removed. Each rewrite lowers the cost, so the phase ends; it is deterministic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "optimize/circuit.h"
#include "optimize/cost.h"
#include "optimize/coupling.h"
#include "optimize/dag.h"
#include "optimize/match.h"

namespace varnok::opt {

struct GreedyStats {
  std::uint64_t rewrites = 0;    ///< rules applied
  std::uint64_t identities = 0;  ///< identity gates removed
  std::uint64_t anchors = 0;     ///< anchors visited
  std::uint64_t matches = 0;     ///< matches found at them
  std::uint64_t sweeps = 0;      ///< passes over every gate
  std::int64_t cost_before = 0, cost_after = 0;
  bool stopped = false;  ///< ended early by the stop flag
};

/// Called after each change the phase makes, for checking it.
using RewriteHook = std::function<void(const Dag&)>;

/// Runs the phase on `dag` in place. When `stop` becomes true the phase ends early (checked every
/// few hundred anchors); the graph is then the circuit as rewritten so far, equivalent to the input.
/// With `coupling`, a rewrite it does not admit is passed over (the anchor's next best is taken).
void greedy(Dag& dag, const RuleIndex& index, const Cost& cost, GreedyStats* stats = nullptr,
            const RewriteHook& after_rewrite = nullptr, const std::atomic<bool>* stop = nullptr,
            const Coupling* coupling = nullptr);
/// Runs the phase on a copy of `circuit` (refused as `Dag` refuses it) and returns the result.
[[nodiscard]] Circuit greedy(const Circuit& circuit, const RuleIndex& index, const Cost& cost,
                             GreedyStats* stats = nullptr, const Coupling* coupling = nullptr);

}  // namespace varnok::opt

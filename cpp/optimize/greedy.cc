/*
 * Reduces a Dag's cost by greedy local rewriting in repeated sweeps. Each sweep fills a worklist
 * with every gate node. Each popped anchor is removed if it is an identity; otherwise the match
 * with the most negative cost change, admitted by the coupling when one is given, is applied.
 * Gates around the change are then pushed again within a radius. Work ends after a sweep with no
 * change, or when the stop flag is seen.
 */
#include "optimize/greedy.h"

#include <algorithm>
#include <vector>

#include "optimize/worklist.h"

namespace varnok::opt {

void greedy(Dag& dag, const RuleIndex& index, const Cost& cost, GreedyStats* stats_out,
            const RewriteHook& after_rewrite, const std::atomic<bool>* stop, const Coupling* coupling) {
  GreedyStats stats;
  stats.cost_before = cost.of(dag);
  Matcher matcher(index);
  Worklist work;
  Neighbourhood near;
  // Clamped to at least 1 before subtracting, so a max_left() of 0 or 1 gives a radius of 0.
  const unsigned radius = std::max(1u, index.rules().max_left()) - 1;
  std::vector<std::uint32_t> seeds, created, order;
  std::vector<Dag::NewGate> repl;
  for (;;) {
    ++stats.sweeps;
    order.clear();
    for (std::uint32_t id = dag.first(); id != Dag::NIL; id = dag.node(id).order_next) {
      if (dag.node(id).kind == Dag::Kind::GATE) {
        order.push_back(id);
      }
    }
    // Pushed from last to first in Dag order.
    for (std::size_t i = order.size(); i-- > 0;) {
      work.push(order[i]);
    }
    std::uint64_t changed = 0;
    std::uint32_t anchor;
    bool stopped = false;
    while (work.pop(anchor)) {
      // Polls the flag with a relaxed load, and only when the anchor count is a multiple of 256.
      if (stop != nullptr && (stats.anchors & 255) == 0 && stop->load(std::memory_order_relaxed)) {
        stopped = true;
        break;
      }
      const Dag::Node& a = dag.node(anchor);
      // A popped id may have stopped being a gate after earlier rewrites.
      if (a.kind != Dag::Kind::GATE) {
        continue;
      }
      ++stats.anchors;
      seeds.clear();
      // Neighbours are read before removal, while the node's links still exist.
      if (is_identity_gate(a.op, a.angle.data())) {
        for (unsigned k = 0; k < a.wires; ++k) {
          seeds.push_back(a.prev[k]);
          seeds.push_back(a.next[k]);
        }
        dag.remove(anchor);
        ++stats.identities;
        ++changed;
        if (after_rewrite) {
          after_rewrite(dag);
        }
        near.push(dag, seeds, radius, work);
        continue;
      }
      const std::span<const Match> found = matcher.matches_at(dag, anchor);
      stats.matches += found.size();
      const Match* best = nullptr;
      // Starting at 0 means only matches that strictly lower the cost are chosen.
      std::int64_t best_delta = 0;
      for (const Match& m : found) {
        std::int64_t delta = 0;
        for (unsigned g = 0; g < m.gates; ++g) {
          const Dag::Node& n = dag.node(m.nodes[g]);
          delta -= cost.gate(n.op, n.angle.data());
        }
        if (delta >= best_delta) {
          continue;  // even an empty replacement would not do better
        }
        matcher.replacement(dag, m, repl);
        for (const Dag::NewGate& g : repl) {
          delta += cost.gate(g.op, g.angle.data());
        }
        // Strict <, so the first match reaching the lowest delta is the one applied.
        if (delta < best_delta && (coupling == nullptr || coupling->admits(dag, m, repl))) {
          best_delta = delta;
          best = &m;
        }
      }
      if (best == nullptr) {
        continue;
      }
      const Match chosen = *best;
      // Collects the matched gates' neighbours before apply removes them.
      for (unsigned g = 0; g < chosen.gates; ++g) {
        const Dag::Node& n = dag.node(chosen.nodes[g]);
        for (unsigned k = 0; k < n.wires; ++k) {
          seeds.push_back(n.prev[k]);
          seeds.push_back(n.next[k]);
        }
      }
      matcher.apply(dag, chosen, created);
      ++stats.rewrites;
      ++changed;
      if (after_rewrite) {
        after_rewrite(dag);
      }
      // Seeds that were in the match are free now; new nodes may have reused their ids, which is
      // harmless (they are seeds anyway).
      seeds.insert(seeds.end(), created.begin(), created.end());
      near.push(dag, seeds, radius, work);
    }
    // A sweep with no change is a fixed point.
    if (changed == 0 || stopped) {
      stats.stopped = stopped;
      break;
    }
  }
  stats.cost_after = cost.of(dag);
  if (stats_out) {
    *stats_out = stats;
  }
}

// Runs with no rewrite hook and no stop flag.
Circuit greedy(const Circuit& circuit, const RuleIndex& index, const Cost& cost, GreedyStats* stats,
               const Coupling* coupling) {
  Dag dag(circuit);
  greedy(dag, index, cost, stats, nullptr, nullptr, coupling);
  return dag.to_circuit();
}

}  // namespace varnok::opt

#include "optimize/greedy.h"

#include <algorithm>
#include <vector>

namespace varnok::opt {

namespace {

/// The anchors still to visit, each once, last pushed first.
class Worklist {
 public:
  void push(std::uint32_t id) {
    if (id >= queued_.size()) {
      queued_.resize(std::max<std::size_t>(id + 1, queued_.size() * 2), 0);
    }
    if (!queued_[id]) {
      queued_[id] = 1;
      stack_.push_back(id);
    }
  }
  bool pop(std::uint32_t& id) {
    if (stack_.empty()) {
      return false;
    }
    id = stack_.back();
    stack_.pop_back();
    queued_[id] = 0;
    return true;
  }

 private:
  std::vector<std::uint32_t> stack_;
  std::vector<std::uint8_t> queued_;
};

/// Puts every gate within `radius` wire steps of the seeds on the worklist, nearest first.
class Neighbourhood {
 public:
  void push(const Dag& dag, std::span<const std::uint32_t> seeds, unsigned radius, Worklist& work) {
    if (stamp_.size() < dag.capacity()) {
      stamp_.resize(dag.capacity() * 2, 0);
    }
    if (++epoch_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      epoch_ = 1;
    }
    frontier_.clear();
    for (const std::uint32_t s : seeds) {
      if (dag.node(s).kind == Dag::Kind::GATE && stamp_[s] != epoch_) {
        stamp_[s] = epoch_;
        frontier_.push_back(s);
      }
    }
    std::size_t begin = 0;
    for (unsigned d = 0; d < radius; ++d) {
      const std::size_t end = frontier_.size();
      for (std::size_t i = begin; i < end; ++i) {
        const Dag::Node& n = dag.node(frontier_[i]);
        for (unsigned k = 0; k < n.wires; ++k) {
          for (const std::uint32_t m : {n.prev[k], n.next[k]}) {
            if (dag.node(m).kind == Dag::Kind::GATE && stamp_[m] != epoch_) {
              stamp_[m] = epoch_;
              frontier_.push_back(m);
            }
          }
        }
      }
      begin = end;
    }
    // Pushed farthest first, so that the nearest are visited first.
    for (std::size_t i = frontier_.size(); i-- > 0;) {
      work.push(frontier_[i]);
    }
  }

 private:
  std::vector<std::uint32_t> stamp_;
  std::uint32_t epoch_ = 0;
  std::vector<std::uint32_t> frontier_;
};

}  // namespace

void greedy(Dag& dag, const RuleIndex& index, const Cost& cost, GreedyStats* stats_out,
            const RewriteHook& after_rewrite, const std::atomic<bool>* stop) {
  GreedyStats stats;
  stats.cost_before = cost.of(dag);
  Matcher matcher(index);
  Worklist work;
  Neighbourhood near;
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
    for (std::size_t i = order.size(); i-- > 0;) {
      work.push(order[i]);
    }
    std::uint64_t changed = 0;
    std::uint32_t anchor;
    bool stopped = false;
    while (work.pop(anchor)) {
      if (stop != nullptr && (stats.anchors & 255) == 0 && stop->load(std::memory_order_relaxed)) {
        stopped = true;
        break;
      }
      const Dag::Node& a = dag.node(anchor);
      if (a.kind != Dag::Kind::GATE) {
        continue;
      }
      ++stats.anchors;
      seeds.clear();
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
        if (delta < best_delta) {
          best_delta = delta;
          best = &m;
        }
      }
      if (best == nullptr) {
        continue;
      }
      const Match chosen = *best;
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

Circuit greedy(const Circuit& circuit, const RuleIndex& index, const Cost& cost, GreedyStats* stats) {
  Dag dag(circuit);
  greedy(dag, index, cost, stats);
  return dag.to_circuit();
}

}  // namespace varnok::opt

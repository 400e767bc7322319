/*
 * Builds the rule trie and searches a graph with it. The RuleIndex constructor turns each rule's
 * walk into Steps and threads them into a tree rooted by anchor op. It then lays the tree out
 * flat, breadth first, with each node's children sorted, which fixes the trie order of matches.
 * For one anchor, a Matcher descends the trie depth first, extending the partial match in node_
 * and qubit_ through try_step. At each trie node holding rules, finish decides convexity once and
 * bind solves each rule's angles; replacement and apply turn a Match into new gates in the graph.
 */
#include "optimize/match.h"

#include <algorithm>
#include <deque>
#include <tuple>
#include <utility>

#include "util/error.h"

namespace varnok::opt {

namespace {

unsigned op_qubits(Op op) { return op_info(op).qubits; }

/// The walk gate next to walk gate `k` on its slot `slot`, in direction `forward`, or NONE.
std::uint8_t adjacent(std::span<const RuleGate> left, std::span<const WalkStep> walk, unsigned k, unsigned slot,
                      bool forward) {
  const std::uint8_t q = left[k].q[slot];
  const unsigned topo = walk[k].topo;
  std::uint8_t best = 0xff;
  for (unsigned j = 0; j < left.size(); ++j) {
    const RuleGate& g = left[j];
    const bool on = g.q[0] == q || (op_qubits(g.op) == 2 && g.q[1] == q);
    if (!on || j == k) {
      continue;
    }
    const unsigned t = walk[j].topo;
    if (forward ? t > topo && (best == 0xff || t < walk[best].topo)
                : t < topo && (best == 0xff || t > walk[best].topo)) {
      best = static_cast<std::uint8_t>(j);
    }
  }
  return best;
}

// Orders steps field by field so children sort deterministically; this is the trie order in which
// matches are reported.
auto step_key(const RuleIndex::Step& s) {
  return std::tuple(s.from, s.from_slot, s.forward, static_cast<unsigned>(s.op), s.to_slot, s.other, s.check[0],
                    s.check[1], s.check[2], s.check[3]);
}

}  // namespace

RuleIndex::RuleIndex(RuleSet rules) : rules_(std::move(rules)) {
  // Built as a tree of growable nodes, then laid out flat: children contiguous, breadth first.
  struct BuildNode {
    std::vector<std::pair<Step, std::uint32_t>> children;
    std::vector<std::uint32_t> rules;
  };
  std::vector<BuildNode> build(1);  // node 0: unused, so that 0 means "no root"
  std::array<std::uint32_t, OP_COUNT> build_roots{};
  walks_.resize(rules_.size());
  for (std::uint32_t r = 0; r < rules_.size(); ++r) {
    const std::span<const RuleGate> left = rules_.left(r);
    const std::span<const WalkStep> walk = rules_.walk(r);
    std::vector<Step>& steps = walks_[r];
    // `known` counts rule qubits bound so far, starting with the anchor's. A two-qubit gate's
    // other qubit must be known or exactly the next new one. With anchor cx(0,1), known = 2, so a
    // later cx(0,2) gives NEW_QUBIT and known = 3, while cx(0,3) would throw.
    unsigned known = op_qubits(left[0].op);
    for (unsigned k = 1; k < left.size(); ++k) {
      const WalkStep& w = walk[k];
      const RuleGate& g = left[k];
      Step s{w.from, w.from_slot, w.forward, w.to_slot, g.op, NONE, {NONE, NONE, NONE, NONE}};
      if (op_qubits(g.op) == 2) {
        const std::uint8_t q = g.q[1 - w.to_slot];
        check(q <= known, "rule qubits not in walk order");
        s.other = q < known ? q : NEW_QUBIT;
        known += q == known;
      }
      // Records, for each wire end of the new gate, the earlier left gate (j < k) that must sit
      // right there in the circuit. The end the step arrives through is skipped, since the step
      // itself fixes it, and ends with no rule neighbour stay NONE, unchecked.
      for (unsigned slot = 0; slot < op_qubits(g.op); ++slot) {
        for (const bool fwd : {false, true}) {
          const std::uint8_t j = adjacent(left, walk, k, slot, fwd);
          const bool discovering = slot == w.to_slot && fwd == !w.forward;
          if (j != 0xff && j < k && !discovering) {
            s.check[slot * 2 + fwd] = j;
          }
        }
      }
      steps.push_back(s);
    }
    std::uint32_t& root = build_roots[static_cast<unsigned>(left[0].op)];
    if (root == 0) {
      root = static_cast<std::uint32_t>(build.size());
      build.emplace_back();
    }
    std::uint32_t at = root;
    // Follows or creates an edge per step, so rules whose walks share a prefix share nodes; the
    // rule is filed where its walk ends.
    for (const Step& s : steps) {
      std::uint32_t child = 0;
      for (const auto& [cs, c] : build[at].children) {
        if (cs == s) {
          child = c;
          break;
        }
      }
      if (child == 0) {
        child = static_cast<std::uint32_t>(build.size());
        build[at].children.emplace_back(s, child);
        build.emplace_back();
      }
      at = child;
    }
    build[at].rules.push_back(r);
  }
  // Flat layout.
  std::vector<std::uint32_t> flat_of(build.size(), 0);
  std::deque<std::uint32_t> queue;
  // Flat node 0 is a placeholder, so 0 in roots_ means no rule starts with that op.
  nodes_.emplace_back();  // placeholder
  for (unsigned op = 0; op < OP_COUNT; ++op) {
    if (build_roots[op] != 0) {
      flat_of[build_roots[op]] = static_cast<std::uint32_t>(nodes_.size());
      roots_[op] = flat_of[build_roots[op]];
      nodes_.emplace_back();
      queue.push_back(build_roots[op]);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t b = queue.front();
    queue.pop_front();
    BuildNode& bn = build[b];
    // Children are sorted before flat indices are given. Child i lands at nodes_.size() + i,
    // contiguous with its siblings in step_key order.
    std::sort(bn.children.begin(), bn.children.end(),
              [](const auto& x, const auto& y) { return step_key(x.first) < step_key(y.first); });
    Node& n = nodes_[flat_of[b]];
    n.rule_begin = static_cast<std::uint32_t>(rule_ids_.size());
    rule_ids_.insert(rule_ids_.end(), bn.rules.begin(), bn.rules.end());
    n.rule_end = static_cast<std::uint32_t>(rule_ids_.size());
    n.child_begin = static_cast<std::uint32_t>(edges_.size());
    for (const auto& [s, c] : bn.children) {
      flat_of[c] = static_cast<std::uint32_t>(nodes_.size() + (edges_.size() - n.child_begin));
      edges_.push_back(Edge{s, flat_of[c]});
    }
    nodes_[flat_of[b]].child_end = static_cast<std::uint32_t>(edges_.size());
    const std::size_t first_child = nodes_.size();
    nodes_.resize(first_child + bn.children.size());
    for (const auto& [s, c] : bn.children) {
      queue.push_back(c);
    }
    bn = BuildNode{};
  }
}

// Follows the step's wire from node_[s.from] to its neighbour and accepts it only under four
// conditions. It must be a gate of the step's op on that qubit at to_slot, have the required
// neighbours, not already be in the match, and have an other qubit that agrees with the rule
// qubits. A new rule qubit must take a circuit qubit not yet used. On success, the neighbour is
// stored at node_[depth].
bool Matcher::try_step(const Dag& dag, const RuleIndex::Step& s, unsigned depth) {
  const Dag::Node& f = dag.node(node_[s.from]);
  const std::uint32_t id = s.forward ? f.next[s.from_slot] : f.prev[s.from_slot];
  const Dag::Node& n = dag.node(id);
  if (n.kind != Dag::Kind::GATE || n.op != s.op || n.q[s.to_slot] != f.q[s.from_slot]) {
    return false;
  }
  for (unsigned k = 0; k < 4; ++k) {
    if (s.check[k] != RuleIndex::NONE && (k & 1 ? n.next[k >> 1] : n.prev[k >> 1]) != node_[s.check[k]]) {
      return false;
    }
  }
  for (unsigned j = 0; j < depth; ++j) {
    if (node_[j] == id) {
      return false;
    }
  }
  if (s.other != RuleIndex::NONE) {
    const std::uint32_t o = n.q[1 - s.to_slot];
    if (s.other == RuleIndex::NEW_QUBIT) {
      for (unsigned j = 0; j < nqubits_; ++j) {
        if (qubit_[j] == o) {
          return false;
        }
      }
      qubit_[nqubits_++] = o;
    } else if (qubit_[s.other] != o) {
      return false;
    }
  }
  node_[depth] = id;
  return true;
}

// Runs the rule's binding steps over the matched angles. BIND reads a symbol from an angle minus
// its constant, taken exactly when there is no constant. SOLVE isolates one symbol of a two-symbol
// term, CHECK compares a term with the circuit angle through angles_equal, and ZERO sets a symbol
// to 0. The first failed check rejects the rule.
bool Matcher::bind(const Dag& dag, std::uint32_t rule, Match& m) const {
  const std::span<const RuleGate> left = index_.rules_.left(rule);
  for (const BindStep& b : index_.rules_.binding(rule)) {
    const double angle = dag.node(node_[b.gate]).angle[b.slot];
    const AngleTerm& t = left[b.gate].angle[b.slot];
    switch (b.kind) {
      case BindStep::BIND:
        m.symbols[b.symbol] = t.constant == 0 ? angle : normalize_angle(angle - t.constant);
        break;
      case BindStep::SOLVE:
        m.symbols[b.symbol] = normalize_angle(angle - t.constant - m.symbols[t.a == b.symbol ? t.b : t.a]);
        break;
      case BindStep::CHECK:
        if (!angles_equal(t.value(m.symbols.data()), angle)) {
          return false;
        }
        break;
      case BindStep::ZERO:
        m.symbols[b.symbol] = 0;
        break;
    }
  }
  return true;
}

void Matcher::finish(const Dag& dag, const std::uint32_t* rules, std::size_t count, unsigned depth) {
  // Convexity is decided only when some rule first binds, once for every rule at this node; -1
  // means not yet decided.
  int convex = -1;
  Match m;
  for (std::size_t i = 0; i < count; ++i) {
    if (!bind(dag, rules[i], m)) {
      continue;
    }
    if (convex < 0) {
      convex = depth == 1 || dag.is_convex({node_.data(), depth}) ? 1 : 0;
      if (!convex) {
        return;  // the rules here share these gates
      }
      // Gates, nodes and qubits are the same for every rule here, so they are copied once; only
      // rule and symbols change per push.
      m.gates = static_cast<std::uint8_t>(depth);
      std::copy_n(node_.begin(), depth, m.nodes.begin());
      std::copy_n(qubit_.begin(), nqubits_, m.qubits.begin());
    }
    m.rule = rules[i];
    matches_.push_back(m);
  }
}

void Matcher::descend(const Dag& dag, std::uint32_t trie_node, unsigned depth) {
  const RuleIndex::Node& t = index_.nodes_[trie_node];
  if (t.rule_begin != t.rule_end) {
    finish(dag, index_.rule_ids_.data() + t.rule_begin, t.rule_end - t.rule_begin, depth);
  }
  if (depth == MAX_RULE_GATES) {
    return;
  }
  // try_step may append a qubit, which is dropped after each child; node_[depth] needs no undo, as
  // the next successful step overwrites it.
  const unsigned saved = nqubits_;
  for (std::uint32_t e = t.child_begin; e < t.child_end; ++e) {
    const RuleIndex::Edge& edge = index_.edges_[e];
    if (try_step(dag, edge.step, depth)) {
      descend(dag, edge.child, depth + 1);
      nqubits_ = saved;
    }
  }
}

// The anchor binds rule qubits 0 and 1 to its wires; nqubits_ = a.wires leaves qubit_[1] unused
// for a one-qubit anchor.
std::span<const Match> Matcher::matches_at(const Dag& dag, std::uint32_t anchor) {
  matches_.clear();
  const Dag::Node& a = dag.node(anchor);
  if (a.kind != Dag::Kind::GATE) {
    return {};
  }
  const std::uint32_t root = index_.roots_[static_cast<unsigned>(a.op)];
  if (root == 0) {
    return {};
  }
  node_[0] = anchor;
  qubit_[0] = a.q[0];
  qubit_[1] = a.q[1];
  nqubits_ = a.wires;
  descend(dag, root, 1);
  return matches_;
}

// Walks each rule with the anchor's op on its own, stopping at the first failing step; only a full
// walk reaches finish, and matches come in rule order.
std::span<const Match> Matcher::matches_at_unindexed(const Dag& dag, std::uint32_t anchor) {
  matches_.clear();
  const Dag::Node& a = dag.node(anchor);
  if (a.kind != Dag::Kind::GATE) {
    return {};
  }
  for (std::uint32_t r = 0; r < index_.rules_.size(); ++r) {
    if (index_.rules_.left(r)[0].op != a.op) {
      continue;
    }
    node_[0] = anchor;
    qubit_[0] = a.q[0];
    qubit_[1] = a.q[1];
    nqubits_ = a.wires;
    unsigned depth = 1;
    for (const RuleIndex::Step& s : index_.walks_[r]) {
      if (!try_step(dag, s, depth)) {
        break;
      }
      ++depth;
    }
    if (depth == index_.rules_.rule(r).left_count) {
      finish(dag, &r, 1, depth);
    }
  }
  return matches_;
}

void Matcher::replacement(const Dag& dag, const Match& m, std::vector<Dag::NewGate>& out) const {
  (void)dag;
  out.clear();
  for (const RuleGate& g : index_.rules_.right(m.rule)) {
    Dag::NewGate ng{g.op, {m.qubits[g.q[0]], op_qubits(g.op) == 2 ? m.qubits[g.q[1]] : 0}, {}};
    for (unsigned a = 0; a < op_info(g.op).angles; ++a) {
      const AngleTerm& t = g.angle[a];
      const bool copied = t.a != AngleTerm::NONE && t.b == AngleTerm::NONE && t.constant == 0;
      ng.angle[a] = copied ? m.symbols[t.a] : normalize_angle(t.value(m.symbols.data()));
    }
    if (!is_identity_gate(g.op, ng.angle.data())) {
      out.push_back(ng);
    }
  }
}

void Matcher::apply(Dag& dag, const Match& m, std::vector<std::uint32_t>& created) {
  replacement(dag, m, scratch_);
  dag.replace({m.nodes.data(), m.gates}, scratch_, created);
}

}  // namespace varnok::opt

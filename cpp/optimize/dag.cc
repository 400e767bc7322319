/*
 * Builds a graph of the circuit's operations on fixed wires, checks every operation on the way in,
 * and supports in-place rewrites before turning the graph back into a circuit. The constructor
 * creates an input and an output node per wire. It then appends each operation after the last node
 * on each of its wires and at the end of one topological list with evenly spaced labels. `replace`
 * splices new gates between each wire's outside neighbours, reorders the affected stretch of the
 * list and relabels it inside the existing gap, falling back to `relabel_all` when the gap is too
 * small. `to_circuit` orders the operations by least label with Kahn's algorithm. `is_convex` and
 * `replace` mark nodes in the shared `stamp_` array with fresh epochs from `next_epoch`, so no
 * per-call clearing is needed.
 */
#include "optimize/dag.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>
#include <string>
#include <utility>

#include "util/error.h"

namespace varnok::opt {

namespace {

// Initial gap between consecutive labels, so that later replacements can usually fit new labels
// between existing neighbours without relabelling the whole list.
constexpr std::uint64_t INITIAL_SPACING = std::uint64_t{1} << 24;
// Output nodes take the largest label, so every wire ends above any operation; `to_circuit` also
// uses this value to mean a unit not yet seen.
constexpr std::uint64_t OUTPUT_LABEL = UINT64_MAX;

}  // namespace

Dag::Dag(const Circuit& circuit) : qregs_(circuit.qregs), cregs_(circuit.cregs), barrier_lists_(circuit.barriers) {
  nqubits_ = circuit.qubits();
  const std::uint32_t nclbits = circuit.clbits();
  // Wire layout: qubits, then classical bits, then one global wire; e.g. 2 qubits and 3 bits give
  // 6 wires, with wire 5 global.
  nwires_ = nqubits_ + nclbits + 1;
  const std::uint32_t global_wire = nwires_ - 1;
  // Only a hint: a barrier on k qubits adds k nodes, so the vector may still grow.
  nodes_.reserve(2 * std::size_t{nwires_} + circuit.gates.size() + 16);
  // Ids 0..nwires-1 are the inputs, which is why `input(wire)` returns the wire itself;
  // nwires..2*nwires-1 are the outputs.
  nodes_.resize(2 * std::size_t{nwires_});
  for (std::uint32_t w = 0; w < nwires_; ++w) {
    Node& in = nodes_[w];
    in.kind = Kind::INPUT;
    in.wires = 1;
    in.q = {w, 0};
    in.prev = {NIL, NIL};
    in.label = 0;
    Node& out = nodes_[nwires_ + w];
    out.kind = Kind::OUTPUT;
    out.wires = 1;
    out.q = {w, 0};
    out.next = {NIL, NIL};
    out.label = OUTPUT_LABEL;
  }
  // last[w] is the newest node on wire w, starting at its input.
  std::vector<std::uint32_t> last(nwires_);
  for (std::uint32_t w = 0; w < nwires_; ++w) {
    last[w] = w;
  }
  // seen[q] holds the occurrence number of the barrier that last listed q, so a duplicate inside
  // one barrier is caught without clearing between barriers.
  std::vector<std::uint32_t> seen(nqubits_, UINT32_MAX);
  std::uint64_t label = 0;
  // Links n after the current last node on each of its wires, using slot_of because that
  // predecessor may sit on two wires, then appends n to the list with the next label.
  auto append = [&](Node n) {
    const auto id = static_cast<std::uint32_t>(nodes_.size());
    for (unsigned k = 0; k < n.wires; ++k) {
      const std::uint32_t p = last[n.q[k]];
      n.prev[k] = p;
      nodes_[p].next[nodes_[p].slot_of(n.q[k])] = id;
      last[n.q[k]] = id;
    }
    // Labels run 2^24, 2*2^24, ... in input order, so list order and label order agree from the
    // start.
    label += INITIAL_SPACING;
    n.label = label;
    n.order_prev = order_last_;
    n.order_next = NIL;
    nodes_.push_back(n);
    if (order_last_ == NIL) {
      order_first_ = id;
    } else {
      nodes_[order_last_].order_next = id;
    }
    order_last_ = id;
  };
  for (std::size_t i = 0; i < circuit.gates.size(); ++i) {
    const Gate& g = circuit.gates[i];
    // Checked before `op_info`, so an out-of-range op never indexes the table.
    if (static_cast<unsigned>(g.op) >= OP_COUNT) {
      refuse("operation " + std::to_string(i) + ": unknown op");
    }
    const OpInfo& info = op_info(g.op);
    auto where = [&] { return "operation " + std::to_string(i) + " (" + info.name + ")"; };
    Node n;
    n.op = g.op;
    if (g.op == Op::BARRIER) {
      if (g.q[0] >= barrier_lists_.size()) {
        refuse(where() + ": barrier list " + std::to_string(g.q[0]) + " out of range");
      }
      // All nodes of one barrier share this occurrence number in aux; `to_circuit` uses it to
      // regroup them into one operation.
      const auto occurrence = static_cast<std::uint32_t>(barrier_index_.size());
      barrier_index_.push_back(g.q[0]);
      const std::vector<std::uint32_t>& list = barrier_lists_[g.q[0]];
      n.kind = Kind::FENCE;
      n.wires = 1;
      n.aux = occurrence;
      // A barrier with an empty list becomes one node on the global wire, which keeps such
      // barriers in order among themselves.
      if (list.empty()) {
        n.q = {global_wire, 0};
        append(n);
      }
      for (const std::uint32_t q : list) {
        if (q >= nqubits_) {
          refuse(where() + ": qubit " + std::to_string(q) + " out of range");
        }
        if (seen[q] == occurrence) {
          refuse(where() + ": qubit " + std::to_string(q) + " listed twice");
        }
        seen[q] = occurrence;
        n.q = {q, 0};
        append(n);
      }
      continue;
    }
    // Every operation except a barrier is checked on q[0] here, measures included.
    if (g.q[0] >= nqubits_) {
      refuse(where() + ": qubit " + std::to_string(g.q[0]) + " out of range");
    }
    if (g.op == Op::MEASURE) {
      if (g.q[1] >= nclbits) {
        refuse(where() + ": classical bit " + std::to_string(g.q[1]) + " out of range");
      }
      n.kind = Kind::FENCE;
      n.wires = 2;
      // Classical bit b is wire nqubits_+b; with 3 qubits, bit 1 is wire 4.
      n.q = {g.q[0], nqubits_ + g.q[1]};
      append(n);
      continue;
    }
    // Ops the table marks as fences become FENCE nodes; only GATE nodes count toward gates_.
    n.kind = info.fence ? Kind::FENCE : Kind::GATE;
    n.wires = info.qubits;
    // A one-qubit gate keeps q[1] at 0, and wires=1 keeps every loop on q[0].
    n.q = {g.q[0], info.qubits == 2 ? g.q[1] : 0};
    if (info.qubits == 2 && (g.q[1] >= nqubits_ || g.q[1] == g.q[0])) {
      refuse(where() +
             (g.q[1] == g.q[0] ? ": the same qubit twice" : ": qubit " + std::to_string(g.q[1]) + " out of range"));
    }
    // Only the op's own angles are checked and copied; the rest stay zero.
    for (unsigned a = 0; a < info.angles; ++a) {
      if (!std::isfinite(g.angle[a])) {
        refuse(where() + ": angle not finite");
      }
      n.angle[a] = g.angle[a];
    }
    if (n.kind == Kind::GATE) {
      ++gates_;
    }
    append(n);
  }
  // Closes each wire by linking its last node to its output node, in both directions.
  for (std::uint32_t w = 0; w < nwires_; ++w) {
    const std::uint32_t p = last[w];
    nodes_[p].next[nodes_[p].slot_of(w)] = nwires_ + w;
    nodes_[nwires_ + w].prev = {p, NIL};
  }
  stamp_.assign(nodes_.size(), 0);
}

// Returns a stamp value no older mark can equal. Near overflow it zeroes every stamp and restarts
// at 1, so 0 never means marked.
std::uint32_t Dag::next_epoch() const {
  if (epoch_ >= UINT32_MAX - 1) {
    std::fill(stamp_.begin(), stamp_.end(), 0);
    epoch_ = 0;
  }
  return ++epoch_;
}

// Reuses freed ids first; otherwise grows nodes_ and stamp_ together, and the check keeps every id
// below NIL.
std::uint32_t Dag::allocate() {
  if (!free_.empty()) {
    const std::uint32_t id = free_.back();
    free_.pop_back();
    return id;
  }
  check(nodes_.size() < NIL - 1, "circuit graph full: 2^32 nodes");
  nodes_.emplace_back();
  stamp_.push_back(0);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// The node keeps its wire links; `replace` has already joined its neighbours around it, and FREE
// keeps it out of `check_consistency`.
void Dag::release(std::uint32_t id) {
  Node& n = nodes_[id];
  n.kind = Kind::FREE;
  n.order_prev = n.order_next = NIL;
  free_.push_back(id);
}

Circuit Dag::to_circuit() const {
  Circuit c;
  c.qregs = qregs_;
  c.cregs = cregs_;
  c.barriers = barrier_lists_;
  // Kahn's algorithm over units (a gate, a measure, a reset, or all nodes of one barrier), least
  // label first.
  const std::size_t nn = nodes_.size();
  // A unit is the node id for ordinary operations and nn plus the occurrence for barrier nodes, so
  // a barrier's k nodes are released together.
  auto unit_of = [&](std::uint32_t id) -> std::size_t {
    const Node& n = nodes_[id];
    return n.kind == Kind::FENCE && n.op == Op::BARRIER ? nn + n.aux : id;
  };
  // A unit's in-degree counts its wire predecessors that are not inputs, summed over all nodes of
  // a barrier.
  std::vector<std::uint32_t> indeg(nn + barrier_index_.size(), 0);
  std::vector<std::uint64_t> unit_label(nn + barrier_index_.size(), OUTPUT_LABEL);
  std::vector<std::uint32_t> group_start(barrier_index_.size() + 1, 0);
  std::size_t units = 0;
  for (std::uint32_t id = order_first_; id != NIL; id = nodes_[id].order_next) {
    const Node& n = nodes_[id];
    const std::size_t u = unit_of(id);
    if (u >= nn) {
      // Counting sort of barrier nodes by occurrence: counts go to aux+1, and the prefix sum below
      // turns them into start offsets; e.g. counts [0,3,1] become [0,3,4].
      ++group_start[n.aux + 1];
    }
    // The first node seen of a unit counts it once; a unit's label is the least label among its
    // nodes.
    if (unit_label[u] == OUTPUT_LABEL) {
      ++units;
    }
    unit_label[u] = std::min(unit_label[u], n.label);
    for (unsigned k = 0; k < n.wires; ++k) {
      if (nodes_[n.prev[k]].kind != Kind::INPUT) {
        ++indeg[u];
      }
    }
  }
  for (std::size_t g = 0; g < barrier_index_.size(); ++g) {
    group_start[g + 1] += group_start[g];
  }
  std::vector<std::uint32_t> group_nodes(group_start.back());
  {
    std::vector<std::uint32_t> fill(group_start.begin(), group_start.end() - 1);
    for (std::uint32_t id = order_first_; id != NIL; id = nodes_[id].order_next) {
      const Node& n = nodes_[id];
      if (n.kind == Kind::FENCE && n.op == Op::BARRIER) {
        group_nodes[fill[n.aux]++] = id;
      }
    }
  }
  using Item = std::pair<std::uint64_t, std::size_t>;
  // Min-heap on label, so among ready units the least label goes first and unchanged stretches
  // keep their original order.
  std::priority_queue<Item, std::vector<Item>, std::greater<>> ready;
  for (std::uint32_t id = order_first_; id != NIL; id = nodes_[id].order_next) {
    const std::size_t u = unit_of(id);
    // Each unit is pushed once, at the node carrying its least label.
    if (indeg[u] == 0 && unit_label[u] == nodes_[id].label) {
      ready.emplace(unit_label[u], u);
    }
  }
  c.gates.reserve(units);
  std::size_t emitted = 0;
  // Output nodes are skipped because they belong to no unit.
  auto release_successors = [&](std::uint32_t id) {
    const Node& n = nodes_[id];
    for (unsigned k = 0; k < n.wires; ++k) {
      const std::uint32_t s = n.next[k];
      if (nodes_[s].kind == Kind::OUTPUT) {
        continue;
      }
      const std::size_t su = unit_of(s);
      if (--indeg[su] == 0) {
        ready.emplace(unit_label[su], su);
      }
    }
  };
  while (!ready.empty()) {
    const std::size_t u = ready.top().second;
    ready.pop();
    ++emitted;
    if (u >= nn) {
      const std::size_t g = u - nn;
      // The barrier comes back with its list index, not with its nodes' wires.
      c.gates.push_back(Gate{Op::BARRIER, {barrier_index_[g], 0}, {}});
      for (std::uint32_t k = group_start[g]; k < group_start[g + 1]; ++k) {
        release_successors(group_nodes[k]);
      }
      continue;
    }
    const Node& n = nodes_[u];
    Gate g{n.op, {n.q[0], n.wires == 2 ? n.q[1] : 0}, n.angle};
    if (n.op == Op::MEASURE) {
      // Turns the bit's wire back into a classical bit index.
      g.q[1] = n.q[1] - nqubits_;
    }
    c.gates.push_back(g);
    release_successors(static_cast<std::uint32_t>(u));
  }
  // A unit whose in-degree never reaches zero is never emitted, so the counts differ.
  check(emitted == units, "circuit graph has a cycle");
  return c;
}

// Searches forward from the set through outside nodes and returns false once a path re-enters the
// set. Labels increase along wires, so a node at or above the set's greatest label cannot lead
// back, which bounds the search; output nodes are never entered for the same reason.
bool Dag::is_convex(std::span<const std::uint32_t> set) const {
  const std::uint32_t member = next_epoch();
  const std::uint32_t visited = next_epoch();
  std::uint64_t max_label = 0;
  for (const std::uint32_t id : set) {
    stamp_[id] = member;
    max_label = std::max(max_label, nodes_[id].label);
  }
  stack_.clear();
  for (const std::uint32_t id : set) {
    const Node& n = nodes_[id];
    for (unsigned k = 0; k < n.wires; ++k) {
      const std::uint32_t s = n.next[k];
      // Direct edges from one member to another are skipped, since they never leave the set.
      if (stamp_[s] != member && stamp_[s] != visited && nodes_[s].label < max_label) {
        stamp_[s] = visited;
        stack_.push_back(s);
      }
    }
  }
  while (!stack_.empty()) {
    const Node& n = nodes_[stack_.back()];
    stack_.pop_back();
    for (unsigned k = 0; k < n.wires; ++k) {
      const std::uint32_t s = n.next[k];
      if (stamp_[s] == member) {
        return false;
      }
      if (stamp_[s] != visited && nodes_[s].label < max_label) {
        stamp_[s] = visited;
        stack_.push_back(s);
      }
    }
  }
  return true;
}

// Evenly respaces the whole list over (0, 2^62]; e.g. 3 nodes give spacing 2^60 and labels 2^60,
// 2^61 and 3*2^60, all below the 2^63 ceiling `replace` uses at the list's end.
void Dag::relabel_all() {
  std::size_t count = 0;
  for (std::uint32_t id = order_first_; id != NIL; id = nodes_[id].order_next) {
    ++count;
  }
  const std::uint64_t spacing = std::max<std::uint64_t>(1, (std::uint64_t{1} << 62) / (count + 1));
  std::uint64_t label = 0;
  for (std::uint32_t id = order_first_; id != NIL; id = nodes_[id].order_next) {
    label += spacing;
    nodes_[id].label = label;
  }
}

void Dag::remove(std::uint32_t id) {
  const std::uint32_t set[1] = {id};
  // Replaces the gate with nothing, so its wires' outside neighbours are joined directly.
  replace(set, {}, removed_scratch_);
}

void Dag::replace(std::span<const std::uint32_t> set, std::span<const NewGate> gates,
                  std::vector<std::uint32_t>& created) {
  created.clear();
  check(!set.empty(), "replacing an empty set");
  const std::uint32_t member = next_epoch();
  std::uint32_t lo = set[0], hi = set[0];
  for (const std::uint32_t id : set) {
    check(nodes_[id].kind == Kind::GATE, "replacing a node that is not a gate");
    stamp_[id] = member;
    // lo and hi are the set's first and last nodes in list order, so walking order_next from lo
    // reaches hi.
    lo = nodes_[id].label < nodes_[lo].label ? id : lo;
    hi = nodes_[id].label > nodes_[hi].label ? id : hi;
  }
  // The range from the set's first node to its last, in list order: nodes that lead into the set go
  // before the new gates, the others after (a convex set has no node that does both).
  range_.clear();
  for (std::uint32_t id = lo;; id = nodes_[id].order_next) {
    range_.push_back(id);
    if (id == hi) {
      break;
    }
  }
  const std::uint32_t leads = next_epoch();
  before_.assign(range_.size(), 0);
  // Walks backward so that a node's list successors are classified before it. A node outside the
  // set leads into the set if a wire successor is a member or already leads into it.
  for (std::size_t i = range_.size(); i-- > 0;) {
    const std::uint32_t id = range_[i];
    if (stamp_[id] == member) {
      continue;
    }
    const Node& n = nodes_[id];
    for (unsigned k = 0; k < n.wires; ++k) {
      const std::uint32_t s = stamp_[n.next[k]];
      if (s == member || s == leads) {
        stamp_[id] = leads;
        before_[i] = 1;
        break;
      }
    }
  }
  // Each wire's neighbours outside the set: the node before its first gate and after its last.
  bounds_.clear();
  // For each wire entering the set, records the outside predecessor; a second entry on the same
  // wire means the set has a gap on that wire.
  for (const std::uint32_t id : set) {
    const Node& n = nodes_[id];
    for (unsigned k = 0; k < n.wires; ++k) {
      if (stamp_[n.prev[k]] != member) {
        for (const WireBound& b : bounds_) {
          check(b.wire != n.q[k], "replaced set not consecutive on a wire");
        }
        bounds_.push_back({n.q[k], n.prev[k], NIL});
      }
    }
  }
  // Records the outside successor where each wire leaves the set.
  for (const std::uint32_t id : set) {
    const Node& n = nodes_[id];
    for (unsigned k = 0; k < n.wires; ++k) {
      if (stamp_[n.next[k]] != member) {
        for (WireBound& b : bounds_) {
          if (b.wire == n.q[k]) {
            b.after = n.next[k];
          }
        }
      }
    }
  }
  for (const WireBound& b : bounds_) {
    check(b.after != NIL, "replaced set not consecutive on a wire");
  }
  // The new gates, linked wire by wire between the bounds.
  for (const NewGate& g : gates) {
    const std::uint32_t id = allocate();
    created.push_back(id);
    Node& n = nodes_[id];
    n = Node{};
    n.op = g.op;
    n.kind = Kind::GATE;
    n.wires = op_info(g.op).qubits;
    n.q = {g.q[0], n.wires == 2 ? g.q[1] : 0};
    n.angle = g.angle;
    for (unsigned k = 0; k < n.wires; ++k) {
      WireBound* b = nullptr;
      for (WireBound& c : bounds_) {
        b = c.wire == n.q[k] ? &c : b;
      }
      check(b != nullptr, "replacement on a wire the replaced set does not cover");
      Node& p = nodes_[b->before];
      p.next[p.slot_of(n.q[k])] = id;
      n.prev[k] = b->before;
      b->before = id;
    }
  }
  // Joins the last new gate on each wire, or the original predecessor if none was placed, to the
  // outside successor; removing a wire's only gate thus links its input to its output.
  for (const WireBound& b : bounds_) {
    Node& p = nodes_[b.before];
    Node& s = nodes_[b.after];
    p.next[p.slot_of(b.wire)] = b.after;
    s.prev[s.slot_of(b.wire)] = b.before;
  }
  // The list: [range nodes leading into the set] [new gates] [other range nodes], spread evenly
  // over the labels between the range's neighbours.
  const std::uint32_t outer_prev = nodes_[lo].order_prev;
  const std::uint32_t outer_next = nodes_[hi].order_next;
  order_.clear();
  for (std::size_t i = 0; i < range_.size(); ++i) {
    if (before_[i]) {
      order_.push_back(range_[i]);
    }
  }
  order_.insert(order_.end(), created.begin(), created.end());
  for (std::size_t i = 0; i < range_.size(); ++i) {
    if (!before_[i] && stamp_[range_[i]] != member) {
      order_.push_back(range_[i]);
    }
  }
  for (const std::uint32_t id : set) {
    release(id);
  }
  gates_ = gates_ - set.size() + gates.size();
  // Splices order_ in between the outer neighbours, fixing order_first_ and order_last_ at the
  // list's ends.
  std::uint32_t prev = outer_prev;
  for (const std::uint32_t id : order_) {
    nodes_[id].order_prev = prev;
    if (prev == NIL) {
      order_first_ = id;
    } else {
      nodes_[prev].order_next = id;
    }
    prev = id;
  }
  if (prev == NIL) {
    order_first_ = outer_next;
  } else {
    nodes_[prev].order_next = outer_next;
  }
  if (outer_next == NIL) {
    order_last_ = prev;
  } else {
    nodes_[outer_next].order_prev = prev;
  }
  // New labels are spread evenly in the gap; e.g. low 2^24, high 3*2^24 and 3 nodes give step
  // 2^23. A step of 0 means the gap is too small, so the whole list is relabelled.
  const std::uint64_t low = outer_prev == NIL ? 0 : nodes_[outer_prev].label;
  const std::uint64_t high = outer_next == NIL ? (std::uint64_t{1} << 63) : nodes_[outer_next].label;
  const std::uint64_t step = (high - low) / (order_.size() + 1);
  if (step == 0) {
    relabel_all();
    return;
  }
  std::uint64_t label = low;
  for (const std::uint32_t id : order_) {
    label += step;
    nodes_[id].label = label;
  }
}

// Walks the list checking back links, strictly increasing labels and the gate count, then checks
// that every live node's wire successors point back to it and carry larger labels.
void Dag::check_consistency() const {
  std::size_t gates = 0;
  std::uint64_t last = 0;
  std::uint32_t prev = NIL;
  for (std::uint32_t id = order_first_; id != NIL; id = nodes_[id].order_next) {
    const Node& n = nodes_[id];
    check(n.kind == Kind::GATE || n.kind == Kind::FENCE, "list holds a node that is no operation");
    check(n.order_prev == prev, "list links disagree");
    check(n.label > last, "labels not increasing along the list");
    last = n.label;
    prev = id;
    gates += n.kind == Kind::GATE;
  }
  check(prev == order_last_, "list end wrong");
  check(gates == gates_, "gate count wrong");
  for (std::uint32_t id = 0; id < nodes_.size(); ++id) {
    const Node& n = nodes_[id];
    // Output nodes have no successors; free nodes keep stale links.
    if (n.kind == Kind::FREE || n.kind == Kind::OUTPUT) {
      continue;
    }
    for (unsigned k = 0; k < n.wires; ++k) {
      const Node& s = nodes_[n.next[k]];
      check(s.kind != Kind::FREE && s.kind != Kind::INPUT, "wire leads to a free node");
      const unsigned j = s.slot_of(n.q[k]);
      check(s.q[j] == n.q[k] && s.prev[j] == id, "wire links disagree");
      check(s.label > n.label, "labels not increasing along a wire");
    }
  }
}

}  // namespace varnok::opt

/*
 * Turns equivalence classes of small circuits into rewrite rules, and supplies the angle helpers
 * those rules use. Each class member is mapped to rule gates, either symbolic, whose angles are
 * sums of at most two symbols, or concrete, with constant angles; every ordered pair of members
 * with the same permutation is a candidate rule that rewrites the first into the second. The left
 * side is made canonical by walking it along its wires from the source that gives the least
 * encoding and renaming qubits and symbols in walk order; the right side is renamed through the
 * same maps. A pair is dropped when its left side is empty or disconnected, when the right side
 * needs qubits or symbols the left lacks, when the symbols cannot be bound from the left's angles,
 * when both sides are the same circuit, or when an equal rule already exists. RuleSet keeps every
 * rule's gates, walk steps and binding steps in shared flat arrays, addressed by a begin index and
 * a count.
 */
#include "optimize/rules.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <set>
#include <variant>

#include "circuit/param_expr.h"
#include "util/error.h"

namespace varnok::opt {

namespace {

constexpr double TWO_PI = 2 * std::numbers::pi;
// Snapping grid: multiples of π/4096 cover every angle of the Clifford+T hierarchy that circuits use.
constexpr int SNAP_BITS = 12;

}  // namespace

// Reduces an angle to (−π, π] and snaps it to the nearest multiple of π/4096 when it lies within
// ANGLE_TOLERANCE of one. For 3π/2, remainder gives −π/2, m is exactly −2048 and −π/2 is kept; for
// −π, remainder gives −π, which is then moved to π.
double normalize_angle(double angle) {
  double r = std::remainder(angle, TWO_PI);  // in [−π, π]
  // m is r in units of π/4096, so k is the index of the nearest grid point, from −4096 to 4096.
  const double m = r * (static_cast<double>(1 << SNAP_BITS) / std::numbers::pi);
  const double k = std::nearbyint(m);
  // The distance to the grid point is turned back into radians before it is compared with the
  // tolerance.
  if (std::abs(m - k) * (std::numbers::pi / (1 << SNAP_BITS)) <= ANGLE_TOLERANCE) {
    r = std::ldexp(k, -SNAP_BITS) * std::numbers::pi;
  }
  // Both remainder and the snap can give −π, so this step comes after both to keep the range
  // half-open.
  if (r <= -std::numbers::pi) {
    r = std::numbers::pi;
  }
  return r;
}

// Two angles are equal when their difference, reduced modulo 2π into [−π, π], is within
// ANGLE_TOLERANCE; so 0 and 2π compare equal, as do angles just either side of ±π.
bool angles_equal(double a, double b) { return std::abs(std::remainder(a - b, TWO_PI)) <= ANGLE_TOLERANCE; }

// An angle of 2π also counts as the identity here, because angles_equal works modulo 2π; ops with
// no angles, and U2, always give false.
bool is_identity_gate(Op op, const double* angles) {
  switch (op) {
    case Op::RZ:
    case Op::RX:
    case Op::RY:
    case Op::U1:
    case Op::RXX:
    case Op::RYY:
    case Op::RZZ:
    case Op::CP:
      return angles_equal(angles[0], 0);
    case Op::U3:
      // U3 with θ = 0 is diag(1, e^{i(φ+λ)}), so it vanishes when φ + λ ≡ 0.
      return angles_equal(angles[0], 0) && angles_equal(angles[1] + angles[2], 0);
    default:
      return false;
  }
}

// Fills out from one class-member gate and returns false when the gate has no rule form. A
// symbolic gate keeps its symbols: the first of each angle goes in a and, for a sum, the second in
// b. A named gate must match a non-fence Op in qubit and angle count, and each of its parameters
// must evaluate, with pi, to a finite double, which becomes that angle's constant.
bool map_gate(Gate16 gate, RuleGate& out) {
  out = RuleGate{};
  if (const SymbolicGate* sg = gate.symbolic_gate()) {
    // Indexed by the family's value, so the entries follow the order of the family enumeration.
    static constexpr Op FAMILY_OPS[SYMBOLIC_FAMILIES] = {Op::RZ, Op::RX,  Op::RY,  Op::U1,  Op::U2,
                                                         Op::U3, Op::RXX, Op::RYY, Op::RZZ, Op::CP};
    out.op = FAMILY_OPS[static_cast<unsigned>(sg->family)];
    for (unsigned a = 0; a < sg->nangles(); ++a) {
      const SymbolExpr& e = sg->angles[a];
      out.angle[a].a = e.first;
      out.angle[a].b = e.is_sum() ? e.second : AngleTerm::NONE;
    }
    return true;
  }
  const std::optional<Op> op = op_named(gate.name());
  if (!op || op_info(*op).fence || op_info(*op).qubits != gate.nqargs()) {
    return false;
  }
  const std::vector<std::string>& params = gate.params();
  if (params.size() != op_info(*op).angles) {
    return false;
  }
  out.op = *op;
  for (std::size_t a = 0; a < params.size(); ++a) {
    // A parameter that evaluates to anything but a double, or to an infinite or NaN value, makes
    // the whole gate unmappable.
    const Numeric<double> v = evaluate_with_pi(params[a]);
    if (!std::holds_alternative<double>(v) || !std::isfinite(std::get<double>(v))) {
      return false;
    }
    out.angle[a].constant = std::get<double>(v);
  }
  return true;
}

// The names of the ops whose bits are set in mask, in Op order and separated by ", "; for example,
// mask 0b101 gives the names of ops 0 and 2.
std::string op_list(std::uint32_t mask) {
  std::string s;
  for (unsigned i = 0; i < OP_COUNT; ++i) {
    if (mask >> i & 1) {
      s += s.empty() ? "" : ", ";
      s += op_info(static_cast<Op>(i)).name;
    }
  }
  return s;
}

// Appends one rule: its left gates and then its right gates go to gates_, its walk to steps_ and
// its binding to binds_, and the Rule records where each part begins and how long it is.
void RuleSet::add(const Rule& rule, std::span<const RuleGate> left, std::span<const WalkStep> walk,
                  std::span<const RuleGate> right, std::span<const BindStep> binding) {
  // The counts are stored in uint8 fields and each left gate needs exactly one walk step, hence
  // these checks.
  check(!left.empty() && walk.size() == left.size() && left.size() <= MAX_RULE_GATES && right.size() <= MAX_RULE_GATES,
        "rule out of shape");
  Rule r = rule;
  r.left_begin = static_cast<std::uint32_t>(gates_.size());
  r.left_count = static_cast<std::uint8_t>(left.size());
  gates_.insert(gates_.end(), left.begin(), left.end());
  steps_.insert(steps_.end(), walk.begin(), walk.end());
  r.right_begin = static_cast<std::uint32_t>(gates_.size());
  r.right_count = static_cast<std::uint8_t>(right.size());
  gates_.insert(gates_.end(), right.begin(), right.end());
  // Pads steps_ to the length of gates_, so the next rule's walk steps start at the same index as
  // its left gates.
  steps_.resize(gates_.size());
  r.bind_begin = static_cast<std::uint32_t>(binds_.size());
  r.bind_count = static_cast<std::uint8_t>(binding.size());
  binds_.insert(binds_.end(), binding.begin(), binding.end());
  rules_.push_back(r);
  // The largest left side of any rule added so far.
  max_left_ = std::max<unsigned>(max_left_, r.left_count);
  for (const RuleGate& g : left) {
    // One bit for each Op that appears on either side of any rule.
    ops_used_ |= 1u << static_cast<unsigned>(g.op);
  }
  for (const RuleGate& g : right) {
    ops_used_ |= 1u << static_cast<unsigned>(g.op);
  }
}

namespace {

// Writes a term as its symbols followed by its constant: {a = 0, constant 0.5} gives "p0+0.5", {a
// = 0, b = 2} gives "p0+p2", and a term with no symbol gives just its constant, such as "-1" or
// "0".
std::string term_text(const AngleTerm& t) {
  std::string s;
  if (t.a != AngleTerm::NONE) {
    s += "p" + std::to_string(t.a);
  }
  if (t.b != AngleTerm::NONE) {
    s += "+p" + std::to_string(t.b);
  }
  // A zero constant is left out only after a symbol, so the text is never empty.
  if (t.a == AngleTerm::NONE || t.constant != 0) {
    char buf[32];
    // A "+" is written only when text comes before a constant that is not negative; %.17g writes
    // its own minus sign.
    std::snprintf(buf, sizeof buf, "%s%.17g", s.empty() || t.constant < 0 ? "" : "+", t.constant);
    s += buf;
  }
  return s;
}

// Space-separated gates, each written as its name, its angles if it has any, and then its qubits,
// e.g. "rz(p0)(1) cx(0,1)".
std::string gates_text(std::span<const RuleGate> gs) {
  std::string s;
  for (const RuleGate& g : gs) {
    const OpInfo& info = op_info(g.op);
    s += s.empty() ? "" : " ";
    s += info.name;
    if (info.angles > 0) {
      s += "(";
      for (unsigned a = 0; a < info.angles; ++a) {
        s += (a ? "," : "") + term_text(g.angle[a]);
      }
      s += ")";
    }
    s += "(" + std::to_string(g.q[0]);
    if (info.qubits == 2) {
      s += "," + std::to_string(g.q[1]);
    }
    s += ")";
  }
  return s;
}

}  // namespace

// The left side is stored in walk order, and step k's topo is gate k's place in the member's
// circuit order, so this puts the gates back in circuit order.
std::vector<RuleGate> RuleSet::left_circuit(std::size_t i) const {
  std::vector<RuleGate> out(rules_[i].left_count);
  const std::span<const WalkStep> w = walk(i);
  const std::span<const RuleGate> l = left(i);
  for (std::size_t k = 0; k < l.size(); ++k) {
    out[w[k].topo] = l[k];
  }
  return out;
}

// The text "left => right", with the left side in circuit order.
std::string RuleSet::describe(std::size_t i) const {
  return gates_text(left_circuit(i)) + " => " + gates_text(right(i));
}

namespace {

// Marks a missing neighbour, or a gate not yet visited.
constexpr std::uint8_t NO_GATE = 0xff;

/// One member as rule gates on its own qubits.
struct Side {
  std::array<RuleGate, MAX_RULE_GATES> g;
  // Only the first n entries of g are meaningful.
  unsigned n = 0;
};

/// Per gate and slot, the previous and next gate on that qubit.
struct Adjacency {
  std::array<std::array<std::array<std::uint8_t, 2>, 2>, MAX_RULE_GATES> at;  // [gate][slot][forward]

  // Built in one pass over the gates in circuit order: last[q] holds the latest gate on qubit q,
  // which becomes the new gate's predecessor and takes the new gate as its successor on the slot
  // that holds q. For cx(0,1) followed by h(1), at[1][0][0] is 0 and at[0][1][1] is 1.
  explicit Adjacency(const Side& s) {
    std::array<std::uint8_t, 256> last;
    last.fill(NO_GATE);
    for (unsigned i = 0; i < s.n; ++i) {
      for (unsigned k = 0; k < 2; ++k) {
        // Both slots are cleared even for a one-qubit gate, so its slot 1 reads as having no
        // neighbours.
        at[i][k] = {NO_GATE, NO_GATE};
      }
      for (unsigned k = 0; k < op_info(s.g[i].op).qubits; ++k) {
        const std::uint8_t q = s.g[i].q[k];
        const std::uint8_t p = last[q];
        at[i][k][0] = p;
        if (p != NO_GATE) {
          at[p][slot_of(s, p, q)][1] = static_cast<std::uint8_t>(i);
        }
        last[q] = static_cast<std::uint8_t>(i);
      }
    }
  }
  // Gives slot 1 whenever the first qubit is not q; callers pass a qubit that the gate uses.
  static unsigned slot_of(const Side& s, unsigned gate, std::uint8_t q) { return s.g[gate].q[0] == q ? 0 : 1; }
};

unsigned nq(const RuleGate& g) { return op_info(g.op).qubits; }
unsigned nangles(const RuleGate& g) { return op_info(g.op).angles; }

// Appends a gate as 64-bit words: op, first qubit and second qubit (0xff for a one-qubit gate)
// packed into one word, then, for each angle, one word with both symbols and one with the
// constant's bit pattern. Vectors of these words compare lexicographically, which fixes the
// canonical order of walks and sides.
void encode_gate(const RuleGate& g, std::vector<std::uint64_t>& code) {
  code.push_back(static_cast<std::uint64_t>(g.op) << 16 | std::uint64_t{g.q[0]} << 8 | (nq(g) == 2 ? g.q[1] : 0xff));
  for (unsigned a = 0; a < nangles(g); ++a) {
    std::uint64_t bits;
    std::memcpy(&bits, &g.angle[a].constant, sizeof bits);
    code.push_back(std::uint64_t{g.angle[a].a} << 8 | g.angle[a].b);
    code.push_back(bits);
  }
}

/// A left side walked from one anchor: gates in walk order with canonical qubits and symbols.
struct Walked {
  Side left;
  // steps[k] records how gate k of the walk was reached.
  std::array<WalkStep, MAX_RULE_GATES> steps{};
  std::array<std::uint8_t, 256> qubit_map;   // member qubit -> canonical, 0xff unmapped
  std::array<std::uint8_t, 256> symbol_map;  // member symbol -> canonical, 0xff unmapped
  // The number of canonical qubits and symbols handed out so far.
  unsigned qubits = 0, symbols = 0;
  // For each gate after the first, a word for its step, then the gate's own encoding; the least
  // code over all anchors picks the canonical walk.
  std::vector<std::uint64_t> code;
};

// Renames the symbols of g's angles through map. With assign, a symbol not yet mapped takes the
// next number, so symbols are numbered by first use; without assign, an unmapped symbol becomes
// 0xff. A sum is then put in ascending order, so p1+p0 and p0+p1 encode alike.
void map_symbols(RuleGate& g, std::array<std::uint8_t, 256>& map, unsigned& count, bool assign) {
  for (unsigned a = 0; a < nangles(g); ++a) {
    AngleTerm& t = g.angle[a];
    for (std::uint8_t* s : {&t.a, &t.b}) {
      if (*s == AngleTerm::NONE) {
        continue;
      }
      if (map[*s] == 0xff && assign) {
        map[*s] = static_cast<std::uint8_t>(count++);
      }
      *s = map[*s];  // 0xff (NONE) when unmapped
    }
    if (t.a != AngleTerm::NONE && t.b != AngleTerm::NONE && t.b < t.a) {
      std::swap(t.a, t.b);
    }
  }
}

/// Walks `side` from `anchor` (every gate must be reachable along the wires).
void walk_from(const Side& side, const Adjacency& adj, unsigned anchor, Walked& w) {
  // A breadth-first walk: order lists the gates in walk order, and walk_index gives each gate's
  // place in it, NO_GATE while the gate is unvisited.
  std::array<std::uint8_t, MAX_RULE_GATES> order{};
  std::array<std::uint8_t, MAX_RULE_GATES> walk_index;
  walk_index.fill(NO_GATE);
  w.qubit_map.fill(0xff);
  w.symbol_map.fill(0xff);
  w.qubits = w.symbols = 0;
  unsigned n = 0;
  order[n] = static_cast<std::uint8_t>(anchor);
  // The anchor's step has no source gate, so all of its other fields are 0.
  w.steps[n] = WalkStep{static_cast<std::uint8_t>(anchor), 0, 0, 0, 0};
  walk_index[anchor] = static_cast<std::uint8_t>(n++);
  for (unsigned i = 0; i < n; ++i) {
    const unsigned g = order[i];
    for (unsigned s = 0; s < nq(side.g[g]); ++s) {
      // From each slot the successor is tried before the predecessor, and both the walk and its
      // code depend on this order.
      for (unsigned fwd : {1u, 0u}) {
        const std::uint8_t h = adj.at[g][s][fwd];
        if (h == NO_GATE || walk_index[h] != NO_GATE) {
          continue;
        }
        // The step records the gate reached, the walk index of the gate it came from, that gate's
        // slot, the direction, and the slot on the new gate that shares the qubit.
        w.steps[n] =
            WalkStep{h, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(fwd),
                     static_cast<std::uint8_t>(Adjacency::slot_of(side, h, side.g[g].q[s]))};
        order[n] = h;
        walk_index[h] = static_cast<std::uint8_t>(n++);
      }
    }
  }
  // When some gate is not joined to the anchor along wires, n stays below side.n, and the caller
  // treats the side as disconnected.
  w.left.n = n;
  w.code.clear();
  for (unsigned i = 0; i < n; ++i) {
    RuleGate g = side.g[order[i]];
    for (unsigned s = 0; s < nq(g); ++s) {
      // Qubits are numbered by first appearance in walk order, so two members that differ only in
      // their qubit labels walk to the same code.
      if (w.qubit_map[g.q[s]] == 0xff) {
        w.qubit_map[g.q[s]] = static_cast<std::uint8_t>(w.qubits++);
      }
      g.q[s] = w.qubit_map[g.q[s]];
    }
    if (nq(g) == 1) {
      // The unused second qubit is set to 0 in every one-qubit gate, and the right side gets the
      // same treatment below.
      g.q[1] = 0;
    }
    map_symbols(g, w.symbol_map, w.symbols, true);
    w.left.g[i] = g;
    if (i > 0) {
      const WalkStep& st = w.steps[i];
      w.code.push_back(std::uint64_t{st.from} << 24 | std::uint64_t{st.from_slot} << 16 |
                       std::uint64_t{st.forward} << 8 | st.to_slot);
    }
    encode_gate(g, w.code);
  }
}

/// The gates in a canonical topological order: the least available gate first, by encoding.
void canonical_order(Side& s) {
  const Adjacency adj(s);
  std::array<bool, MAX_RULE_GATES> done{};
  Side out;
  out.n = s.n;
  std::vector<std::uint64_t> best_code, code;
  // Each round picks, among the unplaced gates whose predecessors on every slot are already
  // placed, the one with the least encoding; on a tie the lower index wins.
  for (unsigned k = 0; k < s.n; ++k) {
    int best = -1;
    for (unsigned i = 0; i < s.n; ++i) {
      if (done[i]) {
        continue;
      }
      bool ready = true;
      for (unsigned t = 0; t < nq(s.g[i]); ++t) {
        const std::uint8_t p = adj.at[i][t][0];
        ready = ready && (p == NO_GATE || done[p]);
      }
      if (!ready) {
        continue;
      }
      code.clear();
      encode_gate(s.g[i], code);
      if (best < 0 || code < best_code) {
        best = static_cast<int>(i);
        best_code = code;
      }
    }
    // Predecessors always have lower indices, so the lowest unplaced gate is always ready and best
    // is set by this point.
    done[best] = true;
    out.g[k] = s.g[best];
  }
  s = out;
}

// Takes copies and compares them in canonical order, so two sides that differ only in how gates on
// disjoint qubits are interleaved count as the same.
bool same_circuit(Side a, Side b) {
  if (a.n != b.n) {
    return false;
  }
  canonical_order(a);
  canonical_order(b);
  return std::equal(a.g.begin(), a.g.begin() + a.n, b.g.begin());
}

/// The binding plan of a canonical left side, or false when a symbol is not determined.
bool plan_binding(const Side& left, unsigned symbols, std::vector<BindStep>& plan) {
  plan.clear();
  struct Slot {
    std::uint8_t gate, slot;
    AngleTerm t;
  };
  // Every angle slot of the left side with its term; a slot leaves the list once a step is planned
  // for it.
  std::vector<Slot> pending;
  for (unsigned i = 0; i < left.n; ++i) {
    for (unsigned a = 0; a < nangles(left.g[i]); ++a) {
      pending.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(a), left.g[i].angle[a]});
    }
  }
  std::uint32_t bound = 0;
  auto is_bound = [&](std::uint8_t s) { return (bound >> s & 1) != 0; };
  while (!pending.empty()) {
    bool progress = false;
    // Single symbols first, so that sums are checked rather than solved where possible.
    for (const bool sums : {false, true}) {
      for (std::size_t k = 0; k < pending.size();) {
        const Slot& p = pending[k];
        const AngleTerm& t = p.t;
        // A constant slot, or one whose symbols are all bound already, becomes a CHECK of the
        // matched angle.
        BindStep step{BindStep::CHECK, p.gate, p.slot, 0};
        bool take = false;
        if (t.a == AngleTerm::NONE) {
          take = true;
        } else if (t.b == AngleTerm::NONE) {
          take = true;
          if (!is_bound(t.a)) {
            step = {BindStep::BIND, p.gate, p.slot, t.a};
          }
        } else if (sums) {
          if (is_bound(t.a) && is_bound(t.b)) {
            take = true;
          } else if (t.a != t.b && (is_bound(t.a) || is_bound(t.b))) {
            take = true;
            step = {BindStep::SOLVE, p.gate, p.slot, is_bound(t.a) ? t.b : t.a};
          }
        }
        if (!take) {
          ++k;
          continue;
        }
        // BIND, SOLVE and ZERO each bind the step's symbol; a CHECK binds nothing.
        if (step.kind != BindStep::CHECK) {
          bound |= 1u << step.symbol;
        }
        plan.push_back(step);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
        progress = true;
      }
    }
    if (progress) {
      continue;
    }
    // Stuck on sums of unbound symbols: a symbol used in no other pending slot may be set to 0, the
    // sum then giving the other.
    for (const Slot& p : pending) {
      const AngleTerm& t = p.t;
      // p+p cannot be split by zeroing one term, so a slot like 2·p0 can only be checked against a
      // p0 bound elsewhere; otherwise the plan fails.
      if (t.a == t.b) {
        continue;
      }
      // The second symbol is tried first. For a lone rz(p0+p1), p1 is set to ZERO, and the next
      // round SOLVEs p0 from the same slot, which is still pending.
      for (const std::uint8_t s : {t.b, t.a}) {
        const auto uses =
            std::count_if(pending.begin(), pending.end(), [&](const Slot& q) { return q.t.a == s || q.t.b == s; });
        // The count includes the current slot, so 1 means no other pending slot uses s.
        if (uses == 1) {
          plan.push_back({BindStep::ZERO, p.gate, p.slot, s});
          bound |= 1u << s;
          progress = true;
          break;
        }
      }
      if (progress) {
        break;
      }
    }
    if (!progress) {
      return false;
    }
  }
  // Every symbol from 0 to symbols−1 must be bound; 32 is handled apart because shifting a 32-bit
  // 1 left by 32 is undefined.
  return bound == (symbols == 32 ? ~0u : (1u << symbols) - 1);
}

}  // namespace

// For each class, the mappable members become sides; a member with more than MAX_RULE_GATES gates
// or with any unmappable gate is counted as skipped. Each ordered pair of distinct members with
// equal perm values is a candidate rule from the first to the second. Each dropped pair is counted
// by its reason, and stats_out receives the counts when it is not null.
RuleSet rules_from_eccs(const ECCs& eccs, RuleStats* stats_out) {
  RuleStats stats;
  RuleSet set;
  // The keys of rules already made: the canonical left code, a separator, then the right side in
  // canonical order.
  std::set<std::vector<std::uint64_t>> seen;
  std::vector<Side> sides;
  std::vector<std::uint32_t> perms;
  // trial is filled by each walk and swapped into best when its code is smaller, so the best walk
  // is kept without copying it.
  Walked best, trial;
  std::vector<BindStep> plan;
  std::vector<std::uint64_t> key;
  for (std::size_t c = 0; c < eccs.size(); ++c) {
    ++stats.classes;
    sides.clear();
    perms.clear();
    for (const MemberView m : eccs[c]) {
      ++stats.members;
      Side s;
      bool ok = m.instrs.size() <= MAX_RULE_GATES;
      for (std::size_t i = 0; ok && i < m.instrs.size(); ++i) {
        const Instr32& in = m.instrs[i];
        // Each instruction must map, and its qubit argument count must match its op.
        ok = map_gate(in.gate, s.g[i]) && in.qargs.len() == nq(s.g[i]);
        for (unsigned k = 0; ok && k < in.qargs.len(); ++k) {
          s.g[i].q[k] = in.qargs.slots[k];
        }
      }
      if (!ok) {
        ++stats.skipped_members;
        continue;
      }
      s.n = static_cast<unsigned>(m.instrs.size());
      sides.push_back(s);
      // Only members with the same perm value are paired below.
      perms.push_back(m.perm.raw);
    }
    for (std::size_t i = 0; i < sides.size(); ++i) {
      for (std::size_t j = 0; j < sides.size(); ++j) {
        // Pairs are ordered, so both directions of a pair are tried, each as its own rule.
        if (i == j || perms[i] != perms[j]) {
          continue;
        }
        ++stats.pairs;
        const Side& left = sides[i];
        const Side& right = sides[j];
        if (left.n == 0) {
          ++stats.empty_left;
          continue;
        }
        const Adjacency adj(left);
        // Every anchor must be a source; the least walk over all sources is the canonical one.
        bool have = false;
        for (unsigned a = 0; a < left.n; ++a) {
          bool source = true;
          for (unsigned s = 0; s < nq(left.g[a]); ++s) {
            // A source has no predecessor on any of its qubits.
            source = source && adj.at[a][s][0] == NO_GATE;
          }
          if (!source) {
            continue;
          }
          walk_from(left, adj, a, trial);
          if (trial.left.n != left.n) {
            break;  // disconnected: the walk from any anchor misses a gate
          }
          // The first least code found is kept.
          if (!have || trial.code < best.code) {
            std::swap(best, trial);
            have = true;
          }
        }
        if (!have) {
          ++stats.disconnected_left;
          continue;
        }
        // The right side in the left's qubits and symbols.
        Side r = right;
        bool qubits_ok = true, symbols_ok = true;
        for (unsigned k = 0; k < r.n; ++k) {
          RuleGate& g = r.g[k];
          for (unsigned s = 0; s < nq(g); ++s) {
            // A right-side qubit that the left side never touches maps to 0xff, and the pair is
            // dropped as extra_right_qubits.
            qubits_ok = qubits_ok && best.qubit_map[g.q[s]] != 0xff;
            g.q[s] = best.qubit_map[g.q[s]];
          }
          if (nq(g) == 1) {
            g.q[1] = 0;
          }
          for (unsigned a = 0; a < nangles(g); ++a) {
            for (const std::uint8_t sym : {g.angle[a].a, g.angle[a].b}) {
              // Checked before renaming, because renaming without assign turns an unknown symbol
              // into 0xff.
              symbols_ok = symbols_ok && (sym == AngleTerm::NONE || best.symbol_map[sym] != 0xff);
            }
          }
          // count is only a placeholder: with assign false, no symbol is numbered.
          unsigned count = best.symbols;
          map_symbols(g, best.symbol_map, count, false);
        }
        if (!qubits_ok) {
          ++stats.extra_right_qubits;
          continue;
        }
        // The plan refers to the canonical left side in walk order, the order in which the rule's
        // left gates are stored.
        if (!symbols_ok || !plan_binding(best.left, best.symbols, plan)) {
          ++stats.underdetermined;
          continue;
        }
        Side left_in_order;  // the canonical left side in circuit order, as `walk.topo` gives it
        left_in_order.n = best.left.n;
        for (unsigned k = 0; k < best.left.n; ++k) {
          left_in_order.g[best.steps[k].topo] = best.left.g[k];
        }
        // Compared in circuit order, because canonical_order builds its adjacency from the gates'
        // order and walk order does not keep wire order.
        if (same_circuit(left_in_order, r)) {
          ++stats.same_sides;
          continue;
        }
        // The right side is put in canonical order for both the key and the stored rule, so equal
        // right sides give equal keys.
        canonical_order(r);
        key = best.code;
        // ~0 marks the end of the left code in the key.
        key.push_back(~0ull);
        for (unsigned k = 0; k < r.n; ++k) {
          encode_gate(r.g[k], key);
        }
        // insert fails for a key already seen in any class.
        if (!seen.insert(key).second) {
          ++stats.duplicates;
          continue;
        }
        Rule rule;
        rule.qubits = static_cast<std::uint8_t>(best.qubits);
        rule.symbols = static_cast<std::uint8_t>(best.symbols);
        // The index of the class the rule came from.
        rule.source_class = static_cast<std::uint32_t>(c);
        set.add(rule, {best.left.g.data(), best.left.n}, {best.steps.data(), best.left.n}, {r.g.data(), r.n}, plan);
      }
    }
  }
  stats.rules = set.size();
  if (stats_out) {
    *stats_out = stats;
  }
  return set;
}

}  // namespace varnok::opt

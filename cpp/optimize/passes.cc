#include "optimize/passes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <iterator>
#include <numbers>
#include <optional>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "optimize/rules.h"
#include "optimize/unitary.h"

namespace varnok::opt {

namespace {

using M2 = std::array<Complex, 4>;  // row-major

M2 mul(const M2& a, const M2& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2], a[2] * b[1] + a[3] * b[3]};
}

M2 matrix_of(Op op, const std::array<double, 3>& angle) {
  const std::vector<Complex> m = gate_matrix(Gate{op, {0, 0}, angle});
  return {m[0], m[1], m[2], m[3]};
}

bool equal_up_to_phase(const M2& a, const M2& b) {
  // The phase from the larger entry of b's first column, then every entry compared.
  const int k = std::abs(b[0]) >= std::abs(b[2]) ? 0 : 2;
  if (std::abs(b[k]) < 1e-6) {
    return false;
  }
  const Complex phase = a[k] / b[k];
  if (std::abs(std::abs(phase) - 1) > 1e-9) {
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (std::abs(a[i] - phase * b[i]) > 1e-9) {
      return false;
    }
  }
  return true;
}

/// (a, b, c) with u ∝ Rz(a)·Ry(b)·Rz(c), textbook rotations.
std::array<double, 3> zyz(const M2& u) {
  const Complex det = u[0] * u[3] - u[1] * u[2];
  const Complex s = std::sqrt(det);
  const M2 v = {u[0] / s, u[1] / s, u[2] / s, u[3] / s};
  const double b = 2 * std::atan2(std::abs(v[2]), std::abs(v[0]));
  const double sum = 2 * std::arg(v[3]);   // a + c, where cos(b/2) is not 0
  const double diff = 2 * std::arg(v[2]);  // a − c, where sin(b/2) is not 0
  if (std::abs(v[2]) < 1e-12) {
    return {sum, b, 0};
  }
  if (std::abs(v[0]) < 1e-12) {
    return {diff, b, 0};
  }
  return {(sum + diff) / 2, b, (sum - diff) / 2};
}

/// The phase angle of a diagonal one-qubit gate: it multiplies |1⟩ by e^{iθ} against |0⟩.
std::optional<double> diagonal_angle(Op op, double angle) {
  constexpr double pi = std::numbers::pi;
  switch (op) {
    case Op::Z:
      return pi;
    case Op::S:
      return pi / 2;
    case Op::SDG:
      return -pi / 2;
    case Op::T:
      return pi / 4;
    case Op::TDG:
      return -pi / 4;
    case Op::RZ:
    case Op::U1:
      return angle;
    default:
      return std::nullopt;
  }
}

std::uint64_t variable_key(std::uint32_t v) {
  std::uint64_t z = (static_cast<std::uint64_t>(v) + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

/// The affine functions the wires carry: per wire a sorted set of variables (exact), its hash (the
/// xor of the variables' keys) and a negation.
class Parities {
 public:
  explicit Parities(std::uint32_t wires) : vars_(wires), hash_(wires), neg_(wires) {
    for (std::uint32_t w = 0; w < wires; ++w) {
      fresh(w);
    }
  }
  void fresh(std::uint32_t w) {
    vars_[w].assign(1, next_++);
    hash_[w] = variable_key(vars_[w][0]);
    neg_[w] = 0;
  }
  /// cx: the target's parity gains the control's.
  void add(std::uint32_t control, std::uint32_t target) {
    scratch_.clear();
    std::set_symmetric_difference(vars_[target].begin(), vars_[target].end(), vars_[control].begin(),
                                  vars_[control].end(), std::back_inserter(scratch_));
    vars_[target].swap(scratch_);
    hash_[target] ^= hash_[control];
    neg_[target] ^= neg_[control];
  }
  void negate(std::uint32_t w) { neg_[w] ^= 1; }
  void swap(std::uint32_t a, std::uint32_t b) {
    vars_[a].swap(vars_[b]);
    std::swap(hash_[a], hash_[b]);
    std::swap(neg_[a], neg_[b]);
  }
  [[nodiscard]] const std::vector<std::uint32_t>& vars(std::uint32_t w) const { return vars_[w]; }
  [[nodiscard]] std::uint64_t hash(std::uint32_t w) const { return hash_[w]; }
  [[nodiscard]] bool negated(std::uint32_t w) const { return neg_[w] != 0; }

  /// What a gate that is not a diagonal one-qubit gate does to the wires' functions.
  void apply(Op op, std::uint32_t a, std::uint32_t b) {
    switch (op) {
      case Op::X:
      case Op::Y:
        negate(a);  // y is x times a phase factor that stays where it is
        break;
      case Op::CX:
        add(a, b);
        break;
      case Op::SWAP:
        swap(a, b);
        break;
      case Op::CZ:
      case Op::CP:
      case Op::RZZ:
        break;  // diagonal: the wires keep their functions
      default:
        fresh(a);
        if (op_info(op).qubits == 2) {
          fresh(b);
        }
    }
  }

 private:
  std::vector<std::vector<std::uint32_t>> vars_;
  std::vector<std::uint64_t> hash_;
  std::vector<std::uint8_t> neg_;
  std::vector<std::uint32_t> scratch_;
  std::uint32_t next_ = 0;
};

/// The parities seen in one epoch (between two fences), numbered in order of first sight; exact (the
/// variables are compared), found by hash. Numbers stay valid across epochs.
class TermTable {
 public:
  /// The number of the parity wire `w` carries; `added` says whether it is new.
  std::uint32_t find_or_add(const Parities& p, std::uint32_t w, bool& added) {
    const std::vector<std::uint32_t>& vars = p.vars(w);
    const auto found = latest_.find(p.hash(w));
    const std::uint32_t head = found == latest_.end() ? NONE : found->second;
    for (std::uint32_t t = head; t != NONE; t = terms_[t].next_same_hash) {
      if (std::equal(arena_.begin() + terms_[t].begin, arena_.begin() + terms_[t].end, vars.begin(), vars.end())) {
        added = false;
        return t;
      }
    }
    const auto t = static_cast<std::uint32_t>(terms_.size());
    const auto begin = static_cast<std::uint32_t>(arena_.size());
    arena_.insert(arena_.end(), vars.begin(), vars.end());
    terms_.push_back({begin, static_cast<std::uint32_t>(arena_.size()), head});
    latest_.insert_or_assign(p.hash(w), t);
    added = true;
    return t;
  }
  /// A fence: no parity seen before it is found again.
  void new_epoch() { latest_.clear(); }

 private:
  static constexpr std::uint32_t NONE = UINT32_MAX;
  struct Term {
    std::uint32_t begin, end;      // its variables in `arena_`
    std::uint32_t next_same_hash;  // an older term of this epoch with the same hash
  };
  std::vector<Term> terms_;
  std::vector<std::uint32_t> arena_;
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> latest_;  // hash → newest term, this epoch
};

/// Whether θ is 0 modulo 2π (within the tolerance).
bool vanishes(double theta) { return std::abs(std::remainder(theta, 2 * std::numbers::pi)) <= ANGLE_TOLERANCE; }

}  // namespace

PassStats resynthesize_one_qubit_runs(Dag& dag, const GateSet& set, const Cost& cost) {
  PassStats stats;
  const EulerSynth synth(set);
  std::vector<std::uint32_t> run, created;
  std::vector<Gate> fresh;
  std::vector<Dag::NewGate> repl;
  for (std::uint32_t wire = 0; wire < dag.qubits(); ++wire) {
    // Walk the wire from its input; a run ends at anything that is not a one-qubit gate.
    std::uint32_t id = dag.node(dag.input(wire)).next[0];
    for (;;) {
      run.clear();
      while (dag.node(id).kind == Dag::Kind::GATE && dag.node(id).wires == 1) {
        run.push_back(id);
        id = dag.node(id).next[0];
      }
      if (run.size() >= 2) {
        ++stats.runs;
        M2 u = {1, 0, 0, 1};
        std::int64_t before = 0;
        for (const std::uint32_t g : run) {
          const Dag::Node& n = dag.node(g);
          u = mul(matrix_of(n.op, n.angle), u);
          before += cost.gate(n.op, n.angle.data());
        }
        const auto [a, b, c] = zyz(u);
        fresh.clear();
        if (synth.emit(a, b, c, wire, fresh)) {
          std::int64_t after = 0;
          M2 check = {1, 0, 0, 1};
          for (const Gate& g : fresh) {
            after += cost.gate(g.op, g.angle.data());
            check = mul(matrix_of(g.op, g.angle), check);
          }
          if (after < before && equal_up_to_phase(check, u)) {
            repl.clear();
            for (const Gate& g : fresh) {
              repl.push_back({g.op, {wire, 0}, g.angle});
            }
            dag.replace(run, repl, created);
            ++stats.rewrites;
          }
        }
      }
      const Dag::Node& stop = dag.node(id);
      if (stop.kind == Dag::Kind::OUTPUT) {
        break;
      }
      id = stop.next[stop.slot_of(wire)];
    }
  }
  return stats;
}

PassStats merge_rotations(Dag& dag, const GateSet& set, const Cost& cost) {
  PassStats stats;
  const EulerSynth synth(set);
  Parities wires(dag.qubits());
  TermTable terms;

  struct Group {                     // the rotations on one term, numbered as the term
    std::uint32_t first = Dag::NIL;  // the first member's node
    std::uint32_t members = 0;
    bool first_negated = false;  // whether the first member's wire carries the negated parity
    double angle = 0;            // the phase on the parity
    std::int64_t cost = 0;
  };
  std::vector<Group> groups;
  struct Member {
    std::uint32_t group, node;
  };
  std::vector<Member> members;

  for (std::uint32_t id = dag.first(); id != Dag::NIL; id = dag.node(id).order_next) {
    const Dag::Node& n = dag.node(id);
    if (n.kind == Dag::Kind::FENCE) {
      // Nothing merges across a fence: a new epoch, and the wires it holds start afresh.
      terms.new_epoch();
      for (unsigned k = 0; k < n.wires; ++k) {
        if (n.q[k] < dag.qubits()) {
          wires.fresh(n.q[k]);
        }
      }
      continue;
    }
    if (n.kind != Dag::Kind::GATE) {
      continue;
    }
    const std::optional<double> theta = n.wires == 1 ? diagonal_angle(n.op, n.angle[0]) : std::nullopt;
    if (!theta) {
      wires.apply(n.op, n.q[0], n.q[1]);
      continue;
    }
    bool added = false;
    const std::uint32_t g = terms.find_or_add(wires, n.q[0], added);
    if (added) {
      groups.resize(g + 1);
    }
    Group& grp = groups[g];
    // A phase e^{iθ·(1⊕p)} is e^{−iθ·p} up to global phase.
    grp.angle += wires.negated(n.q[0]) ? -*theta : *theta;
    grp.cost += cost.gate(n.op, n.angle.data());
    if (grp.members++ == 0) {
      grp.first = id;
      grp.first_negated = wires.negated(n.q[0]);
    }
    members.push_back({g, id});
  }

  // Each group's sum in the set's form at its first member, where that is cheaper; the others go.
  std::vector<std::uint8_t> merged(groups.size(), 0);
  std::vector<Gate> fresh;
  std::vector<Dag::NewGate> repl;
  std::vector<std::uint32_t> created;
  for (std::uint32_t g = 0; g < groups.size(); ++g) {
    const Group& grp = groups[g];
    if (grp.members < 2) {
      continue;
    }
    ++stats.runs;
    const std::uint32_t wire = dag.node(grp.first).q[0];
    // On the first member's wire the parity may be negated, and the angle with it.
    const double phi = std::remainder(grp.first_negated ? -grp.angle : grp.angle, 2 * std::numbers::pi);
    fresh.clear();
    if (!vanishes(phi) && !synth.emit(phi, 0, 0, wire, fresh)) {
      continue;
    }
    std::int64_t after = 0;
    for (const Gate& x : fresh) {
      after += cost.gate(x.op, x.angle.data());
    }
    if (after >= grp.cost) {
      continue;
    }
    merged[g] = 1;
    ++stats.rewrites;
    const std::uint32_t first = grp.first;
    if (fresh.empty()) {
      dag.remove(first);
    } else {
      repl.clear();
      for (const Gate& x : fresh) {
        repl.push_back({x.op, {wire, 0}, x.angle});
      }
      dag.replace(std::span<const std::uint32_t>(&first, 1), repl, created);
    }
  }
  for (const Member& m : members) {
    if (merged[m.group] != 0 && m.node != groups[m.group].first) {
      dag.remove(m.node);
    }
  }
  return stats;
}

std::uint64_t choose_toffoli_polarities(Circuit& circuit) {
  if (circuit.toffoli.size() != circuit.gates.size()) {
    return 0;
  }
  // Each Toffoli's phase gates are contiguous (it was expanded in place); where each one ends.
  std::vector<std::uint32_t> last;
  for (std::uint32_t i = 0; i < circuit.gates.size(); ++i) {
    const std::uint32_t t = circuit.toffoli[i];
    if (t != 0) {
      last.resize(std::max<std::size_t>(last.size(), t + 1), 0);
      last[t] = i;
    }
  }
  // A term's phase costs a T gate when it is an odd multiple of π/4, a gate when it is not 0.
  const auto price = [](double theta) {
    if (vanishes(theta)) {
      return 0;
    }
    return Cost::odd_multiple_of_quarter_pi(theta) ? 1001 : 1;
  };
  Parities wires(circuit.qubits());
  TermTable terms;
  std::vector<double> phase;  // per term, the phase placed on it so far
  struct Pending {
    std::uint32_t gate, term;
    double theta;  // on the term, as written
  };
  std::vector<Pending> pending;
  std::uint64_t flipped = 0;
  const auto term_of = [&](std::uint32_t wire) {
    bool added = false;
    const std::uint32_t t = terms.find_or_add(wires, wire, added);
    if (added) {
      phase.resize(t + 1, 0.0);
    }
    return t;
  };

  std::uint32_t open = 0;  // the Toffoli being read, 0 outside one
  for (std::uint32_t i = 0; i < circuit.gates.size(); ++i) {
    Gate& g = circuit.gates[i];
    const OpInfo& info = op_info(g.op);
    if (info.fence) {
      terms.new_epoch();
      if (g.op != Op::BARRIER) {
        wires.fresh(g.q[0]);
      }
      continue;
    }
    const std::optional<double> theta = info.qubits == 1 ? diagonal_angle(g.op, g.angle[0]) : std::nullopt;
    if (!theta) {
      wires.apply(g.op, g.q[0], g.q[1]);
    } else {
      const std::uint32_t t = term_of(g.q[0]);
      const double on_term = wires.negated(g.q[0]) ? -*theta : *theta;
      if (circuit.toffoli[i] != 0) {
        open = circuit.toffoli[i];
        pending.push_back({i, t, on_term});
      } else {
        phase[t] += on_term;
      }
    }
    if (open == 0 || i != last[open]) {
      continue;
    }
    // The Toffoli's last phase gate: keep its polarity or negate all its phase gates, whichever
    // leaves the terms it shares with earlier rotations cheaper.
    int keep = 0, flip = 0;
    for (const Pending& p : pending) {
      keep += price(phase[p.term] + p.theta) - price(phase[p.term]);
      flip += price(phase[p.term] - p.theta) - price(phase[p.term]);
    }
    const bool negate = flip < keep;
    for (const Pending& p : pending) {
      phase[p.term] += negate ? -p.theta : p.theta;
      if (negate) {
        Gate& x = circuit.gates[p.gate];
        if (x.op == Op::T || x.op == Op::TDG) {
          x.op = x.op == Op::T ? Op::TDG : Op::T;
        } else {
          x.angle[0] = -x.angle[0];
        }
      }
    }
    flipped += negate;
    pending.clear();
    open = 0;
  }
  return flipped;
}

}  // namespace varnok::opt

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
std::optional<double> diagonal_angle(const Dag::Node& n) {
  constexpr double pi = std::numbers::pi;
  switch (n.op) {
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
      return n.angle[0];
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

 private:
  std::vector<std::vector<std::uint32_t>> vars_;
  std::vector<std::uint64_t> hash_;
  std::vector<std::uint8_t> neg_;
  std::vector<std::uint32_t> scratch_;
  std::uint32_t next_ = 0;
};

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

  struct Group {
    std::uint32_t parity_begin, parity_end;  // the parity's variables in `arena`
    std::uint32_t next_same_hash;            // the previous group with this hash in this epoch
    std::uint32_t first;                     // the first member's node
    std::uint32_t members = 0;
    bool first_negated = false;  // whether the first member's wire carries the negated parity
    double angle = 0;            // the phase on the parity
    std::int64_t cost = 0;
  };
  std::vector<Group> groups;
  std::vector<std::uint32_t> arena;
  struct Member {
    std::uint32_t group, node;
  };
  std::vector<Member> members;
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> latest;  // hash → newest group, this epoch

  const auto group_of = [&](std::uint32_t wire) {
    const std::vector<std::uint32_t>& vars = wires.vars(wire);
    const auto found = latest.find(wires.hash(wire));
    const std::uint32_t head = found == latest.end() ? Dag::NIL : found->second;
    for (std::uint32_t g = head; g != Dag::NIL; g = groups[g].next_same_hash) {
      const Group& grp = groups[g];
      if (std::equal(arena.begin() + grp.parity_begin, arena.begin() + grp.parity_end, vars.begin(), vars.end())) {
        return g;
      }
    }
    const auto id = static_cast<std::uint32_t>(groups.size());
    const auto begin = static_cast<std::uint32_t>(arena.size());
    arena.insert(arena.end(), vars.begin(), vars.end());
    groups.push_back({begin, static_cast<std::uint32_t>(arena.size()), head, Dag::NIL});
    latest.insert_or_assign(wires.hash(wire), id);
    return id;
  };

  for (std::uint32_t id = dag.first(); id != Dag::NIL; id = dag.node(id).order_next) {
    const Dag::Node& n = dag.node(id);
    if (n.kind == Dag::Kind::FENCE) {
      // Nothing merges across a fence: a new epoch, and the wires it holds start afresh.
      latest.clear();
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
    if (n.wires == 1) {
      if (const std::optional<double> theta = diagonal_angle(n)) {
        const std::uint32_t g = group_of(n.q[0]);
        Group& grp = groups[g];
        // A phase e^{iθ·(1⊕p)} is e^{−iθ·p} up to global phase.
        grp.angle += wires.negated(n.q[0]) ? -*theta : *theta;
        grp.cost += cost.gate(n.op, n.angle.data());
        if (grp.members++ == 0) {
          grp.first = id;
          grp.first_negated = wires.negated(n.q[0]);
        }
        members.push_back({g, id});
      } else if (n.op == Op::X || n.op == Op::Y) {
        wires.negate(n.q[0]);  // y is x times a phase factor that stays where it is
      } else {
        wires.fresh(n.q[0]);
      }
      continue;
    }
    switch (n.op) {
      case Op::CX:
        wires.add(n.q[0], n.q[1]);
        break;
      case Op::SWAP:
        wires.swap(n.q[0], n.q[1]);
        break;
      case Op::CZ:
      case Op::CP:
      case Op::RZZ:
        break;  // diagonal: the wires keep their functions
      default:
        wires.fresh(n.q[0]);
        wires.fresh(n.q[1]);
    }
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
    if (std::abs(phi) > ANGLE_TOLERANCE && !synth.emit(phi, 0, 0, wire, fresh)) {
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

}  // namespace varnok::opt

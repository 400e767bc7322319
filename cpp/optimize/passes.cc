#include "optimize/passes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <iterator>
#include <numbers>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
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
  std::array<Complex, 16> m;
  gate_matrix(Gate{op, {0, 0}, angle}, m);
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
    std::uint32_t odd = 0;          // members by an odd multiple of π/4: the non-Clifford phases
    std::uint32_t last = Dag::NIL;  // the last member's node
    bool one_run = true;            // the members stand next to one another on one wire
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
    grp.odd += Cost::odd_multiple_of_quarter_pi(*theta) ? 1 : 0;
    grp.one_run = grp.one_run && (grp.last == Dag::NIL || dag.node(grp.last).next[0] == id);
    grp.last = id;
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
    // At equal cost the merge still pays where it leaves fewer non-Clifford phases: without s, t·t
    // costs two gates wherever the two t gates stand, but together they are a Clifford gate.
    const std::uint32_t odd_after = Cost::odd_multiple_of_quarter_pi(phi) ? 1 : 0;
    if (after > grp.cost || (after == grp.cost && (odd_after >= grp.odd || grp.one_run))) {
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

// ---------------------------------------------------------------------------------------------------
// Two-qubit blocks. A 4×4 matrix's index is 2·(bit of the block's first qubit) + bit of its second.

namespace {

using M4 = std::array<Complex, 16>;  // row-major
using R4 = std::array<double, 16>;   // row-major, real

constexpr double PI = std::numbers::pi;
constexpr Complex IM{0, 1};
constexpr M2 ID2 = {1, 0, 0, 1};

M4 mul(const M4& a, const M4& b) {
  M4 r{};
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) {
      const Complex x = a[i * 4 + k];
      for (int j = 0; j < 4; ++j) {
        r[i * 4 + j] += x * b[k * 4 + j];
      }
    }
  }
  return r;
}

M4 kron(const M2& hi, const M2& lo) {
  M4 r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      r[i * 4 + j] = hi[(i >> 1) * 2 + (j >> 1)] * lo[(i & 1) * 2 + (j & 1)];
    }
  }
  return r;
}

M2 adjoint(const M2& a) { return {std::conj(a[0]), std::conj(a[2]), std::conj(a[1]), std::conj(a[3])}; }

M2 rz(double t) { return {std::polar(1.0, -t / 2), 0, 0, std::polar(1.0, t / 2)}; }
M2 ry(double t) { return {std::cos(t / 2), -std::sin(t / 2), std::sin(t / 2), std::cos(t / 2)}; }
M2 rx(double t) { return {std::cos(t / 2), -IM * std::sin(t / 2), -IM * std::sin(t / 2), std::cos(t / 2)}; }
const M2 HAD = {std::numbers::sqrt2 / 2, std::numbers::sqrt2 / 2, std::numbers::sqrt2 / 2, -std::numbers::sqrt2 / 2};
constexpr M2 PAULI[3] = {{0, 1, 1, 0}, {0, -IM, IM, 0}, {1, 0, 0, -1}};  // X, Y, Z
constexpr M2 S_GATE = {1, 0, 0, IM};

/// A one-qubit Clifford V with (V⊗V)·exp(i(c₀XX + c₁YY + c₂ZZ))·(V⊗V)† = the same with the
/// coefficients of axes i and j exchanged: a quarter turn about the third axis.
M2 axis_swap(int i, int j) {
  switch (i + j) {
    case 1:
      return rz(PI / 2);  // X ↔ Y
    case 3:
      return rx(PI / 2);  // Y ↔ Z
    default:
      return ry(PI / 2);  // X ↔ Z
  }
}

/// The magic basis: its columns (|00⟩+|11⟩)/√2, i(|00⟩−|11⟩)/√2, i(|01⟩+|10⟩)/√2, (|01⟩−|10⟩)/√2 make
/// every A⊗B (A, B ∈ SU(2)) real orthogonal and XX, YY, ZZ diagonal, with the signs below.
const M4 MAGIC = [] {
  const double r = std::numbers::sqrt2 / 2;
  return M4{r, IM * r, 0, 0, 0, 0, IM * r, r, 0, 0, IM * r, -r, r, -IM * r, 0, 0};
}();
constexpr int AXIS_SIGN[3][4] = {{1, -1, 1, -1}, {-1, 1, 1, -1}, {1, 1, -1, -1}};  // XX, YY, ZZ

M4 dagger(const M4& a) {
  M4 r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      r[i * 4 + j] = std::conj(a[j * 4 + i]);
    }
  }
  return r;
}

/// Jacobi rotations that diagonalise two commuting real symmetric matrices together, each rotation
/// the one that shrinks both off-diagonal entries it touches the most. On return `a` and `b` are
/// diagonal (to rounding), and each input is v·(its diagonal)·vᵀ with `v` orthogonal. Working on both
/// at once keeps the eigenvectors right where one matrix alone repeats an eigenvalue the other tells
/// apart, and repeated eigenvalues of both (identity and cx blocks) leave nothing to rotate.
void joint_diagonalize(R4& a, R4& b, R4& v) {
  v = R4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const auto rotate = [](R4& m, int p, int q, double c, double s) {
    for (int i = 0; i < 4; ++i) {  // m·R
      const double mp = m[i * 4 + p], mq = m[i * 4 + q];
      m[i * 4 + p] = c * mp + s * mq;
      m[i * 4 + q] = -s * mp + c * mq;
    }
    for (int j = 0; j < 4; ++j) {  // Rᵀ·m
      const double mp = m[p * 4 + j], mq = m[q * 4 + j];
      m[p * 4 + j] = c * mp + s * mq;
      m[q * 4 + j] = -s * mp + c * mq;
    }
  };
  for (int sweep = 0; sweep < 60; ++sweep) {
    double off = 0;
    for (int p = 0; p < 4; ++p) {
      for (int q = p + 1; q < 4; ++q) {
        off += a[p * 4 + q] * a[p * 4 + q] + b[p * 4 + q] * b[p * 4 + q];
      }
    }
    if (off < 1e-34) {
      return;
    }
    for (int p = 0; p < 4; ++p) {
      for (int q = p + 1; q < 4; ++q) {
        // After the rotation by φ the (p, q) entry of each matrix is u·(m_pq, (m_qq − m_pp)/2) with
        // u = (cos 2φ, sin 2φ): u is the least eigenvector of G, the sum of those vectors' squares.
        const double ap = a[p * 4 + q], ad = (a[q * 4 + q] - a[p * 4 + p]) / 2;
        const double bp = b[p * 4 + q], bd = (b[q * 4 + q] - b[p * 4 + p]) / 2;
        const double g11 = ap * ap + bp * bp, g22 = ad * ad + bd * bd, g12 = ap * ad + bp * bd;
        if (g11 < 1e-36) {
          continue;
        }
        const double psi = 0.5 * std::atan2(2 * g12, g11 - g22);  // the greatest eigenvector's angle
        const double phi = std::remainder(psi / 2 + PI / 4, PI / 2);
        const double c = std::cos(phi), s = std::sin(phi);
        rotate(a, p, q, c, s);
        rotate(b, p, q, c, s);
        for (int i = 0; i < 4; ++i) {
          const double vp = v[i * 4 + p], vq = v[i * 4 + q];
          v[i * 4 + p] = c * vp + s * vq;
          v[i * 4 + q] = -s * vp + c * vq;
        }
      }
    }
  }
}

double det3(const R4& m, int r0, int r1, int r2, int c0, int c1, int c2) {
  const auto e = [&](int r, int c) { return m[r * 4 + c]; };
  return e(r0, c0) * (e(r1, c1) * e(r2, c2) - e(r1, c2) * e(r2, c1)) -
         e(r0, c1) * (e(r1, c0) * e(r2, c2) - e(r1, c2) * e(r2, c0)) +
         e(r0, c2) * (e(r1, c0) * e(r2, c1) - e(r1, c1) * e(r2, c0));
}
double det4(const R4& m) {
  return m[0] * det3(m, 1, 2, 3, 1, 2, 3) - m[1] * det3(m, 1, 2, 3, 0, 2, 3) + m[2] * det3(m, 1, 2, 3, 0, 1, 3) -
         m[3] * det3(m, 1, 2, 3, 0, 1, 2);
}

/// (A, B) with A⊗B ∝ k, each of determinant 1, for a k that is such a product.
std::pair<M2, M2> local_factors(const M4& k) {
  int big = 0;
  for (int i = 1; i < 16; ++i) {
    big = std::abs(k[i]) > std::abs(k[big]) ? i : big;
  }
  const int r = big / 4, c = big % 4;
  M2 hi, lo;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      hi[i * 2 + j] = k[(2 * i + (r & 1)) * 4 + 2 * j + (c & 1)];
      lo[i * 2 + j] = k[((r >> 1) * 2 + i) * 4 + (c >> 1) * 2 + j];
    }
  }
  for (M2* m : {&hi, &lo}) {
    const Complex s = std::sqrt((*m)[0] * (*m)[3] - (*m)[1] * (*m)[2]);
    for (Complex& x : *m) {
      x /= s;
    }
  }
  return {hi, lo};
}

/// u ∝ (l1⊗l0)·exp(i(c₀XX + c₁YY + c₂ZZ))·(r1⊗r0).
struct Kak {
  M2 l1, l0;
  std::array<double, 3> c;
  M2 r1, r0;

  /// c_axis − kπ/2: exp(iπ/2·PP) = i·P⊗P moves to the right.
  void shift(int axis, double k) {
    c[axis] -= k * PI / 2;
    if (std::fmod(std::abs(k), 2.0) == 1) {
      r1 = mul(PAULI[axis], r1);
      r0 = mul(PAULI[axis], r0);
    }
  }
  /// Exchanges the coefficients of two axes: core = (V†⊗V†)·core'·(V⊗V).
  void swap(int i, int j) {
    if (i == j) {
      return;
    }
    const M2 v = axis_swap(i, j), vd = adjoint(v);
    l1 = mul(l1, vd);
    l0 = mul(l0, vd);
    r1 = mul(v, r1);
    r0 = mul(v, r0);
    std::swap(c[i], c[j]);
  }
};

/// The Cartan decomposition of a two-qubit unitary, every coefficient in [−π/4, π/4]. In the magic
/// basis u is O₁·D·O₂ with O₁, O₂ real orthogonal (local gates) and D diagonal; O₂ diagonalises the
/// symmetric unitary uᵀu = O₂ᵀD²O₂, whose real and imaginary parts commute. False when the numbers do
/// not hold together (the caller's check would refuse the result anyway).
bool kak(const M4& u, Kak& out) {
  const M4 um = mul(dagger(MAGIC), mul(u, MAGIC));
  R4 re, im, v;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      Complex m = 0;
      for (int k = 0; k < 4; ++k) {
        m += um[k * 4 + i] * um[k * 4 + j];
      }
      re[i * 4 + j] = m.real();
      im[i * 4 + j] = m.imag();
    }
  }
  // Symmetric up to rounding; the rotations assume it exactly.
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      re[i * 4 + j] = re[j * 4 + i] = (re[i * 4 + j] + re[j * 4 + i]) / 2;
      im[i * 4 + j] = im[j * 4 + i] = (im[i * 4 + j] + im[j * 4 + i]) / 2;
    }
  }
  joint_diagonalize(re, im, v);
  if (det4(v) < 0) {
    for (int i = 0; i < 4; ++i) {
      v[i * 4] = -v[i * 4];
    }
  }
  // O₁ = um·v·D⁻¹ with D² the eigenvalues: real because it is unitary and complex orthogonal.
  std::array<Complex, 4> d;
  for (int k = 0; k < 4; ++k) {
    d[k] = std::sqrt(Complex(re[k * 5], im[k * 5]));
    if (std::abs(std::abs(d[k]) - 1) > 1e-6) {
      return false;
    }
  }
  R4 o1;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) {
      Complex w = 0;
      for (int j = 0; j < 4; ++j) {
        w += um[i * 4 + j] * v[j * 4 + k];
      }
      w /= d[k];
      if (std::abs(w.imag()) > 1e-6) {
        return false;
      }
      o1[i * 4 + k] = w.real();
    }
  }
  if (det4(o1) < 0) {
    d[0] = -d[0];
    for (int i = 0; i < 4; ++i) {
      o1[i * 4] = -o1[i * 4];
    }
  }
  M4 left, right;
  for (int i = 0; i < 16; ++i) {
    left[i] = o1[i];
    right[i] = v[(i % 4) * 4 + i / 4];  // vᵀ
  }
  std::tie(out.l1, out.l0) = local_factors(mul(MAGIC, mul(left, dagger(MAGIC))));
  std::tie(out.r1, out.r0) = local_factors(mul(MAGIC, mul(right, dagger(MAGIC))));
  // D's phases θ = c₀·x + c₁·y + c₂·z + a global phase, x, y, z the orthogonal sign vectors.
  for (int axis = 0; axis < 3; ++axis) {
    double sum = 0;
    for (int k = 0; k < 4; ++k) {
      sum += AXIS_SIGN[axis][k] * std::arg(d[k]);
    }
    out.c[axis] = sum / 4;
    out.shift(axis, std::nearbyint(out.c[axis] / (PI / 2)));
  }
  return true;
}

/// A circuit on the block's two wires in time order: local layers (one 2×2 matrix per wire) between
/// at most three entangling gates, built by multiplying one-qubit factors into the current layer.
struct Layers {
  std::array<std::array<M2, 2>, 4> local;  // local[k] before entangler k; local[n] after the last
  std::array<Op, 3> op{};
  std::array<double, 3> angle{};
  int n = 0;

  void reset() {
    n = 0;
    local[0] = {ID2, ID2};
  }
  void apply(const M2& hi, const M2& lo) {
    local[n][0] = mul(hi, local[n][0]);
    local[n][1] = mul(lo, local[n][1]);
  }
  void entangle(Op e, double theta) {
    op[n] = e;
    angle[n] = theta;
    local[++n] = {ID2, ID2};
  }
  /// cx with control `reversed ? second : first` in the entangler `e` (cx, cz or ecr).
  void cx(Op e, bool reversed) {
    if (reversed) {
      apply(HAD, HAD);  // cx the other way is cx conjugated by h⊗h
    }
    switch (e) {
      case Op::CZ:
        apply(ID2, HAD);
        entangle(Op::CZ, 0);
        apply(ID2, HAD);
        break;
      case Op::ECR:  // cx ∝ (rz(π/2)⊗rx(π/2))·ecr·(x⊗1)
        apply(PAULI[0], ID2);
        entangle(Op::ECR, 0);
        apply(rz(PI / 2), rx(PI / 2));
        break;
      default:
        entangle(Op::CX, 0);
    }
    if (reversed) {
      apply(HAD, HAD);
    }
  }
};

constexpr double COEFFICIENT_SNAP = 1e-11;  // a coefficient this close to 0 or ±π/4 is taken as that

bool is_quarter(double c) { return std::abs(std::abs(c) - PI / 4) <= COEFFICIENT_SNAP; }

/// The decomposition `k` written with as few entangling gates `e` as its coefficients allow, up to
/// global phase: none for a local unitary, one for cx's class, two when a coefficient is 0, else three.
/// Angle-carrying entanglers take one gate per nonzero coefficient.
void sketch(Kak k, Op e, Layers& out) {
  std::array<bool, 3> zero{};
  int nonzero = 0;
  for (int a = 0; a < 3; ++a) {
    zero[a] = std::abs(k.c[a]) <= COEFFICIENT_SNAP;
    nonzero += zero[a] ? 0 : 1;
  }
  const bool angled = e == Op::RXX || e == Op::RYY || e == Op::RZZ;
  const bool cx_class = nonzero == 1 && is_quarter(k.c[0] + k.c[1] + k.c[2]);
  if (!angled) {
    // Bring the coefficients where the circuit below wants them.
    const int spot = cx_class ? 0 : 1;  // the nonzero one to XX, or a zero one to YY
    for (int a = 0; a < 3 && nonzero < 3; ++a) {
      if (zero[a] != cx_class) {
        k.swap(spot, a);
        break;
      }
    }
    if (cx_class && k.c[0] < 0) {
      k.shift(0, -1);
    }
  }
  out.reset();
  out.apply(k.r1, k.r0);
  if (angled) {
    // rxx(θ) = exp(−iθ/2·XX); another axis is turned into the entangler's own by a quarter turn on
    // both wires. The three terms commute.
    const int own = e == Op::RXX ? 0 : e == Op::RYY ? 1 : 2;
    for (int a = 0; a < 3; ++a) {
      if (zero[a]) {
        continue;
      }
      const M2 v = a == own ? ID2 : axis_swap(own, a), vd = adjoint(v);
      out.apply(vd, vd);
      out.entangle(e, -2 * k.c[a]);
      out.apply(v, v);
    }
  } else if (nonzero == 0) {
    // a local unitary: one layer
  } else if (cx_class) {
    // exp(iπ/4·XX) ∝ (h⊗1)·(rz(π/2)⊗rx(π/2))·cx·(h⊗1)·(x⊗x)
    out.apply(PAULI[0], PAULI[0]);
    out.apply(HAD, ID2);
    out.cx(e, false);
    out.apply(rz(PI / 2), rx(PI / 2));
    out.apply(HAD, ID2);
  } else if (nonzero < 3) {
    // exp(i(x·XX + z·ZZ)) = cx·(rx(−2x)⊗rz(−2z))·cx: cx turns X on the control into XX and Z on the
    // target into ZZ.
    out.cx(e, false);
    out.apply(rx(-2 * k.c[0]), rz(-2 * k.c[2]));
    out.cx(e, false);
  } else {
    // cx₂₁·(1⊗ry(t₃))·cx₁₂·(rz(t₁)⊗ry(t₂))·cx₂₁ is swap·exp(−i/2(t₃·YX + t₁·ZZ + t₂·XY)) (each cx₂₁
    // conjugates its neighbours into two-qubit terms, and cx₂₁·cx₁₂·cx₂₁ is swap); s on the second
    // wire turns YX and XY into YY and −XX, and swap ∝ exp(iπ/4(XX + YY + ZZ)) adds π/4 to each.
    const double t1 = PI / 2 - 2 * k.c[2], t2 = 2 * k.c[0] - PI / 2, t3 = PI / 2 - 2 * k.c[1];
    out.apply(ID2, adjoint(S_GATE));
    out.cx(e, true);
    out.apply(rz(t1), ry(t2));
    out.cx(e, false);
    out.apply(ID2, ry(t3));
    out.cx(e, true);
    out.apply(S_GATE, ID2);
  }
  out.apply(k.l1, k.l0);
}

/// The 2×2 or 4×4 matrix of a gate on the block's wires (first, second), as a 4×4 matrix.
M4 block_matrix(Op op, const std::array<double, 3>& angle, std::uint32_t q0, std::uint32_t first) {
  std::array<Complex, 16> m;
  if (gate_matrix(Gate{op, {0, 1}, angle}, m) == 4) {
    const M2 g = {m[0], m[1], m[2], m[3]};
    return q0 == first ? kron(g, ID2) : kron(ID2, g);
  }
  if (q0 == first) {
    return m;
  }
  // The gate's first qubit is the block's second: swap the two bits of both indices.
  constexpr int SWAPPED[4] = {0, 2, 1, 3};
  M4 r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      r[i * 4 + j] = m[SWAPPED[i] * 4 + SWAPPED[j]];
    }
  }
  return r;
}

bool equal_up_to_phase(const M4& a, const M4& b, double tol) {
  int k = 0;
  for (int i = 1; i < 16; ++i) {
    k = std::abs(b[i]) > std::abs(b[k]) ? i : k;
  }
  const Complex phase = a[k] / b[k];
  if (std::abs(std::abs(phase) - 1) > tol) {
    return false;
  }
  for (int i = 0; i < 16; ++i) {
    if (std::abs(a[i] - phase * b[i]) > tol) {
      return false;
    }
  }
  return true;
}

}  // namespace

PassStats resynthesize_two_qubit_blocks(Dag& dag, const GateSet& set, const Cost& cost) {
  PassStats stats;
  std::array<Op, 6> entanglers{};
  std::size_t n_entanglers = 0;
  for (const Op e : {Op::CX, Op::CZ, Op::ECR, Op::RXX, Op::RZZ, Op::RYY}) {
    if (set.contains(e)) {
      entanglers[n_entanglers++] = e;
    }
  }
  if (n_entanglers == 0) {
    return stats;
  }
  const EulerSynth synth(set);

  // The blocks first, back to back in `members` (each in an order its gates may run in): a block
  // grows from a two-qubit gate no block holds, over the one-qubit gates before it on both wires, then
  // forward over one-qubit gates and gates on the same pair until both wires meet anything else.
  // Blocks are disjoint, and rewriting one keeps the others convex (it keeps or cuts the paths
  // through it between the two wires).
  std::vector<std::uint8_t> taken(dag.capacity(), 0);
  std::vector<std::uint32_t> members, starts, back;
  for (std::uint32_t id = dag.first(); id != Dag::NIL; id = dag.node(id).order_next) {
    const Dag::Node& start = dag.node(id);
    if (start.kind != Dag::Kind::GATE || start.wires != 2 || taken[id] != 0) {
      continue;
    }
    const std::array<std::uint32_t, 2> wire = start.q;
    starts.push_back(static_cast<std::uint32_t>(members.size()));
    for (unsigned k = 0; k < 2; ++k) {
      back.clear();
      for (std::uint32_t b = start.prev[k];
           dag.node(b).kind == Dag::Kind::GATE && dag.node(b).wires == 1 && taken[b] == 0; b = dag.node(b).prev[0]) {
        back.push_back(b);
      }
      members.insert(members.end(), back.rbegin(), back.rend());
    }
    members.push_back(id);
    std::array<std::uint32_t, 2> last = {id, id};  // the block's last node on each wire
    const auto next_on = [&](unsigned k) {
      const Dag::Node& n = dag.node(last[k]);
      return n.next[n.slot_of(wire[k])];
    };
    for (bool grew = true; grew;) {
      grew = false;
      for (unsigned k = 0; k < 2; ++k) {
        const std::uint32_t nx = next_on(k);
        const Dag::Node& n = dag.node(nx);
        if (n.kind != Dag::Kind::GATE || taken[nx] != 0) {
          continue;
        }
        if (n.wires == 1) {
          members.push_back(nx);
          last[k] = nx;
          grew = true;
        } else if (next_on(1 - k) == nx) {  // on the same pair, and reached on both wires
          members.push_back(nx);
          last = {nx, nx};
          grew = true;
        }
      }
    }
    for (std::size_t i = starts.back(); i < members.size(); ++i) {
      taken[members[i]] = 1;
    }
  }
  starts.push_back(static_cast<std::uint32_t>(members.size()));

  std::vector<Gate> fresh, best;
  std::vector<Dag::NewGate> repl;
  std::vector<std::uint32_t> created;
  Layers layers;
  for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
    const std::span<const std::uint32_t> block(members.data() + starts[b], starts[b + 1] - starts[b]);
    ++stats.runs;
    std::uint32_t first = Dag::NIL, second = Dag::NIL;
    for (const std::uint32_t g : block) {
      if (dag.node(g).wires == 2) {
        first = dag.node(g).q[0];
        second = dag.node(g).q[1];
        break;
      }
    }
    M4 u = kron(ID2, ID2);
    std::int64_t before = 0;
    for (const std::uint32_t g : block) {
      const Dag::Node& n = dag.node(g);
      u = mul(block_matrix(n.op, n.angle, n.q[0], first), u);
      before += cost.gate(n.op, n.angle.data());
    }
    Kak k;
    if (!kak(u, k)) {
      continue;
    }
    std::int64_t best_cost = before;
    best.clear();
    for (std::size_t e = 0; e < n_entanglers; ++e) {
      sketch(k, entanglers[e], layers);
      fresh.clear();
      bool written = true;
      for (int i = 0; i <= layers.n && written; ++i) {
        for (unsigned w = 0; w < 2 && written; ++w) {
          const auto [za, zb, zc] = zyz(layers.local[i][w]);
          written = synth.emit(za, zb, zc, w == 0 ? first : second, fresh);
        }
        if (i < layers.n) {
          fresh.push_back(Gate{layers.op[i], {first, second}, {std::remainder(layers.angle[i], 4 * PI), 0, 0}});
        }
      }
      std::int64_t after = 0;
      for (const Gate& g : fresh) {
        after += cost.gate(g.op, g.angle.data());
      }
      if (!written || after >= best_cost) {
        continue;
      }
      // Exactness before anything else: the gates as they will stand against the block's unitary.
      M4 check = kron(ID2, ID2);
      for (const Gate& g : fresh) {
        check = mul(block_matrix(g.op, g.angle, g.q[0], first), check);
      }
      if (equal_up_to_phase(check, u, DEFAULT_PHASE_TOLERANCE)) {
        best_cost = after;
        best.swap(fresh);
      }
    }
    if (best_cost >= before || !dag.is_convex(block)) {
      continue;
    }
    repl.clear();
    for (const Gate& g : best) {
      repl.push_back({g.op, g.q, g.angle});
    }
    if (repl.empty()) {
      for (const std::uint32_t g : block) {
        dag.remove(g);
      }
    } else {
      dag.replace(block, repl, created);
    }
    ++stats.rewrites;
  }
  return stats;
}

}  // namespace varnok::opt

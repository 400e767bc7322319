#include "optimize/unitary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <tuple>

#include "util/error.h"

namespace varnok::opt {

namespace {

using std::numbers::sqrt2;
constexpr Complex I{0, 1};

Complex cis(double x) { return {std::cos(x), std::sin(x)}; }

std::vector<Complex> u3_matrix(double theta, double phi, double lambda) {
  const double c = std::cos(theta / 2), s = std::sin(theta / 2);
  return {c, -cis(lambda) * s, cis(phi) * s, cis(phi + lambda) * c};
}

// Refuses fences, qubits at or beyond n, and a two-qubit gate whose two qubits are the same;
// callers run this before any matrix is applied to a state.
void check_gate(const Gate& g, std::uint32_t n) {
  const OpInfo& info = op_info(g.op);
  if (info.fence) {
    refuse(std::string("a unitary has no ") + info.name);
  }
  for (unsigned k = 0; k < info.qubits; ++k) {
    if (g.q[k] >= n) {
      refuse(std::string("qubit ") + std::to_string(g.q[k]) + " of " + info.name + " is out of range for " +
             std::to_string(n) + " qubits");
    }
  }
  if (info.qubits == 2 && g.q[0] == g.q[1]) {
    refuse(std::string("both qubits of ") + info.name + " are qubit " + std::to_string(g.q[0]));
  }
}

// Only the first k entries of q are used: for k == 1 the second is a placeholder 0.
struct Prepared {
  std::vector<Complex> matrix;
  std::array<std::uint32_t, 2> q;
  unsigned k;
};

// Applies the operations in list order, so the circuit's first gate acts first on the state.
void run(const std::vector<Prepared>& ops, std::span<Complex> state) {
  for (const Prepared& p : ops) {
    apply_matrix(p.matrix, std::span(p.q.data(), p.k), state);
  }
}

// A fence as one wire sees it: its kind, a measure's bit, a barrier's other qubits (sorted).
using FenceKey = std::tuple<Op, std::uint32_t, std::vector<std::uint32_t>>;

// A measure in writes records its position in its qubit's fence list, so comparing two Wires also
// compares where each write sits on its wire and the order of writes into each bit.
struct Wires {
  std::vector<std::vector<FenceKey>> fences;                               // per qubit
  std::vector<std::vector<std::pair<std::uint32_t, std::size_t>>> writes;  // per bit: (qubit, its fence index)
};

const std::vector<std::uint32_t>& barrier_qubits(const Circuit& c, const Gate& g) {
  if (g.q[0] >= c.barriers.size())
    refuse("barrier " + std::to_string(g.q[0]) + " has no qubit list");
  return c.barriers[g.q[0]];
}

Wires wires_of(const Circuit& c) {
  const std::uint32_t n = c.qubits(), bits = c.clbits();
  Wires w;
  w.fences.resize(n);
  w.writes.resize(bits);
  for (const Gate& g : c.gates) {
    switch (g.op) {
      case Op::BARRIER: {
        // A copy is sorted and deduplicated, so the same barrier listed in another order, or with
        // a repeated qubit, gives one identical key per wire.
        std::vector<std::uint32_t> qs = barrier_qubits(c, g);
        std::sort(qs.begin(), qs.end());
        qs.erase(std::unique(qs.begin(), qs.end()), qs.end());
        for (std::uint32_t q : qs) {
          if (q >= n)
            refuse("barrier on qubit " + std::to_string(q) + ", out of range");
          w.fences[q].emplace_back(g.op, 0, qs);
        }
        break;
      }
      case Op::MEASURE:
        if (g.q[0] >= n || g.q[1] >= bits)
          refuse("measure on a qubit or bit out of range");
        // The index is taken before the fence is appended, so it points at this measure's own
        // entry; with two fences already on the qubit it is 2.
        w.writes[g.q[1]].emplace_back(g.q[0], w.fences[g.q[0]].size());
        w.fences[g.q[0]].emplace_back(g.op, g.q[1], std::vector<std::uint32_t>{});
        break;
      case Op::RESET:
        if (g.q[0] >= n)
          refuse("reset on a qubit out of range");
        w.fences[g.q[0]].emplace_back(g.op, 0, std::vector<std::uint32_t>{});
        break;
      default:
        check_gate(g, n);
    }
  }
  return w;
}

// A generic one-qubit unitary standing for the k-th fence on a wire, the same in both circuits.
std::vector<Complex> fence_stand_in(std::uint32_t wire, std::size_t k) {
  // The seed depends on the wire and the fence's position on it, so every fence gets its own
  // matrix and both circuits get the same one for the k-th fence of a wire; a gate moved across a
  // fence then changes the simulated result.
  std::mt19937_64 rng(0x9e3779b97f4a7c15ULL ^ (std::uint64_t{wire} << 32) ^ k);
  std::uniform_real_distribution<double> angle(0.3, 2.8);
  return u3_matrix(angle(rng), angle(rng), angle(rng));
}

// The circuit's operations on one group of qubits (renumbered), fences replaced by stand-ins.
std::vector<Prepared> prepare(const Circuit& c, const std::vector<std::uint32_t>& group) {
  // Position of q in group, or nothing when q is outside it; lower_bound relies on group being
  // sorted, which groups() guarantees.
  auto local = [&](std::uint32_t q) -> std::optional<std::uint32_t> {
    const auto it = std::lower_bound(group.begin(), group.end(), q);
    if (it == group.end() || *it != q)
      return std::nullopt;
    return static_cast<std::uint32_t>(it - group.begin());
  };
  // Fences are counted on every wire, in or out of the group, so k is always the fence's position
  // on the whole wire.
  std::vector<std::size_t> seen(c.qubits(), 0);
  std::vector<Prepared> ops;
  auto fence_on = [&](std::uint32_t q) {
    const std::size_t k = seen[q]++;
    if (auto l = local(q))
      ops.push_back({fence_stand_in(q, k), {*l, 0}, 1});
  };
  for (const Gate& g : c.gates) {
    if (g.op == Op::BARRIER) {
      std::vector<std::uint32_t> qs = barrier_qubits(c, g);
      std::sort(qs.begin(), qs.end());
      qs.erase(std::unique(qs.begin(), qs.end()), qs.end());
      for (std::uint32_t q : qs)
        fence_on(q);
    } else if (op_info(g.op).fence) {
      fence_on(g.q[0]);
    } else if (auto l0 = local(g.q[0])) {
      const unsigned k = op_info(g.op).qubits;
      ops.push_back({gate_matrix(g), {*l0, k == 2 ? *local(g.q[1]) : 0}, k});
    }
  }
  return ops;
}

// Qubit groups that no gate of either circuit connects; each is compared on its own.
std::vector<std::vector<std::uint32_t>> groups(std::uint32_t n, const Circuit& a, const Circuit& b) {
  // Union-find over qubits with path halving; only non-fence two-qubit gates of either circuit
  // join two sets.
  std::vector<std::uint32_t> parent(n);
  for (std::uint32_t i = 0; i < n; ++i)
    parent[i] = i;
  auto root = [&](std::uint32_t x) {
    while (parent[x] != x)
      x = parent[x] = parent[parent[x]];
    return x;
  };
  for (const Circuit* c : {&a, &b}) {
    for (const Gate& g : c->gates) {
      if (!op_info(g.op).fence && op_info(g.op).qubits == 2)
        parent[root(g.q[0])] = root(g.q[1]);
    }
  }
  // Qubits are pushed in ascending order, so each group comes out sorted; empty slots for non-root
  // qubits are then dropped.
  std::vector<std::vector<std::uint32_t>> by_root(n);
  for (std::uint32_t q = 0; q < n; ++q)
    by_root[root(q)].push_back(q);
  std::erase_if(by_root, [](const auto& v) { return v.empty(); });
  return by_root;
}

}  // namespace

// Writes the gate's row-major matrix into out, 4 entries for one qubit or 16 for two, returns that
// count, and refuses fences.
std::size_t gate_matrix(const Gate& g, std::span<Complex, 16> out) {
  const double t = g.angle[0];
  const double c = std::cos(t / 2), s = std::sin(t / 2);
  const double r = 1 / sqrt2;
  const auto put = [&](std::initializer_list<Complex> m) {
    std::copy(m.begin(), m.end(), out.begin());
    return m.size();
  };
  const auto u3 = [&](double theta, double phi, double lambda) {
    const double ct = std::cos(theta / 2), st = std::sin(theta / 2);
    return put({ct, -cis(lambda) * st, cis(phi) * st, cis(phi + lambda) * ct});
  };
  // c·I − is·P⊗P for P⊗P given by its four non-zero entries (row k has its entry in column 3 − k).
  const auto pauli_pair = [&](std::array<Complex, 4> anti) {
    std::fill(out.begin(), out.end(), Complex{});
    for (int k = 0; k < 4; ++k) {
      out[k * 4 + k] = c;
      out[k * 4 + (3 - k)] = -I * s * anti[k];
    }
    return std::size_t{16};
  };
  switch (g.op) {
    case Op::H:
      return put({r, r, r, -r});
    case Op::X:
      return put({0, 1, 1, 0});
    case Op::Y:
      return put({0, -I, I, 0});
    case Op::Z:
      return put({1, 0, 0, -1});
    case Op::S:
      return put({1, 0, 0, I});
    case Op::SDG:
      return put({1, 0, 0, -I});
    case Op::T:
      return put({1, 0, 0, Complex(r, r)});
    case Op::TDG:
      return put({1, 0, 0, Complex(r, -r)});
    case Op::SX:
      return put({Complex(0.5, 0.5), Complex(0.5, -0.5), Complex(0.5, -0.5), Complex(0.5, 0.5)});
    case Op::SXDG:
      return put({Complex(0.5, -0.5), Complex(0.5, 0.5), Complex(0.5, 0.5), Complex(0.5, -0.5)});
    case Op::CX:
      return put({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0});
    case Op::CZ:
      return put({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1});
    case Op::ECR:
      // (X⊗I − Y⊗X)/√2
      return put({0, 0, r, I * r, 0, 0, I * r, r, r, -I * r, 0, 0, -I * r, r, 0, 0});
    case Op::SWAP:
      return put({1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1});
    case Op::RZ:
      // This rz is diagonal e^(−it/2), e^(it/2), which differs from u1 with the same angle only by
      // a global phase.
      return put({cis(-t / 2), 0, 0, cis(t / 2)});
    case Op::RX:
      return put({c, -I * s, -I * s, c});
    case Op::RY:
      return put({c, -s, s, c});
    case Op::U1:
      return put({1, 0, 0, cis(t)});
    case Op::U2:
      // u2(φ, λ) is u3 with θ fixed at π/2.
      return u3(std::numbers::pi / 2, g.angle[0], g.angle[1]);
    case Op::U3:
      return u3(g.angle[0], g.angle[1], g.angle[2]);
    case Op::RXX:
      return pauli_pair({1, 1, 1, 1});
    case Op::RYY:
      return pauli_pair({-1, 1, 1, -1});
    case Op::RZZ:
      return put({cis(-t / 2), 0, 0, 0, 0, cis(t / 2), 0, 0, 0, 0, cis(t / 2), 0, 0, 0, 0, cis(-t / 2)});
    case Op::CP:
      return put({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, cis(t)});
    case Op::BARRIER:
    case Op::MEASURE:
    case Op::RESET:
      break;
  }
  refuse(std::string("a unitary has no ") + op_info(g.op).name);
}

// Copies only the entries the span overload filled.
std::vector<Complex> gate_matrix(const Gate& g) {
  std::array<Complex, 16> m;
  const std::size_t n = gate_matrix(g, m);
  return {m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Each index with the gate's bits clear is the base of one block. For qubits {2, 0}, hi = 4 and lo
// = 1, and base 2 gives indices 2, 3, 6, 7, so the first qubit is the high bit of the matrix
// index. The whole block is read before any entry is written, which lets the update run in place.
void apply_matrix(std::span<const Complex> m, std::span<const std::uint32_t> qubits, std::span<Complex> state) {
  const std::size_t dim = state.size();
  if (qubits.size() == 1) {
    const std::size_t bit = std::size_t{1} << qubits[0];
    for (std::size_t i = 0; i < dim; ++i) {
      if ((i & bit) == 0) {
        const Complex a0 = state[i], a1 = state[i | bit];
        state[i] = m[0] * a0 + m[1] * a1;
        state[i | bit] = m[2] * a0 + m[3] * a1;
      }
    }
    return;
  }
  const std::size_t hi = std::size_t{1} << qubits[0], lo = std::size_t{1} << qubits[1];
  for (std::size_t i = 0; i < dim; ++i) {
    if ((i & (hi | lo)) == 0) {
      const std::size_t idx[4] = {i, i | lo, i | hi, i | hi | lo};
      const Complex a[4] = {state[idx[0]], state[idx[1]], state[idx[2]], state[idx[3]]};
      for (int r = 0; r < 4; ++r) {
        state[idx[r]] = m[r * 4] * a[0] + m[r * 4 + 1] * a[1] + m[r * 4 + 2] * a[2] + m[r * 4 + 3] * a[3];
      }
    }
  }
}

std::vector<Complex> unitary(const Circuit& circuit) {
  const std::uint32_t n = circuit.qubits();
  // The result has 4^n entries, so the qubit count is capped before anything is allocated.
  if (n > MAX_UNITARY_QUBITS) {
    refuse("a dense unitary takes at most " + std::to_string(MAX_UNITARY_QUBITS) + " qubits, not " + std::to_string(n));
  }
  std::vector<Prepared> ops;
  ops.reserve(circuit.gates.size());
  for (const Gate& g : circuit.gates) {
    check_gate(g, n);
    const unsigned k = op_info(g.op).qubits;
    ops.push_back({gate_matrix(g), g.q, k});
  }
  const std::size_t dim = std::size_t{1} << n;
  std::vector<Complex> u(dim * dim), v(dim);
  // Column j is the circuit applied to basis state j.
  for (std::size_t j = 0; j < dim; ++j) {
    std::fill(v.begin(), v.end(), Complex{});
    v[j] = 1;
    run(ops, v);
    for (std::size_t i = 0; i < dim; ++i) {
      u[i * dim + j] = v[i];
    }
  }
  return u;
}

bool unitaries_equal_up_to_phase(std::span<const Complex> a, std::span<const Complex> b, double tol) {
  if (a.size() != b.size() || a.empty()) {
    return false;
  }
  // The largest entry of b serves as the reference, which keeps the phase estimate away from
  // dividing by a tiny value; an empty or all-zero b gives false.
  std::size_t k = 0;
  for (std::size_t i = 1; i < b.size(); ++i) {
    if (std::abs(b[i]) > std::abs(b[k])) {
      k = i;
    }
  }
  if (std::abs(b[k]) == 0) {
    return false;
  }
  const Complex phase = a[k] / b[k];
  // The phase is scaled to modulus one, so a difference in magnitude still fails the entrywise
  // test; the negated <= below also rejects NaN.
  const Complex unit = phase / std::abs(phase);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(std::abs(a[i] - unit * b[i]) <= tol)) {
      return false;
    }
  }
  return true;
}

bool equal_up_to_phase(const Circuit& a, const Circuit& b, double tol) {
  if (a.qubits() != b.qubits() || a.clbits() != b.clbits())
    return false;
  // Fence layouts are compared before any simulation, and wires_of refuses out-of-range qubits and
  // bits, which prepare() below indexes without checking.
  const Wires wa = wires_of(a), wb = wires_of(b);
  if (wa.fences != wb.fences || wa.writes != wb.writes)
    return false;
  for (const std::vector<std::uint32_t>& group : groups(a.qubits(), a, b)) {
    if (group.size() > MAX_COMPARE_QUBITS) {
      refuse("cannot compare circuits whose gates join " + std::to_string(group.size()) + " qubits (at most " +
             std::to_string(MAX_COMPARE_QUBITS) + ")");
    }
    const std::vector<Prepared> pa = prepare(a, group), pb = prepare(b, group);
    const std::size_t dim = std::size_t{1} << group.size();
    // The seed depends only on the group's first qubit, so repeated comparisons draw the same
    // states.
    std::mt19937_64 rng(group.front() + 1);
    std::normal_distribution<double> normal;
    std::optional<Complex> phase;
    std::vector<Complex> va(dim), vb(dim);
    for (int round = 0; round < 3; ++round) {
      double norm = 0;
      for (Complex& x : va) {
        x = Complex(normal(rng), normal(rng));
        norm += std::norm(x);
      }
      for (Complex& x : va)
        x /= std::sqrt(norm);
      vb = va;
      run(pa, va);
      run(pb, vb);
      Complex overlap = 0;
      for (std::size_t i = 0; i < dim; ++i)
        overlap += std::conj(vb[i]) * va[i];
      // Both vectors have unit norm, so an overlap of at most 0.5 in magnitude already rules out
      // equality; otherwise its phase must agree across all three rounds and fit every entry
      // within tol.
      if (!(std::abs(overlap) > 0.5))
        return false;
      const Complex unit = overlap / std::abs(overlap);
      if (phase && !(std::abs(unit - *phase) <= tol))
        return false;
      phase = unit;
      for (std::size_t i = 0; i < dim; ++i) {
        if (!(std::abs(va[i] - unit * vb[i]) <= tol))
          return false;  // false for NaN too
      }
    }
  }
  return true;
}

}  // namespace varnok::opt

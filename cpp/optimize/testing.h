// Helpers shared by the optimiser's C++ unit tests; not part of the library. The unitary model here is
// written from the gate definitions alone and shares no code with the optimiser: qubit q is bit q of
// the state index, a gate's first qubit is the most significant bit of its matrix index.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "optimize/circuit.h"
#include "optimize/match.h"
#include "optimize/rules.h"
#include "search/eccs.h"
#include "search/raw_eccs.h"
#include "state/rng.h"

namespace varnok::opt::testing {

using C = std::complex<double>;
using Matrix = std::vector<C>;  // row-major, dim × dim

/// The gate's matrix: 2×2 or 4×4, row-major.
inline std::vector<C> gate_matrix(Op op, const std::array<double, 3>& a) {
  const C i(0, 1);
  const double r = 1 / std::sqrt(2.0);
  const double c = std::cos(a[0] / 2), s = std::sin(a[0] / 2);
  auto e = [&](double t) { return std::exp(i * t); };
  switch (op) {
    case Op::H:
      return {r, r, r, -r};
    case Op::X:
      return {0, 1, 1, 0};
    case Op::Y:
      return {0, -i, i, 0};
    case Op::Z:
      return {1, 0, 0, -1};
    case Op::S:
      return {1, 0, 0, i};
    case Op::SDG:
      return {1, 0, 0, -i};
    case Op::T:
      return {1, 0, 0, e(std::numbers::pi / 4)};
    case Op::TDG:
      return {1, 0, 0, e(-std::numbers::pi / 4)};
    case Op::SX:
      return {C(0.5, 0.5), C(0.5, -0.5), C(0.5, -0.5), C(0.5, 0.5)};
    case Op::SXDG:
      return {C(0.5, -0.5), C(0.5, 0.5), C(0.5, 0.5), C(0.5, -0.5)};
    case Op::RZ:
    case Op::U1:
      return {1, 0, 0, e(a[0])};
    case Op::RX:
      return {c, -i * s, -i * s, c};
    case Op::RY:
      return {c, -s, s, c};
    case Op::U2:
      return {r, -r * e(a[1]), r * e(a[0]), r * e(a[0] + a[1])};
    case Op::U3:
      return {c, -e(a[2]) * s, e(a[1]) * s, e(a[1] + a[2]) * c};
    case Op::CX:
      return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
    case Op::CZ:
      return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1};
    case Op::SWAP:
      return {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    case Op::ECR:  // (X⊗I − Y⊗X)/√2
      return {0, 0, r, r * i, 0, 0, r * i, r, r, -r * i, 0, 0, -r * i, r, 0, 0};
    case Op::CP:
      return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, e(a[0])};
    case Op::RZZ:
      return {e(-a[0] / 2), 0, 0, 0, 0, e(a[0] / 2), 0, 0, 0, 0, e(a[0] / 2), 0, 0, 0, 0, e(-a[0] / 2)};
    case Op::RXX:
      return {c, 0, 0, -i * s, 0, c, -i * s, 0, 0, -i * s, c, 0, -i * s, 0, 0, c};
    case Op::RYY:
      return {c, 0, 0, i * s, 0, c, -i * s, 0, 0, -i * s, c, 0, i * s, 0, 0, c};
    default:
      ADD_FAILURE() << "no matrix for " << op_info(op).name;
      return {};
  }
}

/// The unitary of the circuit's gates; barriers act as the identity, measures and resets fail.
inline Matrix unitary(const Circuit& circuit) {
  const unsigned n = circuit.qubits();
  const std::size_t dim = std::size_t{1} << n;
  Matrix u(dim * dim);
  for (std::size_t k = 0; k < dim; ++k) {
    u[k * dim + k] = 1;
  }
  for (const Gate& g : circuit.gates) {
    if (g.op == Op::BARRIER) {
      continue;
    }
    if (op_info(g.op).fence) {
      ADD_FAILURE() << "the unitary model has no " << op_info(g.op).name;
      return u;
    }
    const std::vector<C> m = gate_matrix(g.op, g.angle);
    const unsigned k = op_info(g.op).qubits;
    std::vector<unsigned> qs{g.q[0]};
    if (k == 2) {
      qs.push_back(g.q[1]);
    }
    // Apply to every column: new[row] = Σ m[sub(row), sub(col)] old[col'] over the gate's qubits.
    for (std::size_t col = 0; col < dim; ++col) {
      std::vector<C> out(dim);
      for (std::size_t row = 0; row < dim; ++row) {
        const C v = u[row * dim + col];
        if (v == C(0)) {
          continue;
        }
        unsigned in = 0;
        for (unsigned j = 0; j < k; ++j) {
          in = in << 1 | ((row >> qs[j]) & 1);
        }
        for (unsigned o = 0; o < (1u << k); ++o) {
          std::size_t target = row;
          for (unsigned j = 0; j < k; ++j) {
            const std::size_t bit = (o >> (k - 1 - j)) & 1;
            target = (target & ~(std::size_t{1} << qs[j])) | bit << qs[j];
          }
          out[target] += m[o * (1u << k) + in] * v;
        }
      }
      for (std::size_t row = 0; row < dim; ++row) {
        u[row * dim + col] = out[row];
      }
    }
  }
  return u;
}

/// Whether u = e^{iφ} v entry by entry within `tol`.
inline bool equal_up_to_phase(const Matrix& u, const Matrix& v, double tol = 1e-7) {
  if (u.size() != v.size()) {
    return false;
  }
  std::size_t ref = 0;
  for (std::size_t k = 0; k < u.size(); ++k) {
    if (std::abs(v[k]) > std::abs(v[ref])) {
      ref = k;
    }
  }
  if (std::abs(v[ref]) < 1e-12) {
    return false;
  }
  const C phase = u[ref] / v[ref];
  if (std::abs(std::abs(phase) - 1) > tol) {
    return false;
  }
  for (std::size_t k = 0; k < u.size(); ++k) {
    if (std::abs(u[k] - phase * v[k]) > tol) {
      return false;
    }
  }
  return true;
}

/// A circuit on one register "q" of `n` qubits (and "c" of `clbits` bits when nonzero).
inline Circuit make_circuit(std::uint32_t n, std::initializer_list<Gate> gates, std::uint32_t clbits = 0) {
  Circuit c;
  c.qregs.push_back({"q", n});
  if (clbits > 0) {
    c.cregs.push_back({"c", clbits});
  }
  c.gates = gates;
  return c;
}

inline Gate g1(Op op, std::uint32_t q, double angle = 0) { return Gate{op, {q, 0}, {angle, 0, 0}}; }
inline Gate g2(Op op, std::uint32_t a, std::uint32_t b, double angle = 0) { return Gate{op, {a, b}, {angle, 0, 0}}; }
/// A barrier on `qubits`, its list appended to the circuit.
inline Gate barrier(Circuit& c, std::vector<std::uint32_t> qubits) {
  c.barriers.push_back(std::move(qubits));
  return Gate{Op::BARRIER, {static_cast<std::uint32_t>(c.barriers.size() - 1), 0}, {}};
}

/// "h(0) cx(0,1) rz(0.5)(1) ...": the gates, for messages.
inline std::string text(const Circuit& c) {
  std::string s;
  for (const Gate& g : c.gates) {
    s += s.empty() ? "" : " ";
    s += op_info(g.op).name;
    if (op_info(g.op).angles > 0) {
      s += "(" + std::to_string(g.angle[0]) + ")";
    }
    s += "(" + std::to_string(g.q[0]);
    if (op_info(g.op).qubits == 2 || g.op == Op::MEASURE) {
      s += "," + std::to_string(g.q[1]);
    }
    s += ")";
  }
  return s;
}

/// The fixed-wire classes of Nam's gates (h, x, cx, rz over two symbols) on `qubits` up to `size`.
inline ECCs nam_set(unsigned qubits, std::size_t size) {
  Rng64 rng(5);
  const Evaluator ev = Evaluator::from_random(qubits, rng);
  std::vector<Gate16> gs{gates::H, gates::X, gates::CX};
  for (const SymbolicGate& g : symbolic_pool(SymbolicFamily::RZ, 2)) {
    gs.push_back(Gate16::create_symbolic(g));
  }
  SearchResult r = generate(ev, gs, size, SearchOptions{.threads = 1, .fixed_wires = true});
  return simplify(std::move(r.map));
}

/// The rules of `nam_set(3, size)`, indexed once per size for the whole test binary (tests run on
/// one thread).
inline const RuleIndex& nam_index(std::size_t size) {
  static std::map<std::size_t, RuleIndex> built;
  auto it = built.find(size);
  if (it == built.end()) {
    it = built.emplace(size, RuleIndex(rules_from_eccs(nam_set(3, size)))).first;
  }
  return it->second;
}

}  // namespace varnok::opt::testing

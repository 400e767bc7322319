// A small, independent model of gate matrices and circuit unitaries for the optimiser's unit tests;
// not part of the library. Matrices are built from Pauli matrices and Kronecker products, and a
// circuit's unitary by embedding each gate into the full space and multiplying, unlike the library's
// state-vector kernels. Qubit q is bit q of a state index; a gate's first qubit is the high bit of its
// own matrix index.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "optimize/circuit.h"

namespace varnok::opt::model {

using C = std::complex<double>;

struct Mat {
  std::size_t n = 0;  // rows = columns
  std::vector<C> a;
  explicit Mat(std::size_t size = 0) : n(size), a(size * size) {}
  Mat(std::size_t size, std::initializer_list<C> v) : n(size), a(v) {}
  C& operator()(std::size_t r, std::size_t c) { return a[r * n + c]; }
  C operator()(std::size_t r, std::size_t c) const { return a[r * n + c]; }
};

inline Mat identity(std::size_t n) {
  Mat m(n);
  for (std::size_t i = 0; i < n; ++i)
    m(i, i) = 1;
  return m;
}
inline Mat operator*(const Mat& x, const Mat& y) {
  Mat m(x.n);
  for (std::size_t i = 0; i < x.n; ++i)
    for (std::size_t k = 0; k < x.n; ++k)
      for (std::size_t j = 0; j < x.n; ++j)
        m(i, j) += x(i, k) * y(k, j);
  return m;
}
inline Mat operator*(C s, Mat x) {
  for (C& v : x.a)
    v *= s;
  return x;
}
inline Mat operator+(Mat x, const Mat& y) {
  for (std::size_t i = 0; i < x.a.size(); ++i)
    x.a[i] += y.a[i];
  return x;
}
inline Mat operator-(const Mat& x, const Mat& y) { return x + C(-1) * y; }
inline Mat kron(const Mat& x, const Mat& y) {
  Mat m(x.n * y.n);
  for (std::size_t i = 0; i < x.n; ++i)
    for (std::size_t j = 0; j < x.n; ++j)
      for (std::size_t k = 0; k < y.n; ++k)
        for (std::size_t l = 0; l < y.n; ++l)
          m(i * y.n + k, j * y.n + l) = x(i, j) * y(k, l);
  return m;
}

inline const C i1{0, 1};
inline Mat I2() { return identity(2); }
inline Mat X() { return Mat(2, {0, 1, 1, 0}); }
inline Mat Y() { return Mat(2, {0, -i1, i1, 0}); }
inline Mat Z() { return Mat(2, {1, 0, 0, -1}); }
inline Mat P0() { return Mat(2, {1, 0, 0, 0}); }
inline Mat P1() { return Mat(2, {0, 0, 0, 1}); }
inline Mat H() { return C(1 / std::sqrt(2.0)) * (X() + Z()); }
inline Mat phase(double t) { return Mat(2, {1, 0, 0, std::exp(i1 * t)}); }
// exp(−iθP/2) for a Pauli product P (P² = 1).
inline Mat rot(const Mat& p, double t) { return C(std::cos(t / 2)) * identity(p.n) + (-i1 * std::sin(t / 2)) * p; }
inline Mat controlled(const Mat& u) {  // control is the first (high) qubit
  return kron(P0(), identity(u.n)) + kron(P1(), u);
}

/// The matrix of one gate from textbook definitions.
inline Mat gate(Op op, double t = 0, double p = 0, double l = 0) {
  constexpr double pi = std::numbers::pi;
  switch (op) {
    case Op::H:
      return H();
    case Op::X:
      return X();
    case Op::Y:
      return Y();
    case Op::Z:
      return Z();
    case Op::S:
      return phase(pi / 2);
    case Op::SDG:
      return phase(-pi / 2);
    case Op::T:
      return phase(pi / 4);
    case Op::TDG:
      return phase(-pi / 4);
    case Op::SX:
      return std::exp(i1 * (pi / 4)) * rot(X(), pi / 2);  // [[1+i, 1−i], [1−i, 1+i]]/2
    case Op::SXDG:
      return std::exp(-i1 * (pi / 4)) * rot(X(), -pi / 2);
    case Op::CX:
      return controlled(X());
    case Op::CZ:
      return controlled(Z());
    case Op::ECR:
      return C(1 / std::sqrt(2.0)) * (kron(X(), I2()) - kron(Y(), X()));
    case Op::SWAP:
      return Mat(4, {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1});
    case Op::RZ:
      return rot(Z(), t);
    case Op::RX:
      return rot(X(), t);
    case Op::RY:
      return rot(Y(), t);
    case Op::U1:
      return phase(t);
    case Op::U2:
      return std::exp(i1 * (t + p) / 2.0) * rot(Z(), t) * rot(Y(), pi / 2) * rot(Z(), p);  // u2(φ,λ): t=φ
    case Op::U3:
      return std::exp(i1 * (p + l) / 2.0) * rot(Z(), p) * rot(Y(), t) * rot(Z(), l);
    case Op::RXX:
      return rot(kron(X(), X()), t);
    case Op::RYY:
      return rot(kron(Y(), Y()), t);
    case Op::RZZ:
      return rot(kron(Z(), Z()), t);
    case Op::CP:
      return controlled(phase(t));
    default:
      break;
  }
  return Mat();
}

inline Mat gate(const Gate& g) { return gate(g.op, g.angle[0], g.angle[1], g.angle[2]); }

/// A k-qubit matrix on the given qubits of an n-qubit space.
inline Mat embed(const Mat& g, const std::vector<std::uint32_t>& qs, unsigned n) {
  const std::size_t dim = std::size_t{1} << n, k = qs.size();
  Mat m(dim);
  for (std::size_t col = 0; col < dim; ++col) {
    std::size_t sub = 0;
    for (std::uint32_t q : qs)
      sub = sub << 1 | (col >> q & 1);
    for (std::size_t r = 0; r < (std::size_t{1} << k); ++r) {
      std::size_t row = col;
      for (std::size_t idx = 0; idx < k; ++idx) {
        const std::size_t bit = r >> (k - 1 - idx) & 1;
        row = (row & ~(std::size_t{1} << qs[idx])) | bit << qs[idx];
      }
      m(row, col) += g(r, sub);
    }
  }
  return m;
}

/// The unitary of a gate-only circuit.
inline Mat unitary(const Circuit& c) {
  const unsigned n = c.qubits();
  Mat u = identity(std::size_t{1} << n);
  for (const Gate& g : c.gates) {
    std::vector<std::uint32_t> qs{g.q[0]};
    if (op_info(g.op).qubits == 2)
      qs.push_back(g.q[1]);
    u = embed(gate(g), qs, n) * u;
  }
  return u;
}

inline bool same_up_to_phase(const Mat& a, const Mat& b, double tol = 1e-9) {
  if (a.n != b.n)
    return false;
  std::size_t k = 0;
  for (std::size_t i = 0; i < b.a.size(); ++i) {
    if (std::abs(b.a[i]) > std::abs(b.a[k]))
      k = i;
  }
  const C ph = a.a[k] / b.a[k];
  if (std::abs(std::abs(ph) - 1) > tol)
    return false;
  for (std::size_t i = 0; i < a.a.size(); ++i) {
    if (std::abs(a.a[i] - ph * b.a[i]) > tol)
      return false;
  }
  return true;
}

}  // namespace varnok::opt::model

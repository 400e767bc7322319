/*
 * Applies gates to a state vector held as separate real and imaginary arrays. Nine built-in fixed
 * gates have hand-written kernels, found by gate handle through a small index; any other gate is
 * applied as a dense product on one to three qubits. `StateVec::apply` tries a kernel and falls
 * back to the product, while `ResolvedGate::resolve` makes that choice once, including the adjoint
 * and a symbolic gate's bound matrix, and checks qubit count, range and uniqueness up front.
 */
#include "state/gate_kernels.h"

#include <algorithm>
#include <string>

#include "util/error.h"

namespace varnok {
namespace {

// Loops over the groups touched by a gate: the index with zero bits at the gate's qubits runs over
// blocks of contiguous indices, so the inner loops are plain strides.

/// f(i0, i1) for every pair differing only in qubit q (i0 has bit q clear).
template <class F>
inline void for_each_pair(std::size_t n, unsigned q, F&& f) {
  // Example n = 8, q = 1: bit = 2, blocks start at 0 and 4, giving pairs (0,2), (1,3), (4,6),
  // (5,7).
  const std::size_t bit = std::size_t{1} << q;
  for (std::size_t hi = 0; hi < n; hi += 2 * bit) {
    for (std::size_t i = hi; i < hi + bit; ++i) {
      f(i, i | bit);
    }
  }
}

/// f(base) for every index with bits lo < hi clear.
template <class F>
inline void for_each_base2(std::size_t n, unsigned lo, unsigned hi, F&& f) {
  // Needs lo < hi. Example n = 8, lo = 0, hi = 2: a = 0 only, b = 0 and 2, giving bases 0 and 2,
  // the indices with bits 0 and 2 clear.
  const std::size_t blo = std::size_t{1} << lo;
  const std::size_t bhi = std::size_t{1} << hi;
  for (std::size_t a = 0; a < n; a += 2 * bhi) {
    for (std::size_t b = a; b < a + bhi; b += 2 * blo) {
      for (std::size_t i = b; i < b + blo; ++i) {
        f(i);
      }
    }
  }
}

// Butterfly on each pair: new lower = (a + b)/√2, new upper = (a − b)/√2; both old values are read
// before either is written.
void h_body(StateVec& s, const std::uint8_t* q) {
  Qreal* re = s.re_data();
  Qreal* im = s.im_data();
  const Qreal c = FRAC_1_SQRT_2;
  for_each_pair(s.len(), q[0], [&](std::size_t i0, std::size_t i1) {
    const Qreal x0 = re[i0], y0 = im[i0], x1 = re[i1], y1 = im[i1];
    re[i0] = (x0 + x1) * c;
    im[i0] = (y0 + y1) * c;
    re[i1] = (x0 - x1) * c;
    im[i1] = (y0 - y1) * c;
  });
}

void x_body(StateVec& s, const std::uint8_t* q) {
  Qreal* re = s.re_data();
  Qreal* im = s.im_data();
  for_each_pair(s.len(), q[0], [&](std::size_t i0, std::size_t i1) {
    std::swap(re[i0], re[i1]);
    std::swap(im[i0], im[i1]);
  });
}

/// Diagonal gates change only the amplitudes with the gate qubit set.
template <class F>
inline void for_each_upper(StateVec& s, unsigned q, F&& f) {
  Qreal* re = s.re_data();
  Qreal* im = s.im_data();
  for_each_pair(s.len(), q, [&](std::size_t, std::size_t i1) { f(re[i1], im[i1]); });
}

void z_body(StateVec& s, const std::uint8_t* q) {
  for_each_upper(s, q[0], [](Qreal& x, Qreal& y) {
    x = -x;
    y = -y;
  });
}

// Multiplies by (1 + i)/√2: (x + iy)(c + ic) = (x − y)c + i(x + y)c.
void t_body(StateVec& s, const std::uint8_t* q) {
  const Qreal c = FRAC_1_SQRT_2;
  for_each_upper(s, q[0], [c](Qreal& x, Qreal& y) {
    const Qreal x0 = x, y0 = y;
    x = x0 * c - y0 * c;
    y = x0 * c + y0 * c;
  });
}

// Multiplies by (1 − i)/√2: (x + iy)(c − ic) = (x + y)c + i(y − x)c.
void tdg_body(StateVec& s, const std::uint8_t* q) {
  const Qreal c = FRAC_1_SQRT_2;
  for_each_upper(s, q[0], [c](Qreal& x, Qreal& y) {
    const Qreal x0 = x, y0 = y;
    x = x0 * c + y0 * c;
    y = y0 * c - x0 * c;
  });
}

// Multiplies by i: (x + iy)·i = −y + ix. The products by zero are written out as in a full complex
// product, which gives NaN rather than a plain copy when the other part is infinite.
void s_body(StateVec& s, const std::uint8_t* q) {
  for_each_upper(s, q[0], [](Qreal& x, Qreal& y) {
    const Qreal x0 = x, y0 = y;
    x = x0 * Qreal(0.0) - y0;
    y = x0 + y0 * Qreal(0.0);
  });
}

// Multiplies by −i: (x + iy)(−i) = y − ix, with the products by −0.0 written out the same way.
void sdg_body(StateVec& s, const std::uint8_t* q) {
  for_each_upper(s, q[0], [](Qreal& x, Qreal& y) {
    const Qreal x0 = x, y0 = y;
    x = y0 + x0 * Qreal(-0.0);
    y = y0 * Qreal(-0.0) - x0;
  });
}

/// Exchanges, in every group of four, the amplitude with (q0, q1) = `from` and the one with `to`.
inline void swap_in_groups(StateVec& s, const std::uint8_t* q, unsigned from0, unsigned from1, unsigned to0,
                           unsigned to1) {
  Qreal* re = s.re_data();
  Qreal* im = s.im_data();
  const std::size_t b0 = std::size_t{1} << q[0];
  const std::size_t b1 = std::size_t{1} << q[1];
  // Bit offsets within a group: `from` (1, 0) sets q[0]'s bit only, (1, 1) sets both.
  const std::size_t off_a = (from0 ? b0 : 0) | (from1 ? b1 : 0);
  const std::size_t off_b = (to0 ? b0 : 0) | (to1 ? b1 : 0);
  for_each_base2(s.len(), std::min(q[0], q[1]), std::max(q[0], q[1]), [&](std::size_t base) {
    std::swap(re[base | off_a], re[base | off_b]);
    std::swap(im[base | off_a], im[base | off_b]);
  });
}

// q[0] is the control: in each group the amplitudes with the control set exchange their target
// bit, and those with the control clear stay.
void cx_body(StateVec& s, const std::uint8_t* q) { swap_in_groups(s, q, 1, 0, 1, 1); }
// Exchanges |10⟩ and |01⟩ of (q[0], q[1]); |00⟩ and |11⟩ stay.
void swap_body(StateVec& s, const std::uint8_t* q) { swap_in_groups(s, q, 1, 0, 0, 1); }

// The `perform_*` functions below index this table by position, so its order must match theirs.
const GateKernel GATE_FUNCS[] = {
    {gates::H, "perform_h_gate", 1, h_body},       {gates::X, "perform_x_gate", 1, x_body},
    {gates::Z, "perform_z_gate", 1, z_body},       {gates::T, "perform_t_gate", 1, t_body},
    {gates::TDG, "perform_tdg_gate", 1, tdg_body}, {gates::S, "perform_s_gate", 1, s_body},
    {gates::SDG, "perform_sdg_gate", 1, sdg_body}, {gates::SWAP, "perform_swap_gate", 2, swap_body},
    {gates::CX, "perform_cx_gate", 2, cx_body},
};

/// Handle -> kernel, for the handles below 16 (every kernel gate is a built-in with a small handle).
struct KernelIndex {
  // Each kernel gate's handle must be below 16; a null entry means the gate has no kernel.
  const GateKernel* by_handle[16] = {};
  KernelIndex() {
    for (const GateKernel& k : GATE_FUNCS) {
      by_handle[k.gate.idx] = &k;
    }
  }
};

const KernelIndex& kernel_index() {
  static const KernelIndex index;
  return index;
}

// Dense product of a 2^K × 2^K matrix on K qubits; qubits[0] is the most significant bit of the
// matrix index.
template <unsigned K>
void multiply_k(StateVec& s, const std::uint8_t* qubits, const ComplexMatrix& m) {
  constexpr unsigned G = 1u << K;
  // The matrix in row-major local storage, and the offset of each group member m.
  double mre[G][G], mim[G][G];
  for (unsigned r = 0; r < G; ++r) {
    for (unsigned c = 0; c < G; ++c) {
      mre[r][c] = m.at(r, c).re.v;
      mim[r][c] = m.at(r, c).im.v;
    }
  }
  std::size_t offset[G];
  // Example K = 2, qubits {3, 0}: idx 1 gives offset 1, idx 2 gives 8, idx 3 gives 9.
  for (unsigned idx = 0; idx < G; ++idx) {
    std::size_t off = 0;
    for (unsigned j = 0; j < K; ++j) {
      if (idx >> (K - 1 - j) & 1) {
        off |= std::size_t{1} << qubits[j];
      }
    }
    offset[idx] = off;
  }
  unsigned sorted[K];
  std::copy(qubits, qubits + K, sorted);
  std::sort(sorted, sorted + K);

  double* re = &s.re_data()->v;
  double* im = &s.im_data()->v;
  const std::size_t groups = s.len() >> K;
  for (std::size_t i = 0; i < groups; ++i) {
    // Inserts a zero bit at each target position, lowest first, so each later insertion sees the
    // shifted index. Example K = 1, sorted {1}, i = 3: low = 1, base = (2 << 1) | 1 = 5, bit 1
    // clear.
    std::size_t base = i;
    for (unsigned j = 0; j < K; ++j) {
      const std::size_t low = base & ((std::size_t{1} << sorted[j]) - 1);
      base = ((base ^ low) << 1) | low;
    }
    // All 2^K inputs are read before any output is written, so every row uses the old amplitudes.
    double vx[G], vy[G];
    for (unsigned c = 0; c < G; ++c) {
      vx[c] = re[base | offset[c]];
      vy[c] = im[base | offset[c]];
    }
    for (unsigned r = 0; r < G; ++r) {
      double wx = 0.0, wy = 0.0;
      for (unsigned c = 0; c < G; ++c) {
        const double a = mre[r][c], b = mim[r][c];
        wx += a * vx[c] - b * vy[c];
        wy += a * vy[c] + b * vx[c];
      }
      re[base | offset[r]] = wx;
      im[base | offset[r]] = wy;
    }
  }
}

// A product on k qubits needs a square 2^k matrix, e.g. 4 × 4 for k = 2.
void check_matrix_size(const ComplexMatrix& m, std::size_t size) {
  if (m.rows != size || m.cols != size) {
    fail("Matrix must have " + std::to_string(size) + " rows and " + std::to_string(size) + " columns, got " +
         std::to_string(m.rows) + "x" + std::to_string(m.cols));
  }
}

void check_product_shape(std::size_t k, const ComplexMatrix& m) {
  if (k < 1 || k > 3) {
    fail("Unsupported number of qubits: " + std::to_string(k));
  }
  check_matrix_size(m, std::size_t{1} << k);
}

}  // namespace

// `multiply_k` walks the Qreal arrays as doubles, which needs the two types to have the same size.
static_assert(sizeof(Qreal) == sizeof(double));

std::span<const GateKernel> gate_funcs() { return GATE_FUNCS; }

const GateKernel* find_kernel(Gate16 gate) { return gate.idx < 16 ? kernel_index().by_handle[gate.idx] : nullptr; }

// The count check comes before the state's qubit check, so a wrong-length list is reported first.
void run_kernel(const GateKernel& kernel, StateVec& state, std::span<const std::uint8_t> qubits) {
  if (qubits.size() != kernel.nqubits) {
    fail(std::string(kernel.name) + ": could not convert the qubit list to an array of " +
         std::to_string(kernel.nqubits) + " (got " + std::to_string(qubits.size()) + " qubits)");
  }
  state.check_qubits(qubits);
  kernel.run(state, qubits.data());
}

// Each public entry runs the table entry at its position; the indices must follow `GATE_FUNCS`.
#define VARNOK_DEFINE_KERNEL(fn, index) \
  void fn(StateVec& state, std::span<const std::uint8_t> qubits) { run_kernel(GATE_FUNCS[index], state, qubits); }
VARNOK_DEFINE_KERNEL(perform_h_gate, 0)
VARNOK_DEFINE_KERNEL(perform_x_gate, 1)
VARNOK_DEFINE_KERNEL(perform_z_gate, 2)
VARNOK_DEFINE_KERNEL(perform_t_gate, 3)
VARNOK_DEFINE_KERNEL(perform_tdg_gate, 4)
VARNOK_DEFINE_KERNEL(perform_s_gate, 5)
VARNOK_DEFINE_KERNEL(perform_sdg_gate, 6)
VARNOK_DEFINE_KERNEL(perform_swap_gate, 7)
VARNOK_DEFINE_KERNEL(perform_cx_gate, 8)
#undef VARNOK_DEFINE_KERNEL

void phase_unchecked(StateVec& state, unsigned qubit, const QComplex& e) {
  // Multiplies the amplitudes that have `qubit` set by e, with no qubit checks.
  const double a = e.re.v, b = e.im.v;
  for_each_upper(state, qubit, [a, b](Qreal& x, Qreal& y) {
    const double x0 = x.v, y0 = y.v;
    // As the general product computes row 1: 0 times the lower amplitude, plus e times this one.
    x = Qreal(a * x0 - b * y0);
    y = Qreal(a * y0 + b * x0);
  });
}

void multiply_unchecked(StateVec& state, std::span<const std::uint8_t> qubits, const ComplexMatrix& matrix) {
  // The count picks a compile-time K, so the group arrays in `multiply_k` stay fixed-size; other
  // counts fail.
  switch (qubits.size()) {
    case 1:
      multiply_k<1>(state, qubits.data(), matrix);
      break;
    case 2:
      multiply_k<2>(state, qubits.data(), matrix);
      break;
    case 3:
      multiply_k<3>(state, qubits.data(), matrix);
      break;
    default:
      fail("Unsupported number of qubits: " + std::to_string(qubits.size()));
  }
}

void StateVec::multiply(std::span<const std::uint8_t> qubits, const ComplexMatrix& matrix) {
  check_product_shape(qubits.size(), matrix);
  check_qubits(qubits);
  multiply_unchecked(*this, qubits, matrix);
}

// A gate with a kernel never has its matrix consulted.
void StateVec::apply(std::span<const std::uint8_t> qubits, Gate16 gate) {
  if (const GateKernel* k = find_kernel(gate)) {
    run_kernel(*k, *this, qubits);
  } else {
    multiply(qubits, gate.matrix());
  }
}

void apply_bound(StateVec& state, std::span<const std::uint8_t> qubits, Gate16 gate, const SymbolBinding& binding) {
  // Symbolic gates only ever get their forward matrix here.
  if (gate.is_symbolic()) {
    state.multiply(qubits, binding.matrix(gate, false));
  } else {
    state.apply(qubits, gate);
  }
}

ResolvedGate ResolvedGate::resolve(Gate16 gate, std::span<const std::uint8_t> qubits, unsigned num_qubits,
                                   const SymbolBinding* binding, bool adjoint) {
  ResolvedGate r;
  // A symbolic gate's matrix comes from the binding, forwards or adjoint; `r.matrix` points at
  // what the binding returns and is not owned.
  if (const SymbolicGate* symbolic = gate.symbolic_gate()) {
    if (binding == nullptr) {
      gate.refuse_symbolic("needs values for its symbols to act on a state; an evaluator binds them");
    }
    r.matrix = &binding->matrix(gate, adjoint);
    check_product_shape(qubits.size(), *r.matrix);
    // RZ and U1 family gates are flagged as phase gates.
    r.phase = symbolic->family == SymbolicFamily::RZ || symbolic->family == SymbolicFamily::U1;
  } else if (adjoint) {
    // A fixed gate's adjoint resolves as the adjoint gate applied forwards; that call does the
    // qubit checks.
    return resolve(gate.adjoint(), qubits, num_qubits);
  } else if (const GateKernel* k = find_kernel(gate)) {
    if (qubits.size() != k->nqubits) {
      fail(std::string(k->name) + ": could not convert the qubit list to an array of " + std::to_string(k->nqubits) +
           " (got " + std::to_string(qubits.size()) + " qubits)");
    }
    r.kernel = k->run;
  } else {
    r.matrix = &gate.matrix();
    check_product_shape(qubits.size(), *r.matrix);
  }
  // Every qubit must be below `num_qubits` and differ from the earlier ones; checked pairwise, at
  // most three arguments for a product.
  for (std::size_t i = 0; i < qubits.size(); ++i) {
    if (qubits[i] >= num_qubits) {
      fail("Qubit index " + std::to_string(qubits[i]) + " is out of range for a state of " +
           std::to_string(num_qubits) + " qubits");
    }
    for (std::size_t j = 0; j < i; ++j) {
      check(qubits[i] != qubits[j], "Qubit arguments must be unique");
    }
    r.qubits[i] = qubits[i];
  }
  r.nqubits = static_cast<std::uint8_t>(qubits.size());
  return r;
}

}  // namespace varnok

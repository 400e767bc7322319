/*
 * Builds the matrices of symbolic gates at bound values and caches them per binding.
 * symbolic_entries evaluates each angle expression against a value array and writes 4 or 16
 * entries, row by row. symbolic_matrix copies them into a ComplexMatrix; angle_entries,
 * angle_matrix and matrix_at only prepare a value array for it. SymbolBinding::matrix finds a
 * gate's slot in a two-level table of atomic pointers. On a slot's first use, fill computes the
 * matrix with its conjugate transpose and publishes the pair by compare-exchange, so racing
 * callers all get the one stored pair.
 */
#include "circuit/symbol_binding.h"

#include <cmath>

#include "util/error.h"

namespace varnok {

namespace {

using cplx = std::complex<double>;

/// e^{iθ}
cplx phase(double theta) { return {std::cos(theta), std::sin(theta)}; }

void set2x2(cplx* out, cplx a, cplx b, cplx c, cplx d) {
  out[0] = a;
  out[1] = b;
  out[2] = c;
  out[3] = d;
}

}  // namespace

void symbolic_entries(const SymbolicGate& gate, const double* values, cplx* out) {
  // Every family reads angle 0. c and s are of its half angle, for the halved families; RZ, U1, U2
  // and CP use the full angle through phase(t).
  const double t = gate.angles[0].value(values);
  const double c = std::cos(t / 2), s = std::sin(t / 2);
  const cplx o(0, 0), l(1, 0), is(0, s);
  const auto diag4 = [out, o](cplx a, cplx b, cplx cc, cplx d) {
    const cplx m[16] = {a, o, o, o, o, b, o, o, o, o, cc, o, o, o, o, d};
    std::copy(m, m + 16, out);
  };
  switch (gate.family) {
    case SymbolicFamily::RZ:  // the phase gate diag(1, e^{iθ})
    case SymbolicFamily::U1:
      set2x2(out, l, o, o, phase(t));
      return;
    case SymbolicFamily::RX:
      set2x2(out, c, -is, -is, c);
      return;
    case SymbolicFamily::RY:
      set2x2(out, c, -s, s, c);
      return;
    case SymbolicFamily::U2: {
      // 1/√2. U2 has no θ, so its first angle t serves as φ and angles[1] is λ.
      const double r = 0.7071067811865476;
      const double lambda = gate.angles[1].value(values);
      set2x2(out, r, -r * phase(lambda), r * phase(t), r * phase(t + lambda));
      return;
    }
    case SymbolicFamily::U3: {
      const double phi = gate.angles[1].value(values), lambda = gate.angles[2].value(values);
      set2x2(out, c, -s * phase(lambda), s * phase(phi), c * phase(phi + lambda));
      return;
    }
    case SymbolicFamily::RXX: {
      // X⊗X swaps 00↔11 and 01↔10, so −is fills the anti-diagonal and c the diagonal.
      const cplx m[16] = {c, o, o, -is, o, c, -is, o, o, -is, c, o, -is, o, o, c};
      std::copy(m, m + 16, out);
      return;
    }
    case SymbolicFamily::RYY: {
      // Y⊗Y has −1 at the corners and +1 on the anti-diagonal's middle.
      const cplx m[16] = {c, o, o, is, o, c, -is, o, o, -is, c, o, is, o, o, c};
      std::copy(m, m + 16, out);
      return;
    }
    case SymbolicFamily::RZZ: {
      // Z⊗Z is +1 on 00 and 11 and −1 on 01 and 10, hence this pattern; e.g. t = π gives diag(−i,
      // i, i, −i).
      const cplx even = phase(-t / 2), odd = phase(t / 2);
      diag4(even, odd, odd, even);
      return;
    }
    case SymbolicFamily::CP:
      diag4(l, l, l, phase(t));
      return;
  }
  fail("unknown symbolic family");
}

ComplexMatrix symbolic_matrix(const SymbolicGate& gate, const double* values) {
  cplx e[16];
  symbolic_entries(gate, values, e);
  const std::size_t n = std::size_t{1} << gate.nqubits();
  ComplexMatrix m{n, n, std::vector<QComplex>(n * n)};
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      m.at(r, c) = {e[r * n + c].real(), e[r * n + c].imag()};
    }
  }
  return m;
}

std::array<cplx, 4> angle_entries(AngleFamily family, double theta) {
  // SymbolExpr{} is the single symbol p0, so theta goes in v[0]; the three rotation families are
  // one-qubit, so four entries fill out.
  SymbolBinding::Values v{};
  v[0] = theta;
  std::array<cplx, 4> out;
  symbolic_entries(SymbolicGate::of(SymbolicAngle{family, SymbolExpr{}}), v.data(), out.data());
  return out;
}

ComplexMatrix angle_matrix(AngleFamily family, double theta) {
  SymbolBinding::Values v{};
  v[0] = theta;
  return symbolic_matrix(SymbolicGate::of(SymbolicAngle{family, SymbolExpr{}}), v.data());
}

ComplexMatrix matrix_at(Gate16 gate, std::span<const double> values) {
  const SymbolicGate* symbolic = gate.symbolic_gate();
  if (symbolic == nullptr) {
    return gate.matrix();
  }
  SymbolBinding::Values v{};
  for (std::size_t k = 0; k < values.size() && k < v.size(); ++k) {
    v[k] = values[k];
  }
  return symbolic_matrix(*symbolic, v.data());
}

std::shared_ptr<const SymbolBinding> SymbolBinding::create(const Values& values) {
  // Shared by all bindings; since it starts at 1, id 0 marks only a binding not made by create.
  static std::atomic<std::uint64_t> next_id{1};
  auto b = std::make_shared<SymbolBinding>();
  b->values_ = values;
  b->id_ = next_id.fetch_add(1, std::memory_order_relaxed);
  return b;
}

SymbolBinding::~SymbolBinding() {
  for (std::atomic<Chunk*>& c : chunks_) {
    Chunk* chunk = c.load(std::memory_order_acquire);
    if (chunk == nullptr) {
      continue;
    }
    for (std::atomic<const Bound*>& slot : *chunk) {
      delete slot.load(std::memory_order_acquire);
    }
    delete chunk;
  }
}

const ComplexMatrix& SymbolBinding::matrix(Gate16 gate, bool adjoint) const {
  // The upper bits of idx pick one of 256 chunks and the low eight bits a slot, e.g. idx 0x1234 →
  // chunk 0x12, slot 0x34; idx must be below 1 << 16.
  std::atomic<Chunk*>& chunk_slot = chunks_[gate.idx >> CHUNK_BITS];
  Chunk* chunk = chunk_slot.load(std::memory_order_acquire);
  if (chunk == nullptr) [[unlikely]] {
    auto made = std::make_unique<Chunk>();
    for (std::atomic<const Bound*>& slot : *made) {
      slot.store(nullptr, std::memory_order_relaxed);
    }
    // If another thread installed a chunk first, the failed exchange loads its pointer into chunk
    // and made frees the spare, so every caller goes on with the installed array.
    if (chunk_slot.compare_exchange_strong(chunk, made.get(), std::memory_order_acq_rel)) {
      chunk = made.release();
    }
  }
  std::atomic<const Bound*>& slot = (*chunk)[gate.idx & ((1u << CHUNK_BITS) - 1)];
  const Bound* bound = slot.load(std::memory_order_acquire);
  if (bound == nullptr) [[unlikely]] {
    bound = &fill(gate, slot);
  }
  return adjoint ? bound->adjoint : bound->forward;
}

const SymbolBinding::Bound& SymbolBinding::fill(Gate16 gate, std::atomic<const Bound*>& slot) const {
  const SymbolicGate* symbolic = gate.symbolic_gate();
  if (symbolic == nullptr) {
    fail("a symbol binding holds matrices of symbolic gates only, not of " + gate.display());
  }
  auto made = std::make_unique<Bound>();
  made->forward = symbolic_matrix(*symbolic, values_.data());
  const std::size_t n = made->forward.rows;
  made->adjoint = made->forward;
  // Conjugate transpose: forward (r, c) goes conjugated to adjoint (c, r), e.g. rx's −is at (0, 1)
  // becomes +is at (1, 0).
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      const QComplex& x = made->forward.at(r, c);
      made->adjoint.at(c, r) = QComplex{x.re, -x.im};
    }
  }
  const Bound* expected = nullptr;
  // A slot only ever goes from null to one Bound, so the reference that matrix returns stays valid
  // until the binding is destroyed; on a lost race made frees the spare.
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    return *made.release();
  }
  return *expected;  // another thread filled it first
}

}  // namespace varnok

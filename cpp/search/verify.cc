#include "search/verify.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>

#include "circuit/symbol_binding.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/thread_pool.h"

namespace varnok {

namespace {

using cplx = std::complex<double>;

/// A gate's matrix in plain doubles, row-major, at most 4 x 4.
struct GateMatrix {
  unsigned nqargs = 0;
  std::array<cplx, 16> m{};
};

GateMatrix to_gate_matrix(Gate16 g, const ComplexMatrix& matrix) {
  GateMatrix out;
  out.nqargs = g.nqargs();
  check(out.nqargs <= 2 && matrix.rows == (std::size_t{1} << out.nqargs) && matrix.cols == matrix.rows,
        "a gate of more than two qubits has no compact instruction");
  for (std::size_t r = 0; r < matrix.rows; ++r) {
    for (std::size_t c = 0; c < matrix.cols; ++c) {
      const QComplex& v = matrix.at(r, c);
      out.m[r * matrix.rows + c] = cplx(v.re.v, v.im.v);
    }
  }
  return out;
}

GateMatrix gate_matrix(Gate16 g) { return to_gate_matrix(g, g.matrix()); }

/// A symbolic gate's matrix with the symbols at `values`, computed in place (this runs for every
/// symbolic instruction at every grid point).
GateMatrix gate_matrix_at(const SymbolicGate& gate, const double* values) {
  GateMatrix out;
  out.nqargs = gate.nqubits();
  symbolic_entries(gate, values, out.m.data());
  return out;
}

/// Gate matrices looked up once per gate and call; safe to share between workers once filled.
class GateMatrices {
 public:
  /// Fills the table for every gate the set uses, so that workers only read it.
  explicit GateMatrices(const ECCs& eccs) {
    for (const EccView ecc : eccs) {
      for (const MemberView m : ecc) {
        for (const Instr32& i : m.instrs) {
          if (i.gate.idx >= table_.size()) {
            table_.resize(std::size_t{i.gate.idx} + 1);
          }
          if (!table_[i.gate.idx] && !i.gate.is_symbolic()) {
            table_[i.gate.idx] = gate_matrix(i.gate);
          }
        }
      }
    }
  }
  [[nodiscard]] const GateMatrix& operator()(Gate16 g) const { return *table_[g.idx]; }

 private:
  std::vector<std::optional<GateMatrix>> table_;
};

void apply_one(std::vector<cplx>& u, std::size_t dim, const GateMatrix& g, unsigned q) {
  const std::size_t bit = std::size_t{1} << q;
  const cplx m00 = g.m[0], m01 = g.m[1], m10 = g.m[2], m11 = g.m[3];
  for (std::size_t r = 0; r < dim; ++r) {
    if (r & bit) {
      continue;
    }
    cplx* row0 = &u[r * dim];
    cplx* row1 = &u[(r | bit) * dim];
    for (std::size_t c = 0; c < dim; ++c) {
      const cplx a = row0[c], b = row1[c];
      row0[c] = m00 * a + m01 * b;
      row1[c] = m10 * a + m11 * b;
    }
  }
}

void apply_two(std::vector<cplx>& u, std::size_t dim, const GateMatrix& g, unsigned q0, unsigned q1) {
  // The first qubit is the high bit of the gate's matrix index.
  const std::size_t b0 = std::size_t{1} << q0, b1 = std::size_t{1} << q1;
  for (std::size_t r = 0; r < dim; ++r) {
    if (r & (b0 | b1)) {
      continue;
    }
    cplx* rows[4] = {&u[r * dim], &u[(r | b1) * dim], &u[(r | b0) * dim], &u[(r | b0 | b1) * dim]};
    for (std::size_t c = 0; c < dim; ++c) {
      const cplx in[4] = {rows[0][c], rows[1][c], rows[2][c], rows[3][c]};
      for (unsigned s = 0; s < 4; ++s) {
        rows[s][c] = g.m[4 * s] * in[0] + g.m[4 * s + 1] * in[1] + g.m[4 * s + 2] * in[2] + g.m[4 * s + 3] * in[3];
      }
    }
  }
}

/// `out` = the circuit's unitary, symbolic gates with the symbols at `values` (refused when null);
/// `scratch` is reused storage for the permutation step.
void unitary_into(std::span<const Instr32> instrs, Permut32 perm, unsigned nqubits, const GateMatrices* cached,
                  const double* values, Unitary& out, std::vector<cplx>& scratch) {
  check(nqubits <= Permut32::MAX_LEN, "a unitary of more than 8 qubits");
  check(perm.len() == nqubits, "a permutation whose length is not the qubit count");
  const std::size_t dim = std::size_t{1} << nqubits;
  out.nqubits = nqubits;
  out.entries.assign(dim * dim, cplx(0, 0));
  for (std::size_t i = 0; i < dim; ++i) {
    out.entries[i * dim + i] = 1;
  }
  for (const Instr32& instr : instrs) {
    const unsigned n = instr.qargs.len();
    for (unsigned k = 0; k < n; ++k) {
      check(instr.qargs.slots[k] < nqubits, "an instruction on a qubit past the qubit count");
    }
    const SymbolicGate* angle = instr.gate.symbolic_gate();
    if (angle != nullptr && values == nullptr) {
      instr.gate.refuse_symbolic("has a symbolic angle: a unitary needs values for its symbols");
    }
    const GateMatrix own = angle != nullptr    ? gate_matrix_at(*angle, values)
                           : cached == nullptr ? gate_matrix(instr.gate)
                                               : GateMatrix{};
    const GateMatrix& g = angle != nullptr || cached == nullptr ? own : (*cached)(instr.gate);
    check(g.nqargs == n, "an instruction whose qubit count is not its gate's");
    if (n == 1) {
      apply_one(out.entries, dim, g, instr.qargs.slots[0]);
    } else if (n == 2) {
      apply_two(out.entries, dim, g, instr.qargs.slots[0], instr.qargs.slots[1]);
    }
    // A gate without qubits is a global phase: nothing to apply.
  }
  if (!perm.is_identity()) {
    // Bit i of a basis index moves to bit perm(i): row r becomes row image(r).
    scratch.assign(out.entries.size(), cplx(0, 0));
    for (std::size_t r = 0; r < dim; ++r) {
      std::size_t image = 0;
      for (unsigned i = 0; i < nqubits; ++i) {
        image |= ((r >> i) & 1) << perm.get(i);
      }
      std::copy_n(&out.entries[r * dim], dim, &scratch[image * dim]);
    }
    out.entries.swap(scratch);
  }
}

/// How often each symbol occurs in the circuit, over every angle of every gate (p_i+p_i counts
/// twice).
std::array<unsigned, MAX_SYMBOLS> symbol_occurrences(std::span<const Instr32> instrs) {
  std::array<unsigned, MAX_SYMBOLS> occ{};
  for (const Instr32& i : instrs) {
    if (const SymbolicGate* g = i.gate.symbolic_gate()) {
      for (unsigned k = 0; k < MAX_SYMBOLS; ++k) {
        occ[k] += g->occurrences(k);
      }
    }
  }
  return occ;
}

/// The members (by position) that differ from the first for some value of the symbols.
///
/// Degree bounds, per occurrence of a symbol θ in one angle of one gate, in u = e^{iθ} and
/// w = e^{iθ/2} = √u (c = cos(θ/2) and s = sin(θ/2) are (w ± 1/w)/2 and (w − 1/w)/2i):
///   rz(θ), u1(θ), cp(θ), u2's φ and λ, u3's φ and λ: entries 1 or e^{iθ}, powers u^0 and u^1;
///   rx(θ), ry(θ), rxx(θ), ryy(θ), rzz(θ), u3's θ: entries c, s, e^{±iθ/2}, powers w^−1 to w^1.
/// In w every occurrence spans at most two powers (u = w^2), so each entry of U_first·U_j† is a
/// Laurent polynomial in w_k spanning 2·D_k + 1 powers, D_k the occurrences of p_k in both
/// circuits; it vanishes (off the diagonal) or is constant along the diagonal everywhere when it
/// does so at 2·D_k + 1 distinct w_k per symbol. A symbol that no halved angle uses enters through
/// u_k alone, with D_k + 1 powers, so D_k + 1 distinct u_k suffice. One grid serves the class:
/// D_k = occurrences in the first member plus the most in any other. It takes the roots of unity
/// for w_k (θ_k = 4π·m/(2·D_k + 1)) or u_k (θ_k = 2π·m/(D_k + 1)), on which interpolation is a
/// discrete Fourier transform and so amplifies the tolerance by at most the number of points.
std::vector<std::size_t> differ_for_some_angles(std::span<const MemberView> members, unsigned nqubits,
                                                const GateMatrices* cached, Unitary& first, Unitary& other,
                                                std::vector<cplx>& scratch) {
  std::array<unsigned, MAX_SYMBOLS> most{};
  for (std::size_t j = 1; j < members.size(); ++j) {
    const auto occ = symbol_occurrences(members[j].instrs);
    for (unsigned k = 0; k < MAX_SYMBOLS; ++k) {
      most[k] = std::max(most[k], occ[k]);
    }
  }
  const auto occ_first = symbol_occurrences(members[0].instrs);
  std::uint8_t halved = 0;  // symbols that a halved angle uses: their entries go by half angles
  for (const MemberView& member : members) {
    for (const Instr32& i : member.instrs) {
      if (const SymbolicGate* g = i.gate.symbolic_gate()) {
        halved = static_cast<std::uint8_t>(halved | g->halved_mask());
      }
    }
  }
  std::array<unsigned, MAX_SYMBOLS> points{};  // grid points per symbol
  std::array<double, MAX_SYMBOLS> period{};
  for (unsigned k = 0; k < MAX_SYMBOLS; ++k) {
    const bool half = (halved >> k & 1) != 0;
    points[k] = (half ? 2 : 1) * (occ_first[k] + most[k]) + 1;
    period[k] = (half ? 4 : 2) * std::numbers::pi;
  }
  std::vector<std::uint8_t> differs(members.size(), 0);
  std::array<unsigned, MAX_SYMBOLS> m{};  // the grid point, one digit per symbol
  std::array<double, MAX_SYMBOLS> values{};
  while (true) {
    for (unsigned k = 0; k < MAX_SYMBOLS; ++k) {
      values[k] = period[k] * m[k] / points[k];
    }
    unitary_into(members[0].instrs, members[0].perm, nqubits, cached, values.data(), first, scratch);
    for (std::size_t j = 1; j < members.size(); ++j) {
      if (differs[j] == 0) {
        unitary_into(members[j].instrs, members[j].perm, nqubits, cached, values.data(), other, scratch);
        differs[j] = !equal_up_to_phase(other, first);
      }
    }
    unsigned k = 0;
    while (k < MAX_SYMBOLS && ++m[k] == points[k]) {
      m[k++] = 0;
    }
    if (k == MAX_SYMBOLS) {
      break;
    }
  }
  std::vector<std::size_t> out;
  for (std::size_t j = 1; j < members.size(); ++j) {
    if (differs[j] != 0) {
      out.push_back(j);
    }
  }
  return out;
}

bool uses_symbols(const EccView& ecc) {
  for (const MemberView m : ecc) {
    for (const Instr32& i : m.instrs) {
      if (i.gate.is_symbolic()) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Unitary circuit_unitary(std::span<const Instr32> instrs, Permut32 perm, unsigned nqubits) {
  Unitary u;
  std::vector<cplx> scratch;
  unitary_into(instrs, perm, nqubits, nullptr, nullptr, u, scratch);
  return u;
}

Unitary circuit_unitary_at(std::span<const Instr32> instrs, Permut32 perm, unsigned nqubits,
                           std::span<const double> values) {
  std::array<double, MAX_SYMBOLS> v{};
  std::copy_n(values.begin(), std::min<std::size_t>(values.size(), MAX_SYMBOLS), v.begin());
  Unitary u;
  std::vector<cplx> scratch;
  unitary_into(instrs, perm, nqubits, nullptr, v.data(), u, scratch);
  return u;
}

bool equivalent_for_all_angles(const EccMember& a, const EccMember& b, unsigned nqubits) {
  Unitary ua, ub;
  std::vector<cplx> scratch;
  const MemberView pair[2] = {{a.instrs, a.perm}, {b.instrs, b.perm}};
  return differ_for_some_angles(pair, nqubits, nullptr, ua, ub, scratch).empty();
}

bool equal_up_to_phase(const Unitary& a, const Unitary& b, double tolerance) {
  if (a.nqubits != b.nqubits || a.entries.size() != b.entries.size() || a.entries.empty()) {
    return a.nqubits == b.nqubits && a.entries.size() == b.entries.size();
  }
  // The phase from b's largest entry: a unitary has one of magnitude at least 1/sqrt(dim).
  std::size_t k = 0;
  for (std::size_t i = 1; i < b.entries.size(); ++i) {
    if (std::norm(b.entries[i]) > std::norm(b.entries[k])) {
      k = i;
    }
  }
  if (std::abs(b.entries[k]) < tolerance) {
    return false;
  }
  const cplx phase = a.entries[k] / b.entries[k];
  if (!(std::abs(std::abs(phase) - 1) <= tolerance)) {
    return false;
  }
  const double limit = tolerance * tolerance;
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (!(std::norm(a.entries[i] - phase * b.entries[i]) <= limit)) {  // NaN fails too
      return false;
    }
  }
  return true;
}

std::vector<UnsoundClass> verify_eccs(const ECCs& eccs) {
  // Only classes with something to compare; one chunk is a few milliseconds of work at most.
  std::vector<std::size_t> work;
  for (std::size_t k = 0; k < eccs.size(); ++k) {
    if (eccs[k].size() >= 2) {
      work.push_back(k);
    }
  }
  const GateMatrices matrices(eccs);
  const unsigned nqubits = static_cast<unsigned>(std::min<std::size_t>(eccs.nqubits, 255));
  const std::size_t chunk = std::max<std::size_t>(1, 4096 >> (2 * std::min(nqubits, 6u)));
  const std::size_t chunks = (work.size() + chunk - 1) / chunk;
  std::vector<std::vector<UnsoundClass>> found(chunks);
  parallel_for(chunks, [&](std::size_t c) {
    poll_interrupt();
    Unitary first, other;
    std::vector<cplx> scratch;
    std::vector<MemberView> members;
    const std::size_t end = std::min(work.size(), (c + 1) * chunk);
    for (std::size_t w = c * chunk; w < end; ++w) {
      const EccView ecc = eccs[work[w]];
      members.assign(ecc.begin(), ecc.end());
      UnsoundClass bad{work[w], {}};
      if (uses_symbols(ecc)) {
        bad.members = differ_for_some_angles(members, nqubits, &matrices, first, other, scratch);
      } else {
        unitary_into(members[0].instrs, members[0].perm, nqubits, &matrices, nullptr, first, scratch);
        for (std::size_t j = 1; j < members.size(); ++j) {
          unitary_into(members[j].instrs, members[j].perm, nqubits, &matrices, nullptr, other, scratch);
          if (!equal_up_to_phase(other, first)) {
            bad.members.push_back(j);
          }
        }
      }
      if (!bad.members.empty()) {
        found[c].push_back(std::move(bad));
      }
    }
  });
  std::vector<UnsoundClass> out;
  for (std::vector<UnsoundClass>& f : found) {
    for (UnsoundClass& u : f) {
      out.push_back(std::move(u));
    }
  }
  return out;
}

std::vector<std::uint64_t> class_keys(const ECCs& eccs, const Evaluator& evaluator, std::size_t min_members,
                                      std::vector<std::pair<std::size_t, std::uint64_t>>* near) {
  std::vector<std::size_t> work;
  for (std::size_t k = 0; k < eccs.size(); ++k) {
    const EccView ecc = eccs[k];
    if (!ecc.empty() && ecc.size() >= min_members) {
      for (const Instr32& i : ecc[0].instrs) {
        check(i.largest_qubit() < evaluator.nqubits(), "a circuit on more qubits than the evaluator's");
      }
      work.push_back(k);
    }
  }
  std::vector<std::uint64_t> keys(work.size());
  constexpr std::size_t CHUNK = 256;
  const std::size_t chunks = (work.size() + CHUNK - 1) / CHUNK;
  // Per chunk, so that the workers never share a list and the result keeps the classes' order.
  std::vector<std::vector<std::pair<std::size_t, std::uint64_t>>> chunk_near(near != nullptr ? chunks : 0);
  parallel_for(chunks, [&](std::size_t c) {
    poll_interrupt();
    Evaluation scratch;
    std::vector<std::uint64_t> others;
    const std::size_t end = std::min(work.size(), (c + 1) * CHUNK);
    for (std::size_t w = c * CHUNK; w < end; ++w) {
      evaluator.evaluate_into(eccs[work[w]][0].instrs, scratch);
      if (near == nullptr) {
        keys[w] = scratch.key.hash_value();
      } else {
        keys[w] = scratch.key.hash_value_and_neighbours(others);
        for (const std::uint64_t k : others) {
          chunk_near[c].emplace_back(w, k);
        }
      }
    }
  });
  if (near != nullptr) {
    near->clear();
    for (const auto& part : chunk_near) {
      near->insert(near->end(), part.begin(), part.end());
    }
  }
  return keys;
}

}  // namespace varnok

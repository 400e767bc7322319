/*
 * Checks gate application four ways: the 1-, 2- and 3-qubit general product against a full
 * operator built independently, each of the nine kernels against the general product of its own
 * matrix, the fixed kernel formulas against hand-written doubles, and bad qubit lists and matrix
 * sizes against their exact error messages. The last suite checks that bound symbolic rz and u1
 * gates take the phase path with the general product's amplitudes and hash, that other symbolic
 * families keep the binding's matrix, and that an unbound symbolic gate is refused.
 */
#include "state/gate_kernels.h"

#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/testing.h"

namespace varnok {
namespace {

using C = std::complex<double>;

/// Independent model: the full 2^n x 2^n operator of `m` on `qubits` (first qubit = most significant
/// matrix bit), applied densely.
std::vector<C> dense_apply(const StateVec& s, const std::vector<std::uint8_t>& qubits, const ComplexMatrix& m) {
  const std::size_t n = s.len();
  const std::size_t k = qubits.size();
  // Bits the gate acts on; two basis indices are coupled only when they agree on every other bit.
  std::size_t gate_mask = 0;
  for (auto q : qubits) {
    gate_mask |= std::size_t{1} << q;
  }
  // Packs the gate qubits' bits of `idx` into a matrix index, first listed qubit most significant:
  // with qubits {2, 0}, idx 0b101 gives 0b11 = 3 and idx 0b100 gives 0b10 = 2.
  const auto sub = [&](std::size_t idx) {
    std::size_t v = 0;
    for (std::size_t j = 0; j < k; ++j) {
      v = v << 1 | (idx >> qubits[j] & 1);
    }
    return v;
  };
  std::vector<C> out(n);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      // Outside the gate's qubits the operator is the identity, so pairs that differ there
      // contribute nothing.
      if ((r & ~gate_mask) != (c & ~gate_mask)) {
        continue;
      }
      const QComplex e = m.at(sub(r), sub(c));
      // Row r of the result sums m(sub(r), sub(c)) times amplitude c over the coupled columns c.
      out[r] += C(e.re.v, e.im.v) * C(s.at(c).re.v, s.at(c).im.v);
    }
  }
  return out;
}

void expect_matches(const StateVec& s, const std::vector<C>& model) {
  ASSERT_EQ(s.len(), model.size());
  for (std::size_t i = 0; i < model.size(); ++i) {
    // Compared through Qreal rather than as raw doubles, with no tolerance.
    EXPECT_EQ(s.at(i).re, Qreal(model[i].real())) << "amplitude " << i;
    EXPECT_EQ(s.at(i).im, Qreal(model[i].imag())) << "amplitude " << i;
  }
}

/// A fixed unitary-free 8x8 matrix with distinct entries, so any index mix-up shows.
ComplexMatrix distinct_matrix(std::size_t size) {
  // Entry (r, c) is 0.01*(r*size+c+1) - 0.003*(c+2r)i: for size 4, entry (1, 2) is 0.07 - 0.012i;
  // the real parts differ for every entry.
  ComplexMatrix m{size, size, std::vector<QComplex>(size * size)};
  for (std::size_t r = 0; r < size; ++r) {
    for (std::size_t c = 0; c < size; ++c) {
      m.at(r, c) = {0.01 * static_cast<double>(r * size + c + 1), -0.003 * static_cast<double>(c + 2 * r)};
    }
  }
  return m;
}

TEST(GateProductTest, ThreeQubitProductMatchesDenseModelOnEveryQubitTriple) {
  Rng64 rng(7);
  const ComplexMatrix m = distinct_matrix(8);
  const unsigned n = 4;
  // Every ordered triple of distinct qubits among 4, 24 in all, each on a fresh random state, so
  // any mix-up between matrix bit order and qubit order shows.
  for (std::uint8_t a = 0; a < n; ++a) {
    for (std::uint8_t b = 0; b < n; ++b) {
      for (std::uint8_t c = 0; c < n; ++c) {
        if (a == b || b == c || a == c) {
          continue;
        }
        StateVec s = StateVec::from_random(rng, n);
        const std::vector<std::uint8_t> qubits{a, b, c};
        const std::vector<C> model = dense_apply(s, qubits, m);
        s.multiply(qubits, m);
        expect_matches(s, model);
      }
    }
  }
}

TEST(GateProductTest, OneAndTwoQubitProductsMatchDenseModel) {
  Rng64 rng(11);
  for (const std::vector<std::uint8_t>& qubits :
       std::vector<std::vector<std::uint8_t>>{{0}, {2}, {0, 1}, {1, 0}, {2, 0}, {1, 2}}) {
    const ComplexMatrix m = distinct_matrix(std::size_t{1} << qubits.size());
    StateVec s = StateVec::from_random(rng, 3);
    const std::vector<C> model = dense_apply(s, qubits, m);
    s.multiply(qubits, m);
    expect_matches(s, model);
  }
}

TEST(GateKernelTest, EveryKernelAgreesWithTheProductOfItsMatrix) {
  Rng64 rng(3);
  // One-qubit kernels run on qubits 0..2; two-qubit kernels on the six ordered pairs of distinct
  // qubits.
  ASSERT_EQ(gate_funcs().size(), 9u);
  for (const GateKernel& k : gate_funcs()) {
    for (std::uint8_t a = 0; a < 3; ++a) {
      for (std::uint8_t b = 0; b < 3; ++b) {
        if (k.nqubits == 1 && b > 0) {
          continue;
        }
        if (k.nqubits == 2 && a == b) {
          continue;
        }
        const std::vector<std::uint8_t> qubits =
            k.nqubits == 1 ? std::vector<std::uint8_t>{a} : std::vector<std::uint8_t>{a, b};
        const StateVec start = StateVec::from_random(rng, 3);
        StateVec by_kernel = start;
        StateVec by_product = start;
        by_kernel.apply(qubits, k.gate);
        by_product.multiply(qubits, k.gate.matrix());
        // The kernel must reproduce the general product of its matrix: whole states compared.
        EXPECT_EQ(by_kernel, by_product) << k.name << " on " << int(a) << "," << int(b);
        // find_kernel hands back the table entry itself, not a copy.
        EXPECT_EQ(find_kernel(k.gate), &k);
      }
    }
  }
  // Y and CZ have no kernel and go through the general product.
  EXPECT_EQ(find_kernel(gates::Y), nullptr);
  EXPECT_EQ(find_kernel(gates::CZ), nullptr);
}

TEST(GateKernelTest, FixedFormulasGiveTheExactDoubles) {
  const double c = FRAC_1_SQRT_2;
  const double x = 0.3, y = -0.7;
  const auto one = [&](Gate16 g) {
    // Amplitude 1 is x + iy (real parts first, imaginary parts second); each phase gate changes
    // only it.
    StateVec s = StateVec::create({0.0, x}, {0.0, y});
    const std::uint8_t q0[] = {0};
    s.apply(q0, g);
    return s.at(1);
  };
  // T multiplies by c + ic: (x+iy)(c+ic) gives x*c - y*c, written as two products, not (x - y)*c,
  // which can round differently.
  EXPECT_EQ(one(gates::T).re.v, x * c - y * c);
  EXPECT_EQ(one(gates::T).im.v, x * c + y * c);
  EXPECT_EQ(one(gates::TDG).re.v, x * c + y * c);
  EXPECT_EQ(one(gates::TDG).im.v, y * c - x * c);
  // S gives (x+iy)i = -y + ix and Sdg gives (x+iy)(-i) = y - ix, with no multiplication to round.
  EXPECT_EQ(one(gates::S).re.v, -y);
  EXPECT_EQ(one(gates::SDG).im.v, -x);
  StateVec h = StateVec::create({x, y}, {y, x});
  const std::uint8_t q0[] = {0};
  h.apply(q0, gates::H);
  // H sums first and multiplies once: amplitude 0 is x+iy and amplitude 1 is y+ix, so the new
  // amplitude 1 has real part (x-y)*c.
  EXPECT_EQ(h.at(0).re.v, (x + y) * c);
  EXPECT_EQ(h.at(1).re.v, (x - y) * c);
  EXPECT_EQ(h.at(1).im.v, (y - x) * c);
}

TEST(GateKernelTest, BadQubitListsAreRefusedBeforeAnyIndexIsFormed) {
  StateVec s = StateVec::random(3);
  const std::uint8_t q200[] = {200};
  const std::uint8_t q3[] = {3};
  const std::uint8_t q11[] = {1, 1};
  const std::uint8_t q0[] = {0};
  const std::uint8_t q012[] = {0, 1, 2};
  const std::uint8_t q0123[] = {0, 1, 2, 3};
  // Range and distinctness are checked for the kernel gate H and for the general-product gates Y
  // and CZ alike.
  EXPECT_EQ(internal_error_of([&] { s.apply(q200, gates::H); }),
            "Qubit index 200 is out of range for a state of 3 qubits");
  EXPECT_EQ(internal_error_of([&] { s.apply(q3, gates::Y); }), "Qubit index 3 is out of range for a state of 3 qubits");
  EXPECT_EQ(internal_error_of([&] { s.apply(q11, gates::CZ); }), "Qubit arguments must be unique");
  // A kernel called directly checks its own argument count and names itself.
  EXPECT_EQ(internal_error_of([&] { perform_cx_gate(s, q0); }),
            "perform_cx_gate: could not convert the qubit list to an array of 2 (got 1 qubits)");
  // Three qubits need an 8x8 matrix, so CX's 4x4 is refused; zero or four qubits are refused even
  // with a matching 1x1 or 16x16 matrix.
  EXPECT_EQ(internal_error_of([&] { s.multiply(q012, gates::CX.matrix()); }),
            "Matrix must have 8 rows and 8 columns, got 4x4");
  EXPECT_EQ(internal_error_of([&] { s.multiply(q0, gates::CX.matrix()); }),
            "Matrix must have 2 rows and 2 columns, got 4x4");
  EXPECT_EQ(internal_error_of([&] { s.multiply({}, ComplexMatrix{1, 1, {QComplex{1, 0}}}); }),
            "Unsupported number of qubits: 0");
  EXPECT_EQ(internal_error_of([&] { s.multiply(q0123, distinct_matrix(16)); }), "Unsupported number of qubits: 4");
}

}  // namespace
}  // namespace varnok

namespace varnok {
namespace {

TEST(SymbolicGates, BoundPhaseGatesTakeThePhasePathWithTheGeneralProductsAmplitudes) {
  Rng64 rng(7);
  // Only the first two values are nonzero.
  const auto binding = SymbolBinding::create({0.9, 2.5, 0, 0, 0, 0, 0, 0});
  for (const char* name : {"rz(p0+p1)", "u1(p0+p1)"}) {
    const Gate16 rz = *Gate16::from_name(name);
    for (const bool adjoint : {false, true}) {
      // The lowest and highest qubit of a 3-qubit state.
      for (const std::uint8_t q : {0, 2}) {
        const std::uint8_t qubits[1] = {q};
        const ResolvedGate r = ResolvedGate::resolve(rz, qubits, 3, binding.get(), adjoint);
        // These resolve to the phase path, which must give the same amplitudes and hash as the
        // general product of the binding's matrix with the same adjoint flag.
        EXPECT_TRUE(r.phase);
        StateVec fast = StateVec::from_random(rng, 3);
        StateVec general = fast;
        r.apply(fast);
        general.multiply(qubits, binding->matrix(rz, adjoint));
        EXPECT_EQ(fast.hash_value(), general.hash_value());
        for (std::size_t i = 0; i < fast.len(); ++i) {
          EXPECT_EQ(fast.at(i), general.at(i)) << i;
        }
      }
    }
  }
  // The other families go through the general product.
  const std::uint8_t q01[2] = {0, 1};
  for (const char* name : {"u3(p0,p1,p2)", "cp(p0)", "rzz(p1)"}) {
    const Gate16 g = *Gate16::from_name(name);
    // The span keeps the first nqargs qubits: {0} for u3, {0, 1} for the two-qubit gates.
    const ResolvedGate r = ResolvedGate::resolve(g, std::span(q01, g.nqargs()), 2, binding.get(), false);
    EXPECT_FALSE(r.phase) << name;
    // The resolved gate points at the binding's own matrix, so the binding must outlive it.
    EXPECT_EQ(r.matrix, &binding->matrix(g, false)) << name;
  }
  const Gate16 rz = *Gate16::from_name("rz(p0+p1)");
  // Without values a symbolic gate does not act on a state.
  const std::uint8_t q0[1] = {0};
  // Without a binding both resolve and StateVec::apply throw InvalidInput.
  EXPECT_THROW((void)ResolvedGate::resolve(rz, q0, 1), InvalidInput);
  StateVec s = StateVec::from_random(rng, 1);
  EXPECT_THROW(s.apply(q0, rz), InvalidInput);
}

}  // namespace
}  // namespace varnok

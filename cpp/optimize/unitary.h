// Exact unitaries of small optimiser circuits, and the equivalence check behind `--verify`.
// Conventions: qubit q is bit q of a state index; a gate's first qubit is the high bit of its own
// matrix index; rz is the textbook diag(e^{-iθ/2}, e^{iθ/2}) and u1 (p) is diag(1, e^{iθ}); the other
// matrices are the README's table. Everything is compared up to global phase.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "optimize/circuit.h"

namespace varnok::opt {

using Complex = std::complex<double>;

/// The most qubits a dense unitary or a compared segment may span (a 2^12 × 2^12 matrix is 256 MiB).
inline constexpr std::uint32_t MAX_UNITARY_QUBITS = 12;

/// The tolerance `equal_up_to_phase` takes by default.
inline constexpr double DEFAULT_PHASE_TOLERANCE = 1e-9;

/// The matrix of one gate, row-major, 2×2 or 4×4. Throws InvalidInput for a fence.
[[nodiscard]] std::vector<Complex> gate_matrix(const Gate& gate);
/// The same matrix written to the front of `out` without allocating; returns its entry count (4 or 16).
std::size_t gate_matrix(const Gate& gate, std::span<Complex, 16> out);

/// Applies a row-major 2^k × 2^k matrix (k = qubits.size(), 1 or 2; qubits[0] the high bit of its
/// index) to a state vector of 2^n amplitudes. The qubits must be distinct and below n.
void apply_matrix(std::span<const Complex> matrix, std::span<const std::uint32_t> qubits, std::span<Complex> state);

/// The dense unitary of a circuit of gates only, row-major: entry i·2^n + j is ⟨i|U|j⟩ with
/// n = circuit.qubits(). Throws InvalidInput for a fence, a qubit out of range or n > MAX_UNITARY_QUBITS.
[[nodiscard]] std::vector<Complex> unitary(const Circuit& circuit);

/// Whether two unitaries of equal size agree up to global phase: with D = A − φB and φ the phase that
/// matches their largest entry of B, every entry of D is at most `tol` in absolute value.
[[nodiscard]] bool unitaries_equal_up_to_phase(std::span<const Complex> a, std::span<const Complex> b, double tol);

/// The most qubits `equal_up_to_phase` simulates together (16 MiB per state vector).
inline constexpr std::uint32_t MAX_COMPARE_QUBITS = 20;

/// Whether two circuits act alike up to global phase, fences included. Both must have as many qubits
/// and classical bits, the same fences in the same order on every qubit (a barrier's qubits taken as a
/// set) and the same measures in the same order into every bit. Each fence then stands for a generic
/// one-qubit unitary on each of its qubits, the same in both circuits, so no gate may cross one; a
/// circuit is a unitary, compared on each group of qubits that gates join (at most MAX_COMPARE_QUBITS)
/// by applying both to three pseudo-random unit states ψ (fixed seeds): the circuits are equal when
/// some φ with |φ| = 1 gives |(Aψ)_i − φ(Bψ)_i| ≤ tol for every amplitude i of every ψ. Circuits that
/// differ pass only if they agree on those states, which for a real difference has probability 0
/// (a difference that acts only on a few of the 2^k basis states shows up scaled by about 2^{−k/2}).
/// Throws InvalidInput for a malformed gate or fence, or a group of too many qubits.
[[nodiscard]] bool equal_up_to_phase(const Circuit& a, const Circuit& b, double tol = DEFAULT_PHASE_TOLERANCE);

}  // namespace varnok::opt

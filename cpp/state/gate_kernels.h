// Gate application: hand-written kernels for the nine gates of the usual search gate set, and the
// dense 1-, 2- and 3-qubit product for every other gate. The floating-point formulas are fixed: they
// decide the quantised amplitudes and with them every hash key.
#pragma once

#include <cstdint>
#include <span>

#include "circuit/gate.h"
#include "circuit/symbol_binding.h"
#include "state/statevec.h"

namespace varnok {

/// 1/sqrt(2) rounded to the nearest double.
inline constexpr double FRAC_1_SQRT_2 = 0.7071067811865476;

/// A kernel body on qubits already checked (count, range, distinctness).
using KernelFn = void (*)(StateVec& state, const std::uint8_t* qubits);

/// One entry of `GATE_FUNCS`.
struct GateKernel {
  Gate16 gate;       ///< the gate it implements
  const char* name;  ///< e.g. "perform_h_gate"
  unsigned nqubits;  ///< qubit arguments it takes
  KernelFn run;      ///< the body
};

/// `GATE_FUNCS`: the nine kernels in insertion order (h, x, z, t, tdg, s, sdg, swap, cx).
[[nodiscard]] std::span<const GateKernel> gate_funcs();
/// The kernel of `gate`, or nullptr when it goes through the general product.
[[nodiscard]] const GateKernel* find_kernel(Gate16 gate);

/// Runs a kernel on `qubits` after checking their count against the kernel and their range.
void run_kernel(const GateKernel& kernel, StateVec& state, std::span<const std::uint8_t> qubits);

void perform_h_gate(StateVec& state, std::span<const std::uint8_t> qubits);
void perform_x_gate(StateVec& state, std::span<const std::uint8_t> qubits);
void perform_z_gate(StateVec& state, std::span<const std::uint8_t> qubits);
void perform_t_gate(StateVec& state, std::span<const std::uint8_t> qubits);
void perform_tdg_gate(StateVec& state, std::span<const std::uint8_t> qubits);
void perform_s_gate(StateVec& state, std::span<const std::uint8_t> qubits);
void perform_sdg_gate(StateVec& state, std::span<const std::uint8_t> qubits);
void perform_swap_gate(StateVec& state, std::span<const std::uint8_t> qubits);
void perform_cx_gate(StateVec& state, std::span<const std::uint8_t> qubits);

/// Applies `gate` to `state` as `StateVec::apply` does, a symbolic gate at the values of `binding`.
void apply_bound(StateVec& state, std::span<const std::uint8_t> qubits, Gate16 gate, const SymbolBinding& binding);

/// The general product on qubits already checked; the matrix size must fit their count.
void multiply_unchecked(StateVec& state, std::span<const std::uint8_t> qubits, const ComplexMatrix& matrix);

/// diag(1, e) on a qubit already checked: the same amplitudes as the general product of that matrix.
void phase_unchecked(StateVec& state, unsigned qubit, const QComplex& e);

/// A gate resolved once for repeated application: its kernel, or its matrix for the general product.
struct ResolvedGate {
  KernelFn kernel = nullptr;              ///< set when the gate has a kernel
  const ComplexMatrix* matrix = nullptr;  ///< otherwise the gate's matrix (records never move)
  std::uint8_t qubits[3] = {0, 0, 0};
  std::uint8_t nqubits = 0;
  bool phase = false;  ///< `matrix` is diag(1, e^{iθ}) (a symbolic rz or u1): only the upper amplitudes change

  /// Checks the qubits against `num_qubits` and the gate's arity, then binds the gate, or its
  /// adjoint with `adjoint`. A symbolic gate takes its matrix from `binding` (which must outlive the
  /// result) and is refused without one.
  [[nodiscard]] static ResolvedGate resolve(Gate16 gate, std::span<const std::uint8_t> qubits, unsigned num_qubits,
                                            const SymbolBinding* binding = nullptr, bool adjoint = false);
  void apply(StateVec& state) const {
    if (kernel != nullptr) {
      kernel(state, qubits);
    } else if (phase) {
      phase_unchecked(state, qubits[0], matrix->at(1, 1));
    } else {
      multiply_unchecked(state, {qubits, nqubits}, *matrix);
    }
  }
};

}  // namespace varnok

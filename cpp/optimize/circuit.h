// The optimiser's circuits: gates with concrete angles on any number of qubits, as read from
// OpenQASM, and the fences (barrier, measure, reset) that no rewrite crosses. Unlike the search's
// compact instructions, gates here are not entries of the gate table: a circuit of 10^5 gates holds
// as many distinct angles, and the table is for the search's gate sets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::opt {

/// Every operation the optimiser handles: the gates of target sets, then the fences.
enum class Op : std::uint8_t {
  H,
  X,
  Y,
  Z,
  S,
  SDG,
  T,
  TDG,
  SX,
  SXDG,  // one qubit, fixed
  CX,
  CZ,
  ECR,
  SWAP,  // two qubits, fixed
  RZ,
  RX,
  RY,
  U1,
  U2,
  U3,  // one qubit, with angles
  RXX,
  RYY,
  RZZ,
  CP,  // two qubits, with angles
  BARRIER,
  MEASURE,
  RESET,  // fences
};
inline constexpr unsigned OP_COUNT = static_cast<unsigned>(Op::RESET) + 1;

struct OpInfo {
  const char* name;     ///< the qelib1.inc name
  std::uint8_t qubits;  ///< qubit operands (0 for a barrier, which takes any number)
  std::uint8_t angles;  ///< angle operands
  bool fence;           ///< barrier, measure, reset
};
[[nodiscard]] const OpInfo& op_info(Op op);
/// The gate a qelib1.inc name stands for among `Op`'s ("p" is u1).
[[nodiscard]] std::optional<Op> op_named(std::string_view name);

/// One operation. Qubits are numbered across all quantum registers in declaration order.
/// A measure keeps its classical bit (numbered across classical registers) in `q[1]`; a barrier keeps
/// the index of its qubit list in `Circuit::barriers` in `q[0]`.
struct Gate {
  Op op = Op::H;
  std::array<std::uint32_t, 2> q{};
  std::array<double, 3> angle{};  ///< radians, as written in the circuit (not reduced)
  friend bool operator==(const Gate&, const Gate&) = default;
};

struct Register {
  std::string name;
  std::uint32_t size = 0;
  friend bool operator==(const Register&, const Register&) = default;
};

struct Circuit {
  std::vector<Register> qregs, cregs;
  std::vector<Gate> gates;
  std::vector<std::vector<std::uint32_t>> barriers;  ///< qubit lists of the barriers
  /// The source line (from 1) of each entry of `gates` as read, or empty when unknown. Code that adds,
  /// removes or reorders gates keeps it parallel to `gates` or clears it; readers use it only when its
  /// size equals that of `gates` (for messages, such as a gate that has no translation).
  std::vector<std::uint32_t> lines;
  /// Per entry of `gates`, the Toffoli (numbered from 1) whose phase gates (t, tdg, or the set's
  /// rotations by ±π/4) it is one of, 0 for any other gate; empty when there is none. A Toffoli's
  /// phase gates may all be negated together (π·abc ≡ −π·abc modulo 2π), which `choose_toffoli_polarities`
  /// uses. Kept parallel to `gates` as `lines` is, or cleared.
  std::vector<std::uint32_t> toffoli;

  [[nodiscard]] std::uint32_t qubits() const {
    std::uint32_t n = 0;
    for (const Register& r : qregs) {
      n += r.size;
    }
    return n;
  }
  [[nodiscard]] std::uint32_t clbits() const {
    std::uint32_t n = 0;
    for (const Register& r : cregs) {
      n += r.size;
    }
    return n;
  }
};

}  // namespace varnok::opt

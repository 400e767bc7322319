// OpenQASM 2.0 in and out for the optimiser.
//
// The reader knows the gates of qelib1.inc (whether or not the file includes it), the built-in U and
// CX, and ecr, ryy and ccz besides. Gates with an `Op` become that op (p → u1, u → u3, cu1 → cp); the
// others are expanded by exact decompositions (id and u0 vanish). User `gate` definitions are inlined
// where used; a definition of a known name whose body has the known gate's unitary (up to phase) keeps
// the known gate, any other shadows it. barrier, measure and reset become fences. `opaque`, `if` and
// includes other than qelib1.inc are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "optimize/circuit.h"

namespace varnok::opt {

/// Bounds that keep a hostile file from exhausting memory or time.
struct QasmLimits {
  std::uint64_t max_operations = 10'000'000;  ///< ops in the circuit, plus the qubits of every barrier
  std::uint32_t max_qubits = 1u << 20;        ///< qubits over all qregs, and bits over all cregs
  std::uint32_t max_gate_depth = 64;          ///< nesting of user gate definitions
  std::uint32_t max_expression_depth = 256;   ///< nesting of an angle expression
};

/// Reads an OpenQASM 2.0 program. Throws DataError "line L, column C: ..." (from 1; the column counts
/// bytes) for anything it cannot read: malformed text, an unknown gate or register, wrong arity, a
/// qubit out of range, an angle that is not a finite number, a refused construct or a limit exceeded.
/// `Circuit::lines` gets each gate's line (that of the statement that produced it).
[[nodiscard]] Circuit parse_qasm(std::string_view text, const QasmLimits& limits = {});

/// Writes a circuit as OpenQASM 2.0: the header, `include "qelib1.inc";`, a `gate` definition for each
/// op used that qelib1.inc lacks (ecr, ryy), the registers, then one statement per line. An angle that
/// is a multiple of π/2^k (k ≤ 16) is written as such (`pi/4`, `-3*pi/8`, `pi`, `0`), any other with 17
/// significant digits, so reading the text back gives the same text. Throws InvalidInput for a circuit
/// it cannot write (a qubit, bit or barrier out of range, an angle not finite, a bad register name).
[[nodiscard]] std::string write_qasm(const Circuit& circuit);

/// An angle as `write_qasm` writes it.
[[nodiscard]] std::string format_angle(double angle);

}  // namespace varnok::opt

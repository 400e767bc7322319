// Gate handles and the process-wide gate table. A gate is a 16-bit handle into an append-only table of
// immutable records; registration deduplicates by quantised matrix, so gates compare by handle alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/symbolic.h"
#include "util/qreal.h"
#include "util/siphash.h"

namespace varnok {

/// A dense complex matrix stored column by column.
struct ComplexMatrix {
  std::size_t rows = 0;        ///< row count
  std::size_t cols = 0;        ///< column count
  std::vector<QComplex> data;  ///< entry (r, c) at index c * rows + r

  [[nodiscard]] const QComplex& at(std::size_t r, std::size_t c) const { return data[c * rows + r]; }
  [[nodiscard]] QComplex& at(std::size_t r, std::size_t c) { return data[c * rows + r]; }
};

/// Largest deviation, entry by entry, of a gate matrix's M^† M from the identity that `create`
/// accepts: rounding in matrices computed in floating point stays far below it.
inline constexpr double UNITARY_TOLERANCE = 1e-6;

/// The largest absolute difference between an entry of M^† M and of the identity (NaN or infinity
/// when the products overflow).
[[nodiscard]] double unitarity_deviation(const ComplexMatrix& m);

/// One record of the gate table. Everything but `adjoint` is fixed at registration.
struct GateData {
  std::string name;                           ///< e.g. "rz"
  std::vector<std::string> params;            ///< symbolic parameters, e.g. {"pi/3"}
  ComplexMatrix matrix;                       ///< the unitary, square with a power-of-two size; empty when symbolic
  std::optional<SymbolicGate> symbolic_gate;  ///< set for a gate of a symbolic family
  std::optional<SymbolicAngle> symbolic;      ///< its rotation view, for rz, rx and ry only
  std::uint8_t symbol_mask = 0;               ///< the symbols its angles use, one bit each
  std::string display;                        ///< name, or name(params...) when there are parameters
  std::uint64_t hash = 0;                     ///< `gate_record_hash` of the record, for deduplication
  unsigned nqargs = 0;                        ///< log2 of the matrix size
  std::atomic<std::int32_t> adjoint{-1};      ///< cached adjoint handle, -1 until first asked for
};

/// The record hash used to find twins: the sizes and the quantised entries, column-major.
[[nodiscard]] std::uint64_t gate_record_hash(const std::string& name, const ComplexMatrix& matrix);

/// The display name of a record: `name` or `name(p1, p2, ...)`.
[[nodiscard]] std::string gate_display_name(const std::string& name, const std::vector<std::string>& params);

/// A handle into the gate table; valid only in the process that made it.
struct Gate16 {
  std::uint16_t idx = 0;  ///< the record's index in the table

  /// Registers a gate, or returns the handle of the gate with the same quantised matrix. A symbolic
  /// family's name with a parameter naming a symbol is refused (InvalidInput): those are the
  /// symbolic gates. A
  /// matrix of the wrong shape or with non-finite entries is an internal error; one that is not
  /// unitary within `UNITARY_TOLERANCE` is refused (InvalidInput) naming the gate.
  [[nodiscard]] static Gate16 create(std::string name, std::vector<std::string> params, ComplexMatrix matrix);
  /// The gate of a symbolic family with these angles, registered on first use. Symbolic gates are
  /// keyed by their display name alone: never merged with a fixed gate or with each other by matrix
  /// (u1(p0) and rz(p0) are two gates). Angles that share a symbol, or a symbol past p7, are
  /// refused (InvalidInput).
  [[nodiscard]] static Gate16 create_symbolic(const SymbolicGate& gate);
  [[nodiscard]] static Gate16 create_symbolic(const SymbolicAngle& angle) {
    return create_symbolic(SymbolicGate::of(angle));
  }
  /// The first gate, in handle order, whose display name is exactly `display`; a symbolic display
  /// name ("rz(p0+p1)") registers its gate on first use, and a malformed one is refused (InvalidInput).
  [[nodiscard]] static std::optional<Gate16> from_name(std::string_view display);
  /// How many records the table holds.
  [[nodiscard]] static std::size_t table_size();

  /// The record; records never move or change, so no lock is needed to read one.
  [[nodiscard]] const GateData& data() const;
  [[nodiscard]] unsigned nqargs() const { return data().nqargs; }
  [[nodiscard]] const std::string& name() const { return data().name; }
  [[nodiscard]] const std::vector<std::string>& params() const { return data().params; }
  /// The fixed matrix; a symbolic gate has none and is refused (InvalidInput).
  [[nodiscard]] const ComplexMatrix& matrix() const {
    const GateData& d = data();
    if (d.symbolic_gate) [[unlikely]] {
      refuse_symbolic("has no fixed matrix: it depends on the symbol values, which an evaluator binds");
    }
    return d.matrix;
  }
  /// The family and angles of a symbolic gate, or nullptr for a fixed gate.
  [[nodiscard]] const SymbolicGate* symbolic_gate() const {
    const GateData& d = data();
    return d.symbolic_gate ? &*d.symbolic_gate : nullptr;
  }
  [[nodiscard]] bool is_symbolic() const { return data().symbolic_gate.has_value(); }
  /// The rotation view of a symbolic rz, rx or ry; nullptr for every other gate, the other
  /// symbolic families included.
  [[nodiscard]] const SymbolicAngle* symbolic() const {
    const GateData& d = data();
    return d.symbolic ? &*d.symbolic : nullptr;
  }
  [[nodiscard]] std::uint8_t symbol_mask() const { return data().symbol_mask; }
  /// The conjugate-transpose gate, registered on first use and cached. A symbolic gate has none in
  /// the table (its angle would need negation) and is refused (InvalidInput).
  [[nodiscard]] Gate16 adjoint() const;
  /// The display name, e.g. "rz(pi/3)".
  [[nodiscard]] const std::string& display() const { return data().display; }
  /// "Gate(17 -> rz(pi/3))".
  [[nodiscard]] std::string debug() const;

  void hash(SipHasher13& h) const { h.write_u16(idx); }
  /// Refuses this symbolic gate: "gate {display} {why}".
  [[noreturn]] void refuse_symbolic(const char* why) const;
  friend constexpr bool operator==(Gate16, Gate16) = default;
  friend constexpr auto operator<=>(Gate16, Gate16) = default;
};

/// Handles of the built-in gates, fixed by the table order.
namespace gates {
inline constexpr Gate16 I{0};
inline constexpr Gate16 H{1};
inline constexpr Gate16 X{2};
inline constexpr Gate16 Z{3};
inline constexpr Gate16 Y{4};
inline constexpr Gate16 S{5};
inline constexpr Gate16 SDG{6};
inline constexpr Gate16 T{7};
inline constexpr Gate16 TDG{8};
inline constexpr Gate16 CX{9};
inline constexpr Gate16 CZ{10};
inline constexpr Gate16 CY{11};
inline constexpr Gate16 CS{12};
inline constexpr Gate16 CSDG{13};
inline constexpr Gate16 SWAP{14};
inline constexpr Gate16 SX{23};
inline constexpr Gate16 SXDG{24};
inline constexpr Gate16 ECR{25};
inline constexpr std::size_t BUILTIN_COUNT = 26;
}  // namespace gates

}  // namespace varnok

// Compact instructions: a gate handle plus two qubit bytes (255 marks an unused slot), 32 bits in all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "circuit/gate.h"
#include "circuit/permutation.h"
#include "util/error.h"
#include "util/siphash.h"

namespace varnok {

/// Up to two qubit indices; used slots come first, 255 marks an unused slot.
struct QArgs16 {
  static constexpr std::uint8_t UNUSED = 255;
  std::uint8_t slots[2] = {UNUSED, UNUSED};  ///< slot 0, slot 1

  /// Missing slots become unused; a third value is an internal error.
  [[nodiscard]] static QArgs16 from_values(std::span<const std::uint8_t> values);

  [[nodiscard]] constexpr unsigned len() const { return slots[0] == UNUSED ? 0 : (slots[1] == UNUSED ? 1 : 2); }
  /// The qubit in slot `i`; an unused slot or a position past 1 is an internal error.
  [[nodiscard]] std::uint8_t operator[](std::size_t i) const {
    check(i < 2, "index out of range: qubit slot position must be 0 or 1");
    check(slots[i] != UNUSED, "Index out of bounds");
    return slots[i];
  }
  friend constexpr bool operator==(const QArgs16&, const QArgs16&) = default;
};

/// A gate applied to up to two qubits. Ordered by the slot bytes (unused after every qubit), then
/// the gate handle, which is exactly the order of the packed word `key()`.
struct Instr32 {
  Gate16 gate;    ///< the gate
  QArgs16 qargs;  ///< its qubits

  /// Checks the count against the gate's arity, then uniqueness, then that no qubit is the marker.
  [[nodiscard]] static Instr32 create(Gate16 gate, std::span<const std::uint8_t> qubits);

  [[nodiscard]] constexpr std::uint32_t key() const {
    return static_cast<std::uint32_t>(qargs.slots[0]) << 24 | static_cast<std::uint32_t>(qargs.slots[1]) << 16 |
           gate.idx;
  }
  [[nodiscard]] constexpr std::uint8_t arg_mask() const {
    std::uint8_t m = 0;
    for (unsigned i = 0; i < qargs.len(); ++i) {
      m = static_cast<std::uint8_t>(m | 1u << (qargs.slots[i] & 7));
    }
    return m;
  }
  [[nodiscard]] constexpr bool disjoint(const Instr32& other) const { return (arg_mask() & other.arg_mask()) == 0; }
  [[nodiscard]] constexpr std::uint8_t largest_qubit() const {
    std::uint8_t m = 0;
    for (unsigned i = 0; i < qargs.len(); ++i) {
      m = qargs.slots[i] > m ? qargs.slots[i] : m;
    }
    return m;
  }
  [[nodiscard]] constexpr std::optional<unsigned> position_of_qubit(std::uint8_t qubit) const {
    for (unsigned i = 0; i < qargs.len(); ++i) {
      if (qargs.slots[i] == qubit) {
        return i;
      }
    }
    return std::nullopt;
  }
  /// The frontier-mask test: new qubits must appear as the lowest not yet introduced.
  [[nodiscard]] std::optional<std::uint8_t> pass_mask(std::uint8_t mask) const;
  /// Each used qubit q becomes `perm.at(q)`; the result must still have distinct qubits.
  [[nodiscard]] Instr32 apply_permutation(Permut32 perm) const;
  [[nodiscard]] Instr32 permut(Permut32 perm) const { return apply_permutation(perm); }
  [[nodiscard]] Instr32 adjoint() const { return Instr32{gate.adjoint(), qargs}; }

  /// "cx(0, 1)".
  [[nodiscard]] std::string to_string() const;
  void hash(SipHasher13& h) const {
    gate.hash(h);
    h.write_usize(2);
    h.write_u8(qargs.slots[0]);
    h.write_u8(qargs.slots[1]);
  }

  friend constexpr bool operator==(const Instr32& a, const Instr32& b) { return a.key() == b.key(); }
  friend constexpr auto operator<=>(const Instr32& a, const Instr32& b) { return a.key() <=> b.key(); }
};

static_assert(sizeof(Instr32) == 4);

/// The instructions' display forms separated by `separator`.
[[nodiscard]] std::string join_instrs(std::span<const Instr32> instrs, std::string_view separator);

}  // namespace varnok

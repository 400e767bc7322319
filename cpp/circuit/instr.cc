/*
 * Builds, checks and rewrites packed instructions. `create` validates the qubit list and hands it
 * to `from_values`, which fills the two slots; `pass_mask` tracks which qubits a sequence has
 * introduced; `apply_permutation` remaps qubits; `to_string` and `join_instrs` render them.
 */
#include "circuit/instr.h"

#include <bit>

namespace varnok {

QArgs16 QArgs16::from_values(std::span<const std::uint8_t> values) {
  // The check comes first so the loop writes only into the two slots; slots not given keep UNUSED.
  check(values.size() <= 2, "index out of range: an instruction holds at most two qubits");
  QArgs16 q;
  for (std::size_t i = 0; i < values.size(); ++i) {
    q.slots[i] = values[i];
  }
  return q;
}

Instr32 Instr32::create(Gate16 gate, std::span<const std::uint8_t> qubits) {
  // Arity is checked first, so a wrong count is reported before a repeated qubit; the pairwise
  // loop then compares every pair.
  check(qubits.size() == gate.nqargs(), "Number of qubit arguments does not match gate arity");
  for (std::size_t i = 0; i < qubits.size(); ++i) {
    for (std::size_t j = i + 1; j < qubits.size(); ++j) {
      check(qubits[i] != qubits[j], "Qubit arguments must be unique");
    }
  }
  for (std::uint8_t q : qubits) {
    // 255 marks an unused slot, so it cannot name a qubit.
    check(q != QArgs16::UNUSED, "Qubit index 255 is reserved for unused slots");
  }
  return Instr32{gate, QArgs16::from_values(qubits)};
}

std::optional<std::uint8_t> Instr32::pass_mask(std::uint8_t mask) const {
  // Each qubit already in the mask passes; a new one must be the lowest clear bit. With mask 0b011
  // and qubits (2, 5): 2 is lowest clear, mask becomes 0b111; then 5 differs from 3, giving
  // nullopt.
  for (unsigned i = 0; i < qargs.len(); ++i) {
    const unsigned q = qargs.slots[i];
    if (mask >> (q & 7) & 1) {
      continue;
    }
    const unsigned lowest_clear = static_cast<unsigned>(std::countr_one(mask));
    if (q != lowest_clear) {
      return std::nullopt;
    }
    mask = static_cast<std::uint8_t>(mask | 1u << (q & 7));
  }
  return mask;
}

Instr32 Instr32::apply_permutation(Permut32 perm) const {
  // The copy keeps the gate; only used slots are remapped, so unused slots stay UNUSED.
  Instr32 out = *this;
  for (unsigned i = 0; i < qargs.len(); ++i) {
    out.qargs.slots[i] = perm.at(qargs.slots[i]);
  }
  // A permutation shorter than the qubits reads 0 past its length and can merge two qubits.
  check(out.qargs.len() < 2 || out.qargs.slots[0] != out.qargs.slots[1], "Qubit arguments must be unique");
  return out;
}

std::string Instr32::to_string() const {
  // A gate with display "cx" on qubits 0 and 1 gives "cx(0, 1)"; a gate with no qubits gives its
  // display name followed by "()".
  std::string s = gate.display();
  s += '(';
  for (unsigned i = 0; i < qargs.len(); ++i) {
    if (i != 0) {
      s += ", ";
    }
    s += std::to_string(qargs.slots[i]);
  }
  s += ')';
  return s;
}

std::string join_instrs(std::span<const Instr32> instrs, std::string_view separator) {
  std::string s;
  for (std::size_t i = 0; i < instrs.size(); ++i) {
    // The separator goes only between instructions, so an empty span gives an empty string.
    if (i != 0) {
      s += separator;
    }
    s += instrs[i].to_string();
  }
  return s;
}

}  // namespace varnok

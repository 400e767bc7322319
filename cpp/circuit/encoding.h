// Binary encoding of the circuit-model values. Gates are stored by display name, never by handle,
// because handle numbers depend on the order in which a process registered its gates.
//
// Decoded values are checked before use: later code indexes tables and scratch states with their
// qubits and permutation entries, so a corrupt file must fail here rather than there. Writers apply
// the same checks, so every file written can be read back.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "circuit/gate.h"
#include "circuit/instr.h"
#include "circuit/permutation.h"
#include "util/postcard.h"

namespace varnok {

// ---------------------------------------------------------------------------------------------
// Checks shared by the binary and the plain-data readers. Each returns why the value is refused,
// or nothing when it is fine.

/// A permutation word must have zero bits 28-31, a length of at most 8, entries 0..len-1 that are
/// a rearrangement of 0..len-1, and zero slots from `len` on.
[[nodiscard]] std::optional<std::string> permutation_fault(Permut32 perm);
/// Used qubit slots come first, are distinct, and their number is the gate's arity.
[[nodiscard]] std::optional<std::string> instr_fault(Instr32 instr);
/// Every used qubit is below the permutation's length (the circuit-level check).
[[nodiscard]] std::optional<std::string> qubits_fault(std::span<const Instr32> instrs, Permut32 perm);
/// `qubits_fault` as a decoding failure (PostcardError).
void require_qubits_below(std::span<const Instr32> instrs, Permut32 perm);

/// The gate whose display name is `display` (the first in handle order), else the internal error
/// "Failed to deserialize Gate16 from {display}".
[[nodiscard]] Gate16 gate_from_display_name(std::string_view display);
/// Why `gate` cannot be stored by name (its display name finds an earlier gate), or nothing.
[[nodiscard]] std::optional<std::string> gate_name_fault(Gate16 gate);

// ---------------------------------------------------------------------------------------------
// Binary form. Writers throw PostcardError for refused values; readers throw PostcardError for
// malformed or refused data, and InternalError for a gate name no gate has.

/// Text: the display name.
void write_gate(PostcardWriter& w, Gate16 gate);
[[nodiscard]] Gate16 read_gate(PostcardReader& r);

/// Two bytes: slot 0, slot 1 (255 unused). Not checked alone: the gate decides what is valid.
void write_qargs(PostcardWriter& w, QArgs16 qargs);
[[nodiscard]] QArgs16 read_qargs(PostcardReader& r);

/// The gate, then the qubit slots; checked with `instr_fault`.
void write_instr(PostcardWriter& w, Instr32 instr);
[[nodiscard]] Instr32 read_instr(PostcardReader& r);

/// The record { raw }: the word as a 32-bit varint; checked with `permutation_fault`.
void write_permutation(PostcardWriter& w, Permut32 perm);
[[nodiscard]] Permut32 read_permutation(PostcardReader& r);

/// Count, then the instructions.
void write_instrs(PostcardWriter& w, std::span<const Instr32> instrs);
[[nodiscard]] std::vector<Instr32> read_instrs(PostcardReader& r);

/// The pair (instruction list, permutation), which is also the record { instrs, perm } of a
/// circuit. Qubits are not compared with the permutation's length here; the circuit level adds
/// `require_qubits_below` where its invariant needs it.
void write_instrs_perm(PostcardWriter& w, std::span<const Instr32> instrs, Permut32 perm);
[[nodiscard]] std::pair<std::vector<Instr32>, Permut32> read_instrs_perm(PostcardReader& r);
/// Gate names met while reading one file, with their gates: a file names the same few gates over
/// and over, and a name looks up the same gate throughout (later registrations cannot take a name
/// that a gate already has).
class GateNameCache {
 public:
  [[nodiscard]] Gate16 operator()(std::string_view name);

 private:
  std::vector<std::pair<std::string, Gate16>> seen_;
};

/// `read_instrs` into `out`, replacing its contents and reusing its storage; gate names are looked
/// up through `names`.
void read_instrs_into(PostcardReader& r, std::vector<Instr32>& out, GateNameCache& names);

}  // namespace varnok

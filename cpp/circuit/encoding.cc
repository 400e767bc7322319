/*
 * Converts the packed circuit values (permutations, gates, qubit arguments, instructions and lists
 * of them) to and from the postcard format, and checks them on both sides. Each writer runs the
 * matching *_fault check and throws PostcardError before it writes that value. Each reader runs
 * the same check on what it decoded, so bad input also ends as PostcardError. Gates travel as
 * display names, and gate_name_fault only passes a gate when its name resolves back to that same
 * gate. read_instrs_into reuses the caller's vector, and a GateNameCache avoids repeated name
 * lookups within one file.
 */
#include "circuit/encoding.h"

#include <array>
#include <atomic>
#include <cstdint>

#include "util/error.h"

namespace varnok {

// Checks in this order: the top four bits must be zero, the length must not exceed MAX_LEN, the
// first len entries must arrange 0..len−1, and there must be no stray bits. It returns the first
// problem found.
std::optional<std::string> permutation_fault(Permut32 perm) {
  const auto word = [perm] { return std::to_string(perm.raw); };
  if (perm.raw >> 28 != 0) {
    return "permutation word " + word() + " has bits set above its length field";
  }
  const unsigned n = perm.len();
  if (n > Permut32::MAX_LEN) {
    return "permutation word " + word() + " has length " + std::to_string(n) + ", more than 8";
  }
  // Holds one bit per entry value already met. For example, entries 2, 0, 2 with len 3 fail at the
  // third entry because bit 2 is already set.
  unsigned seen = 0;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned e = perm.get(i);
    if (e >= n || (seen >> e & 1) != 0) {
      return "permutation word " + word() + " does not arrange 0.." + std::to_string(n - 1);
    }
    seen |= 1u << e;
  }
  // Any bit in the low 24 outside entry_mask() is rejected, so unused entries must be zero.
  if ((perm.raw & 0x00ffffffu & ~perm.entry_mask()) != 0) {
    return "permutation word " + word() + " has entries past its length";
  }
  return std::nullopt;
}

// Unused slots may appear only after used ones. The used count must equal the gate's arity, and a
// two-qubit instruction needs two different qubits.
std::optional<std::string> instr_fault(Instr32 instr) {
  const std::uint8_t s0 = instr.qargs.slots[0];
  const std::uint8_t s1 = instr.qargs.slots[1];
  if (s0 == QArgs16::UNUSED && s1 != QArgs16::UNUSED) {
    return "instruction has an unused qubit slot before a used one";
  }
  const unsigned used = instr.qargs.len();
  const unsigned arity = instr.gate.nqargs();
  if (used != arity) {
    return "gate " + instr.gate.display() + " takes " + std::to_string(arity) + " qubits, the instruction gives " +
           std::to_string(used);
  }
  if (used == 2 && s0 == s1) {
    return "instruction repeats qubit " + std::to_string(s0);
  }
  return std::nullopt;
}

// Returns the first qubit that is at or above perm.len(), naming its instruction's index.
std::optional<std::string> qubits_fault(std::span<const Instr32> instrs, Permut32 perm) {
  const unsigned n = perm.len();
  for (std::size_t i = 0; i < instrs.size(); ++i) {
    for (unsigned k = 0; k < instrs[i].qargs.len(); ++k) {
      const unsigned q = instrs[i].qargs.slots[k];
      if (q >= n) {
        return "qubit " + std::to_string(q) + " of instruction " + std::to_string(i) +
               " is not below the permutation length " + std::to_string(n);
      }
    }
  }
  return std::nullopt;
}

void require_qubits_below(std::span<const Instr32> instrs, Permut32 perm) {
  if (auto fault = qubits_fault(instrs, perm)) {
    throw PostcardError(std::move(*fault));
  }
}

// InvalidInput from a malformed name is rethrown as PostcardError. A well-formed but unknown name
// goes through fail() instead.
Gate16 gate_from_display_name(std::string_view display) {
  std::optional<Gate16> gate;
  try {
    gate = Gate16::from_name(display);
  } catch (const InvalidInput& e) {
    throw PostcardError(e.what());  // a malformed symbolic name is bad data, like any other
  }
  if (gate) {
    return *gate;
  }
  fail("Failed to deserialize Gate16 from " + std::string(display));
}

namespace {

/// Handles already seen to look up to themselves. The answer never changes: records are immutable
/// and later registrations get larger handles, so they cannot become the first of a name.
std::array<std::atomic<std::uint64_t>, 65536 / 64> NAME_CHECKED{};

}  // namespace

std::optional<std::string> gate_name_fault(Gate16 gate) {
  // The bit set covers every idx below 65536, in 1024 words of 64 bits.
  std::atomic<std::uint64_t>& word = NAME_CHECKED[gate.idx / 64];
  const std::uint64_t bit = std::uint64_t{1} << (gate.idx % 64);
  // A set bit skips the name lookup. Only passing gates are cached, so a failing gate is looked up
  // again on every call.
  if ((word.load(std::memory_order_relaxed) & bit) != 0) {
    return std::nullopt;
  }
  const std::string& display = gate.display();
  const std::optional<Gate16> found = Gate16::from_name(display);
  if (found != gate) {
    return "gate " + display + " cannot be stored by name: an earlier gate has the same display name";
  }
  // Two threads may both miss and both run the lookup. Setting the same bit twice with fetch_or is
  // harmless, and relaxed order is enough because the bit guards no other data.
  word.fetch_or(bit, std::memory_order_relaxed);
  return std::nullopt;
}

// The gate is stored by its display name, so the name check must pass first, or reading the name
// back would give a different gate.
void write_gate(PostcardWriter& w, Gate16 gate) {
  if (auto fault = gate_name_fault(gate)) {
    throw PostcardError(std::move(*fault));
  }
  w.write_str(gate.display());
}

Gate16 read_gate(PostcardReader& r) { return gate_from_display_name(r.read_str()); }

// Writes both slots as raw bytes, including the unused marker, so read_qargs restores them
// exactly.
void write_qargs(PostcardWriter& w, QArgs16 qargs) {
  w.write_u8(qargs.slots[0]);
  w.write_u8(qargs.slots[1]);
}

QArgs16 read_qargs(PostcardReader& r) {
  QArgs16 q;
  q.slots[0] = r.read_u8();
  q.slots[1] = r.read_u8();
  return q;
}

void write_instr(PostcardWriter& w, Instr32 instr) {
  if (auto fault = instr_fault(instr)) {
    throw PostcardError(std::move(*fault));
  }
  write_gate(w, instr.gate);
  write_qargs(w, instr.qargs);
}

Instr32 read_instr(PostcardReader& r) {
  // The gate is read before the qubit arguments, which mirrors write_instr. The pair is validated
  // before it is returned.
  const Gate16 gate = read_gate(r);
  const Instr32 instr{gate, read_qargs(r)};
  if (auto fault = instr_fault(instr)) {
    throw PostcardError(std::move(*fault));
  }
  return instr;
}

void write_permutation(PostcardWriter& w, Permut32 perm) {
  if (auto fault = permutation_fault(perm)) {
    throw PostcardError(std::move(*fault));
  }
  w.write_u32(perm.raw);
}

Permut32 read_permutation(PostcardReader& r) {
  // The raw word is decoded first and only returned after it passes the same checks that
  // write_permutation applies.
  const Permut32 perm = Permut32::from_raw(r.read_u32());
  if (auto fault = permutation_fault(perm)) {
    throw PostcardError(std::move(*fault));
  }
  return perm;
}

void write_instrs(PostcardWriter& w, std::span<const Instr32> instrs) {
  write_list(w, instrs, [](PostcardWriter& out, Instr32 i) { write_instr(out, i); });
}

std::vector<Instr32> read_instrs(PostcardReader& r) { return read_list<Instr32>(r, read_instr); }

// Scans the names seen so far in a linear search. A name that throws while being resolved is never
// stored.
Gate16 GateNameCache::operator()(std::string_view name) {
  for (const auto& [known, gate] : seen_) {
    if (known == name) {
      return gate;
    }
  }
  const Gate16 gate = gate_from_display_name(name);
  // Caching stops at 64 entries, so later new names are resolved on every read.
  if (seen_.size() < 64) {  // a file of many distinct gates is looked up in the table as usual
    seen_.emplace_back(name, gate);
  }
  return gate;
}

void read_instrs_into(PostcardReader& r, std::vector<Instr32>& out, GateNameCache& names) {
  // out is cleared first, so if a later instruction throws, out holds only the instructions
  // decoded before it.
  out.clear();
  const std::size_t count = r.read_usize();  // untrusted: grown per decoded instruction
  for (std::size_t i = 0; i < count; ++i) {
    const Gate16 gate = names(r.read_str());
    // The gate comes through the cache and the qubit arguments are read directly. Validation
    // matches read_instr.
    const Instr32 instr{gate, read_qargs(r)};
    if (auto fault = instr_fault(instr)) {
      throw PostcardError(std::move(*fault));
    }
    out.push_back(instr);
  }
}

// The instructions are written before the permutation, and read_instrs_perm reads them in this
// order.
void write_instrs_perm(PostcardWriter& w, std::span<const Instr32> instrs, Permut32 perm) {
  write_instrs(w, instrs);
  write_permutation(w, perm);
}

std::pair<std::vector<Instr32>, Permut32> read_instrs_perm(PostcardReader& r) {
  std::vector<Instr32> instrs = read_instrs(r);
  const Permut32 perm = read_permutation(r);
  return {std::move(instrs), perm};
}

}  // namespace varnok

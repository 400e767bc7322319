/*
 * Renames the symbols of gates, instructions and circuits, numbers symbols in order of first use,
 * and indexes a listed instruction set by renaming. A SymbolMap sends each symbol to an image or
 * UNNAMED; packing, inverse and composition serve storage and chaining. InstrRenaming's
 * constructor records each instruction's index twice: by `Instr32::key` and, for symbolic gates,
 * by a descriptor of gate and qubits. `rename` then renames a stored gate, rebuilds its descriptor
 * and looks it up in the second table, which also settles `closed()`.
 */
#include "search/renaming.h"

#include <algorithm>

#include "circuit/gate.h"
#include "util/error.h"

namespace varnok {

// Symbol k takes bits 4k to 4k+3, so an image must be below 15 to unpack as itself; an image of 15
// reads back as UNNAMED.
std::uint32_t SymbolMap::pack() const {
  std::uint32_t p = 0;
  for (unsigned k = 0; k < MAX_SYMBOLS; ++k) {
    p |= static_cast<std::uint32_t>(to[k] == UNNAMED ? 0xfu : to[k]) << (4 * k);
  }
  return p;
}

SymbolMap SymbolMap::unpack(std::uint32_t packed) {
  SymbolMap m;
  for (unsigned k = 0; k < MAX_SYMBOLS; ++k) {
    const unsigned v = packed >> (4 * k) & 0xfu;
    m.to[k] = v == 0xfu ? UNNAMED : static_cast<std::uint8_t>(v);
  }
  return m;
}

// Example: to[0]=2 and to[2]=0 give m.to[2]=0 and m.to[0]=2; symbols that are nobody's image stay
// UNNAMED, and where two symbols share an image the higher k wins.
SymbolMap SymbolMap::inverse() const {
  SymbolMap m = none();
  for (unsigned k = 0; k < MAX_SYMBOLS; ++k) {
    if (to[k] != UNNAMED) {
      m.to[to[k]] = static_cast<std::uint8_t>(k);
    }
  }
  return m;
}

// Example: first.to[0]=1 and this->to[1]=3 give m.to[0]=3; a symbol `first` leaves unnamed stays
// unnamed, and one whose image `this` leaves unnamed becomes UNNAMED.
SymbolMap SymbolMap::after(const SymbolMap& first) const {
  SymbolMap m = none();
  for (unsigned k = 0; k < MAX_SYMBOLS; ++k) {
    if (first.to[k] != UNNAMED) {
      m.to[k] = to[first.to[k]];
    }
  }
  return m;
}

SymbolicGate renamed(const SymbolicGate& gate, const SymbolMap& map) {
  SymbolicGate out = gate;
  for (unsigned a = 0; a < gate.nangles(); ++a) {
    const SymbolExpr& e = gate.angles[a];
    const std::uint8_t x = map.to[e.first];
    check(x != SymbolMap::UNNAMED, "A renaming must name every symbol of the gate");
    if (!e.is_sum()) {
      out.angles[a] = SymbolExpr{x, SymbolExpr::NONE};
      continue;
    }
    const std::uint8_t y = map.to[e.second];
    check(y != SymbolMap::UNNAMED, "A renaming must name every symbol of the gate");
    // Sorting keeps a sum in one spelling: p0+p1 renamed by p0→3, p1→1 is stored as p1+p3.
    out.angles[a] = SymbolExpr{std::min(x, y), std::max(x, y)};
  }
  return out;
}

void number_symbols(const SymbolicGate& gate, SymbolMap& numbering, unsigned& next) {
  // A symbol already numbered keeps its number, so a repeated symbol does not advance `next`.
  const auto number = [&](std::uint8_t s) {
    if (numbering.to[s] == SymbolMap::UNNAMED) {
      numbering.to[s] = static_cast<std::uint8_t>(next++);
    }
  };
  for (unsigned a = 0; a < gate.nangles(); ++a) {
    number(gate.angles[a].first);
    if (gate.angles[a].is_sum()) {
      number(gate.angles[a].second);
    }
  }
}

Instr32 renamed(Instr32 instr, const SymbolMap& map) {
  if (const SymbolicGate* g = instr.gate.symbolic_gate()) {
    instr.gate = Gate16::create_symbolic(renamed(*g, map));
  }
  return instr;
}

void number_symbols(std::span<const Instr32> circuit, SymbolMap& numbering, unsigned& next) {
  for (const Instr32& i : circuit) {
    if (const SymbolicGate* g = i.gate.symbolic_gate()) {
      number_symbols(*g, numbering, next);
    }
  }
}

std::uint64_t symbols_by_number(const SymbolMap& numbering, unsigned from) {
  std::uint64_t packed = 0;
  for (unsigned s = 0; s < MAX_SYMBOLS; ++s) {
    const unsigned n = numbering.to[s];
    if (n != SymbolMap::UNNAMED && n >= from) {
      // The symbol numbered `from` fills bits 56–63, the next one bits 48–55, and so on.
      packed |= std::uint64_t{s} << (8 * (7 - (n - from)));
    }
  }
  return packed;
}

std::vector<std::uint8_t> symbols_in_order(std::span<const Instr32> circuit) {
  SymbolMap numbering = SymbolMap::none();
  unsigned next = 0;
  number_symbols(circuit, numbering, next);
  // Each numbered symbol is placed at its number: a circuit using p3 first and then p1 gives {3,
  // 1}.
  std::vector<std::uint8_t> order(next);
  for (unsigned k = 0; k < MAX_SYMBOLS; ++k) {
    if (numbering.to[k] != SymbolMap::UNNAMED) {
      order[numbering.to[k]] = static_cast<std::uint8_t>(k);
    }
  }
  return order;
}

InstrRenaming::InstrRenaming(std::span<const Instr32> instrs) : instrs_(instrs.begin(), instrs.end()) {
  gates_.resize(instrs.size());
  symbolic_.resize(instrs.size());
  qargs_.resize(instrs.size());
  for (std::uint32_t i = 0; i < instrs.size(); ++i) {
    qargs_[i] = instrs[i].qargs;
    by_instr_.emplace(instrs[i].key(), i);
    if (const SymbolicGate* g = instrs[i].gate.symbolic_gate()) {
      gates_[i] = *g;
      symbolic_[i] = true;
      symbols_ = static_cast<std::uint8_t>(symbols_ | g->mask());
      // Keyed by descriptor, so the gate a renaming produces is found when the same gate on the
      // same qubits is listed.
      index_of_.emplace(descriptor(*g, instrs[i].qargs), i);
    }
  }
  // Closed under every permutation of the symbols exactly when closed under swapping neighbours
  // among them, which generate the permutations.
  std::vector<std::uint8_t> used;
  for (unsigned k = 0; k < MAX_SYMBOLS; ++k) {
    if ((symbols_ >> k & 1u) != 0) {
      used.push_back(static_cast<std::uint8_t>(k));
    }
  }
  // The scan stops at the first swap that leads outside the list.
  for (std::size_t s = 0; s + 1 < used.size() && closed_; ++s) {
    SymbolMap swap = SymbolMap::identity();
    std::swap(swap.to[used[s]], swap.to[used[s + 1]]);
    for (std::uint32_t i = 0; i < instrs.size() && closed_; ++i) {
      closed_ = !symbolic_[i] || rename(i, swap) != NONE;
    }
  }
}

std::uint64_t InstrRenaming::descriptor(const SymbolicGate& g, QArgs16 qargs) const {
  std::uint64_t d = static_cast<std::uint64_t>(g.family);
  for (unsigned a = 0; a < MAX_ANGLES; ++a) {
    // Gate family first, then six bits per angle slot (63 for an unused slot), then the two qubit
    // slots in the low 16 bits.
    d = d << 6 | (a < g.nangles() ? g.angles[a].index() : 63u);
  }
  return d << 16 | std::uint64_t{qargs.slots[0]} << 8 | qargs.slots[1];
}

std::uint32_t InstrRenaming::rename(std::uint32_t index, const SymbolMap& map) const {
  const std::uint64_t key = rename_key(index, map);
  // Listed results are plain indices; bit 63 marks an unlisted one.
  return (key >> 63) != 0 ? NONE : static_cast<std::uint32_t>(key);
}

std::uint64_t InstrRenaming::rename_key(std::uint32_t index, const SymbolMap& map) const {
  if (!symbolic_[index]) {
    return index;
  }
  const std::uint64_t d = descriptor(varnok::renamed(gates_[index], map), qargs_[index]);
  const auto it = index_of_.find(d);
  // An unlisted result keeps its descriptor under bit 63, so it orders after every index, and
  // unlisted results order among themselves by descriptor.
  return it != index_of_.end() ? it->second : (std::uint64_t{1} << 63 | d);
}

std::uint64_t InstrRenaming::renamed_form(const Instr32& instr, const SymbolMap& map) const {
  if (const SymbolicGate* g = instr.gate.symbolic_gate()) {
    return descriptor(varnok::renamed(*g, map), instr.qargs);
  }
  // Fixed gates get bit 62 and are keyed by gate index and qubit slots instead of a descriptor.
  return std::uint64_t{1} << 62 | std::uint64_t{instr.gate.idx} << 16 | std::uint64_t{instr.qargs.slots[0]} << 8 |
         instr.qargs.slots[1];
}

Instr32 InstrRenaming::renamed(const Instr32& instr, const SymbolMap& map) const {
  const auto it = by_instr_.find(instr.key());
  check(it != by_instr_.end(), "Renaming an instruction the search does not list");
  const std::uint32_t r = rename(it->second, map);
  check(r != NONE, "A renamed instruction the search does not list");
  return instrs_[r];
}

}  // namespace varnok

// Renaming symbols. A circuit of a symbolic set and its copies with symbols renamed (p0 and p1
// swapped, p1 moved to p3) fall into classes that are renamed copies of one another. The search
// orders its candidates by their words with symbols numbered in order of first use, so that a
// class and its renamed copies are treated alike, and may store one class per group of copies.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "circuit/instr.h"
#include "circuit/symbolic.h"

namespace varnok {

/// A renaming of symbols: entry k is the symbol p_k becomes, `UNNAMED` where p_k has no image.
struct SymbolMap {
  static constexpr std::uint8_t UNNAMED = 0xff;
  std::array<std::uint8_t, MAX_SYMBOLS> to;

  [[nodiscard]] static SymbolMap none() {
    SymbolMap m;
    m.to.fill(UNNAMED);
    return m;
  }
  [[nodiscard]] static SymbolMap identity() {
    SymbolMap m;
    for (unsigned k = 0; k < MAX_SYMBOLS; ++k) {
      m.to[k] = static_cast<std::uint8_t>(k);
    }
    return m;
  }
  /// Packed four bits per symbol (15 for none), for storing beside a class.
  [[nodiscard]] std::uint32_t pack() const;
  [[nodiscard]] static SymbolMap unpack(std::uint32_t packed);
  /// The map back from the images (defined on them only).
  [[nodiscard]] SymbolMap inverse() const;
  /// `this` after `first`: p_k becomes to[first.to[k]].
  [[nodiscard]] SymbolMap after(const SymbolMap& first) const;
  /// Whether p0 ... p{n-1} keep their names.
  [[nodiscard]] bool fixes(unsigned n) const {
    for (unsigned s = 0; s < n; ++s) {
      if (to[s] != s) {
        return false;
      }
    }
    return true;
  }
  friend bool operator==(const SymbolMap&, const SymbolMap&) = default;
};

/// `gate` with every symbol renamed by `map` (sums kept in their one spelling, smaller first).
[[nodiscard]] SymbolicGate renamed(const SymbolicGate& gate, const SymbolMap& map);
/// Numbers the symbols of `gate` not numbered yet in `numbering` (symbol -> number) in order of
/// first use (angles in order, a sum's smaller symbol first), starting at `next`, which advances.
void number_symbols(const SymbolicGate& gate, SymbolMap& numbering, unsigned& next);
/// `number_symbols` of every symbolic gate of `circuit`, in order.
void number_symbols(std::span<const Instr32> circuit, SymbolMap& numbering, unsigned& next);
/// The symbols numbered `from` and on in `numbering`, packed a byte each by number, the one numbered
/// `from` in the top byte: ordering circuits of one renamed word by their symbols in order of use.
[[nodiscard]] std::uint64_t symbols_by_number(const SymbolMap& numbering, unsigned from);
/// `instr` with its symbols renamed by `map`; a fixed gate is returned as it is. Registers the
/// renamed gate on first use.
[[nodiscard]] Instr32 renamed(Instr32 instr, const SymbolMap& map);
/// The symbols of `circuit` in order of first use: the circuit is renamed into order by the map
/// from these, in this order, to 0, 1, 2 ...
[[nodiscard]] std::vector<std::uint8_t> symbols_in_order(std::span<const Instr32> circuit);

/// Calls `f(const SymbolMap&)` for every one-to-one map of the symbols `from` (listed) into the
/// symbols of `into` (one bit each), the identity included when it is one of them.
template <class F>
void for_each_injection(std::span<const std::uint8_t> from, std::uint8_t into, F&& f) {
  SymbolMap m = SymbolMap::none();
  const auto place = [&](auto&& self, std::size_t at, unsigned taken) -> void {
    if (at == from.size()) {
      f(static_cast<const SymbolMap&>(m));
      return;
    }
    for (unsigned s = 0; s < MAX_SYMBOLS; ++s) {
      if ((into >> s & 1u) != 0 && (taken >> s & 1u) == 0) {
        m.to[from[at]] = static_cast<std::uint8_t>(s);
        self(self, at + 1, taken | 1u << s);
      }
    }
    m.to[from[at]] = SymbolMap::UNNAMED;
  };
  place(place, 0, 0);
}

/// An instruction list's renamings by index: which listed instruction a listed one becomes when
/// its symbols are renamed.
class InstrRenaming {
 public:
  static constexpr std::uint32_t NONE = UINT32_MAX;

  explicit InstrRenaming(std::span<const Instr32> instrs);

  /// The symbols any instruction uses, one bit each.
  [[nodiscard]] std::uint8_t symbols() const { return symbols_; }
  /// Whether every instruction renamed by every permutation of `symbols()` is listed too.
  [[nodiscard]] bool closed() const { return closed_; }
  /// The symbolic gate of instruction `index`, or nullptr for a fixed gate.
  [[nodiscard]] const SymbolicGate* gate(std::uint32_t index) const {
    return symbolic_[index] ? &gates_[index] : nullptr;
  }
  /// The index of instruction `index` renamed by `map` (which must name every symbol it uses), or
  /// NONE when that instruction is not listed.
  [[nodiscard]] std::uint32_t rename(std::uint32_t index, const SymbolMap& map) const;
  /// A total order key for instruction `index` renamed by `map`: its index when listed, after every
  /// index otherwise.
  [[nodiscard]] std::uint64_t rename_key(std::uint32_t index, const SymbolMap& map) const;
  /// `instr` renamed by `map`, as a word that two renamed instructions share exactly when equal.
  [[nodiscard]] std::uint64_t renamed_form(const Instr32& instr, const SymbolMap& map) const;
  /// The listed instruction `instr` renamed by `map`; one not listed is an internal error.
  [[nodiscard]] Instr32 renamed(const Instr32& instr, const SymbolMap& map) const;

 private:
  [[nodiscard]] std::uint64_t descriptor(const SymbolicGate& g, QArgs16 qargs) const;

  std::vector<Instr32> instrs_;
  boost::unordered_flat_map<std::uint32_t, std::uint32_t> by_instr_;  ///< `Instr32::key` -> index
  std::vector<SymbolicGate> gates_;
  std::vector<bool> symbolic_;
  std::vector<QArgs16> qargs_;
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> index_of_;
  std::uint8_t symbols_ = 0;
  bool closed_ = true;
};

}  // namespace varnok

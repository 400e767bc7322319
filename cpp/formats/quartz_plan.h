// The plan of a Quartz-ready export, shared by the steps that make it and the one that writes it:
// quartz_plan.cc picks the entries and their order, quartz_symbols.cc names their symbols and leaves
// some out, quartz_write.cc writes them. Only the Quartz files of this folder include it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "circuit/permutation.h"
#include "circuit/symbolic.h"
#include "formats/quartz_rules.h"
#include "search/eccs.h"

namespace varnok::quartz_plan {

using Swaps = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

/// One entry to write: a group of members of one class sharing a permutation (written as they are),
/// or, for swap rules, every member of the class relative to one member's permutation.
struct PlannedEntry {
  std::string key;
  std::uint32_t cls = 0;
  bool exact = false;
  Permut32 relative_inv;               ///< exact entries: the inverse of the reference permutation
  std::vector<std::uint32_t> members;  ///< same-permutation entries: the members, in class order
  unsigned qubits = 1;                 ///< the count every circuit of the entry declares
  std::size_t min_gates = SIZE_MAX;    ///< gates of the entry's smallest circuit, swaps included
  std::size_t max_gates = 0;           ///< gates of its largest
  /// Symbol p_k is written as P{rename[k]}: symbols in order of first use, from the entry's first
  /// (smallest) circuit on. NO_SYMBOL for symbols the entry does not use.
  std::array<std::uint8_t, MAX_SYMBOLS> rename{};
  /// The symbols (bit k for p_k) that fill a slot Quartz halves somewhere in the entry: Quartz's
  /// variable for such a symbol is half its angle.
  std::uint8_t halved_symbols = 0;

  void count_gates(std::size_t gates) {
    min_gates = std::min(min_gates, gates);
    max_gates = std::max(max_gates, gates);
  }
};

inline constexpr std::uint8_t NO_SYMBOL = 0xff;

/// The parameters the file declares: the symbols P0 ... P{symbols-1}, then the sums entries use.
struct ParamHeader {
  unsigned symbols = 0;
  std::vector<SymbolExpr> sums;  ///< renamed sums, sorted

  /// The parameter index of an entry's expression once renamed.
  [[nodiscard]] unsigned index_of(const SymbolExpr& renamed) const {
    if (!renamed.is_sum()) {
      return renamed.first;
    }
    const auto it = std::lower_bound(sums.begin(), sums.end(), renamed, sum_less);
    return symbols + static_cast<unsigned>(it - sums.begin());
  }
  static bool sum_less(const SymbolExpr& a, const SymbolExpr& b) {
    return std::pair(a.first, a.second) < std::pair(b.first, b.second);
  }
};

/// The export as planned: what it writes and leaves out, the entries in file order, the header.
struct Plan {
  QuartzReadySummary summary;
  std::vector<PlannedEntry> entries;
  ParamHeader params;
};

/// The expression with its symbols renamed, lower first.
SymbolExpr renamed(const SymbolExpr& e, const std::array<std::uint8_t, MAX_SYMBOLS>& rename);

/// Whether Quartz stores angle `angle` of this gate halved; the gate's family must be a Quartz one.
[[nodiscard]] bool halved_slot(const SymbolicGate& gate, unsigned angle);

/// What Quartz stores for the angle `expr` in a halved slot or a full one, over variables P_k =
/// p_k/2 for the symbols in `halved_symbols` and P_k = p_k for the others: in a halved slot the
/// expression itself (its symbols are halved ones), in a full slot p_k of a halved symbol as P_k+P_k.
/// Empty where that takes more than a sum of two: a halved symbol inside a sum in a full slot.
[[nodiscard]] std::optional<SymbolExpr> stored_expr(const SymbolExpr& expr, bool halved, std::uint8_t halved_symbols);

/// Names each entry's symbols P0, P1, ... in order of first use, then leaves out what Quartz's own
/// generator leaves out: entries in which a symbol only ever appears inside one sum (an instance of
/// the entry with that sum as a symbol of its own), and entries equal to an earlier one up to
/// renaming symbols (and relabelling qubits). Declares the symbols and sums the remaining entries use.
void finish_symbols(Plan& plan, const ECCs& eccs);

/// The entries of the export in file order, their symbols named, and what it writes and leaves out.
Plan plan_export(const ECCs& eccs, const QuartzReadyOptions& options);

}  // namespace varnok::quartz_plan

// The plan of a Quartz-ready export, shared by the steps that make it and the one that writes it:
// quartz_plan.cc picks the entries and their order, quartz_symbols.cc names their symbols and leaves
// some out, quartz_write.cc writes them. Only the Quartz files of this folder include it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "circuit/permutation.h"
#include "circuit/symbolic.h"
#include "formats/json_out.h"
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
  std::vector<std::uint32_t> members;  ///< the members written, in class order: for a same-permutation
                                       ///< entry its group, for an exact one every member Quartz reads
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

/// Plans the entries of classes one at a time (the work of `plan_export` per class): which classes
/// the export takes, their entries, and the counts of the summary but those `finish_symbols` makes.
class ClassPlanner {
 public:
  explicit ClassPlanner(const QuartzReadyOptions& options);
  /// Appends the entries of the class with these members, numbered `number` in the set (its keys
  /// say so), with `cls` as their `cls`.
  void add(std::span<const MemberView> members, std::uint32_t cls, std::uint64_t number,
           std::vector<PlannedEntry>& out);
  /// What the classes added so far give, the gates left out in the order of their first gate.
  [[nodiscard]] QuartzReadySummary summary() const;

 private:
  /// The index of the gate's name in `unsupported_`, added on first use, its gate counted once.
  std::size_t unsupported_index(Gate16 gate);

  bool swap_rules_;
  QuartzReadySummary s_;
  std::vector<QuartzReadySummary::Unsupported> unsupported_;
  std::vector<std::uint16_t> unsupported_order_;  // per name: its least gate index
  std::vector<std::uint16_t> bad_gates_;
  std::vector<bool> counted_gate_;         // by gate index: counted in its name's `gates`
  std::vector<std::size_t> bad_names_;     // of the class's left-out members
  std::vector<std::size_t> member_names_;  // of one member
  std::vector<std::uint32_t> kept_;        // the members whose gates Quartz reads, in class order
  std::vector<std::pair<Permut32, std::vector<std::uint32_t>>> groups_;
};

/// File order: by the gates of the entry's smallest circuit, then of its largest, then by key.
[[nodiscard]] bool file_order_less(const PlannedEntry& a, const PlannedEntry& b);

/// `finish_symbols`' work per entry, taken in file order: names the entry's symbols, or leaves it
/// out (counted in `s`), and gathers the parameters the file declares.
class SymbolNamer {
 public:
  /// False when the entry is left out.
  bool name(PlannedEntry& e, std::span<const MemberView> members, QuartzReadySummary& s);
  /// The symbols and sums of the entries named so far.
  [[nodiscard]] ParamHeader header() const;

 private:
  boost::unordered_flat_set<std::string> seen_;  // earlier symbolic entries, as `canonical_text`
  std::vector<SymbolExpr> sums_, entry_sums_;
  unsigned symbols_ = 0;
};

class EncodedNames;

/// Writes a Quartz-ready file entry by entry: the parameter header, then each entry's circuits.
class ReadyEntryWriter {
 public:
  /// Writes the start of the file and the header to `out`.
  ReadyEntryWriter(JsonOut& out, const ParamHeader& params);
  ~ReadyEntryWriter();
  ReadyEntryWriter(const ReadyEntryWriter&) = delete;
  ReadyEntryWriter& operator=(const ReadyEntryWriter&) = delete;
  /// The entry, its symbols named, over the members of its class.
  void entry(const PlannedEntry& e, std::span<const MemberView> members);
  /// The end of the file.
  void finish();

 private:
  JsonOut& out_;
  const ParamHeader& params_;
  std::unique_ptr<EncodedNames> names_;
  Swaps swaps_;
  bool first_ = true;
};

/// One entry of the exact export: a group of members sharing a permutation, written as every member
/// of the class relative to member `relative`.
struct ExactEntry {
  std::string key;
  std::uint32_t relative = 0;
};
/// The exact entries of a class numbered `number` in its set, one per distinct permutation.
void exact_entries(std::span<const MemberView> members, std::uint64_t number, std::vector<ExactEntry>& out);

class ExactNames;

/// Writes the exact export entry by entry.
class ExactEntryWriter {
 public:
  explicit ExactEntryWriter(JsonOut& out);
  ~ExactEntryWriter();
  ExactEntryWriter(const ExactEntryWriter&) = delete;
  ExactEntryWriter& operator=(const ExactEntryWriter&) = delete;
  /// Throws DataError "Failed to write JSON: {why}" for a gate name JSON cannot carry.
  void entry(const std::string& key, std::span<const MemberView> members, std::uint32_t relative);
  void finish();

 private:
  JsonOut& out_;
  std::unique_ptr<ExactNames> names_;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> swaps_;
  bool first_ = true;
};

/// Refuses (DataError naming them, before anything is written) gates a strict export cannot hold.
void refuse_unsupported(const QuartzReadySummary& summary, const QuartzReadyOptions& options);

/// Names each entry's symbols P0, P1, ... in order of first use, then leaves out what Quartz's own
/// generator leaves out: entries in which a symbol only ever appears inside one sum (an instance of
/// the entry with that sum as a symbol of its own), and entries equal to an earlier one up to
/// renaming symbols (and relabelling qubits). Declares the symbols and sums the remaining entries use.
void finish_symbols(Plan& plan, const ECCs& eccs);

/// The entries of the export in file order, their symbols named, and what it writes and leaves out.
Plan plan_export(const ECCs& eccs, const QuartzReadyOptions& options);

}  // namespace varnok::quartz_plan

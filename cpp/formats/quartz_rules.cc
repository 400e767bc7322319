#include "formats/quartz_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "formats/ecc_files.h"
#include "util/file_io.h"
#include "util/interrupt.h"
#include "util/json_out.h"
#include "util/postcard.h"

namespace varnok {

namespace {

constexpr std::array<Gate16, 11> READY_GATES = {gates::H, gates::X,   gates::Y,  gates::Z,  gates::S,   gates::SDG,
                                                gates::T, gates::TDG, gates::CX, gates::CZ, gates::SWAP};

}  // namespace

bool quartz_ready_gate(Gate16 gate) {
  // Symbolic rz, rx and ry: Quartz halves every one of these angles alike, and with free symbols a
  // rule holds verbatim whichever way its angles are read.
  return gate.symbolic() != nullptr || std::find(READY_GATES.begin(), READY_GATES.end(), gate) != READY_GATES.end();
}

std::optional<Gate16> quartz_gate_named(std::string_view name) {
  for (const Gate16 g : READY_GATES) {
    if (g.display() == name) {
      return g;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Export

namespace {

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

  void count_gates(std::size_t gates) {
    min_gates = std::min(min_gates, gates);
    max_gates = std::max(max_gates, gates);
  }
};

constexpr std::uint8_t NO_SYMBOL = 0xff;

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

struct Plan {
  QuartzReadySummary summary;
  std::vector<PlannedEntry> entries;
  ParamHeader params;
};

/// The expression with its symbols renamed, lower first.
SymbolExpr renamed(const SymbolExpr& e, const std::array<std::uint8_t, MAX_SYMBOLS>& rename) {
  SymbolExpr out{rename[e.first], e.is_sum() ? rename[e.second] : SymbolExpr::NONE};
  if (out.is_sum() && out.second < out.first) {
    std::swap(out.first, out.second);
  }
  return out;
}

/// The circuits of an entry in the order it lists them: each member's instructions, with the swaps
/// an exact entry adds.
std::vector<std::pair<std::span<const Instr32>, Swaps>> entry_circuits(const PlannedEntry& e,
                                                                       const std::vector<MemberView>& members) {
  std::vector<std::pair<std::span<const Instr32>, Swaps>> out;
  if (e.exact) {
    for (const MemberView& m : members) {
      out.emplace_back(m.instrs, (e.relative_inv * m.perm).generate_swaps());
    }
  } else {
    for (const std::uint32_t j : e.members) {
      out.emplace_back(members[j].instrs, Swaps{});
    }
  }
  return out;
}

/// The entry's circuits as text, the same for every entry equal to it up to renaming symbols and
/// relabelling qubits: the least, over the relabellings, of the sorted circuit texts. Both kinds of
/// label follow the random draw, so without this the entries left out would too. Entries with more
/// relabellings than MAX_RELABELLINGS are taken with their own qubit labels.
std::string canonical_text(const PlannedEntry& e,
                           const std::vector<std::pair<std::span<const Instr32>, Swaps>>& circuits, unsigned nsymbols) {
  constexpr unsigned MAX_RELABELLINGS = 5040;
  std::vector<std::uint8_t> qubits(e.qubits), symbols(nsymbols);
  std::iota(qubits.begin(), qubits.end(), std::uint8_t{0});
  std::iota(symbols.begin(), symbols.end(), std::uint8_t{0});
  unsigned long relabellings = 1;
  for (unsigned k = 2; k <= e.qubits; ++k) {
    relabellings *= k;
  }
  for (unsigned k = 2; k <= nsymbols; ++k) {
    relabellings *= k;
  }
  const bool move_qubits = relabellings <= MAX_RELABELLINGS;
  std::string best;
  std::vector<std::string> texts;
  do {
    do {
      texts.clear();
      for (const auto& [instrs, swaps] : circuits) {
        std::string t;
        for (const Instr32& i : instrs) {
          if (const SymbolicAngle* a = i.gate.symbolic()) {
            std::array<std::uint8_t, MAX_SYMBOLS> rename = e.rename;
            for (std::uint8_t& r : rename) {
              r = r == NO_SYMBOL ? r : symbols[r];
            }
            t += std::string(family_name(a->family)) + "(" + renamed(a->expr, rename).to_string() + ")";
          } else {
            t += i.gate.display();
          }
          for (unsigned k = 0; k < i.qargs.len(); ++k) {
            t += (k == 0 ? '(' : ',') + std::to_string(qubits[i.qargs.slots[k]]);
          }
          t += ") ";
        }
        for (const auto& [x, y] : swaps) {
          t += "swap(" + std::to_string(qubits[x]) + "," + std::to_string(qubits[y]) + ") ";
        }
        texts.push_back(std::move(t));
      }
      std::sort(texts.begin(), texts.end());
      std::string key = std::to_string(e.qubits) + ":";
      for (const std::string& t : texts) {
        key += t + ";";
      }
      if (best.empty() || key < best) {
        best = std::move(key);
      }
    } while (std::next_permutation(symbols.begin(), symbols.end()));
  } while (move_qubits && std::next_permutation(qubits.begin(), qubits.end()));
  return best;
}

/// Names each entry's symbols P0, P1, ... in order of first use, then leaves out what Quartz's own
/// generator leaves out: entries in which a symbol only ever appears inside one sum (an instance of
/// the entry with that sum as a symbol of its own), and entries equal to an earlier one up to
/// renaming symbols (and relabelling qubits). Declares the symbols and sums the remaining entries use.
void finish_symbols(Plan& plan, const ECCs& eccs) {
  QuartzReadySummary& s = plan.summary;
  std::vector<PlannedEntry> kept;
  boost::unordered_flat_set<std::string> seen;  // earlier symbolic entries, as `canonical_text`
  std::vector<SymbolExpr> sums;
  std::vector<MemberView> members;
  for (PlannedEntry& e : plan.entries) {
    members.assign(eccs[e.cls].begin(), eccs[e.cls].end());
    const auto circuits = entry_circuits(e, members);
    e.rename.fill(NO_SYMBOL);
    unsigned next = 0;
    // Per symbol: the expression it appears in when always the same sum; NONE once seen alone or in
    // two different expressions.
    std::array<int, MAX_SYMBOLS> only_sum;
    only_sum.fill(-1);  // -1: not seen
    constexpr int MIXED = -2;
    for (const auto& [instrs, swaps] : circuits) {
      for (const Instr32& i : instrs) {
        const SymbolicAngle* a = i.gate.symbolic();
        if (a == nullptr) {
          continue;
        }
        for (const std::uint8_t k : {a->expr.first, a->expr.second}) {
          if (k == SymbolExpr::NONE) {
            continue;
          }
          if (e.rename[k] == NO_SYMBOL) {
            e.rename[k] = static_cast<std::uint8_t>(next++);
          }
          const int expr = a->expr.is_sum() ? static_cast<int>(a->expr.index()) : MIXED;
          only_sum[k] = only_sum[k] == -1 || only_sum[k] == expr ? expr : MIXED;
        }
      }
    }
    if (next == 0) {
      kept.push_back(std::move(e));
      continue;
    }
    const std::size_t ncircuits = circuits.size();
    if (std::any_of(only_sum.begin(), only_sum.end(), [](int x) { return x >= 0; })) {
      ++s.sum_only_entries;
      s.circuits -= ncircuits;
      continue;
    }
    if (!seen.insert(canonical_text(e, circuits, next)).second) {
      ++s.renamed_duplicate_entries;
      s.circuits -= ncircuits;
      continue;
    }
    plan.params.symbols = std::max(plan.params.symbols, next);
    for (const auto& [instrs, swaps] : circuits) {
      for (const Instr32& i : instrs) {
        if (const SymbolicAngle* a = i.gate.symbolic(); a != nullptr && a->expr.is_sum()) {
          sums.push_back(renamed(a->expr, e.rename));
        }
      }
    }
    kept.push_back(std::move(e));
  }
  std::sort(sums.begin(), sums.end(), ParamHeader::sum_less);
  sums.erase(std::unique(sums.begin(), sums.end()), sums.end());
  plan.params.sums = std::move(sums);
  // Entries that were left out no longer count, nor do classes left without any entry.
  s.entries = kept.size();
  s.swap_entries =
      static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), [](const PlannedEntry& e) { return e.exact; }));
  std::vector<std::uint32_t> classes;
  for (const PlannedEntry& e : kept) {
    classes.push_back(e.cls);
  }
  std::sort(classes.begin(), classes.end());
  s.classes = static_cast<std::size_t>(std::unique(classes.begin(), classes.end()) - classes.begin());
  plan.entries = std::move(kept);
}

/// A fixed decimal of six places for micro-units.
std::string micro_decimal(std::int64_t micro) {
  std::string out = micro < 0 ? "-" : "";
  const std::uint64_t m = static_cast<std::uint64_t>(micro < 0 ? -micro : micro);
  std::string frac = std::to_string(m % 1000000);
  out += std::to_string(m / 1000000) + "." + std::string(6 - frac.size(), '0') + frac;
  return out;
}

/// Writes the parameter header. Sample values are fixed, so the same set gives the same file; they
/// are spread over (-π, π) and consistent (a sum's value is the sum of its symbols').
void write_params(JsonOut& out, const ParamHeader& h) {
  const unsigned n = h.symbols + static_cast<unsigned>(h.sums.size());
  const auto sample = [](unsigned k) {
    return static_cast<std::int64_t>((std::uint64_t{k} + 1) * 2654435761u % 6283185u) - 3141592;
  };
  out.raw("[[");
  out.number(n);
  for (unsigned k = 0; k < h.symbols; ++k) {
    out.raw(",\"\"");
  }
  for (std::size_t k = 0; k < h.sums.size(); ++k) {
    out.raw(",[\"add\",[\"P");
    out.number(h.symbols + k);
    out.raw("\"],[\"P");
    out.number(h.sums[k].first);
    out.raw("\",\"P");
    out.number(h.sums[k].second);
    out.raw("\"]]");
  }
  out.raw("],[");
  out.number(n);
  for (unsigned k = 0; k < h.symbols; ++k) {
    out.ch(',');
    out.raw(micro_decimal(sample(k)));
  }
  for (const SymbolExpr& e : h.sums) {
    out.ch(',');
    out.raw(micro_decimal(sample(e.first) + sample(e.second)));
  }
  out.raw("]]");
}

Plan plan_export(const ECCs& eccs, const QuartzReadyOptions& options) {
  Plan plan;
  QuartzReadySummary& s = plan.summary;
  std::vector<std::size_t> unsupported_classes;  // by gate index
  std::vector<std::uint16_t> bad_gates;
  std::vector<std::pair<Permut32, std::vector<std::uint32_t>>> groups;
  const Swaps no_swaps;
  std::vector<MemberView> members;
  for (std::size_t k = 0; k < eccs.size(); ++k) {
    const EccView ecc = eccs[k];
    if (ecc.size() < 2) {
      continue;
    }
    members.assign(ecc.begin(), ecc.end());
    bad_gates.clear();
    for (const MemberView& m : members) {
      for (const Instr32& i : m.instrs) {
        if (!quartz_ready_gate(i.gate) &&
            std::find(bad_gates.begin(), bad_gates.end(), i.gate.idx) == bad_gates.end()) {
          bad_gates.push_back(i.gate.idx);
        }
      }
    }
    if (!bad_gates.empty()) {
      ++s.skipped_classes;
      for (const std::uint16_t g : bad_gates) {
        if (g >= unsupported_classes.size()) {
          unsupported_classes.resize(std::size_t{g} + 1, 0);
        }
        ++unsupported_classes[g];
      }
      continue;
    }
    groups.clear();
    for (std::uint32_t j = 0; j < members.size(); ++j) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == members[j].perm; });
      if (it == groups.end()) {
        groups.push_back({members[j].perm, {j}});
      } else {
        it->second.push_back(j);
      }
    }
    std::uint64_t number = 0;
    for (const auto& [perm, group] : groups) {
      if (group.size() < 2) {
        continue;
      }
      PlannedEntry e{quartz_key(k, number++), static_cast<std::uint32_t>(k), false, {}, group, 1};
      for (const std::uint32_t j : group) {
        e.qubits = std::max(e.qubits, quartz_qubit_count(members[j].instrs, no_swaps));
        e.count_gates(members[j].instrs.size());
      }
      s.circuits += group.size();
      plan.entries.push_back(std::move(e));
    }
    if (options.swap_rules && groups.size() >= 2) {
      for (const auto& [perm, group] : groups) {
        PlannedEntry e{quartz_key(k, number++), static_cast<std::uint32_t>(k), true, perm.inv(), {}, 1};
        for (const MemberView& m : members) {
          const Swaps swaps = (e.relative_inv * m.perm).generate_swaps();
          e.qubits = std::max(e.qubits, quartz_qubit_count(m.instrs, swaps));
          e.count_gates(m.instrs.size() + swaps.size());
        }
        s.circuits += members.size();
        ++s.swap_entries;
        plan.entries.push_back(std::move(e));
      }
    }
    if (number == 0) {
      ++s.swap_only_classes;
    } else {
      ++s.classes;
    }
  }
  s.entries = plan.entries.size();
  for (std::size_t g = 0; g < unsupported_classes.size(); ++g) {
    if (unsupported_classes[g] != 0) {
      s.unsupported.emplace_back(Gate16{static_cast<std::uint16_t>(g)}.display(), unsupported_classes[g]);
    }
  }
  // std::string compares as unsigned bytes, as the exact form orders its keys.
  std::sort(plan.entries.begin(), plan.entries.end(),
            [](const PlannedEntry& a, const PlannedEntry& b) { return a.key < b.key; });
  // Quartz tries rules in file order, and small rules first serve it best.
  std::stable_sort(plan.entries.begin(), plan.entries.end(), [](const PlannedEntry& a, const PlannedEntry& b) {
    return std::pair(a.min_gates, a.max_gates) < std::pair(b.min_gates, b.max_gates);
  });
  // In file order, so that "an earlier entry" is one the reader meets first.
  finish_symbols(plan, eccs);
  return plan;
}

/// The names of fixed gates as JSON strings, encoded once per gate: a file names the same few gates
/// millions of times.
class EncodedNames {
 public:
  /// The encoded name of `gate`, or nullptr for a symbolic gate (written with its parameter).
  const std::string* of(Gate16 gate) {
    if (gate.idx >= names_.size()) {
      names_.resize(std::size_t{gate.idx} + 1);
    }
    Name& n = names_[gate.idx];
    if (!n.known) {
      n.symbolic = gate.symbolic() != nullptr;
      if (!n.symbolic) {
        n.text = json_string(gate.display());
      }
      n.known = true;
    }
    return n.symbolic ? nullptr : &n.text;
  }

 private:
  struct Name {
    bool known = false;
    bool symbolic = false;
    std::string text;
  };
  std::vector<Name> names_;
};

void write_circuit(JsonOut& out, EncodedNames& names, unsigned qubits, std::span<const Instr32> instrs,
                   const Swaps& swaps, const PlannedEntry& entry, const ParamHeader& params) {
  out.raw("[[");
  out.number(qubits);
  out.ch(',');
  out.number(instrs.size() + swaps.size());
  out.raw("],[");
  bool first = true;
  for (const Instr32& i : instrs) {
    if (!first) {
      out.ch(',');
    }
    first = false;
    if (const std::string* name = names.of(i.gate)) {
      write_quartz_gate_encoded(out, *name, i.qargs.slots, i.qargs.len());
    } else {
      const SymbolicAngle* a = i.gate.symbolic();
      // [name, [qubit], [qubit, parameter]]
      out.ch('[');
      out.string(family_name(a->family));
      out.raw(",[\"Q");
      out.number(i.qargs.slots[0]);
      out.raw("\"],[\"Q");
      out.number(i.qargs.slots[0]);
      out.raw("\",\"P");
      out.number(params.index_of(renamed(a->expr, entry.rename)));
      out.raw("\"]]");
    }
  }
  for (const auto& [a, b] : swaps) {
    if (!first) {
      out.ch(',');
    }
    first = false;
    const std::uint8_t qubits2[2] = {a, b};
    write_quartz_gate_encoded(out, *names.of(gates::SWAP), qubits2, 2);
  }
  out.raw("]]");
}

std::string unsupported_list(const QuartzReadySummary& s) {
  std::string text;
  for (const auto& [name, classes] : s.unsupported) {
    if (!text.empty()) {
      text += ", ";
    }
    text += name + " (" + std::to_string(classes) + (classes == 1 ? " class)" : " classes)");
  }
  return text;
}

}  // namespace

QuartzReadySummary quartz_ready_summary(const ECCs& eccs, const QuartzReadyOptions& options) {
  return plan_export(eccs, options).summary;
}

namespace {

void refuse_unsupported(const Plan& plan, const QuartzReadyOptions& options) {
  if (options.strict && !plan.summary.unsupported.empty()) {
    throw DataError("Quartz rule files cannot express these gates soundly: " + unsupported_list(plan.summary));
  }
}

void write_plan(ByteSink& sink, const ECCs& eccs, const Plan& plan) {
  try {
    JsonOut out(sink);
    out.ch('[');
    write_params(out, plan.params);
    out.raw(",{");
    const Swaps no_swaps;
    Swaps swaps;
    std::vector<MemberView> members;
    EncodedNames names;
    InterruptPacer pacer;  // files of tens of megabytes take a second or more
    for (std::size_t e = 0; e < plan.entries.size(); ++e) {
      const PlannedEntry& entry = plan.entries[e];
      members.assign(eccs[entry.cls].begin(), eccs[entry.cls].end());
      pacer.add(members.size());
      if (e != 0) {
        out.ch(',');
      }
      out.string(entry.key);
      out.raw(":[");
      if (entry.exact) {
        for (std::size_t j = 0; j < members.size(); ++j) {
          if (j != 0) {
            out.ch(',');
          }
          swaps = (entry.relative_inv * members[j].perm).generate_swaps();
          write_circuit(out, names, entry.qubits, members[j].instrs, swaps, entry, plan.params);
        }
      } else {
        for (std::size_t n = 0; n < entry.members.size(); ++n) {
          if (n != 0) {
            out.ch(',');
          }
          write_circuit(out, names, entry.qubits, members[entry.members[n]].instrs, no_swaps, entry, plan.params);
        }
      }
      out.ch(']');
    }
    out.raw("}]");
    out.flush();
  } catch (const FileWriteError& e) {
    throw DataError(std::string("Failed to write JSON: ") + e.what());
  }
}

}  // namespace

QuartzReadySummary write_quartz_ready(ByteSink& sink, const ECCs& eccs, const QuartzReadyOptions& options) {
  const Plan plan = plan_export(eccs, options);
  refuse_unsupported(plan, options);
  write_plan(sink, eccs, plan);
  return plan.summary;
}

std::string quartz_ready_json(const ECCs& eccs, const QuartzReadyOptions& options) {
  VectorSink sink;
  write_quartz_ready(sink, eccs, options);
  return std::string(sink.bytes.begin(), sink.bytes.end());
}

QuartzReadySummary dump_quartz_ready(const ECCs& eccs, const std::string& path, const QuartzReadyOptions& options) {
  const Plan plan = plan_export(eccs, options);
  refuse_unsupported(plan, options);  // before the target is touched
  AtomicFileWriter file(path);
  write_plan(file, eccs, plan);
  try {
    file.commit();
  } catch (const FileWriteError& e) {
    throw DataError(std::string("Failed to write JSON: ") + e.what());
  }
  return plan.summary;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

/// A reading failure; the message is completed with where it happened.
struct QuartzSyntax {
  explicit QuartzSyntax(std::string reason) : why(std::move(reason)) {}
  std::string why;
  std::optional<std::size_t> at;  ///< where the faulty value starts; unset: where reading stopped
};

/// Text for a message: printable ASCII as it is, anything else as \xNN, at most 40 bytes.
std::string shown(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 40) {
      out += "...";
      break;
    }
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u < 0x7f && u != '"' && u != '\\') {
      out += static_cast<char>(u);
    } else {
      out += "\\x";
      out += HEX[u >> 4];
      out += HEX[u & 15];
    }
  }
  return out + "\"";
}

/// A cursor over JSON text that reads the values the shape asks for, one at a time. Text comes
/// from memory or streams from a source through a small window, so a file is read only as far as
/// its shape holds: the first byte that cannot continue it stops the reading.
class JsonCursor {
 public:
  static constexpr unsigned MAX_DEPTH = 64;
  /// Longest string kept (keys, gate names, qubits are a few bytes); longer ones are refused.
  static constexpr std::size_t MAX_STRING = 1 << 16;
  static constexpr std::size_t WINDOW = 1 << 16;

  explicit JsonCursor(std::string_view text) : data_(text.data()), len_(text.size()) {}
  explicit JsonCursor(ByteSource& source) : source_(&source), storage_(WINDOW) { data_ = storage_.data(); }

  [[nodiscard]] std::size_t offset() const { return pos_; }
  /// Keeps the text from the next value on readable, for a `seek` back to the offset returned;
  /// `release` lets the window move on again.
  [[nodiscard]] std::size_t hold() {
    held_ = next_offset();
    return held_;
  }
  void release() { held_ = NOT_HELD; }
  /// Goes back to the offset of the current `hold`.
  void seek(std::size_t offset) {
    check(held_ != NOT_HELD && offset >= held_, "JsonCursor::seek: the offset is not held");
    pos_ = offset;
  }
  /// Where the next value starts.
  [[nodiscard]] std::size_t next_offset() {
    skip_ws();
    return pos_;
  }

  /// True (and consumed) when the next character, after whitespace, is `c`.
  bool accept(char c) {
    skip_ws();
    if (peek() == static_cast<unsigned char>(c)) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c, const char* what) {
    if (!accept(c)) {
      fail(std::string("expected ") + what);
    }
  }
  void expect_end() {
    skip_ws();
    if (peek() != END) {
      fail("unexpected text after the end of the value");
    }
  }

  /// A JSON string, escapes resolved (\u escapes to UTF-8); with `keep` false only checked.
  std::string string(const char* what, bool keep = true) {
    skip_ws();
    if (peek() != '"') {
      fail(std::string("expected ") + what);
    }
    ++pos_;
    std::string out;
    while (true) {
      if (keep && out.size() > MAX_STRING) {
        fail("a string longer than " + std::to_string(MAX_STRING) + " bytes");
      }
      const int c = take();
      if (c == END) {
        fail("unterminated string");
      }
      if (c == '"') {
        return out;
      }
      if (c < 0x20) {
        fail("control character in a string");
      }
      if (c != '\\') {
        if (keep) {
          out += static_cast<char>(c);
        }
        continue;
      }
      const int e = take();
      switch (e) {
        case END:
          fail("unterminated string");
        case '"':
        case '\\':
        case '/':
          out += static_cast<char>(e);
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = hex4();
          // A high surrogate pairs with a low one right after it; anything else stays unread.
          if (cp >= 0xd800 && cp < 0xdc00 && peek() == '\\' && peek(1) == 'u') {
            const std::optional<std::uint32_t> low = hex4_at(2);
            if (low && *low >= 0xdc00 && *low < 0xe000) {
              pos_ += 6;
              cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
            }
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape in a string");
      }
      if (!keep) {
        out.clear();
      }
    }
  }

  /// A non-negative integer without fraction or exponent, below 2^63.
  std::uint64_t count(const char* what) {
    skip_ws();
    const std::size_t start = pos_;
    if (peek() == '-') {
      fail(std::string(what) + " must not be negative");
    }
    std::uint64_t v = 0;
    bool digits = false;
    for (int c; (c = peek()) >= '0' && c <= '9'; ++pos_) {
      if (v > (std::uint64_t{1} << 62) / 5) {  // v * 10 would reach 2^63
        fail(std::string(what) + " is too large");
      }
      if (digits && v == 0) {
        QuartzSyntax e(std::string(what) + " has a leading zero");
        e.at = start;
        throw e;
      }
      v = v * 10 + static_cast<unsigned>(c - '0');
      digits = true;
    }
    if (!digits) {
      fail(std::string("expected ") + what + " (a number)");
    }
    if (const int c = peek(); c == '.' || c == 'e' || c == 'E') {
      fail(std::string(what) + " must be a whole number");
    }
    return v;
  }

  /// Any JSON value, checked and skipped.
  void skip_value(unsigned depth = 0) {
    if (depth >= MAX_DEPTH) {
      fail("values nested too deeply");
    }
    skip_ws();
    const int c = peek();
    if (c == END) {
      fail("unexpected end of the file");
    }
    if (c == '"') {
      (void)string("a string", false);
    } else if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      ++pos_;
      if (accept(close)) {
        return;
      }
      do {
        if (c == '{') {
          (void)string("a key", false);
          expect(':', "':'");
        }
        skip_value(depth + 1);
      } while (accept(','));
      expect(close, close == ']' ? "',' or ']'" : "',' or '}'");
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      skip_number();
    } else if (!word("true") && !word("false") && !word("null")) {
      fail("expected a value");
    }
  }

  [[noreturn]] void fail(const std::string& why) const { throw QuartzSyntax(why); }

 private:
  static constexpr int END = -1;

  /// The byte `ahead` places after the cursor, or END past the text.
  int peek(std::size_t ahead = 0) {
    if (pos_ - base_ + ahead >= len_ && !fill(ahead + 1)) {
      return END;
    }
    return static_cast<unsigned char>(data_[pos_ - base_ + ahead]);
  }
  int take() {
    const int c = peek();
    if (c != END) {
      ++pos_;
    }
    return c;
  }
  /// Makes `n` bytes from the cursor on available when the source has them.
  bool fill(std::size_t n) {
    if (source_ == nullptr) {
      return false;
    }
    // Bytes before the cursor (or before a held offset) are dropped; the window grows only while a
    // hold spans more than it.
    const std::size_t from = std::min(pos_, held_);
    const std::size_t keep = len_ - (from - base_);
    std::memmove(storage_.data(), storage_.data() + (from - base_), keep);
    base_ = from;
    len_ = keep;
    const std::size_t need = (pos_ - base_) + n;
    if (need > storage_.size()) {
      storage_.resize(std::max(need, 2 * storage_.size()));
      data_ = storage_.data();
    }
    while (len_ < need && !ended_) {
      std::size_t got = 0;
      try {
        got = source_->read(reinterpret_cast<std::uint8_t*>(storage_.data()) + len_, storage_.size() - len_);
      } catch (const FileReadError& e) {
        throw FileError(std::string("Failed to read file: ") + e.what(), 0);
      }
      ended_ = got == 0;
      len_ += got;
    }
    return len_ >= need;
  }
  void skip_ws() {
    for (int c; (c = peek()) == ' ' || c == '\n' || c == '\r' || c == '\t';) {
      ++pos_;
    }
  }
  bool word(std::string_view w) {
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (peek(i) != static_cast<unsigned char>(w[i])) {
        return false;
      }
    }
    pos_ += w.size();
    return true;
  }
  void skip_number() {
    const auto digit = [&] {
      const int c = peek();
      return c >= '0' && c <= '9';
    };
    const auto digits = [&] {
      if (!digit()) {
        fail("malformed number");
      }
      while (digit()) {
        ++pos_;
      }
    };
    if (peek() == '-') {
      ++pos_;
    }
    digits();
    if (peek() == '.') {
      ++pos_;
      digits();
    }
    if (const int c = peek(); c == 'e' || c == 'E') {
      ++pos_;
      if (const int sign = peek(); sign == '+' || sign == '-') {
        ++pos_;
      }
      digits();
    }
  }
  static int hex_digit(int c) {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  }
  /// Four hex digits `ahead` bytes on, without consuming them.
  std::optional<std::uint32_t> hex4_at(std::size_t ahead) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = hex_digit(peek(ahead + k));
      if (d < 0) {
        return std::nullopt;
      }
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
  }
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = take();
      if (c == END) {
        fail("unterminated string");
      }
      const int d = hex_digit(c);
      if (d < 0) {
        fail("invalid \\u escape in a string");
      }
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
  }
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  ByteSource* source_ = nullptr;
  std::vector<char> storage_;  ///< the window over a source
  const char* data_ = nullptr;
  std::size_t len_ = 0;   ///< bytes available at `data_`
  std::size_t base_ = 0;  ///< offset of `data_[0]` in the text
  std::size_t pos_ = 0;   ///< offset of the cursor in the text
  bool ended_ = false;
  static constexpr std::size_t NOT_HELD = SIZE_MAX;
  std::size_t held_ = NOT_HELD;  ///< offset kept readable for a `seek`
};

/// Quartz's names of gates with parameters that a class of ours cannot hold (rz, rx and ry it can).
constexpr std::array<std::string_view, 8> PARAMETER_GATES = {"p", "pdg", "u1", "u2", "u3", "cp", "cu1", "cu3"};
/// Gates Quartz knows on three qubits; our instructions have at most two.
constexpr std::array<std::string_view, 3> THREE_QUBIT_GATES = {"ccx", "ccz", "cswap"};

Gate16 gate_for(const std::string& name) {
  if (auto g = quartz_gate_named(name)) {
    return *g;
  }
  if (std::find(PARAMETER_GATES.begin(), PARAMETER_GATES.end(), name) != PARAMETER_GATES.end()) {
    throw QuartzSyntax("gate " + shown(name) + " takes parameters, which cannot be represented");
  }
  if (std::find(THREE_QUBIT_GATES.begin(), THREE_QUBIT_GATES.end(), name) != THREE_QUBIT_GATES.end()) {
    throw QuartzSyntax("gate " + shown(name) + " acts on three qubits; at most two can be represented");
  }
  throw QuartzSyntax("unknown gate " + shown(name) +
                     " (known: h, x, y, z, s, sdg, t, tdg, cx, cz, swap, and rz, rx, ry with a parameter)");
}

/// "Q{k}" with k a decimal below 8; a "P{k}" is a parameter.
std::uint8_t qubit_of(const std::string& input) {
  if (!input.empty() && input[0] == 'P') {
    throw QuartzSyntax("parameter input " + shown(input) + " on a gate that takes no parameter");
  }
  const bool digits = input.size() >= 2 && input[0] == 'Q' &&
                      std::all_of(input.begin() + 1, input.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || (input.size() > 2 && input[1] == '0')) {
    throw QuartzSyntax("input " + shown(input) + " is not a qubit Q<k>");
  }
  if (input.size() > 4) {
    throw QuartzSyntax("qubit " + shown(input) + " is past the 8 qubits that can be represented");
  }
  const unsigned k = static_cast<unsigned>(std::stoul(input.substr(1)));
  if (k >= Permut32::MAX_LEN) {
    throw QuartzSyntax("qubit " + shown(input) + " is past the 8 qubits that can be represented");
  }
  return static_cast<std::uint8_t>(k);
}

bool valid_key(std::string_view key) {
  const std::size_t us = key.find('_');
  if (us == std::string_view::npos || us == 0 || us + 1 == key.size()) {
    return false;
  }
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return std::all_of(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(us), is_hex) &&
         std::all_of(key.begin() + static_cast<std::ptrdiff_t>(us) + 1, key.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

/// Runs `f`, placing its refusal at `offset`.
template <class F>
auto at_offset(std::size_t offset, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (QuartzSyntax& e) {
    e.at = offset;
    throw;
  }
}

/// "P{k}" with k a decimal below `limit`.
unsigned param_of(const std::string& input, std::size_t limit) {
  const bool digits = input.size() >= 2 && input[0] == 'P' && input.size() <= 6 &&
                      std::all_of(input.begin() + 1, input.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || (input.size() > 2 && input[1] == '0')) {
    throw QuartzSyntax("input " + shown(input) + " is not a parameter P<k>");
  }
  const unsigned k = static_cast<unsigned>(std::stoul(input.substr(1)));
  if (k >= limit) {
    throw QuartzSyntax("parameter " + input + " is not declared (the header declares " + std::to_string(limit) + ")");
  }
  return k;
}

/// A parameter of the header: an expression over the free symbols, or why it cannot be one (which
/// matters only if a gate uses it).
struct ParamDecl {
  SymbolExpr expr;
  std::string unrepresentable;  ///< empty when `expr` holds
};

/// One declaration of the parameter header: "" (a free symbol) or ["add", ["P{k}"], ["P{i}", "P{j}"]]
/// over two free symbols declared before it.
SymbolExpr read_param(JsonCursor& in, const std::vector<ParamDecl>& earlier, unsigned& symbols) {
  const std::string name = "parameter P" + std::to_string(earlier.size());
  const std::size_t at = in.next_offset();
  if (!in.accept('[')) {
    const std::string text = at_offset(at, [&] { return in.string("a parameter: \"\" or [\"add\", ...]"); });
    if (!text.empty()) {
      in.fail(name + ": " + shown(text) + " is neither a free symbol \"\" nor a sum");
    }
    if (symbols == MAX_SYMBOLS) {
      in.fail(name + ": more than " + std::to_string(MAX_SYMBOLS) + " free symbols cannot be represented");
    }
    return SymbolExpr{static_cast<std::uint8_t>(symbols++), SymbolExpr::NONE};
  }
  const std::string op = in.string("the operation of a parameter");
  if (op != "add") {
    in.fail(name + ": operation " + shown(op) + " cannot be represented (only \"add\" of two symbols)");
  }
  in.expect(',', "',' and the parameter's outputs");
  in.expect('[', "'[' opening the parameter's outputs");
  const std::string out = in.string("the parameter's output");
  if (out != "P" + std::to_string(earlier.size())) {
    in.fail(name + " declares itself as " + shown(out));
  }
  in.expect(']', "']' closing the parameter's outputs");
  in.expect(',', "',' and the parameter's inputs");
  in.expect('[', "'[' opening the parameter's inputs");
  std::uint8_t operands[2];
  for (int k = 0; k < 2; ++k) {
    if (k == 1) {
      in.expect(',', "',' and the second input of a sum");
    }
    const std::size_t input_at = in.next_offset();
    const std::string input = in.string("an input of a sum");
    const ParamDecl& d = earlier[at_offset(input_at, [&] { return param_of(input, earlier.size()); })];
    if (!d.unrepresentable.empty()) {
      in.fail(name + " adds " + input + ", which cannot be represented");
    }
    const SymbolExpr e = d.expr;
    if (e.is_sum()) {
      in.fail(name + " adds the sum " + input + ": sums of more than two symbols cannot be represented");
    }
    operands[k] = e.first;
  }
  in.expect(']', "']' closing the parameter's inputs (a sum of two)");
  in.expect(']', "']' closing the parameter");
  return SymbolExpr{std::min(operands[0], operands[1]), std::max(operands[0], operands[1])};
}

/// The parameter header: [[n, e1..en], [m, r1..rm]], each count matching its items. Returns the
/// first vector's parameters as expressions over the free symbols, numbered in order.
std::vector<ParamDecl> read_header(JsonCursor& in) {
  std::vector<ParamDecl> params;
  unsigned symbols = 0;
  in.expect('[', "'[' opening the parameter header");
  for (int vec = 0; vec < 2; ++vec) {
    if (vec == 1) {
      in.expect(',', "',' and the second vector of the parameter header");
    }
    in.expect('[', "'[' opening a vector of the parameter header");
    const std::uint64_t n = in.count("the vector's item count");
    std::uint64_t items = 0;
    while (in.accept(',')) {
      if (vec == 0) {
        // A declaration this reader cannot represent only matters where a gate uses it.
        const std::size_t at = in.hold();
        try {
          params.push_back(ParamDecl{read_param(in, params, symbols), {}});
        } catch (const QuartzSyntax& e) {
          in.seek(at);
          in.skip_value(2);
          params.push_back(ParamDecl{{}, e.why});
        }
        in.release();
      } else {
        in.skip_value(2);  // sample values: Quartz's fingerprints only
      }
      ++items;
    }
    in.expect(']', "',' or ']' in a vector of the parameter header");
    if (items != n) {
      in.fail("a vector of the parameter header declares " + std::to_string(n) + " items but holds " +
              std::to_string(items));
    }
  }
  in.expect(']', "']' closing the parameter header");
  return params;
}

/// One circuit: [[q, g], [[name, [outputs], [inputs]], ...]]. Returns its instructions and `q`.
std::pair<std::vector<Instr32>, unsigned> read_circuit(JsonCursor& in, std::string& where,
                                                       const std::vector<ParamDecl>& params) {
  const std::size_t where_len = where.size();
  in.expect('[', "'[' opening a circuit");
  in.expect('[', "'[' opening the circuit header [qubits, gates]");
  const std::uint64_t q = in.count("the qubit count");
  in.expect(',', "',' in the circuit header");
  (void)in.count("the gate count");  // Quartz does not check it either
  in.expect(']', "']' closing the circuit header");
  if (q > Permut32::MAX_LEN) {
    in.fail("a circuit of " + std::to_string(q) + " qubits: at most 8 can be represented");
  }
  in.expect(',', "',' and the circuit's gates");
  in.expect('[', "'[' opening the circuit's gates");
  std::vector<Instr32> instrs;
  if (!in.accept(']')) {
    do {
      where.resize(where_len);
      where += ", gate " + std::to_string(instrs.size());
      in.expect('[', "'[' opening a gate [name, outputs, inputs]");
      const std::size_t name_at = in.next_offset();
      const std::string name = in.string("the gate name");
      const std::optional<AngleFamily> family = family_named(name);
      const std::optional<Gate16> fixed =
          family ? std::nullopt : std::optional(at_offset(name_at, [&] { return gate_for(name); }));
      in.expect(',', "',' and the gate's outputs");
      in.skip_value(4);  // outputs: Quartz only reads the inputs
      in.expect(',', "',' and the gate's inputs");
      in.expect('[', "'[' opening the gate's inputs");
      std::vector<std::uint8_t> qubits;
      std::vector<unsigned> angles;
      if (!in.accept(']')) {
        do {
          const std::size_t input_at = in.next_offset();
          const std::string input = in.string("an input string");
          if (family && !input.empty() && input[0] == 'P') {
            angles.push_back(at_offset(input_at, [&] { return param_of(input, params.size()); }));
            continue;
          }
          if (!angles.empty()) {
            in.fail("qubit input " + shown(input) + " after a parameter");
          }
          const std::uint8_t k = at_offset(input_at, [&] { return qubit_of(input); });
          if (k >= q) {
            in.fail("qubit Q" + std::to_string(k) + " is past the circuit's " + std::to_string(q) + " qubits");
          }
          if (std::find(qubits.begin(), qubits.end(), k) != qubits.end()) {
            in.fail("qubit Q" + std::to_string(k) + " appears twice");
          }
          if (qubits.size() == 2) {
            in.fail("more than two inputs");
          }
          qubits.push_back(k);
        } while (in.accept(','));
        in.expect(']', "',' or ']' in the gate's inputs");
      }
      if (family && angles.size() != 1) {
        in.fail("gate " + shown(name) + " takes one parameter, not " + std::to_string(angles.size()));
      }
      if (family && !params[angles[0]].unrepresentable.empty()) {
        in.fail("gate " + shown(name) + " uses " + params[angles[0]].unrepresentable);
      }
      const Gate16 gate = fixed ? *fixed : Gate16::create_symbolic(SymbolicAngle{*family, params[angles[0]].expr});
      if (qubits.size() != gate.nqargs()) {
        in.fail("gate " + shown(name) + " takes " + std::to_string(gate.nqargs()) + " qubits, not " +
                std::to_string(qubits.size()));
      }
      in.expect(']', "']' closing the gate");
      instrs.push_back(Instr32::create(gate, qubits));
    } while (in.accept(','));
    where.resize(where_len);
    in.expect(']', "',' or ']' after a gate");
  }
  in.expect(']', "']' closing the circuit");
  return {std::move(instrs), static_cast<unsigned>(q)};
}

}  // namespace

namespace {

ECCs parse_quartz(JsonCursor& in) {
  std::string where;
  ECCs out;  // permutations wait for the qubit count, known only at the end
  ECC ecc;
  unsigned nqubits = 1;
  try {
    in.expect('[', "'[' opening the file");
    where = "parameter header";
    const std::vector<ParamDecl> params = read_header(in);
    where.clear();
    in.expect(',', "',' and the object of entries");
    in.expect('{', "'{' opening the object of entries");
    if (!in.accept('}')) {
      do {
        where = "entry " + std::to_string(out.size());
        const std::string key = in.string("an entry key");
        where = "entry " + shown(key);
        if (!valid_key(key)) {
          in.fail("the key is not of the form <hex>_<decimal>");
        }
        in.expect(':', "':' after the key");
        in.expect('[', "'[' opening the entry's circuits");
        ecc.members.clear();
        const std::string entry = where;
        if (in.accept(']')) {
          in.fail("the entry has no circuits");
        }
        do {
          where = entry + ", circuit " + std::to_string(ecc.members.size());
          auto [instrs, q] = read_circuit(in, where, params);
          nqubits = std::max(nqubits, q);
          ecc.members.push_back(EccMember{std::move(instrs), Permut32{}});
        } while (in.accept(','));
        where = entry;
        in.expect(']', "',' or ']' after a circuit");
        out.push_back(ecc);
      } while (in.accept(','));
      where.clear();
      in.expect('}', "',' or '}' after an entry");
    }
    in.expect(']', "']' closing the file");
    in.expect_end();
  } catch (const QuartzSyntax& e) {
    std::string message = "Failed to read Quartz JSON: ";
    if (!where.empty()) {
      message += where + ": ";
    }
    throw DataError(message + e.why + " (at byte " + std::to_string(e.at.value_or(in.offset())) + ")");
  } catch (const InternalError& e) {
    // Checked above; a gate or qubit refusal here would be a fault of this reader.
    throw DataError("Failed to read Quartz JSON: " + where + ": " + e.what());
  }
  const Permut32 identity = Permut32::identity(static_cast<std::uint8_t>(nqubits));
  out.set_all_permutations(identity);
  out.nqubits = nqubits;
  return out;
}

}  // namespace

ECCs parse_quartz_set(std::string_view text) {
  JsonCursor in(text);
  return parse_quartz(in);
}

ECCs read_quartz_set(const std::string& path) {
  FileReader file(path);
  return read_quartz_set(file);
}

ECCs read_quartz_set(ByteSource& source) {
  JsonCursor in(source);
  return parse_quartz(in);
}

}  // namespace varnok

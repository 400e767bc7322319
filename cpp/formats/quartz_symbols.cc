// The symbols of a Quartz-ready export: each entry's symbols named P0, P1, ... in order of first use,
// the entries Quartz's own generator would not write left out, and the sums the file declares.
#include "formats/quartz_plan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "util/error.h"

namespace varnok::quartz_plan {

SymbolExpr renamed(const SymbolExpr& e, const std::array<std::uint8_t, MAX_SYMBOLS>& rename) {
  SymbolExpr out{rename[e.first], e.is_sum() ? rename[e.second] : SymbolExpr::NONE};
  if (out.is_sum() && out.second < out.first) {
    std::swap(out.first, out.second);
  }
  return out;
}

bool halved_slot(const SymbolicGate& gate, unsigned angle) {
  const std::optional<QuartzFamily> f = quartz_family(gate.family);
  check(f.has_value(), "halved_slot: a family Quartz lacks");
  return (f->halved >> angle & 1u) != 0;
}

std::optional<SymbolExpr> stored_expr(const SymbolExpr& expr, bool halved, std::uint8_t halved_symbols) {
  if (halved || (expr.mask() & halved_symbols) == 0) {
    return expr;
  }
  if (!expr.is_sum()) {
    return SymbolExpr{expr.first, expr.first};  // p = 2·(p/2)
  }
  return std::nullopt;  // 2·P_i + P_j or 2·P_i + 2·P_j
}

namespace {

/// The circuits of an entry in the order it lists them: each member's instructions, with the swaps
/// an exact entry adds.
std::vector<std::pair<std::span<const Instr32>, Swaps>> entry_circuits(const PlannedEntry& e,
                                                                       const std::vector<MemberView>& members) {
  std::vector<std::pair<std::span<const Instr32>, Swaps>> out;
  if (e.exact) {
    for (const std::uint32_t j : e.members) {
      out.emplace_back(members[j].instrs, (e.relative_inv * members[j].perm).generate_swaps());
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
          if (const SymbolicGate* g = i.gate.symbolic_gate()) {
            std::array<std::uint8_t, MAX_SYMBOLS> rename = e.rename;
            for (std::uint8_t& r : rename) {
              r = r == NO_SYMBOL ? r : symbols[r];
            }
            t += family_spec(g->family).name;
            for (unsigned a = 0; a < g->nangles(); ++a) {
              t += a == 0 ? '(' : ',';
              t += renamed(g->angles[a], rename).to_string();
            }
            t += ")";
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

}  // namespace

bool SymbolNamer::name(PlannedEntry& e, std::span<const MemberView> member_span, QuartzReadySummary& s) {
  const std::vector<MemberView> members(member_span.begin(), member_span.end());
  const auto circuits = entry_circuits(e, members);
  e.rename.fill(NO_SYMBOL);
  unsigned next = 0;
  std::uint8_t halved_symbols = 0;
  // Per symbol: the expression it appears in when always the same sum; NONE once seen alone or in
  // two different expressions.
  std::array<int, MAX_SYMBOLS> only_sum;
  only_sum.fill(-1);  // -1: not seen
  constexpr int MIXED = -2;
  for (const auto& [instrs, swaps] : circuits) {
    for (const Instr32& i : instrs) {
      const SymbolicGate* g = i.gate.symbolic_gate();
      if (g == nullptr) {
        continue;
      }
      for (unsigned a = 0; a < g->nangles(); ++a) {
        const SymbolExpr& expr = g->angles[a];
        if (halved_slot(*g, a)) {
          halved_symbols |= expr.mask();
        }
        for (const std::uint8_t k : {expr.first, expr.second}) {
          if (k == SymbolExpr::NONE) {
            continue;
          }
          if (e.rename[k] == NO_SYMBOL) {
            e.rename[k] = static_cast<std::uint8_t>(next++);
          }
          const int index = expr.is_sum() ? static_cast<int>(expr.index()) : MIXED;
          only_sum[k] = only_sum[k] == -1 || only_sum[k] == index ? index : MIXED;
        }
      }
    }
  }
  if (next == 0) {
    return true;
  }
  const std::size_t ncircuits = circuits.size();
  if (std::any_of(only_sum.begin(), only_sum.end(), [](int x) { return x >= 0; })) {
    ++s.sum_only_entries;
    s.circuits -= ncircuits;
    return false;
  }
  e.halved_symbols = halved_symbols;
  entry_sums_.clear();
  bool writable = true;
  for (const auto& [instrs, swaps] : circuits) {
    for (const Instr32& i : instrs) {
      const SymbolicGate* g = i.gate.symbolic_gate();
      for (unsigned a = 0; writable && g != nullptr && a < g->nangles(); ++a) {
        const std::optional<SymbolExpr> stored = stored_expr(g->angles[a], halved_slot(*g, a), halved_symbols);
        writable = stored.has_value();
        if (writable && stored->is_sum()) {
          entry_sums_.push_back(renamed(*stored, e.rename));
        }
      }
    }
  }
  if (!writable) {
    ++s.mixed_slot_entries;
    s.circuits -= ncircuits;
    return false;
  }
  if (!seen_.insert(canonical_text(e, circuits, next)).second) {
    ++s.renamed_duplicate_entries;
    s.circuits -= ncircuits;
    return false;
  }
  symbols_ = std::max(symbols_, next);
  sums_.insert(sums_.end(), entry_sums_.begin(), entry_sums_.end());
  // Kept small as it goes: a file declares few sums, but millions of entries may use them.
  if (sums_.size() > 4096) {
    std::sort(sums_.begin(), sums_.end(), ParamHeader::sum_less);
    sums_.erase(std::unique(sums_.begin(), sums_.end()), sums_.end());
  }
  return true;
}

ParamHeader SymbolNamer::header() const {
  ParamHeader h;
  h.symbols = symbols_;
  h.sums = sums_;
  std::sort(h.sums.begin(), h.sums.end(), ParamHeader::sum_less);
  h.sums.erase(std::unique(h.sums.begin(), h.sums.end()), h.sums.end());
  return h;
}

void finish_symbols(Plan& plan, const ECCs& eccs) {
  QuartzReadySummary& s = plan.summary;
  SymbolNamer namer;
  std::vector<PlannedEntry> kept;
  std::vector<MemberView> members;
  for (PlannedEntry& e : plan.entries) {
    members.assign(eccs[e.cls].begin(), eccs[e.cls].end());
    if (namer.name(e, members, s)) {
      kept.push_back(std::move(e));
    }
  }
  plan.params = namer.header();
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

}  // namespace varnok::quartz_plan

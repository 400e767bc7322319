#include "search/raw_queries.h"

#include <algorithm>
#include <vector>

#include "search/renaming.h"
#include "util/error.h"

namespace varnok {
namespace {

std::string gate_set(const std::vector<Instr32>& gates) {
  std::string s = "{";  // appended: GCC 12 warns falsely (-Wrestrict) on `"text" + string` chains
  s += join_instrs(gates, ", ");
  s += '}';
  return s;
}

/// Keys of evaluators on different qubit counts never match, so a query with such an evaluator
/// would answer "not found" for every circuit: a caller's mistake to report, not an answer.
void require_same_qubits(const char* query, const RawECCs& map, const Evaluator& evaluator) {
  if (evaluator.nqubits() != map.nqubits()) {
    refuse(std::string(query) + ": the evaluator works on " + std::to_string(evaluator.nqubits()) +
           " qubits but the map on " + std::to_string(map.nqubits()) + "; keys of different qubit counts never match");
  }
}

}  // namespace

void require_plain_keys(const char* query, const RawECCs& map) {
  if (map.fixed_wires()) {
    refuse(std::string(query) +
           ": the map holds fixed-wire classes, keyed by their wires too; query a map from generate or search");
  }
}

std::optional<ECC> find_equivalents(const RawECCs& map, const Evaluator& evaluator, std::span<const Instr32> instrs) {
  SingleEvaluation e = evaluator.evaluate(instrs);  // qubits past the evaluator fail first
  require_same_qubits("find_equivalents", map, evaluator);
  require_plain_keys("find_equivalents", map);
  std::optional<ClassView> c = map.find_state(e.key);
  // A search with symbols stores one class per group of renamed copies: the circuit's class may be
  // stored as another copy. Its copies with symbols renamed are looked up, and the members found
  // renamed back.
  std::optional<SymbolMap> found_by;
  const std::vector<std::uint8_t> symbols = symbols_in_order(instrs);
  if (!c && !symbols.empty()) {
    std::vector<Instr32> copy;
    for_each_injection(symbols, 0xff, [&](const SymbolMap& rename) {
      if (c) {
        return;
      }
      copy.clear();
      for (const Instr32& i : instrs) {
        copy.push_back(renamed(i, rename));
      }
      if (std::ranges::equal(copy, instrs)) {
        return;
      }
      SingleEvaluation r = evaluator.evaluate(copy);
      if ((c = map.find_state(r.key))) {
        e = std::move(r);
        found_by = rename;
      }
    });
  }
  if (!c) {
    return std::nullopt;
  }
  SymbolMap back = SymbolMap::none();
  if (found_by) {
    back = found_by->inverse();
    // A member with a symbol the circuit lacks (where the draw made two symbols agree) keeps it.
    for (unsigned s = 0; s < MAX_SYMBOLS; ++s) {
      if (back.to[s] == SymbolMap::UNNAMED) {
        back.to[s] = static_cast<std::uint8_t>(s);
      }
    }
  }
  const Permut32 front_inv = e.front.inv();
  const Permut32 back_inv = e.back.inv();
  ECC out;
  out.members.reserve(c->member_count());
  for (std::uint32_t k = 0; k < c->member_count(); ++k) {
    const CircTriple t = c->member(k);
    // The member seen from the candidate's frame: (h, circ, B⁻¹ * back) normalised.
    const Permut32 h = t.front_perm * front_inv;
    const Permut32 h_inv = h.inv();
    EccMember m{map.arena().in_order(t.circ), back_inv * t.back_perm * h};
    for (Instr32& i : m.instrs) {
      i = i.apply_permutation(h_inv);
      if (found_by) {
        i = renamed(i, back);
      }
    }
    out.members.push_back(std::move(m));
  }
  return out;
}

std::optional<std::uint64_t> compute_next_key(const RawECCs& map, const Evaluator& evaluator, std::uint64_t current_key,
                                              Instr32 instr) {
  require_same_qubits("compute_next_key", map, evaluator);
  require_plain_keys("compute_next_key", map);
  const std::optional<ClassView> c = map.find(current_key);
  if (!c || c->member_count() == 0) {
    return std::nullopt;
  }
  std::vector<Instr32> circuit = map.arena().in_order(c->member(0).circ);
  circuit.push_back(instr);
  const std::optional<ClassView> next = map.find_state(evaluator.evaluate(circuit).key);
  if (!next) {
    return std::nullopt;
  }
  return next->key();
}

RawECCs switch_evaluator(const RawECCs& map, const Evaluator& new_evaluator) {
  require_plain_keys("switch_evaluator", map);
  const unsigned n = new_evaluator.nqubits();
  if (n < map.nqubits()) {
    fail("Cannot switch a map on " + std::to_string(map.nqubits()) + " qubits to an evaluator on " + std::to_string(n) +
         " qubits");
  }
  RawECCs out = RawECCs::empty_sharing(n, map.shared_arena());
  ClassTable& classes = out.mutable_classes();
  const Permut32 id = Permut32::identity(static_cast<std::uint8_t>(std::min(n, 255u)));
  const CircTriple root{id, ALIAS_NIL, id};
  const std::uint64_t placeholder_key = new_evaluator.initial_key();
  classes.put(placeholder_key, 0, {}, {}, std::span(&root, 1));
  // Only this placeholder may be replaced: any other class already under a key is a source class,
  // and replacing it would lose its members.
  bool placeholder_present = true;

  Evaluation evaluation;
  std::vector<Instr32> circuit;
  std::vector<CircTriple> members;
  std::vector<std::uint64_t> near;
  map.for_each_class([&](const ClassView& c) {
    check(c.member_count() != 0, "A class without members cannot be switched to another evaluator");
    members.clear();
    std::uint64_t key = 0;
    std::uint32_t size = 0;
    for (std::uint32_t k = 0; k < c.member_count(); ++k) {
      const CircTriple t = c.member(k);
      map.arena().collect_in_order(t.circ, circuit);
      new_evaluator.evaluate_into(circuit, evaluation);
      std::uint64_t member_key = evaluation.key.hash_value();
      if (k != 0 && member_key != key) {
        // Rounding noise may carry a member's state across a grid boundary: the same class.
        evaluation.key.neighbour_hashes(near);
        if (std::find(near.begin(), near.end(), key) != near.end()) {
          member_key = key;
        }
      }
      if (k == 0) {
        key = member_key;
        size = static_cast<std::uint32_t>(circuit.size());
      } else if (member_key != key) {
        fail("Inconsistent ECC detected during evaluator switch");
      }
      members.push_back(CircTriple{evaluation.perms.front().front, t.circ, evaluation.perms.front().back});
    }
    if (const std::optional<ClassView> displaced = out.find(key)) {
      if (!(placeholder_present && key == placeholder_key)) {
        // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on chains of `"text" + string`.
        std::string message = "Hash collision detected during evaluator switch: ";
        message += class_debug_string(out, *displaced);
        message += " vs ";
        message += class_debug_string(map, c);
        fail(message);
      }
      placeholder_present = false;
    }
    classes.put(key, size, {}, {}, members);
  });
  return out;
}

std::string class_debug_string(const RawECCs& map, const ClassView& c) {
  std::string s = "CircuitECC { size: ";
  s += std::to_string(c.size());
  s += ", front_gates: ";
  s += gate_set(c.front_gates());
  s += ", back_gates: ";
  s += gate_set(c.back_gates());
  s += ", circuits: [";
  for (std::uint32_t k = 0; k < c.member_count(); ++k) {
    const CircTriple t = c.member(k);
    if (k != 0) {
      s += ", ";
    }
    s += t.front_perm.to_string();
    s += ' ';
    s += join_instrs(map.arena().in_order(t.circ), " ");
    s += ' ';
    s += t.back_perm.to_string();
  }
  s += "] }";
  return s;
}

}  // namespace varnok

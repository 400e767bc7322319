// Admission for a search that stores one class per group of renamed copies. With symbols, a class
// and its copies with symbols renamed (p0 and p1 swapped, p1 moved to p3) are found alike by a search
// that takes its candidates in the order of their words with symbols numbered by first use: so it
// suffices to extend the circuits whose symbols are in that order (p0 first, then p1, ...), and to
// store the class of each group whose first circuit is one of them. A candidate of a stored class
// or of a renamed copy of one is offered to the stored class as the circuits the copy's search would
// offer it: the candidate renamed back, under every renaming that maps the class onto itself,
// decided together. A candidate of neither opens a group: its renamed copies are evaluated, those
// in its own class join it, and the others' keys are kept, pointing at it. The one-process search
// and the cluster's shards admit through this, so they store the same classes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "search/raw_eccs.h"
#include "search/renaming.h"
#include "state/evaluator.h"

namespace varnok {

class GroupAdmission {
 public:
  /// For the search of `instrs` (which `applies` must accept) under `evaluator`, whose classes are
  /// fixed-wire classes when `fixed_wires`.
  GroupAdmission(Evaluator evaluator, std::span<const Instr32> instrs, bool fixed_wires);

  /// Whether a search of `instrs` can store one class per group: they use symbols, p0 ... p{n-1},
  /// and every instruction with its symbols renamed is listed too.
  [[nodiscard]] static bool applies(std::span<const Instr32> instrs);
  /// `applies` of the instructions `renaming` was built from.
  [[nodiscard]] static bool applies(const InstrRenaming& renaming);
  /// Whether a circuit using p0 ... p{n-1}, in order, stays in order followed by the gate `g`
  /// (nullptr for a fixed gate): each symbol of `g` it does not use is the next one.
  [[nodiscard]] static bool keeps_order(const SymbolicGate* g, unsigned n);

  /// Admits the candidate `circuit` (symbols in order; its last instruction extends `parent`, whose
  /// surface and its own are `surface`), given its key, neighbouring keys and pairs as its class is
  /// keyed. Adds what it evaluates and offers to `counters` (as `SearchResult`'s). Returns the
  /// candidate's cell when it opened a group: the circuit to extend.
  std::optional<AliasList> admit(RawECCs& map, std::span<const Instr32> circuit, AliasList parent,
                                 const Surface& surface, std::uint64_t key, std::span<const std::uint64_t> near,
                                 const PermPairs& pairs, std::array<std::uint64_t, 3>& counters);

 private:
  /// A circuit offered to a stored class: the candidate, or a renamed copy of it.
  struct Offer {
    std::uint64_t order = 0;  ///< its symbols in order of first use, first in the top byte
    bool is_candidate = false;
    SymbolMap renaming;  ///< from the candidate's symbols to its own
    std::vector<Instr32> circuit;
    PermPairs pairs;
    std::uint64_t key = 0;
  };
  /// Where a circuit belongs: a stored class, or a renamed copy of one.
  struct Place {
    bool found = false;
    std::uint64_t key = 0;
    SymbolMap to_class = SymbolMap::identity();  ///< the circuit's symbols to the stored class's
  };

  [[nodiscard]] Place place_of(const RawECCs& map, std::uint64_t key, std::span<const std::uint64_t> near) const;
  Offer& new_offer(SymbolMap renaming, unsigned n);
  void evaluate_offer(Offer& o);
  std::optional<AliasList> admit_offers(RawECCs& map, std::size_t count, std::uint64_t key, AliasList parent,
                                        const PermPairs& candidate_pairs);
  std::optional<AliasList> open_group(RawECCs& map, std::uint64_t key, unsigned n, AliasList parent,
                                      const PermPairs& pairs);

  Evaluator ev_;
  InstrRenaming renaming_;
  bool fixed_wires_;
  /// The keys of the stored classes' renamed copies, with the renaming from the stored class's
  /// symbols to the copy's, packed.
  /// (group, the renaming) of each copy's key, 16 bytes a copy: a group is an index into
  /// `group_keys_`, the keys of the stored classes that opened groups.
  boost::unordered_flat_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> renamed_keys_;
  std::vector<std::uint64_t> group_keys_;
  /// The renamings other than the identity that map a stored class onto itself, where there are.
  boost::unordered_flat_map<std::uint64_t, std::vector<std::uint32_t>> stabilisers_;
  // The candidate being admitted, and reused buffers.
  std::span<const Instr32> circuit_;
  const Surface* surface_ = nullptr;
  std::array<std::uint64_t, 3>* counters_ = nullptr;
  std::vector<Offer> offers_;
  std::size_t noffers_ = 0;
  EntryBatch batch_;
  /// Evaluations of the parent's renamed copies, by the renaming of the parent's symbols: the
  /// candidates of one parent share them, so a copy costs one more instruction, not a circuit.
  struct Prefix {
    std::uint32_t renaming = 0;
    bool ok = false;
    EvaluationPrefix prefix;
  };
  std::vector<Prefix> prefixes_;
  std::size_t nprefixes_ = 0;
  AliasList prefix_parent_ = ALIAS_NIL;
  std::uint8_t parent_symbols_ = 0;
  Evaluation eval_;
  std::vector<std::uint64_t> near_, fixed_near_;
  PermPairs fixed_pairs_;
  Surface offer_surface_;
};

}  // namespace varnok

// One shard of a search spread over processes. Each shard owns the classes whose keys route to it
// and the circuits that created them, and the shards together find exactly the classes, members and
// counters of the one-process search (`search` in raw_eccs.h).
//
// Why that holds: the one-process search is level by level (a circuit of size L is only queued
// behind every circuit of size L - 1), and within a level it offers candidates in the order of
// their instruction indices, read as a word: a parent is queued in the order of the candidate that
// created it, so by induction the queue order of level L is the lexicographic order of the index
// words, and a candidate comes after its parent's word, ordered by its own last index. A shard
// therefore admits its candidates of a level sorted by index word and decides each one exactly as
// the one process would: whether a candidate joins, is refused by the class's surface gates or
// creates the class depends only on that class's record, which its shard holds.
//
// The one decision that needs another shard's data is the key of a candidate whose key state lies
// near a rounding boundary: it takes the first of its key and its neighbouring keys that holds a
// class at that moment, and those keys may route elsewhere. Such candidates are "ambiguous": they
// are set aside, the shards owning their keys report whether each key held a class before the slice
// and the first plain candidate of the slice that will create it (`probe`), and `resolve_ambiguous`
// replays the one process's choice in order. They are rare (a state within rounding of a boundary).
//
// With symbols, the shards store one class per group of renamed copies, as the one process does
// (search/group_admission.h): only circuits with symbols in order are extended, and every candidate
// goes to the shard that holds its group, where its class, its renamed copies' classes and the
// rounding neighbours of its key all are. A group's shard follows from the candidate alone: its key
// state under one value for every symbol, which renaming symbols does not change. No candidate is
// then ambiguous, and each shard admits its own in word order, which is the renamed words' order.
//
// Candidates travel as records in byte buffers, sorted by index word:
//   u16 word[L] (instruction indices, L = the level), u64 key, u8 near count, u8 pair count,
//   u64 near keys..., then (u32 front, u32 back) per pair.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "search/group_admission.h"
#include "search/raw_eccs.h"

namespace varnok {

class ShardSearch {
 public:
  /// A shard of the search of `instrs` up to `max_size` instructions; `shard` of `nshards`. Every
  /// shard must be given the same evaluator, instructions and options.
  ShardSearch(Evaluator evaluator, std::vector<Instr32> instrs, std::size_t max_size, bool fixed_wires, unsigned shard,
              unsigned nshards);

  /// The shard that owns the class under `key` among `nshards`.
  [[nodiscard]] static unsigned shard_of(std::uint64_t key, unsigned nshards);

  /// The level whose candidates are being admitted: the size of the candidates. 1 at the start.
  [[nodiscard]] std::size_t level() const { return level_; }
  /// Whether another level remains: some shard's frontier is not empty (each shard knows only its
  /// own; the caller sums `frontier_size`).
  [[nodiscard]] std::size_t frontier_size() const { return frontier_.size(); }
  /// Every `every`-th index word of the frontier (as big-endian u16s, so that byte order is word
  /// order), for cutting a level into slices.
  [[nodiscard]] std::vector<std::string> frontier_samples(std::size_t every) const;

  /// Evaluates the one-instruction extensions of the frontier circuits whose index words lie in
  /// [lo, hi) (big-endian bytes; an empty `hi`: no upper bound). Returns one buffer of plain
  /// candidates per shard, then the ambiguous candidates.
  [[nodiscard]] std::vector<std::string> evaluate(std::string_view lo, std::string_view hi);

  /// Holds the plain candidates of one slice (one buffer from each shard) until `admit`.
  void stage(std::vector<std::string> buffers);
  /// For each key (u64s): whether it holds a class now (u8), and the word of the first staged
  /// candidate under it (u16[level], all 0xffff when none). Concatenated.
  [[nodiscard]] std::string probe(std::span<const std::uint64_t> keys) const;
  /// Admits the staged candidates and `resolved` (ambiguous ones with their keys resolved, near
  /// lists empty) in word order.
  void admit(std::string_view resolved);
  /// The creators of this level become the frontier of the next.
  void next_level();

  /// Circuits taken, circuits evaluated, entries offered: this shard's share of `SearchResult`'s.
  [[nodiscard]] const std::array<std::uint64_t, 3>& counters() const { return counters_; }
  [[nodiscard]] std::size_t classes() const { return map_.size(); }
  /// Bytes of this shard's class table and circuit cells.
  [[nodiscard]] std::uint64_t table_bytes() const;
  /// Gives up the map (the search is over).
  [[nodiscard]] RawECCs take_map();

 private:
  /// The circuits of one level that created classes here, by index word, packed: `level` indices
  /// per circuit, and its cell.
  struct Frontier {
    std::size_t level = 0;
    std::vector<std::uint16_t> words;
    std::vector<AliasList> cells;

    [[nodiscard]] std::size_t size() const { return cells.size(); }
    [[nodiscard]] std::span<const std::uint16_t> word(std::size_t i) const { return {words.data() + i * level, level}; }
    void push(std::span<const std::uint16_t> w, AliasList cell) {
      words.insert(words.end(), w.begin(), w.end());
      cells.push_back(cell);
    }
    /// The first circuit whose word is not less than `w`.
    [[nodiscard]] std::size_t lower_bound(std::span<const std::uint16_t> w) const;
  };

  Evaluator ev_;
  /// With one class per renamed group: `ev_` with every symbol at one value, which keys a circuit
  /// and its renamed copies alike, to route candidates to their group's shard.
  std::optional<Evaluator> uniform_;
  std::optional<GroupAdmission> groups_;
  /// With `groups_`: per number of symbols a circuit in order uses, whether each instruction keeps
  /// it in order (`GroupAdmission::keeps_order`).
  std::array<std::vector<bool>, MAX_SYMBOLS + 1> keeps_order_;
  std::vector<Instr32> instrs_;
  std::vector<std::uint8_t> symbol_masks_;
  std::size_t max_size_;
  bool fixed_wires_;
  unsigned shard_, nshards_;
  RawECCs map_;
  std::size_t level_ = 1;
  Frontier frontier_, next_frontier_;
  // The parents this shard's candidates extended, this level and the last, with their cells here:
  // a parent another shard created is copied as one cell on its own parent's copy.
  Frontier parents_, last_parents_;
  std::size_t last_parent_at_ = 0;
  std::vector<std::string> staged_;
  std::array<std::uint64_t, 3> counters_{};
  // The parent chain in this shard's arena of the last candidate admitted, reused by its siblings.
  /// The shard of the group of a candidate: of its key state under `uniform_`, or of its own key
  /// when it has no symbols (the least of the key and its rounding neighbours, which every circuit
  /// of the class has alike).
  [[nodiscard]] unsigned group_shard(std::uint64_t key, std::span<const std::uint64_t> near) const;
  /// The cell of a candidate's parent in this shard's arena (see `parents_`).
  AliasList parent_cell(std::span<const std::uint16_t> parent, AliasArena& arena);

  std::vector<std::uint16_t> parent_word_;
  AliasList parent_cell_ = ALIAS_NIL;
  Surface parent_surface_;
  bool have_parent_ = false;
};

/// The keys the ambiguous candidates of one slice need probed: their keys and neighbouring keys,
/// sorted, without repeats, one list per shard.
[[nodiscard]] std::vector<std::vector<std::uint64_t>> ambiguous_keys(std::span<const std::string> ambiguous,
                                                                     unsigned nshards, std::size_t level);
/// Replays the one-process choice of key for the ambiguous candidates of one slice (from every
/// shard's `evaluate`), given each shard's `probe` of its `ambiguous_keys`. Returns one buffer of
/// resolved candidates per shard, sorted by word.
[[nodiscard]] std::vector<std::string> resolve_ambiguous(std::span<const std::string> ambiguous,
                                                         std::span<const std::vector<std::uint64_t>> keys,
                                                         std::span<const std::string> probes, unsigned nshards,
                                                         std::size_t level);

}  // namespace varnok

// The raw ECC map and the breadth-first search that fills it. Circuits with the same evaluator key
// form one class; each member is stored with the (front, back) permutation pair that places it in
// the class's common frame.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "circuit/instr.h"
#include "circuit/permutation.h"
#include "search/alias_list.h"
#include "state/evaluator.h"
#include "util/segmented_pool.h"

namespace varnok {

/// One member of a class: its circuit (stored last instruction first) and its permutation pair.
struct CircTriple {
  Permut32 front_perm;
  AliasList circ = ALIAS_NIL;
  Permut32 back_perm;
  friend bool operator==(const CircTriple&, const CircTriple&) = default;
};

/// A read-only view of one class record. Records are packed word runs:
/// size, #front gates, #back gates, #members, the front gates, the back gates, then three words
/// (front perm, cell, back perm) per member.
class ClassView {
 public:
  ClassView(std::uint64_t key, const std::uint32_t* words) : key_(key), w_(words) {}

  [[nodiscard]] std::uint64_t key() const { return key_; }
  /// Instructions of the circuit that created the class; no member is shorter.
  [[nodiscard]] std::uint32_t size() const { return w_[0]; }
  [[nodiscard]] std::uint32_t front_count() const { return w_[1]; }
  [[nodiscard]] std::uint32_t back_count() const { return w_[2]; }
  [[nodiscard]] std::uint32_t member_count() const { return w_[3]; }
  [[nodiscard]] Instr32 front_gate(std::uint32_t i) const { return unpack_instr(w_[HEADER + i]); }
  [[nodiscard]] Instr32 back_gate(std::uint32_t i) const { return unpack_instr(w_[HEADER + w_[1] + i]); }
  [[nodiscard]] CircTriple member(std::uint32_t i) const {
    const std::uint32_t* m = w_ + HEADER + w_[1] + w_[2] + 3 * i;
    return CircTriple{Permut32::from_raw(m[0]), m[1], Permut32::from_raw(m[2])};
  }
  [[nodiscard]] std::vector<Instr32> front_gates() const;
  [[nodiscard]] std::vector<Instr32> back_gates() const;
  [[nodiscard]] std::vector<CircTriple> members() const;

  static constexpr std::uint32_t HEADER = 4;
  /// Words of a record with these counts.
  [[nodiscard]] static constexpr std::uint64_t words(std::uint64_t nfront, std::uint64_t nback,
                                                     std::uint64_t nmembers) {
    return HEADER + nfront + nback + 3 * nmembers;
  }

 private:
  std::uint64_t key_;
  const std::uint32_t* w_;
};

/// The classes of a map: an open-addressing index of 12-byte slots (key, record) over packed
/// records. Keys are already hashes and are used as the bucket hash unchanged.
class ClassTable {
 public:
  [[nodiscard]] std::size_t size() const { return index_.size(); }
  [[nodiscard]] std::optional<ClassView> find(std::uint64_t key) const {
    const auto it = index_.find(key);
    if (it == index_.end()) {
      return std::nullopt;
    }
    return ClassView(it->key(), words_.run(it->record));
  }
  /// Calls `f(ClassView)` for every class, in unspecified order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : index_) {
      f(ClassView(s.key(), words_.run(s.record)));
    }
  }
  /// Stores the class under `key`, replacing any class held there.
  void put(std::uint64_t key, std::uint32_t size, std::span<const Instr32> front, std::span<const Instr32> back,
           std::span<const CircTriple> members);
  /// Adds gates and one member to the class under `key`, which must exist.
  void extend(std::uint64_t key, std::span<const Instr32> new_front, std::span<const Instr32> new_back,
              const CircTriple& member);

  /// The record positions of every class, ascending, for a consumer that reads every class once in
  /// storage order and then gives the table up. The index goes (its memory with it), so `find` and
  /// `for_each` see no class afterwards; read the records through `view_at`.
  [[nodiscard]] std::vector<std::uint32_t> take_records();
  /// The class whose record starts at `record`. Its key is not kept with the record: the record's
  /// position stands in for it.
  [[nodiscard]] ClassView view_at(std::uint32_t record) const { return ClassView(record, words_.run(record)); }
  /// Returns the memory of the records stored before position `record` to the system; they must
  /// not be read again.
  void discard_records_below(std::uint64_t record) { words_.discard_below(record); }
  /// One past the last record position in use.
  [[nodiscard]] std::uint64_t record_end() const { return words_.size(); }

  [[nodiscard]] std::uint64_t index_bytes() const;
  [[nodiscard]] std::uint64_t record_bytes() const { return words_.capacity_bytes(); }

 private:
  struct Slot {
    std::uint32_t key_lo;
    std::uint32_t key_hi;
    mutable std::uint32_t record;  ///< index of the record's first word; not part of the identity
    [[nodiscard]] std::uint64_t key() const { return std::uint64_t{key_hi} << 32 | key_lo; }
  };
  static_assert(sizeof(Slot) == 12);
  struct SlotHash {
    using is_transparent = void;
    using is_avalanching = void;  // keys are SipHash digests already
    std::size_t operator()(const Slot& s) const { return static_cast<std::size_t>(s.key()); }
    std::size_t operator()(std::uint64_t k) const { return static_cast<std::size_t>(k); }
  };
  struct SlotEq {
    using is_transparent = void;
    bool operator()(const Slot& a, const Slot& b) const { return a.key() == b.key(); }
    bool operator()(std::uint64_t k, const Slot& b) const { return k == b.key(); }
    bool operator()(const Slot& a, std::uint64_t k) const { return a.key() == k; }
  };

  /// A run of `n` words, reusing a freed run of that length when there is one.
  std::uint32_t allocate(std::uint64_t n);
  void release(std::uint32_t record, std::uint64_t n);
  /// Writes a record into the scratch buffer.
  void build(std::uint32_t size, std::span<const Instr32> front, std::span<const Instr32> back,
             std::span<const CircTriple> members);
  std::uint32_t store_scratch();

  boost::unordered_flat_set<Slot, SlotHash, SlotEq> index_;
  SegmentedPool<std::uint32_t> words_{UINT32_MAX, "class record words"};
  /// Freed runs by length; records grow a few words at a time, so short lengths recur.
  std::vector<std::vector<std::uint32_t>> free_;
  std::vector<std::uint32_t> scratch_;
};

/// The classes a batch of candidates reached, as each stood before the batch (see
/// `RawECCs::add_batch_entries`). Cleared between batches.
class EntryBatch {
 public:
  void clear() { before_.clear(); }

 private:
  friend class RawECCs;
  struct Before {
    std::uint64_t key;
    bool existed;
    std::uint32_t nfront, nback;
  };
  std::vector<Before> before_;
};

/// The raw result of a search. Holds its cells and classes by shared ownership: copies are cheap,
/// maps made from this one may share its cells, and cells live while any map refers to them.
class RawECCs {
 public:
  /// A map holding only the empty-circuit class under the evaluator's `initial_key` (under its
  /// `fixed_wire_key` for a map of fixed-wire classes); without it when not `with_root` (a shard
  /// of a search that another shard holds it in).
  [[nodiscard]] static RawECCs create(const Evaluator& evaluator, std::uint64_t max_cells = UINT32_MAX,
                                      bool fixed_wires = false, bool with_root = true);
  /// As `create`, the cells kept in `arena` (shared with another map searched alongside).
  [[nodiscard]] static RawECCs create_sharing(const Evaluator& evaluator, std::shared_ptr<AliasArena> arena,
                                              bool fixed_wires);
  /// An empty map on `nqubits` qubits sharing `arena` (for maps derived from another).
  [[nodiscard]] static RawECCs empty_sharing(unsigned nqubits, std::shared_ptr<AliasArena> arena);

  /// Offers the circuit `instr_vec` (in order; its last instruction extends `parent`) to the class
  /// under `key` with pair (front, back). Returns the new cell only when the circuit created a class.
  std::optional<AliasList> add_entry(std::uint64_t key, Permut32 front, Permut32 back, AliasList parent,
                                     std::span<const Instr32> instr_vec);
  /// As `add_entry`, given the circuit's surface gates (as `surface_gates` walks them, unrelabelled).
  std::optional<AliasList> add_entry(std::uint64_t key, Permut32 front, Permut32 back, AliasList parent,
                                     std::span<const Instr32> instr_vec, std::span<const Instr32> front_surface,
                                     std::span<const Instr32> back_surface);

  /// Offers the circuit under every pair of its evaluation (a circuit with symmetries has several),
  /// in an order that does not depend on the evaluator's draw, so that which images of a circuit a
  /// class admits does not either. Returns the new cell only when the circuit created a class.
  std::optional<AliasList> add_entries(std::uint64_t key, const PermPairs& pairs, AliasList parent,
                                       std::span<const Instr32> instr_vec, std::span<const Instr32> front_surface,
                                       std::span<const Instr32> back_surface);

  /// Offers one candidate of a batch: circuits that are renamings of one another (their symbols
  /// renamed), decided together against each class as it stood before the batch, so that which
  /// of them comes first decides nothing. A class that held no circuit before the batch takes every
  /// candidate under its key, each of which created it (its cell is returned) and the first its
  /// first member. A class that existed takes each pair its surface gates allow: the class's gates
  /// before the batch and the gates of the candidate's own earlier pairs. A batch of one candidate
  /// is admitted exactly as `add_entries` admits it.
  std::optional<AliasList> add_batch_entries(std::uint64_t key, const PermPairs& pairs, AliasList parent,
                                             std::span<const Instr32> instr_vec, std::span<const Instr32> front_surface,
                                             std::span<const Instr32> back_surface, EntryBatch& batch);
  /// Cells for `circuit` (in order) on no parent, for a member that extends no queued circuit;
  /// returns the cell of its last instruction but one, the parent to pass with the circuit.
  AliasList store_prefix(std::span<const Instr32> circuit);

  [[nodiscard]] unsigned nqubits() const { return nqubits_; }
  /// Whether the classes are fixed-wire classes (see `SearchOptions::fixed_wires`), keyed by
  /// `fixed_wire_key`.
  [[nodiscard]] bool fixed_wires() const { return fixed_wires_; }
  [[nodiscard]] std::size_t size() const { return classes_->size(); }
  [[nodiscard]] std::optional<ClassView> find(std::uint64_t key) const { return classes_->find(key); }
  /// The key of the class a circuit belongs to, given its key state's hash and the hashes the state
  /// may have under rounding noise (`StateVec::neighbour_hashes`): the first of them that holds a
  /// class, the hash itself when none does. Rounding noise never splits a class this way: an
  /// equivalent circuit's state rounds like this one's except where this one lies near a boundary.
  [[nodiscard]] std::uint64_t class_key(std::uint64_t key, std::span<const std::uint64_t> near_keys) const;
  /// The class of a circuit whose key state is `key_state`, looked up as `class_key` does.
  [[nodiscard]] std::optional<ClassView> find_state(const StateVec& key_state) const;
  template <class F>
  void for_each_class(F&& f) const {
    classes_->for_each(std::forward<F>(f));
  }
  [[nodiscard]] const AliasArena& arena() const { return *arena_; }
  [[nodiscard]] const std::shared_ptr<AliasArena>& shared_arena() const { return arena_; }
  /// Whether no other map shares this map's classes, so that giving them up frees them.
  [[nodiscard]] bool owns_classes() const { return classes_.use_count() == 1; }
  /// The classes for modification; copied first if another map shares them.
  [[nodiscard]] ClassTable& mutable_classes();
  [[nodiscard]] const ClassTable& classes() const { return *classes_; }

  /// The member's normalised form: its circuit relabelled by front⁻¹, in order, and back * front.
  [[nodiscard]] std::pair<std::vector<Instr32>, Permut32> simplify(const CircTriple& t) const;
  /// "h(0) cx(0, 1) (1 0)": the simplified form.
  [[nodiscard]] std::string triple_to_string(const CircTriple& t) const;
  /// "CircuitECC {" then the members joined by ", " then "}".
  [[nodiscard]] std::string class_to_string(const ClassView& c) const;

 private:
  std::shared_ptr<AliasArena> arena_;
  std::shared_ptr<ClassTable> classes_;
  unsigned nqubits_ = 0;
  bool fixed_wires_ = false;
  // Reused by add_entry so that admission allocates nothing per candidate.
  std::vector<Instr32> front_buf_;
  std::vector<Instr32> back_buf_;
  std::vector<std::pair<std::uint64_t, std::size_t>> pair_order_;
  std::vector<Instr32> own_front_, own_back_, new_front_, new_back_;  // add_batch_entries'
  /// Orders `pairs` for admission to the class under `key` (see `add_entries`): relative to the
  /// class's first member when `existing`, to the first pair otherwise.
  void order_pairs(const PermPairs& pairs, const std::optional<ClassView>& existing);
  /// Fills front_buf_ and back_buf_ with the surface gates relabelled into the class's frame.
  void relabel_surfaces(Permut32 front, Permut32 back, std::span<const Instr32> front_surface,
                        std::span<const Instr32> back_surface);
};

/// Receives each progress line, newline included.
using ProgressSink = std::function<void(const std::string&)>;

/// Where a search stands as it takes a circuit from the queue.
struct SearchProgress {
  /// Circuits taken before this one, circuits evaluated, entries offered (as `SearchResult`).
  std::array<std::uint64_t, 3> counters{};
  std::size_t queued = 0;            ///< circuits left in the queue after taking this one
  std::size_t classes = 0;           ///< classes in the map
  std::span<const Instr32> circuit;  ///< the circuit taken, in order; its length is the search level
};

/// Sees every circuit the search takes from the queue, on the calling thread, before its
/// extensions are admitted. Whatever it throws stops the search and propagates.
using SearchHook = std::function<void(const SearchProgress&)>;

/// "#{taken} Exploring {circuit} ({queued} queued, {classes} ECCs, {evaluated} circs, {offered} circs
/// perm)" and a newline: the line a search prints every `PROGRESS_INTERVAL` circuits taken.
[[nodiscard]] std::string progress_line(const SearchProgress& p);
inline constexpr std::uint64_t PROGRESS_INTERVAL = 400;

/// The least of an evaluation's pair products back * front (as words). Within a class, that product
/// relates a member's (relabelled) operator to the class's canonical one, so two circuits share
/// the least exactly when they are equal on the same wires after one relabelling of inputs and
/// outputs alike; the pairs of one evaluation are all the frames of the circuit, and their least
/// product does not depend on which came first.
[[nodiscard]] std::uint32_t least_wire_product(const PermPairs& pairs);
/// The key of a circuit's fixed-wire class: its class key mixed with its `least_wire_product`.
[[nodiscard]] std::uint64_t fixed_wire_key(std::uint64_t key, std::uint32_t least);

/// A candidate in the fixed-wire search: its key and its neighbouring keys (written to `near_out`)
/// as fixed-wire keys, and only the pairs whose product is the least (written to `pairs_out` when
/// there are several): then every member of a class has one permutation, and each pair of members
/// is a rule on the same wires.
struct FixedWireForm {
  std::uint64_t key;
  const PermPairs* pairs;  ///< `pairs` itself, or `pairs_out`
};
[[nodiscard]] FixedWireForm fixed_wire_form(std::uint64_t key, std::span<const std::uint64_t> near,
                                            const PermPairs& pairs, std::vector<std::uint64_t>& near_out,
                                            PermPairs& pairs_out);

struct SearchOptions {
  ProgressSink progress = nullptr;       ///< the progress line every PROGRESS_INTERVAL dequeues; nullptr: none
  std::size_t threads = 0;               ///< 0: the worker pool's size; 1: everything on the calling thread
  std::uint64_t max_cells = UINT32_MAX;  ///< below 2^32 - 1 only to test the limit
  SearchHook hook = nullptr;             ///< every dequeue, for callers that pace their own display
  /// Classes of circuits equal on fixed wires: a circuit that equals a class's circuits only up to
  /// a permutation of wires (cx(0,1) cx(1,0) is cx(0,1) and a swap) opens a class of its own and
  /// is extended, so that rules through it are found, for rule consumers without a swap gate.
  bool fixed_wires = false;
  /// With symbols: store every class, its copies with symbols renamed included. Otherwise a class is
  /// stored once for all its renamed copies, as the copy whose first circuit uses its symbols in
  /// order (p0 first, then p1, ...); the copies follow from it (`symbol_renamings`). Only circuits
  /// with symbols in order are extended, and only those are evaluated but for the copies a class's
  /// members need. Either way the classes found are the same: candidates are taken in the order of
  /// their words with symbols numbered by first use, then of their own words, and candidates that
  /// are renamings of one another are decided together.
  bool renamed_copies = false;
  /// With `fixed_wires`: the ordinary classes too, from the same pass (`SearchResult::plain`). A
  /// circuit that opens an ordinary class opens a fixed-wire class too, so the ordinary search's
  /// candidates are among the fixed-wire search's: each is evaluated once and offered to each map
  /// whose search extended its parent, in the order each search alone takes them, so both maps are
  /// the two searches' own. Not with `renamed_copies` (refused).
  bool also_plain = false;
  /// `generate` adds the adjoint of every fixed gate not given. Off for a device's own gates: a
  /// rule through a gate the device lacks (sxdg beside sx) can neither match nor be run there.
  bool adjoints = true;
};

struct SearchResult {
  RawECCs map;
  /// Circuits taken from the queue, circuits evaluated, (circuit, pair) entries offered.
  std::array<std::uint64_t, 3> counters{};
  /// With `SearchOptions::also_plain`: the ordinary classes, and their search's counters.
  std::optional<RawECCs> plain;
  std::array<std::uint64_t, 3> plain_counters{};
};

/// Breadth-first search taking every permutation pair the evaluator reports.
[[nodiscard]] SearchResult search(const Evaluator& evaluator, std::span<const Instr32> instrs, std::size_t max_size,
                                  const SearchOptions& options = {});
/// The same search recording every circuit with identity permutations, without canonical orderings.
[[nodiscard]] SearchResult search_naive(const Evaluator& evaluator, std::span<const Instr32> instrs,
                                        std::size_t max_size, const SearchOptions& options = {});
/// The instruction list of a gate set: adjoints added (unless `adjoints` is false), every gate on
/// every qubit tuple, ordered by largest qubit.
[[nodiscard]] std::vector<Instr32> generate_instructions(std::vector<Gate16> gates, unsigned nqubits,
                                                         bool adjoints = true);
[[nodiscard]] SearchResult generate(const Evaluator& evaluator, std::span<const Gate16> gates, std::size_t max_size,
                                    const SearchOptions& options = {});
[[nodiscard]] SearchResult generate_naive(const Evaluator& evaluator, std::span<const Gate16> gates,
                                          std::size_t max_size, const SearchOptions& options = {});

/// The qubits met so far on a walk through a circuit from one end.
class SurfaceWalk {
 public:
  /// Marks the qubits of `instr`; true when none was met before, i.e. `instr` is on the surface.
  bool visit(const Instr32& instr) {
    unsigned fresh = 0;
    const unsigned n = instr.qargs.len();
    for (unsigned i = 0; i < n; ++i) {
      const unsigned q = instr.qargs.slots[i];
      const std::uint64_t bit = std::uint64_t{1} << (q % 64);
      fresh += (seen_[q / 64] & bit) == 0;
      seen_[q / 64] |= bit;
    }
    return fresh == n;
  }

 private:
  std::uint64_t seen_[4] = {0, 0, 0, 0};  // one bit per qubit index below 255
};

/// The surface gates of `circuit` walked forwards (`forward`) or backwards: those none of whose
/// qubits occur earlier in the walk. Appends to `out`.
void surface_gates(std::span<const Instr32> circuit, bool forward, std::vector<Instr32>& out);

/// The surface gates of a circuit and the qubits it uses (bit q for qubit q, qubits below 64),
/// kept for a parent so that each of its one-gate extensions derives its own without a walk.
struct Surface {
  std::vector<Instr32> front;  ///< `surface_gates` walked forwards
  std::vector<Instr32> back;   ///< `surface_gates` walked backwards
  std::uint64_t used = 0;

  void assign(std::span<const Instr32> circuit);
  /// The surface of this circuit followed by `instr`: the front gains `instr` when it touches no
  /// used qubit; the back starts with `instr` and keeps the gates that share no qubit with it.
  void extend_into(const Instr32& instr, Surface& out) const;
};

}  // namespace varnok

#include "search/raw_eccs.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <deque>
#include <exception>
#include <thread>

#include "search/group_admission.h"
#include "search/renaming.h"
#include "state/gate_kernels.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/thread_pool.h"

namespace varnok {

// ---------------------------------------------------------------------------------------------
// Class records

std::vector<Instr32> ClassView::front_gates() const {
  std::vector<Instr32> out;
  for (std::uint32_t i = 0; i < front_count(); ++i) {
    out.push_back(front_gate(i));
  }
  return out;
}

std::vector<Instr32> ClassView::back_gates() const {
  std::vector<Instr32> out;
  for (std::uint32_t i = 0; i < back_count(); ++i) {
    out.push_back(back_gate(i));
  }
  return out;
}

std::vector<CircTriple> ClassView::members() const {
  std::vector<CircTriple> out;
  for (std::uint32_t i = 0; i < member_count(); ++i) {
    out.push_back(member(i));
  }
  return out;
}

namespace {
constexpr std::uint64_t MAX_REUSED_RUN = 64;
}

std::uint32_t ClassTable::allocate(std::uint64_t n) {
  if (n < free_.size() && !free_[n].empty()) {
    const std::uint32_t r = free_[n].back();
    free_[n].pop_back();
    return r;
  }
  check(n < UINT32_MAX, "Class record too large");
  return words_.allocate(static_cast<std::uint32_t>(n));
}

void ClassTable::release(std::uint32_t record, std::uint64_t n) {
  if (n > MAX_REUSED_RUN) {
    return;  // rare: long runs stay unused until the map goes
  }
  if (free_.size() <= n) {
    free_.resize(n + 1);
  }
  free_[n].push_back(record);
}

void ClassTable::build(std::uint32_t size, std::span<const Instr32> front, std::span<const Instr32> back,
                       std::span<const CircTriple> members) {
  check(ClassView::words(front.size(), back.size(), members.size()) < UINT32_MAX, "Class record too large");
  scratch_.clear();
  scratch_.push_back(size);
  scratch_.push_back(static_cast<std::uint32_t>(front.size()));
  scratch_.push_back(static_cast<std::uint32_t>(back.size()));
  scratch_.push_back(static_cast<std::uint32_t>(members.size()));
  for (const Instr32 g : front) {
    scratch_.push_back(pack_instr(g));
  }
  for (const Instr32 g : back) {
    scratch_.push_back(pack_instr(g));
  }
  for (const CircTriple& m : members) {
    scratch_.push_back(m.front_perm.raw);
    scratch_.push_back(m.circ);
    scratch_.push_back(m.back_perm.raw);
  }
}

std::uint32_t ClassTable::store_scratch() {
  const std::uint32_t r = allocate(scratch_.size());
  std::copy(scratch_.begin(), scratch_.end(), words_.run(r));
  return r;
}

std::vector<std::uint32_t> ClassTable::take_records() {
  std::vector<std::uint32_t> records;
  records.reserve(index_.size());
  for (const Slot& s : index_) {
    records.push_back(s.record);
  }
  decltype(index_)().swap(index_);
  std::vector<std::vector<std::uint32_t>>().swap(free_);
  std::sort(records.begin(), records.end());
  return records;
}

void ClassTable::put(std::uint64_t key, std::uint32_t size, std::span<const Instr32> front,
                     std::span<const Instr32> back, std::span<const CircTriple> members) {
  build(size, front, back, members);
  const std::uint32_t r = store_scratch();
  const auto [it, inserted] =
      index_.insert(Slot{static_cast<std::uint32_t>(key), static_cast<std::uint32_t>(key >> 32), r});
  if (!inserted) {
    const std::uint32_t* old = words_.run(it->record);
    release(it->record, ClassView::words(old[1], old[2], old[3]));
    it->record = r;
  }
}

void ClassTable::extend(std::uint64_t key, std::span<const Instr32> new_front, std::span<const Instr32> new_back,
                        const CircTriple& member) {
  const auto it = index_.find(key);
  check(it != index_.end(), "Extending a class that does not exist");
  const std::uint32_t* old = words_.run(it->record);
  const std::uint32_t nf = old[1], nb = old[2], nm = old[3];
  const std::uint64_t old_len = ClassView::words(nf, nb, nm);
  const std::uint64_t len = ClassView::words(nf + new_front.size(), nb + new_back.size(), nm + 1);
  check(len < UINT32_MAX, "Class record too large");
  scratch_.clear();
  scratch_.push_back(old[0]);
  scratch_.push_back(static_cast<std::uint32_t>(nf + new_front.size()));
  scratch_.push_back(static_cast<std::uint32_t>(nb + new_back.size()));
  scratch_.push_back(nm + 1);
  const std::uint32_t* p = old + ClassView::HEADER;
  scratch_.insert(scratch_.end(), p, p + nf);
  for (const Instr32 g : new_front) {
    scratch_.push_back(pack_instr(g));
  }
  scratch_.insert(scratch_.end(), p + nf, p + nf + nb);
  for (const Instr32 g : new_back) {
    scratch_.push_back(pack_instr(g));
  }
  scratch_.insert(scratch_.end(), p + nf + nb, p + nf + nb + 3 * nm);
  scratch_.push_back(member.front_perm.raw);
  scratch_.push_back(member.circ);
  scratch_.push_back(member.back_perm.raw);
  const std::uint32_t old_record = it->record;
  it->record = store_scratch();  // `old` may be reused only after the copy above
  release(old_record, old_len);
}

std::uint64_t ClassTable::index_bytes() const {
  // One slot plus one metadata byte per bucket (groups of 15 slots carry 16 bytes of metadata).
  return static_cast<std::uint64_t>(index_.bucket_count()) * (sizeof(Slot) + 1);
}

// ---------------------------------------------------------------------------------------------
// The map

namespace {

/// `instr` relabelled by `perm` (qubit q becomes entry q); the search's permutations cover its qubits.
inline Instr32 relabel(Instr32 instr, Permut32 perm) {
  for (unsigned i = 0; i < 2 && instr.qargs.slots[i] != QArgs16::UNUSED; ++i) {
    instr.qargs.slots[i] = perm.get(instr.qargs.slots[i] & 7u);
  }
  return instr;
}

/// Drops later repeats, keeping the first occurrence's position.
void drop_repeats(std::vector<Instr32>& v) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::find(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), v[i]) ==
        v.begin() + static_cast<std::ptrdiff_t>(n)) {
      v[n++] = v[i];
    }
  }
  v.resize(n);
}

bool any_in(const std::vector<Instr32>& gates, std::uint32_t count, Instr32 (ClassView::*get)(std::uint32_t) const,
            const ClassView& c) {
  for (const Instr32 g : gates) {
    for (std::uint32_t i = 0; i < count; ++i) {
      if ((c.*get)(i) == g) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void surface_gates(std::span<const Instr32> circuit, bool forward, std::vector<Instr32>& out) {
  SurfaceWalk walk;
  const auto visit = [&](const Instr32& instr) {
    if (walk.visit(instr)) {
      out.push_back(instr);
    }
  };
  if (forward) {
    std::for_each(circuit.begin(), circuit.end(), visit);
  } else {
    std::for_each(circuit.rbegin(), circuit.rend(), visit);
  }
}

namespace {

std::uint64_t qubit_mask(const Instr32& instr) {
  std::uint64_t m = 0;
  for (unsigned i = 0; i < instr.qargs.len(); ++i) {
    m |= std::uint64_t{1} << (instr.qargs.slots[i] & 63u);
  }
  return m;
}

}  // namespace

void Surface::assign(std::span<const Instr32> circuit) {
  front.clear();
  back.clear();
  surface_gates(circuit, true, front);
  surface_gates(circuit, false, back);
  used = 0;
  for (const Instr32& i : circuit) {
    check(i.largest_qubit() < 64, "Surface tracks qubits below 64");
    used |= qubit_mask(i);
  }
}

void Surface::extend_into(const Instr32& instr, Surface& out) const {
  check(instr.largest_qubit() < 64, "Surface tracks qubits below 64");
  const std::uint64_t mine = qubit_mask(instr);
  out.front.assign(front.begin(), front.end());
  if ((mine & used) == 0) {
    out.front.push_back(instr);
  }
  out.back.clear();
  out.back.push_back(instr);
  for (const Instr32& g : back) {
    if ((qubit_mask(g) & mine) == 0) {
      out.back.push_back(g);
    }
  }
  out.used = used | mine;
}

std::uint32_t least_wire_product(const PermPairs& pairs) {
  std::uint32_t least = UINT32_MAX;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    least = std::min(least, (pairs[i].back * pairs[i].front).raw);
  }
  return least;
}

std::uint64_t fixed_wire_key(std::uint64_t key, std::uint32_t least) {
  // Mixed, not xor-ed: keys are digests, and a plain xor of the small word would let two classes'
  // keys pair up.
  std::uint64_t z = key ^ (std::uint64_t{least} + 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

FixedWireForm fixed_wire_form(std::uint64_t key, std::span<const std::uint64_t> near, const PermPairs& pairs,
                              std::vector<std::uint64_t>& near_out, PermPairs& pairs_out) {
  const std::uint32_t least = least_wire_product(pairs);
  near_out.clear();
  for (const std::uint64_t k : near) {
    near_out.push_back(fixed_wire_key(k, least));
  }
  if (pairs.size() == 1) {
    return {fixed_wire_key(key, least), &pairs};
  }
  pairs_out.clear();
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if ((pairs[p].back * pairs[p].front).raw == least) {
      pairs_out.push_back(pairs[p]);
    }
  }
  return {fixed_wire_key(key, least), &pairs_out};
}

RawECCs RawECCs::create(const Evaluator& evaluator, std::uint64_t max_cells, bool fixed_wires, bool with_root) {
  const unsigned n = evaluator.nqubits();
  const Permut32 id = Permut32::identity(static_cast<std::uint8_t>(std::min(n, 255u)));
  RawECCs map = empty_sharing(n, std::make_shared<AliasArena>(max_cells));
  map.fixed_wires_ = fixed_wires;
  if (!with_root) {
    return map;
  }
  const CircTriple root{id, ALIAS_NIL, id};
  const Evaluation empty = evaluator.evaluate_multiple({});
  const std::uint64_t key =
      fixed_wires ? fixed_wire_key(empty.key.hash_value(), least_wire_product(empty.perms)) : empty.key.hash_value();
  map.classes_->put(key, 0, {}, {}, std::span(&root, 1));
  return map;
}

RawECCs RawECCs::create_sharing(const Evaluator& evaluator, std::shared_ptr<AliasArena> arena, bool fixed_wires) {
  RawECCs map = create(evaluator, 1, fixed_wires);  // its root only: no cell
  map.arena_ = std::move(arena);
  return map;
}

RawECCs RawECCs::empty_sharing(unsigned nqubits, std::shared_ptr<AliasArena> arena) {
  RawECCs map;
  map.nqubits_ = nqubits;
  map.arena_ = std::move(arena);
  map.classes_ = std::make_shared<ClassTable>();
  return map;
}

ClassTable& RawECCs::mutable_classes() {
  if (classes_.use_count() > 1) {
    classes_ = std::make_shared<ClassTable>(*classes_);
  }
  return *classes_;
}

std::optional<AliasList> RawECCs::add_entry(std::uint64_t key, Permut32 front, Permut32 back, AliasList parent,
                                            std::span<const Instr32> instr_vec) {
  check(!instr_vec.empty(), "add_entry needs a non-empty circuit");
  thread_local Surface surface;
  surface.assign(instr_vec);
  return add_entry(key, front, back, parent, instr_vec, surface.front, surface.back);
}

void RawECCs::relabel_surfaces(Permut32 front, Permut32 back, std::span<const Instr32> front_surface,
                               std::span<const Instr32> back_surface) {
  const Permut32 front_inv = front.inv();
  front_buf_.clear();
  for (const Instr32& g : front_surface) {
    front_buf_.push_back(relabel(g, front_inv));
  }
  drop_repeats(front_buf_);
  back_buf_.clear();
  for (const Instr32& g : back_surface) {
    back_buf_.push_back(relabel(g, back));
  }
  drop_repeats(back_buf_);
}

std::optional<AliasList> RawECCs::add_entry(std::uint64_t key, Permut32 front, Permut32 back, AliasList parent,
                                            std::span<const Instr32> instr_vec, std::span<const Instr32> front_surface,
                                            std::span<const Instr32> back_surface) {
  check(!instr_vec.empty(), "add_entry needs a non-empty circuit");
  ClassTable& classes = mutable_classes();
  relabel_surfaces(front, back, front_surface, back_surface);

  if (const std::optional<ClassView> c = classes.find(key)) {
    if (any_in(front_buf_, c->front_count(), &ClassView::front_gate, *c) ||
        any_in(back_buf_, c->back_count(), &ClassView::back_gate, *c)) {
      return std::nullopt;
    }
    const AliasList cell = arena_->cons(instr_vec.back(), parent);
    classes.extend(key, front_buf_, back_buf_, CircTriple{front, cell, back});
    return std::nullopt;  // joiners are recorded, never extended
  }
  const AliasList cell = arena_->cons(instr_vec.back(), parent);
  const CircTriple member{front, cell, back};
  classes.put(key, static_cast<std::uint32_t>(instr_vec.size()), front_buf_, back_buf_, std::span(&member, 1));
  return cell;
}

void RawECCs::order_pairs(const PermPairs& pairs, const std::optional<ClassView>& existing) {
  // The pairs come in an order that follows the evaluator's draw, and an earlier pair's gates may
  // keep a later one out. So they are taken in an order of their own: by the relabelling from the
  // class's first member's pair to theirs, which every draw gives alike (a draw moves the class's
  // frame, and with it every pair, by one relabelling, under which these stay). A creator's first
  // pair stands in for the class's.
  Permut32 front0 = pairs[0].front;
  Permut32 back0_inv = pairs[0].back.inv();
  if (existing) {
    front0 = existing->member(0).front_perm;
    back0_inv = existing->member(0).back_perm.inv();
  }
  pair_order_.clear();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Permut32 rel_front = front0 * pairs[i].front.inv();
    const Permut32 rel_back = back0_inv * pairs[i].back;
    pair_order_.emplace_back(std::uint64_t{rel_front.raw} << 32 | rel_back.raw, i);
  }
  std::sort(pair_order_.begin(), pair_order_.end());
}

std::optional<AliasList> RawECCs::add_entries(std::uint64_t key, const PermPairs& pairs, AliasList parent,
                                              std::span<const Instr32> instr_vec,
                                              std::span<const Instr32> front_surface,
                                              std::span<const Instr32> back_surface) {
  order_pairs(pairs, classes_->find(key));
  std::optional<AliasList> created;
  for (const auto& [rel, i] : pair_order_) {
    const std::optional<AliasList> cell =
        add_entry(key, pairs[i].front, pairs[i].back, parent, instr_vec, front_surface, back_surface);
    if (cell) {
      created = cell;
    }
  }
  return created;
}

namespace {

bool any_of_in(const std::vector<Instr32>& gates, const std::vector<Instr32>& in) {
  for (const Instr32 g : gates) {
    if (std::find(in.begin(), in.end(), g) != in.end()) {
      return true;
    }
  }
  return false;
}

/// The gates of `gates` that the class's first `count` gates (read by `get`) lack, into `out`.
void missing_from(const std::vector<Instr32>& gates, std::uint32_t count,
                  Instr32 (ClassView::*get)(std::uint32_t) const, const ClassView& c, std::vector<Instr32>& out) {
  out.clear();
  for (const Instr32 g : gates) {
    bool present = false;
    for (std::uint32_t i = 0; i < count && !present; ++i) {
      present = (c.*get)(i) == g;
    }
    if (!present) {
      out.push_back(g);
    }
  }
}

}  // namespace

std::optional<AliasList> RawECCs::add_batch_entries(std::uint64_t key, const PermPairs& pairs, AliasList parent,
                                                    std::span<const Instr32> instr_vec,
                                                    std::span<const Instr32> front_surface,
                                                    std::span<const Instr32> back_surface, EntryBatch& batch) {
  check(!instr_vec.empty(), "add_batch_entries needs a non-empty circuit");
  ClassTable& classes = mutable_classes();
  auto before = std::find_if(batch.before_.begin(), batch.before_.end(),
                             [&](const EntryBatch::Before& b) { return b.key == key; });
  if (before == batch.before_.end()) {
    const std::optional<ClassView> c = classes.find(key);
    batch.before_.push_back({key, c.has_value(), c ? c->front_count() : 0, c ? c->back_count() : 0});
    before = batch.before_.end() - 1;
  }
  const EntryBatch::Before b = *before;
  order_pairs(pairs, b.existed ? classes.find(key) : std::nullopt);
  own_front_.clear();
  own_back_.clear();
  std::optional<AliasList> created;
  for (const auto& [rel, i] : pair_order_) {
    relabel_surfaces(pairs[i].front, pairs[i].back, front_surface, back_surface);
    if (any_of_in(front_buf_, own_front_) || any_of_in(back_buf_, own_back_)) {
      continue;
    }
    if (b.existed) {
      const ClassView c = *classes.find(key);
      if (any_in(front_buf_, b.nfront, &ClassView::front_gate, c) ||
          any_in(back_buf_, b.nback, &ClassView::back_gate, c)) {
        continue;
      }
    }
    own_front_.insert(own_front_.end(), front_buf_.begin(), front_buf_.end());
    own_back_.insert(own_back_.end(), back_buf_.begin(), back_buf_.end());
    const AliasList cell = arena_->cons(instr_vec.back(), parent);
    const CircTriple member{pairs[i].front, cell, pairs[i].back};
    if (const std::optional<ClassView> c = classes.find(key)) {
      // Another candidate of the batch may have brought some of these gates already.
      missing_from(front_buf_, c->front_count(), &ClassView::front_gate, *c, new_front_);
      missing_from(back_buf_, c->back_count(), &ClassView::back_gate, *c, new_back_);
      classes.extend(key, new_front_, new_back_, member);
    } else {
      classes.put(key, static_cast<std::uint32_t>(instr_vec.size()), front_buf_, back_buf_, std::span(&member, 1));
    }
    if (!b.existed && !created) {
      created = cell;
    }
  }
  return created;
}

AliasList RawECCs::store_prefix(std::span<const Instr32> circuit) {
  AliasList cell = ALIAS_NIL;
  for (std::size_t i = 0; i + 1 < circuit.size(); ++i) {
    cell = arena_->cons(circuit[i], cell);
  }
  return cell;
}

std::uint64_t RawECCs::class_key(std::uint64_t key, std::span<const std::uint64_t> near_keys) const {
  if (near_keys.empty() || classes_->find(key)) {
    return key;
  }
  for (const std::uint64_t k : near_keys) {
    if (classes_->find(k)) {
      return k;
    }
  }
  return key;
}

std::optional<ClassView> RawECCs::find_state(const StateVec& key_state) const {
  if (const std::optional<ClassView> c = classes_->find(key_state.hash_value())) {
    return c;
  }
  thread_local std::vector<std::uint64_t> near;
  key_state.neighbour_hashes(near);
  for (const std::uint64_t k : near) {
    if (const std::optional<ClassView> c = classes_->find(k)) {
      return c;
    }
  }
  return std::nullopt;
}

std::pair<std::vector<Instr32>, Permut32> RawECCs::simplify(const CircTriple& t) const {
  std::vector<Instr32> instrs = arena_->in_order(t.circ);
  const Permut32 inv = t.front_perm.inv();
  for (Instr32& i : instrs) {
    i = i.apply_permutation(inv);
  }
  return {std::move(instrs), t.back_perm * t.front_perm};
}

std::string RawECCs::triple_to_string(const CircTriple& t) const {
  const auto [instrs, perm] = simplify(t);
  std::string s;
  for (std::size_t i = 0; i < instrs.size(); ++i) {
    if (i != 0) {
      s += ' ';
    }
    s += instrs[i].to_string();
  }
  s += ' ';
  s += perm.to_string();
  return s;
}

std::string RawECCs::class_to_string(const ClassView& c) const {
  std::string s = "CircuitECC {";
  for (std::uint32_t i = 0; i < c.member_count(); ++i) {
    if (i != 0) {
      s += ", ";
    }
    s += triple_to_string(c.member(i));
  }
  s += '}';
  return s;
}

// ---------------------------------------------------------------------------------------------
// The search

namespace {

/// Evaluations per window: enough to spread over the workers, few enough that a window takes
/// milliseconds.
constexpr std::size_t WINDOW_EVALUATIONS = 4096;

/// The evaluation of one candidate, computed ahead of its admission.
struct EvalSlot {
  std::uint64_t key = 0;
  /// Keys the state may have under rounding noise (`StateVec::neighbour_hashes`); usually none.
  std::vector<std::uint64_t> near_keys;
  PermPairs perms;
  std::exception_ptr error;  ///< raised when admission reaches this slot
};

/// Consecutive queued parents whose candidates are evaluated together.
struct Window {
  std::vector<AliasList> parents;
  std::vector<std::uint8_t> used;       ///< per parent, the symbols it uses
  std::vector<std::size_t> first_slot;  ///< per parent, its first slot
  std::vector<EvalSlot> slots;          ///< one per candidate offered, by (parent, instruction)
  // Every renamed copy searched: per parent, its symbols' numbers by first use and how many, and
  // its group (parents with one word once renamed, consecutive in the queue).
  std::vector<SymbolMap> numbering;
  std::vector<std::uint8_t> numbered;
  std::vector<std::uint32_t> group;
  std::vector<std::uint64_t> last_renamed;  ///< the last parent's renamed word
};

/// A candidate of a window that searches every renamed copy, by its place in the admission order:
/// its parent's group, its last instruction renamed, its parent, the symbols it adds.
struct OrderedCandidate {
  std::uint32_t group;
  std::uint64_t renamed;
  std::uint32_t parent;
  std::uint64_t added;
  std::uint32_t slot;  ///< its slot in the parent's offered list
  friend auto operator<=>(const OrderedCandidate&, const OrderedCandidate&) = default;
};

class Search {
 public:
  Search(const Evaluator& ev, std::span<const Instr32> instrs, std::size_t max_size, bool naive,
         const SearchOptions& options)
      : ev_(ev),
        instrs_(instrs),
        max_size_(max_size),
        naive_(naive),
        options_(options),
        threads_(options.threads == 0 ? pool_size() : options.threads),
        map_(RawECCs::create(ev, options.max_cells, options.fixed_wires)),
        identity_(Permut32::identity(static_cast<std::uint8_t>(ev.nqubits()))),
        window_parents_(std::max<std::size_t>(1, WINDOW_EVALUATIONS / std::max<std::size_t>(1, instrs.size()))) {
    // Workers must find every adjoint already in the gate table: registering one takes the
    // table's exclusive lock, and its handle must not depend on which thread came first. Symbolic
    // gates have none: the evaluator's binding holds their adjoint matrices.
    symbol_masks_.reserve(instrs_.size());
    for (const Instr32& i : instrs_) {
      const std::uint8_t mask = i.gate.symbol_mask();
      symbol_masks_.push_back(mask);
      symbolic_ = symbolic_ || mask != 0;
      if (mask == 0) {
        (void)i.gate.adjoint();
      }
    }
    // Each symbol at most once per circuit: a rule that repeats one cannot be matched by its
    // consumer, and the representative's symbols are those of every member of its class. So a
    // parent is offered only the instructions whose symbols it does not use yet, often a few of
    // thousands: the loops walk those alone, and windows are sized by them, or each would hold a
    // parent or two and cost the workers a wake-up for a few evaluations.
    offered_.resize(symbolic_ ? 256 : 1);
    for (unsigned used = 0; used < offered_.size(); ++used) {
      for (std::uint32_t k = 0; k < instrs_.size(); ++k) {
        if ((symbol_masks_[k] & used) == 0) {
          offered_[used].push_back(k);
        }
      }
    }
    if (symbolic_ && !naive_) {
      ordered_ = true;
      renaming_.emplace(instrs_);
      reduced_ = !options_.renamed_copies && GroupAdmission::applies(*renaming_);
    }
    if (reduced_) {
      // Circuits with symbols in order use p0 ... p{n-1}; they are offered the instructions that
      // keep them in order.
      for (unsigned n = 0; n <= MAX_SYMBOLS; ++n) {
        std::erase_if(offered_[((1u << n) - 1) & 0xffu],
                      [&](std::uint32_t k) { return !GroupAdmission::keeps_order(renaming_->gate(k), n); });
      }
      groups_.emplace(ev_, instrs_, options_.fixed_wires);
    }
    if (options_.also_plain) {
      if (!options_.fixed_wires || naive_ || (ordered_ && !reduced_)) {
        refuse("the ordinary classes come with the fixed-wire search only, and not with every renamed copy");
      }
      plain_ = RawECCs::create_sharing(ev_, map_.shared_arena(), false);
      if (reduced_) {
        plain_groups_.emplace(ev_, instrs_, false);
      }
    }
  }

  SearchResult run() {
    queue_.push_back(ALIAS_NIL);
    if (plain_) {
      flags_.push_back(IN_MAP | IN_PLAIN);
    }
    Window cur, next;
    fill(cur, 0);
    evaluate(cur);
    while (!cur.parents.empty()) {
      if (threads_ > 1 && fill(next, cur.parents.size())) {
        admit_while_evaluating(cur, next);
      } else {
        admit(cur);
        fill(next, 0);
        evaluate(next);
      }
      std::swap(cur, next);
    }
    return SearchResult{std::move(map_), counters_, std::move(plain_), plain_counters_};
  }

 private:
  /// Takes up to a window of parents starting `offset` entries into the queue; false when none.
  bool fill(Window& w, std::size_t offset) {
    w.parents.clear();
    w.used.clear();
    w.first_slot.clear();
    w.numbering.clear();
    w.numbered.clear();
    w.group.clear();
    const bool grouped = ordered_ && !reduced_;
    std::size_t slots = 0;
    // Without symbols every parent is offered every instruction; with them, parents are taken
    // until their offered instructions make a window's evaluations.
    const std::size_t end = std::min(queue_.size(), offset + (symbolic_ ? queue_.size() : window_parents_));
    for (std::size_t i = offset; i < end; ++i) {
      std::uint8_t used = 0;
      if (symbolic_) {
        map_.arena().for_each(queue_[i], [&](const Instr32& instr) {
          used = static_cast<std::uint8_t>(used | instr.gate.symbol_mask());
        });
      }
      if (grouped) {
        // A window ends only between parents with different renamed words: the candidates that
        // are renamings of one another are decided together.
        map_.arena().collect_in_order(queue_[i], fill_circuit_);
        SymbolMap numbering = SymbolMap::none();
        unsigned next = 0;
        number_symbols(fill_circuit_, numbering, next);
        fill_renamed_.clear();
        for (const Instr32& instr : fill_circuit_) {
          fill_renamed_.push_back(renaming_->renamed_form(instr, numbering));
        }
        const bool same = !w.parents.empty() && fill_renamed_ == w.last_renamed;
        if (slots >= WINDOW_EVALUATIONS && !same) {
          break;
        }
        w.group.push_back(w.group.empty() ? 0 : w.group.back() + (same ? 0 : 1));
        w.numbering.push_back(numbering);
        w.numbered.push_back(static_cast<std::uint8_t>(next));
        std::swap(w.last_renamed, fill_renamed_);
      } else if (slots >= WINDOW_EVALUATIONS) {
        break;
      }
      w.parents.push_back(queue_[i]);
      w.used.push_back(used);
      w.first_slot.push_back(slots);
      slots += offered_[used].size();
    }
    w.slots.resize(slots);
    return !w.parents.empty();
  }

  /// Evaluates every candidate of parent `j` into its slots. Runs on any thread: it reads only the
  /// evaluator and cells that existed before the window was filled.
  void evaluate_parent(Window& w, std::size_t j) const {
    thread_local std::vector<Instr32> circuit;
    thread_local Evaluation evaluation;
    thread_local StateVec naive_state;
    thread_local EvaluationPrefix prefix;
    map_.arena().collect_in_order(w.parents[j], circuit);
    // The parent's part is shared by all its extensions; should it fail, each extension is
    // evaluated whole and meets the failure itself.
    bool have_prefix = false;
    if (!naive_) {
      try {
        ev_.prepare_prefix(circuit, prefix);
        have_prefix = true;
      } catch (...) {
      }
    }
    const std::vector<std::uint32_t>& offered = offered_[w.used[j]];
    for (std::size_t m = 0; m < offered.size(); ++m) {
      const std::uint32_t k = offered[m];
      EvalSlot& slot = w.slots[w.first_slot[j] + m];
      circuit.push_back(instrs_[k]);
      try {
        slot.error = nullptr;
        if (naive_) {
          naive_state = ev_.backtrack_state();
          for (const Instr32& i : circuit) {
            apply_bound(naive_state, std::span(i.qargs.slots, i.qargs.len()), i.gate, ev_.symbols());
          }
          naive_state.normalize_arg();
          slot.key = naive_state.hash_value_and_neighbours(slot.near_keys);
          slot.perms.clear();
          slot.perms.push_back({identity_, identity_});
        } else {
          if (have_prefix) {
            ev_.evaluate_extension_into(prefix, instrs_[k], evaluation);
          } else {
            ev_.evaluate_into(circuit, evaluation);
          }
          slot.key = evaluation.key.hash_value_and_neighbours(slot.near_keys);
          slot.perms = evaluation.perms;
        }
      } catch (...) {
        slot.error = std::current_exception();
      }
      circuit.pop_back();
    }
  }

  void evaluate(Window& w) {
    if (threads_ <= 1 || w.parents.size() <= 1) {
      for (std::size_t j = 0; j < w.parents.size(); ++j) {
        poll_interrupt();
        evaluate_parent(w, j);
      }
      return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    const std::thread::id caller = std::this_thread::get_id();
    parallel_for(std::min(threads_, w.parents.size()), [&](std::size_t) { evaluate_share(w, next, stop, caller); });
  }

  /// Takes parents of `w` until none is left; the calling thread also watches for interrupts.
  void evaluate_share(Window& w, std::atomic<std::size_t>& next, std::atomic<bool>& stop,
                      std::thread::id caller) const {
    const bool on_caller = std::this_thread::get_id() == caller;
    for (std::size_t j; !stop.load(std::memory_order_relaxed) &&
                        (j = next.fetch_add(1, std::memory_order_relaxed)) < w.parents.size();) {
      if (on_caller) {
        try {
          poll_interrupt();
        } catch (...) {
          stop.store(true, std::memory_order_relaxed);
          throw;
        }
      }
      evaluate_parent(w, j);
    }
  }

  /// Admits `cur` on the calling thread while the pool evaluates `next`, whose parents were queued
  /// before `cur`'s admission started and whose cells therefore exist already.
  void admit_while_evaluating(Window& cur, Window& next) {
    std::atomic<std::size_t> next_parent{0};
    std::atomic<bool> stop{false};
    bool admitted = false;
    const std::thread::id caller = std::this_thread::get_id();
    parallel_for(threads_, [&](std::size_t) {
      if (std::this_thread::get_id() == caller && !admitted) {
        try {
          admit(cur);
        } catch (...) {
          stop.store(true, std::memory_order_relaxed);
          throw;
        }
        admitted = true;
      }
      evaluate_share(next, next_parent, stop, caller);
    });
    if (!admitted) {
      admit(cur);  // the workers took every share before the caller got one
    }
  }

  void admit(Window& w) {
    if (ordered_ && !reduced_) {
      admit_ordered(w);
    } else {
      admit_plain(w);
    }
  }

  /// A candidate's key and neighbouring keys as its class is keyed (fixed-wire keys for fixed-wire
  /// classes), and the pairs it is offered under.
  struct Keyed {
    std::uint64_t key;
    const std::vector<std::uint64_t>* near;
    const PermPairs* pairs;
  };
  Keyed keyed(std::uint64_t raw, const std::vector<std::uint64_t>& near, const PermPairs& perms,
              std::vector<std::uint64_t>& near_buf, PermPairs& pairs_buf) const {
    if (!options_.fixed_wires) {
      return {raw, &near, &perms};
    }
    const FixedWireForm form = fixed_wire_form(raw, near, perms, near_buf, pairs_buf);
    return {form.key, &near_buf, form.pairs};
  }

  /// Takes a parent from the queue, reporting progress; returns the maps whose searches extend it.
  std::uint8_t take_parent(AliasList parent) {
    queue_.pop_front();
    std::uint8_t in = IN_MAP;
    if (plain_) {
      in = flags_.front();
      flags_.pop_front();
    }
    map_.arena().collect_in_order(parent, instr_vec_);
    if (options_.hook || (options_.progress && counters_[0] % PROGRESS_INTERVAL == 0)) {
      progress();
    }
    poll_interrupt();
    return in;
  }

  /// Every renamed copy searched: the window's candidates in the order of their renamed words, then
  /// of their own, each batch of renamings of one another decided against the classes before it.
  void admit_ordered(Window& w) {
    candidates_.clear();
    for (std::size_t j = 0; j < w.parents.size(); ++j) {
      take_parent(w.parents[j]);
      ++counters_[0];
      const std::vector<std::uint32_t>& offered = offered_[w.used[j]];
      for (std::size_t m = 0; m < offered.size(); ++m) {
        const std::uint32_t k = offered[m];
        SymbolMap numbering = w.numbering[j];
        unsigned next = w.numbered[j];
        if (const SymbolicGate* g = renaming_->gate(k)) {
          number_symbols(*g, numbering, next);
        }
        candidates_.push_back({w.group[j], renaming_->rename_key(k, numbering), static_cast<std::uint32_t>(j),
                               symbols_by_number(numbering, w.numbered[j]), static_cast<std::uint32_t>(m)});
      }
    }
    std::sort(candidates_.begin(), candidates_.end());
    for (std::size_t b = 0; b < candidates_.size();) {
      std::size_t e = b + 1;
      while (e < candidates_.size() && candidates_[e].group == candidates_[b].group &&
             candidates_[e].renamed == candidates_[b].renamed) {
        ++e;
      }
      // Keys as the map stood before the batch.
      batch_keys_.clear();
      if (batch_pairs_.size() < e - b) {
        batch_pairs_.resize(e - b);
      }
      for (std::size_t c = b; c < e; ++c) {
        const OrderedCandidate& oc = candidates_[c];
        const EvalSlot& slot = w.slots[w.first_slot[oc.parent] + oc.slot];
        if (slot.error) {
          std::rethrow_exception(slot.error);
        }
        const Keyed y = keyed(slot.key, slot.near_keys, slot.perms, fixed_near_, fixed_pairs_);
        batch_keys_.push_back(map_.class_key(y.key, *y.near));
        batch_pairs_[c - b] = *y.pairs;
      }
      batch_.clear();
      for (std::size_t c = b; c < e; ++c) {
        const OrderedCandidate& oc = candidates_[c];
        const std::uint32_t k = offered_[w.used[oc.parent]][oc.slot];
        map_.arena().collect_in_order(w.parents[oc.parent], instr_vec_);
        instr_vec_.push_back(instrs_[k]);
        surface_.assign(instr_vec_);
        const PermPairs& pairs = batch_pairs_[c - b];
        const std::optional<AliasList> cell = map_.add_batch_entries(batch_keys_[c - b], pairs, w.parents[oc.parent],
                                                                     instr_vec_, surface_.front, surface_.back, batch_);
        if (cell && instr_vec_.size() < max_size_) {
          queue_.push_back(*cell);
        }
        counters_[2] += pairs.size();
        ++counters_[1];
      }
      b = e;
    }
  }

  /// The sequential admission loop over the window's evaluated slots, in queue order.
  void admit_plain(Window& w) {
    for (std::size_t j = 0; j < w.parents.size(); ++j) {
      const AliasList parent = w.parents[j];
      const std::uint8_t in = take_parent(parent);
      parent_surface_.assign(instr_vec_);
      const std::vector<std::uint32_t>& offered = offered_[w.used[j]];
      for (std::size_t m = 0; m < offered.size(); ++m) {
        const std::uint32_t k = offered[m];
        const EvalSlot& slot = w.slots[w.first_slot[j] + m];
        if (slot.error) {
          std::rethrow_exception(slot.error);
        }
        instr_vec_.push_back(instrs_[k]);
        parent_surface_.extend_into(instrs_[k], surface_);
        std::optional<AliasList> cell, plain_cell;
        if ((in & IN_MAP) != 0) {
          const Keyed y = keyed(slot.key, slot.near_keys, slot.perms, fixed_near_, fixed_pairs_);
          cell = reduced_ ? offer_to_groups(*groups_, map_, y.key, *y.near, *y.pairs, parent, counters_)
                          : offer(map_, map_.class_key(y.key, *y.near), *y.pairs, parent, counters_);
        }
        if ((in & IN_PLAIN) != 0) {
          plain_cell = reduced_ ? offer_to_groups(*plain_groups_, *plain_, slot.key, slot.near_keys, slot.perms, parent,
                                                  plain_counters_)
                                : offer(*plain_, plain_->class_key(slot.key, slot.near_keys), slot.perms, parent,
                                        plain_counters_);
        }
        enqueue(cell, plain_cell);
        instr_vec_.pop_back();
      }
      count_taken(in);
    }
  }

  /// Offers the candidate in instr_vec_ to `map` under `key`; returns its cell when it created a class.
  std::optional<AliasList> offer(RawECCs& map, std::uint64_t key, const PermPairs& pairs, AliasList parent,
                                 std::array<std::uint64_t, 3>& counters) {
    counters[2] += pairs.size();
    ++counters[1];
    if (pairs.size() == 1) {
      return map.add_entry(key, pairs[0].front, pairs[0].back, parent, instr_vec_, surface_.front, surface_.back);
    }
    return map.add_entries(key, pairs, parent, instr_vec_, surface_.front, surface_.back);
  }

  /// Offers the candidate in instr_vec_, with symbols in order, to `map` through `groups`.
  std::optional<AliasList> offer_to_groups(GroupAdmission& groups, RawECCs& map, std::uint64_t key,
                                           std::span<const std::uint64_t> near, const PermPairs& pairs,
                                           AliasList parent, std::array<std::uint64_t, 3>& counters) {
    ++counters[1];
    return groups.admit(map, instr_vec_, parent, surface_, key, near, pairs, counters);
  }

  /// Queues the candidate in instr_vec_ when it created a class in either map (and is not of the
  /// largest size), marked with the maps whose searches extend it.
  void enqueue(std::optional<AliasList> cell, std::optional<AliasList> plain_cell) {
    if ((!cell && !plain_cell) || instr_vec_.size() >= max_size_) {
      return;
    }
    queue_.push_back(cell ? *cell : *plain_cell);
    if (plain_) {
      flags_.push_back(static_cast<std::uint8_t>((cell ? IN_MAP : 0) | (plain_cell ? IN_PLAIN : 0)));
    }
  }

  void count_taken(std::uint8_t in) {
    counters_[0] += (in & IN_MAP) != 0 ? 1 : 0;
    plain_counters_[0] += (in & IN_PLAIN) != 0 ? 1 : 0;
  }

  void progress() {
    const SearchProgress p{
        .counters = counters_, .queued = queue_.size(), .classes = map_.size(), .circuit = instr_vec_};
    if (options_.progress && counters_[0] % PROGRESS_INTERVAL == 0) {
      options_.progress(progress_line(p));
    }
    if (options_.hook) {
      options_.hook(p);
    }
  }

  const Evaluator& ev_;
  std::span<const Instr32> instrs_;
  std::vector<std::uint8_t> symbol_masks_;  ///< per instruction, the symbols its gate uses
  bool symbolic_ = false;                   ///< any instruction uses a symbol
  /// Per set of symbols used (one entry, for none, without symbols), the instructions offered to
  /// a parent that uses them, ascending.
  std::vector<std::vector<std::uint32_t>> offered_;
  std::size_t max_size_;
  bool naive_;
  const SearchOptions& options_;
  std::size_t threads_;
  RawECCs map_;
  Permut32 identity_;
  std::size_t window_parents_;
  std::deque<AliasList> queue_;
  std::vector<Instr32> instr_vec_;
  std::vector<std::uint64_t> fixed_near_;  ///< a candidate's neighbouring keys, as fixed-wire keys
  PermPairs fixed_pairs_;                  ///< a candidate's pairs whose product is its class's
  Surface parent_surface_;                 ///< of the parent being admitted
  Surface surface_;                        ///< of its candidate being admitted
  std::array<std::uint64_t, 3> counters_{};
  // Symbols: candidates in the order of their words with symbols renamed by first use.
  std::optional<InstrRenaming> renaming_;
  bool ordered_ = false;  ///< symbols, not the naive search
  bool reduced_ = false;  ///< and one class per renamed group stored
  EntryBatch batch_;
  std::vector<Instr32> fill_circuit_;
  std::vector<std::uint64_t> fill_renamed_;
  std::vector<OrderedCandidate> candidates_;
  std::vector<std::uint64_t> batch_keys_;
  std::vector<PermPairs> batch_pairs_;
  std::optional<GroupAdmission> groups_;
  // The ordinary classes searched alongside fixed-wire ones (`SearchOptions::also_plain`): per queued
  // circuit, which maps' searches extend it.
  static constexpr std::uint8_t IN_MAP = 1, IN_PLAIN = 2;
  std::optional<RawECCs> plain_;
  std::optional<GroupAdmission> plain_groups_;
  std::deque<std::uint8_t> flags_;
  std::array<std::uint64_t, 3> plain_counters_{};
};

}  // namespace

std::string progress_line(const SearchProgress& p) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on chains of `"text" + string`.
  std::string line = "#";
  line += std::to_string(p.counters[0]);
  line += " Exploring ";
  for (std::size_t i = 0; i < p.circuit.size(); ++i) {
    if (i != 0) {
      line += ' ';
    }
    line += p.circuit[i].to_string();
  }
  line += " (";
  line += std::to_string(p.queued);
  line += " queued, ";
  line += std::to_string(p.classes);
  line += " ECCs, ";
  line += std::to_string(p.counters[1]);
  line += " circs, ";
  line += std::to_string(p.counters[2]);
  line += " circs perm)\n";
  return line;
}

SearchResult search(const Evaluator& evaluator, std::span<const Instr32> instrs, std::size_t max_size,
                    const SearchOptions& options) {
  return Search(evaluator, instrs, max_size, false, options).run();
}

SearchResult search_naive(const Evaluator& evaluator, std::span<const Instr32> instrs, std::size_t max_size,
                          const SearchOptions& options) {
  return Search(evaluator, instrs, max_size, true, options).run();
}

std::vector<Instr32> generate_instructions(std::vector<Gate16> gates, unsigned nqubits, bool adjoints) {
  const std::size_t given = adjoints ? gates.size() : 0;
  for (std::size_t i = 0; i < given; ++i) {
    if (gates[i].is_symbolic()) {
      continue;  // its adjoint would need a negated angle, which rule consumers cannot express
    }
    const Gate16 adj = gates[i].adjoint();
    if (std::find(gates.begin(), gates.end(), adj) == gates.end()) {
      gates.push_back(adj);
    }
  }
  std::stable_sort(gates.begin(), gates.end(),
                   [](Gate16 a, Gate16 b) { return std::pair(a.nqargs(), a.idx) < std::pair(b.nqargs(), b.idx); });
  std::vector<Instr32> out;
  for (const Gate16 g : gates) {
    const unsigned arity = g.nqargs();
    if (arity == 1) {
      for (unsigned q = 0; q < nqubits; ++q) {
        out.push_back(Instr32{g, QArgs16{{static_cast<std::uint8_t>(q), QArgs16::UNUSED}}});
      }
    } else if (arity == 2) {
      for (unsigned i = 0; i < nqubits; ++i) {
        for (unsigned j = 0; j < nqubits; ++j) {
          if (j != i) {
            out.push_back(Instr32{g, QArgs16{{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j)}}});
          }
        }
      }
    } else {
      fail("Only 1 and 2 qubit instructions are supported");
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Instr32& a, const Instr32& b) { return a.largest_qubit() < b.largest_qubit(); });
  return out;
}

SearchResult generate(const Evaluator& evaluator, std::span<const Gate16> gates, std::size_t max_size,
                      const SearchOptions& options) {
  const std::vector<Instr32> instrs =
      generate_instructions({gates.begin(), gates.end()}, evaluator.nqubits(), options.adjoints);
  return search(evaluator, instrs, max_size, options);
}

SearchResult generate_naive(const Evaluator& evaluator, std::span<const Gate16> gates, std::size_t max_size,
                            const SearchOptions& options) {
  const std::vector<Instr32> instrs =
      generate_instructions({gates.begin(), gates.end()}, evaluator.nqubits(), options.adjoints);
  return search_naive(evaluator, instrs, max_size, options);
}

}  // namespace varnok

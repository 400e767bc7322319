/*
 * Runs one shard of a level-by-level circuit search whose candidates move between processes as
 * packed byte records. A level runs as follows: frontier_samples cuts the frontier into slices,
 * and every shard runs evaluate on each slice. Each shard then receives its routed buffers through
 * stage. The last, ambiguous buffers go through ambiguous_keys, probe and resolve_ambiguous, after
 * which admit runs, and next_level ends the level. admit merges the staged buffers in index-word
 * order, rebuilds each candidate's parent chain in this shard's arena through parent_cell, and
 * records class creators in next_frontier_. The frontier, the parent lists and the cached parent
 * persist between these calls, so their order matters.
 */
#include "search/shard.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/error.h"
#include "util/interrupt.h"

namespace varnok {

namespace {

using Word = std::vector<std::uint16_t>;
// Marks an absent index; the constructor refuses 0xffff or more instructions, so no real word
// contains it.
constexpr std::uint16_t NO_INDEX = 0xffff;

template <class T>
void put(std::string& out, T v) {
  // memcpy writes T in host byte order, unlike the big-endian words of encode_word; get reads it
  // back the same way.
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

template <class T>
T get(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

/// A candidate record read in place (layout: shard.h).
struct Record {
  // Start of the record: the word's level indices of 2 bytes each, then a 12-byte header of key,
  // near count and pair count.
  const char* p;
  std::size_t level;

  [[nodiscard]] std::uint16_t index(std::size_t i) const { return get<std::uint16_t>(p + 2 * i); }
  [[nodiscard]] std::uint64_t key() const { return get<std::uint64_t>(p + 2 * level); }
  [[nodiscard]] unsigned nnear() const { return get<std::uint16_t>(p + 2 * level + 8); }
  [[nodiscard]] unsigned npairs() const { return get<std::uint16_t>(p + 2 * level + 10); }
  // Near keys start after that 12-byte header; pairs follow the nnear near keys, 8 bytes each as
  // two u32 permutations.
  [[nodiscard]] std::uint64_t near(unsigned i) const { return get<std::uint64_t>(p + 2 * level + 12 + 8 * i); }
  [[nodiscard]] PermPair pair(unsigned i) const {
    const char* q = p + 2 * level + 12 + 8 * nnear() + 8 * i;
    return PermPair{Permut32::from_raw(get<std::uint32_t>(q)), Permut32::from_raw(get<std::uint32_t>(q + 4))};
  }
  // Total bytes, e.g. level 3 with 2 near keys and 1 pair: 6 + 12 + 16 + 8 = 42.
  [[nodiscard]] std::size_t size() const { return 2 * level + 12 + 8 * std::size_t{nnear()} + 8 * npairs(); }
};

/// Word order of two records of one level.
bool word_less(const Record& a, const Record& b) {
  // Compares only the first level indices, so both records must be of one level; equal words give
  // false.
  for (std::size_t i = 0; i < a.level; ++i) {
    const std::uint16_t x = a.index(i), y = b.index(i);
    if (x != y) {
      return x < y;
    }
  }
  return false;
}

// a must hold at least b.level entries; probe and resolve_ambiguous pass words sized to the level.
bool word_less(const Word& a, const Record& b) {
  for (std::size_t i = 0; i < b.level; ++i) {
    if (a[i] != b.index(i)) {
      return a[i] < b.index(i);
    }
  }
  return false;
}

void put_record(std::string& out, std::span<const std::uint16_t> word, std::uint64_t key,
                std::span<const std::uint64_t> near, const PermPairs& pairs) {
  // Counts are written as u16, so the check rejects larger lists before any byte is appended.
  check(near.size() <= UINT16_MAX && pairs.size() <= UINT16_MAX, "A candidate with too many keys or pairs");
  for (const std::uint16_t i : word) {
    put(out, i);
  }
  put(out, key);
  put(out, static_cast<std::uint16_t>(near.size()));
  put(out, static_cast<std::uint16_t>(pairs.size()));
  for (const std::uint64_t k : near) {
    put(out, k);
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    put(out, pairs[i].front.raw);
    put(out, pairs[i].back.raw);
  }
}

/// The records of a buffer, in their order.
template <class F>
void for_each_record(std::string_view buffer, std::size_t level, F&& f) {
  // Records are variable length, so each step advances by that record's own size from the start of
  // the buffer.
  const char* p = buffer.data();
  const char* end = p + buffer.size();
  while (p < end) {
    const Record r{p, level};
    // The fixed part is checked first because size() itself reads the two counts stored at the end
    // of that part.
    check(static_cast<std::size_t>(end - p) >= 2 * level + 12 && static_cast<std::size_t>(end - p) >= r.size(),
          "A truncated candidate buffer");
    f(r);
    p += r.size();
  }
}

Word decode_word(std::string_view bytes) {
  // Reads big-endian byte pairs; an odd trailing byte is dropped, and an empty string gives the
  // empty word, which sorts before every word.
  Word w(bytes.size() / 2);
  for (std::size_t i = 0; i < w.size(); ++i) {
    w[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i]) << 8 |
                                      static_cast<std::uint8_t>(bytes[2 * i + 1]));
  }
  return w;
}

// Big-endian, so byte strings compare as the words do: index 258 becomes bytes 1, 2 and sorts
// after index 255, bytes 0, 255.
std::string encode_word(const Word& w) {
  std::string out;
  for (const std::uint16_t i : w) {
    out.push_back(static_cast<char>(i >> 8));
    out.push_back(static_cast<char>(i & 0xff));
  }
  return out;
}

}  // namespace

unsigned ShardSearch::shard_of(std::uint64_t key, unsigned nshards) {
  // Keys also pick the table's buckets: route by a mix of them, so that a shard's keys still spread.
  std::uint64_t z = key + 0x632be59bd9b4e019ULL;
  z = (z ^ (z >> 33)) * 0xff51afd7ed558ccdULL;
  z ^= z >> 29;
  // Takes the high 64 bits of z times nshards, mapping z evenly onto 0..nshards-1 without
  // division: z = 2^63 with 4 shards gives 2.
  return static_cast<unsigned>((static_cast<unsigned __int128>(z) * nshards) >> 64);
}

ShardSearch::ShardSearch(Evaluator evaluator, std::vector<Instr32> instrs, std::size_t max_size, bool fixed_wires,
                         unsigned shard, unsigned nshards)
    : ev_(std::move(evaluator)),
      instrs_(std::move(instrs)),
      max_size_(max_size),
      fixed_wires_(fixed_wires),
      shard_(shard),
      nshards_(nshards) {
  check(nshards >= 1 && shard < nshards, "A shard outside its count");
  check(instrs_.size() < NO_INDEX, "Too many instructions for a sharded search");
  for (const Instr32& i : instrs_) {
    symbol_masks_.push_back(i.gate.symbol_mask());
    if (i.gate.symbol_mask() == 0) {
      (void)i.gate.adjoint();  // registered before any work, as the one-process search does
    }
  }
  next_frontier_.level = 1;
  // A fresh map; the loop below reads the key of the class it starts with (the last one visited,
  // if several) to route the root.
  map_ = RawECCs::create(ev_, UINT32_MAX, fixed_wires);
  std::uint64_t root_key = 0;
  map_.for_each_class([&](const ClassView& c) { root_key = c.key(); });
  unsigned root_shard = shard_of(root_key, nshards);
  // With symbol groups the root is routed like a candidate without symbols: by the least of its
  // key and rounding neighbours, in fixed-wire form when that is on, as group_shard routes.
  if (GroupAdmission::applies(instrs_)) {
    groups_.emplace(ev_, instrs_, fixed_wires);
    // keeps_order_[n][k]: whether instruction k keeps a circuit already using n symbols in order;
    // evaluate indexes it by the popcount of the symbols used.
    for (unsigned n = 0; n <= MAX_SYMBOLS; ++n) {
      for (const Instr32& i : instrs_) {
        keeps_order_[n].push_back(GroupAdmission::keeps_order(i.gate.symbolic_gate(), n));
      }
    }
    // Every symbol gets the first symbol's value, so renaming symbols leaves the uniform key
    // unchanged.
    SymbolBinding::Values one{};
    one.fill(ev_.symbols().values()[0]);
    uniform_ = ev_.with_symbol_values(one);
    // The empty circuit's class is a group of its own, keyed as the map keyed it.
    const Evaluation empty = ev_.evaluate_multiple({});
    std::vector<std::uint64_t> near, fixed_near;
    PermPairs fixed_pairs;
    const std::uint64_t raw = empty.key.hash_value_and_neighbours(near);
    if (fixed_wires) {
      (void)fixed_wire_form(raw, near, empty.perms, fixed_near, fixed_pairs);
      near = fixed_near;
    }
    root_shard = group_shard(root_key, near);
  }
  // Only the root's shard seeds its frontier with the empty word; the others rebuild their map
  // through create with a false fourth argument and start with an empty frontier.
  if (root_shard == shard) {
    frontier_.push({}, ALIAS_NIL);
  } else {
    map_ = RawECCs::create(ev_, UINT32_MAX, fixed_wires, false);
  }
}

std::vector<std::string> ShardSearch::frontier_samples(std::size_t every) const {
  std::vector<std::string> out;
  // An every of 0 is treated as 1; with 10 circuits and every 4 the samples are words 0, 4 and 8.
  for (std::size_t i = 0; i < frontier_.size(); i += std::max<std::size_t>(every, 1)) {
    const std::span<const std::uint16_t> w = frontier_.word(i);
    out.push_back(encode_word(Word(w.begin(), w.end())));
  }
  return out;
}

std::vector<std::string> ShardSearch::evaluate(std::string_view lo, std::string_view hi) {
  // One buffer per shard plus a last one at index nshards for ambiguous candidates: with 4 shards,
  // out[4] holds them.
  std::vector<std::string> out(nshards_ + 1);
  const Word lo_word = decode_word(lo), hi_word = decode_word(hi);
  const std::size_t begin = frontier_.lower_bound(lo_word);
  // An empty lo decodes to the empty word, so begin is 0; an empty hi runs to the end of the
  // frontier.
  const std::size_t end = hi.empty() ? frontier_.size() : frontier_.lower_bound(hi_word);
  std::vector<Instr32> circuit;
  Evaluation evaluation;
  EvaluationPrefix prefix;
  std::vector<std::uint64_t> near, fixed_near, uniform_near;
  PermPairs fixed_pairs;
  Word word;
  InterruptPacer pacer;
  EvaluationPrefix uniform_prefix;
  Evaluation uniform_evaluation;
  for (std::size_t f = begin; f < end; ++f) {
    pacer.add(instrs_.size());
    ++counters_[0];
    // Rebuilds the frontier circuit's instructions from its cell in the arena.
    map_.arena().collect_in_order(frontier_.cells[f], circuit);
    // used is the OR of the symbol masks in the circuit; an instruction whose mask overlaps it is
    // skipped below.
    std::uint8_t used = 0;
    for (const Instr32& i : circuit) {
      used = static_cast<std::uint8_t>(used | i.gate.symbol_mask());
    }
    bool have_prefix = false;
    // If preparing either prefix throws, every extension of this circuit falls back to evaluating
    // the whole circuit.
    try {
      ev_.prepare_prefix(circuit, prefix);
      if (uniform_) {
        uniform_->prepare_prefix(circuit, uniform_prefix);
      }
      have_prefix = true;
    } catch (...) {
    }
    const unsigned nsymbols = static_cast<unsigned>(std::popcount(used));
    word.assign(frontier_.word(f).begin(), frontier_.word(f).end());
    // The last slot is overwritten with each instruction index k, so word is always the current
    // candidate's word.
    word.push_back(0);
    for (std::size_t k = 0; k < instrs_.size(); ++k) {
      if ((used & symbol_masks_[k]) != 0) {
        continue;  // a symbol at most once per circuit, as in the one-process search
      }
      if (groups_ && !keeps_order_[nsymbols][k]) {
        continue;  // only circuits with symbols in order are searched
      }
      word.back() = static_cast<std::uint16_t>(k);
      if (have_prefix) {
        ev_.evaluate_extension_into(prefix, instrs_[k], evaluation);
      } else {
        circuit.push_back(instrs_[k]);
        ev_.evaluate_into(circuit, evaluation);
        circuit.pop_back();
      }
      // near receives the neighbouring keys of a state near a rounding boundary; when it stays
      // empty the key is unambiguous.
      std::uint64_t key = evaluation.key.hash_value_and_neighbours(near);
      const PermPairs* pairs = &evaluation.perms;
      std::span<const std::uint64_t> near_keys = near;
      // Fixed-wire form replaces key, pairs and neighbours together; near_keys then views
      // fixed_near, which the next k refills, so the record is written before that.
      if (fixed_wires_) {
        const FixedWireForm form = fixed_wire_form(key, near, evaluation.perms, fixed_near, fixed_pairs);
        key = form.key;
        pairs = form.pairs;
        near_keys = fixed_near;
      }
      // Candidates with neighbours go to the ambiguous buffer, the others to the shard of their
      // key.
      unsigned dest = near_keys.empty() ? shard_of(key, nshards_) : nshards_;
      // With groups, every candidate goes to its group's shard and none is ambiguous; a circuit
      // with no symbols uses its own key and neighbours, any other the uniform evaluator's key,
      // which the constructor sets whenever groups_ is set.
      if (groups_) {
        if ((used | symbol_masks_[k]) == 0) {
          dest = group_shard(key, near_keys);
        } else {
          if (have_prefix) {
            uniform_->evaluate_extension_into(uniform_prefix, instrs_[k], uniform_evaluation);
          } else {
            circuit.push_back(instrs_[k]);
            uniform_->evaluate_into(circuit, uniform_evaluation);
            circuit.pop_back();
          }
          const std::uint64_t route = uniform_evaluation.key.hash_value_and_neighbours(uniform_near);
          dest = group_shard(route, uniform_near);
        }
      }
      put_record(out[dest], word, key, near_keys, *pairs);
    }
  }
  return out;
}

void ShardSearch::stage(std::vector<std::string> buffers) { staged_ = std::move(buffers); }

// at maps each key to its position in keys; a repeated key keeps its first position, since emplace
// does not overwrite.
std::string ShardSearch::probe(std::span<const std::uint64_t> keys) const {
  boost::unordered_flat_map<std::uint64_t, std::size_t> at;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    at.emplace(keys[i], i);
  }
  // An all-NO_INDEX word means no staged candidate under that key yet.
  std::vector<Word> earliest(keys.size(), Word(level_, NO_INDEX));
  for (const std::string& buffer : staged_) {
    for_each_record(buffer, level_, [&](const Record& r) {
      const auto it = at.find(r.key());
      if (it == at.end()) {
        return;
      }
      Word& e = earliest[it->second];
      // Keeps the least word across all staged buffers, since each buffer is sorted only within
      // itself.
      if (e[0] == NO_INDEX || !word_less(e, r)) {
        for (std::size_t i = 0; i < level_; ++i) {
          e[i] = r.index(i);
        }
      }
    });
  }
  // Each entry is 1 + 2 * level bytes, e.g. 5 bytes at level 2: the existence flag, then two u16s
  // in host order.
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out.push_back(map_.find(keys[i]) ? 1 : 0);
    for (const std::uint16_t x : earliest[i]) {
      put(out, x);
    }
  }
  return out;
}

void ShardSearch::admit(std::string_view resolved) {
  struct Cursor {
    const char* p;
    const char* end;
  };
  // One cursor per staged buffer plus one for resolved; each is sorted by word, so taking the
  // least head each round merges them in word order.
  std::vector<Cursor> cursors;
  for (const std::string& b : staged_) {
    cursors.push_back({b.data(), b.data() + b.size()});
  }
  cursors.push_back({resolved.data(), resolved.data() + resolved.size()});
  const std::shared_ptr<AliasArena>& arena = map_.shared_arena();
  std::vector<Instr32> circuit;
  Surface surface;
  PermPairs pairs;
  std::vector<std::uint64_t> near;
  Word parent(level_ - 1);
  InterruptPacer pacer;
  have_parent_ = false;  // `circuit` holds the last parent only within one call
  for (;;) {
    std::size_t best = cursors.size();
    for (std::size_t c = 0; c < cursors.size(); ++c) {
      // word_less is strict, so on equal words the earlier cursor wins.
      if (cursors[c].p < cursors[c].end &&
          (best == cursors.size() || word_less(Record{cursors[c].p, level_}, Record{cursors[best].p, level_}))) {
        best = c;
      }
    }
    if (best == cursors.size()) {
      break;
    }
    const Record r{cursors[best].p, level_};
    check(static_cast<std::size_t>(cursors[best].end - r.p) >= r.size(), "A truncated candidate buffer");
    cursors[best].p += r.size();
    pacer.add(1);
    // Without groups, records here must carry no neighbours: plain ones never do, and resolved
    // ones are written with a zero count.
    check(groups_ || r.nnear() == 0, "An unresolved candidate reached admission");

    // The parent's cells: its own where this shard created it, else a copy of its chain.
    for (std::size_t i = 0; i + 1 < level_; ++i) {
      parent[i] = r.index(i);
    }
    // Siblings share a parent word and arrive together, so the parent's cell and surface are
    // rebuilt only when the parent word changes.
    if (!have_parent_ || parent != parent_word_) {
      parent_cell_ = parent_cell(parent, *arena);
      circuit.clear();
      for (const std::uint16_t i : parent) {
        circuit.push_back(instrs_[i]);
      }
      parent_surface_.assign(circuit);
      parent_word_ = parent;
      have_parent_ = true;
    }
    // Drops the previous sibling's last instruction while keeping the parent's instructions.
    circuit.resize(level_ - 1);
    const Instr32 last = instrs_[r.index(level_ - 1)];
    circuit.push_back(last);
    parent_surface_.extend_into(last, surface);
    pairs.clear();
    for (unsigned i = 0; i < r.npairs(); ++i) {
      pairs.push_back(r.pair(i));
    }
    std::optional<AliasList> cell;
    // With groups, GroupAdmission decides and is handed counters_, so the counting below is
    // skipped.
    if (groups_) {
      near.clear();
      for (unsigned i = 0; i < r.nnear(); ++i) {
        near.push_back(r.near(i));
      }
      ++counters_[1];
      cell = groups_->admit(map_, circuit, parent_cell_, surface, r.key(), near, pairs, counters_);
      if (cell && level_ < max_size_) {
        parent.push_back(r.index(level_ - 1));
        next_frontier_.push(parent, *cell);
        parent.pop_back();
      }
      continue;
    }
    // A single pair goes through add_entry, several through add_entries.
    if (pairs.size() == 1) {
      cell = map_.add_entry(r.key(), pairs[0].front, pairs[0].back, parent_cell_, circuit, surface.front, surface.back);
    } else {
      cell = map_.add_entries(r.key(), pairs, parent_cell_, circuit, surface.front, surface.back);
    }
    // A candidate that created a class becomes a frontier circuit of the next level, unless the
    // size limit is reached.
    if (cell && level_ < max_size_) {
      parent.push_back(r.index(level_ - 1));
      next_frontier_.push(parent, *cell);
      parent.pop_back();
    }
    counters_[1] += 1;
    counters_[2] += pairs.size();
  }
  staged_.clear();
}

// Takes the least of the key and its neighbours, so every circuit sharing that set of keys is
// routed alike.
unsigned ShardSearch::group_shard(std::uint64_t key, std::span<const std::uint64_t> near) const {
  std::uint64_t least = key;
  for (const std::uint64_t k : near) {
    least = std::min(least, k);
  }
  return shard_of(least, nshards_);
}

AliasList ShardSearch::parent_cell(std::span<const std::uint16_t> parent, AliasArena& arena) {
  AliasList cell = ALIAS_NIL;
  const std::size_t at = frontier_.lower_bound(parent);
  // Parent created here: its cell already exists in this arena.
  if (at < frontier_.size() && std::ranges::equal(frontier_.word(at), parent)) {
    cell = frontier_.cells[at];  // created here
  } else if (!parent.empty()) {
    // Parents come in word order, so their own parents do too.
    const std::span<const std::uint16_t> grandparent = parent.first(parent.size() - 1);
    // last_parent_at_ only moves forward within a level, which requires parents to be asked for in
    // word order; next_level resets it.
    while (last_parent_at_ < last_parents_.size() &&
           std::ranges::lexicographical_compare(last_parents_.word(last_parent_at_), grandparent)) {
      ++last_parent_at_;
    }
    if (last_parent_at_ < last_parents_.size() &&
        std::ranges::equal(last_parents_.word(last_parent_at_), grandparent)) {
      // Reuses the grandparent's copy and conses only the parent's last instruction onto it.
      cell = arena.cons(instrs_[parent.back()], last_parents_.cells[last_parent_at_]);
    } else {
      // No copy of the grandparent: builds the whole chain, with the first instruction deepest and
      // the last at the head.
      for (const std::uint16_t i : parent) {
        cell = arena.cons(instrs_[i], cell);
      }
    }
  }
  // Every parent seen is recorded, including those created here, so the next level's candidates
  // can find them as grandparents.
  parents_.push(parent, cell);
  return cell;
}

// The creators become the frontier, this level's parents become last_parents_ for the grandparent
// lookups of the next, and the cached parent is dropped.
void ShardSearch::next_level() {
  frontier_ = std::move(next_frontier_);
  next_frontier_ = Frontier{};
  ++level_;
  next_frontier_.level = level_;
  last_parents_ = std::move(parents_);
  parents_ = Frontier{};
  // Parents of the next level's candidates have one index fewer than those candidates.
  parents_.level = level_ - 1;
  last_parent_at_ = 0;
  have_parent_ = false;
}

// Binary search over the packed sorted words: lo ends as the count of words strictly less than w.
std::size_t ShardSearch::Frontier::lower_bound(std::span<const std::uint16_t> w) const {
  std::size_t lo = 0, hi = size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (std::ranges::lexicographical_compare(word(mid), w)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::uint64_t ShardSearch::table_bytes() const {
  return map_.classes().index_bytes() + map_.classes().record_bytes() + map_.arena().capacity_bytes();
}

RawECCs ShardSearch::take_map() {
  frontier_ = next_frontier_ = parents_ = last_parents_ = Frontier{};  // gone before the map is simplified
  RawECCs out = std::move(map_);
  // Leaves an empty map of the same qubit count on a new arena, so the shard holds nothing
  // afterwards.
  map_ = RawECCs::empty_sharing(out.nqubits(), std::make_shared<AliasArena>());
  return out;
}

// Sends each key and neighbour to the shard it routes to; the lists are sorted and deduplicated,
// matching probe's output position for position.
std::vector<std::vector<std::uint64_t>> ambiguous_keys(std::span<const std::string> ambiguous, unsigned nshards,
                                                       std::size_t level) {
  std::vector<std::vector<std::uint64_t>> out(nshards);
  for (const std::string& b : ambiguous) {
    for_each_record(b, level, [&](const Record& r) {
      out[ShardSearch::shard_of(r.key(), nshards)].push_back(r.key());
      for (unsigned i = 0; i < r.nnear(); ++i) {
        out[ShardSearch::shard_of(r.near(i), nshards)].push_back(r.near(i));
      }
    });
  }
  for (auto& keys : out) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  return out;
}

std::vector<std::string> resolve_ambiguous(std::span<const std::string> ambiguous,
                                           std::span<const std::vector<std::uint64_t>> keys,
                                           std::span<const std::string> probes, unsigned nshards, std::size_t level) {
  struct Known {
    bool exists = false;
    Word created;  ///< the word of the candidate creating it in this slice; NO_INDEX words: none yet
  };
  boost::unordered_flat_map<std::uint64_t, Known> known;
  check(keys.size() == nshards && probes.size() == nshards, "resolve_ambiguous: one probe per shard");
  // entry matches probe's layout: a flag byte plus level u16s.
  const std::size_t entry = 1 + 2 * level;
  for (unsigned s = 0; s < nshards; ++s) {
    check(probes[s].size() == keys[s].size() * entry, "resolve_ambiguous: a probe of another length");
    for (std::size_t i = 0; i < keys[s].size(); ++i) {
      const char* p = probes[s].data() + i * entry;
      Known k{p[0] != 0, Word(level)};
      for (std::size_t j = 0; j < level; ++j) {
        k.created[j] = get<std::uint16_t>(p + 1 + 2 * j);
      }
      known[keys[s][i]] = std::move(k);
    }
  }
  std::vector<Record> records;
  for (const std::string& b : ambiguous) {
    for_each_record(b, level, [&](const Record& r) { records.push_back(r); });
  }
  // Sorting by word replays the one process's order across every shard's ambiguous candidates.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return word_less(a, b); });
  // holds is true when the key had a class before the slice, or when a candidate with a smaller
  // word creates it first: plain ones from the probe, or earlier ambiguous ones. A key that was
  // not probed fails the check.
  const auto holds = [&](std::uint64_t key, const Record& at) {
    const auto it = known.find(key);
    check(it != known.end(), "resolve_ambiguous: a key that was not probed");
    return it->second.exists || (it->second.created[0] != NO_INDEX && word_less(it->second.created, at));
  };
  std::vector<std::string> out(nshards);
  const PermPairs no_pairs;
  for (const Record& r : records) {
    std::uint64_t key = r.key();
    // Own key first, then neighbours in stored order; the first that holds wins.
    if (!holds(key, r)) {
      for (unsigned i = 0; i < r.nnear(); ++i) {
        if (holds(r.near(i), r)) {
          key = r.near(i);
          break;
        }
      }
    }
    // When nothing holds, the candidate keeps its own key and becomes its creator, so later
    // records under that key see it as held.
    if (key == r.key() && !holds(key, r)) {
      Known& k = known[key];  // this candidate creates it
      for (std::size_t j = 0; j < level; ++j) {
        k.created[j] = r.index(j);
      }
    }
    // Records are appended in word order, so each shard's output stays sorted; the neighbour count
    // is written as 0.
    std::string& dest = out[ShardSearch::shard_of(key, nshards)];
    dest.append(r.p, 2 * level);
    put(dest, key);
    put(dest, std::uint16_t{0});
    put(dest, static_cast<std::uint16_t>(r.npairs()));
    // Pairs are copied as raw bytes past the skipped near keys.
    const char* pairs = r.p + 2 * level + 12 + 8 * std::size_t{r.nnear()};
    dest.append(pairs, 8 * std::size_t{r.npairs()});
  }
  return out;
}

}  // namespace varnok

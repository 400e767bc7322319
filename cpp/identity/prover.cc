#include "identity/prover.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <random>

#include "circuit/encoding.h"
#include "identity/subcircuit.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/thread_pool.h"

namespace varnok {
namespace {

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

/// Calls `f(c3, c1_inv, c2_perm)` for every stored circuit c3 equal to `c1` (within the size bound)
/// in a split (c1, c2) of an identity: the rules both rewrites and transition pairs are built from.
template <class F>
void for_each_rule_match(const IdentityProver& prover, const Circ& c1, const Circ& c2, std::size_t additional_size,
                         F&& f) {
  const auto [c1_rep, perm] = c1.representative_with_perm();
  const auto it = prover.circ_map.find(c1_rep);
  if (it == prover.circ_map.end()) {
    return;
  }
  const Circ c1_inv = c1_rep.inverse();
  const Circ c2_perm = c2.permut(perm);
  const std::size_t bound = saturating_add(c1_rep.len(), additional_size);
  for (const Circ& c3 : it->second) {
    if (c3.len() <= bound) {
      f(c3, c1_inv, c2_perm);
    }
  }
}

/// One round of rewriting of `identity` by the prover's proved rules, handed to `map` (the
/// subcircuit walk on the pool, or on the calling thread).
template <class Map>
std::vector<IdentityCirc> apply_rules(const IdentityProver& prover, const IdentityCirc& identity,
                                      std::size_t additional_size, Map map) {
  return map(identity, [&](const Circ& c1, const Circ& c2, std::vector<IdentityCirc>& out) {
    for_each_rule_match(prover, c1, c2, additional_size, [&](const Circ& c3, const Circ& c1_inv, const Circ& c2_perm) {
      if (prover.proved.contains((c3 + c1_inv).rotate_representative())) {
        out.push_back((c3 + c2_perm).rotate_representative());
      }
    });
  });
}

/// Most identities one search rewrites ahead of need at once, per pool thread.
constexpr std::size_t LOOKAHEAD_PER_THREAD = 128;

/// The queues of a bounded search: first in, first out, one per length from `min_len` to
/// `max_len`; `pop` takes from the shortest non-empty one and hands over the identity's rewrites.
///
/// One rewrite round is too small to share between threads, so with more than one pool thread the
/// rounds of the identities queued next are computed together, one identity per task, and kept
/// with their queue entries until popped. The prover does not change while a search runs, so a
/// round computed early equals the round computed on time, and the search takes its steps in the
/// same order on any thread count. The batch doubles with the identities popped (1, 1, 2, 4, ...),
/// so a search that ends early wastes at most as much as it used.
class SearchQueues {
 public:
  SearchQueues(const IdentityProver& prover, std::size_t min_len, std::size_t max_len)
      : prover_(prover),
        min_len_(min_len),
        max_len_(max_len),
        threads_(pool_size()),
        max_batch_(threads_ <= 1 ? 1 : LOOKAHEAD_PER_THREAD * threads_) {}

  void push(IdentityCirc id) {
    const std::size_t slot = id.len() - min_len_;
    if (slot >= queues_.size()) {
      queues_.resize(slot + 1);
    }
    queues_[slot].push_back(Entry{std::move(id), {}, {}, false});
  }

  /// The next identity in search order and its rewrites; false when every queue is empty.
  bool pop(IdentityCirc& current, std::vector<IdentityCirc>& rewrites) {
    for (std::deque<Entry>& q : queues_) {
      if (q.empty()) {
        continue;
      }
      Entry e = std::move(q.front());
      q.pop_front();
      if (!e.ready) {
        compute(e);
      }
      ++popped_;
      if (e.error) {
        std::rethrow_exception(e.error);
      }
      current = std::move(e.id);
      rewrites = std::move(e.rewrites);
      return true;
    }
    return false;
  }

 private:
  struct Entry {
    IdentityCirc id;
    std::vector<IdentityCirc> rewrites;
    std::exception_ptr error;  ///< raised when the entry is popped, as the round would have then
    bool ready;
  };

  /// Rewrites `first` and, when the pool has more threads, the next queued identities in pop order.
  void compute(Entry& first) {
    batch_.clear();
    batch_.push_back(&first);
    const std::size_t want = std::min(max_batch_, std::max<std::size_t>(1, popped_));
    for (std::deque<Entry>& q : queues_) {
      for (auto it = q.begin(); it != q.end() && batch_.size() < want; ++it) {
        if (!it->ready) {
          batch_.push_back(&*it);
        }
      }
      if (batch_.size() >= want) {
        break;
      }
    }
    if (batch_.size() == 1) {
      // Alone: share its subcircuits out instead. Errors surface now, as they would in order.
      first.rewrites = apply_rules(prover_, first.id, max_len_ - first.id.len(), [](const auto& id, const auto& visit) {
        return par_map_subcircuit_splits<IdentityCirc>(id, visit);
      });
      first.ready = true;
      return;
    }
    parallel_for(batch_.size(), [&](std::size_t i) {
      Entry& e = *batch_[i];
      try {
        e.rewrites = apply_rules(prover_, e.id, max_len_ - e.id.len(), [](const auto& id, const auto& visit) {
          return map_subcircuit_splits<IdentityCirc>(id, visit);
        });
      } catch (...) {
        e.error = std::current_exception();
      }
      e.ready = true;
    });
  }

  const IdentityProver& prover_;
  std::size_t min_len_;
  std::size_t max_len_;
  std::size_t threads_;
  std::size_t max_batch_;
  std::size_t popped_ = 0;
  std::vector<std::deque<Entry>> queues_;
  std::vector<Entry*> batch_;
};

constexpr const char* LENGTH_ASSERTION = "assertion failed: new_id.len() <= max_size";

/// The longest identity that rule application can take: the subset table ends below 20.
constexpr std::size_t MAX_APPLY_LEN = MAX_SPLIT_LEN - 1;

template <class T>
void sort_pointees(std::vector<const T*>& v) {
  std::sort(v.begin(), v.end(), [](const T* a, const T* b) { return *a < *b; });
}

void write_circ(PostcardWriter& w, const Circ& c) { write_instrs_perm(w, c.instrs, c.perm); }

Circ read_circ(PostcardReader& r) {
  auto [instrs, perm] = read_instrs_perm(r);
  require_qubits_below(instrs, perm);
  return Circ::unchecked(std::move(instrs), perm);
}

}  // namespace

std::size_t CircHasher::operator()(const Circ& c) const noexcept {
  constexpr std::uint64_t K = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = process_seed() ^ (c.instrs.size() * K);
  for (const Instr32& instr : c.instrs) {
    h = (h ^ instr.key()) * K;
    h ^= h >> 29;
  }
  h = (h ^ c.perm.raw) * K;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

void require_well_formed(const IdentityCirc& identity) {
  const Circ& c = identity.inner();
  if (auto fault = permutation_fault(c.perm)) {
    fail("malformed identity " + identity.debug() + ": " + *fault);
  }
  for (const Instr32& instr : c.instrs) {
    if (auto fault = instr_fault(instr)) {
      fail("malformed identity " + identity.debug() + ": " + *fault);
    }
  }
  if (auto fault = qubits_fault(c.instrs, c.perm)) {
    fail("malformed identity " + identity.debug() + ": " + *fault);
  }
}

IdentityProver IdentityProver::build(const std::vector<ClassMembers>& classes, ProgressReporter& progress) {
  IdentityProver prover;
  std::vector<IdentityCirc> identities;
  progress.line(2, "Building identity prover from " + std::to_string(classes.size()) + " ECCs\n");
  progress.bar_start(classes.size());
  for (const ClassMembers& cls : classes) {
    poll_interrupt();
    if (cls.empty()) {
      fail("index out of bounds: the len is 0 but the index is 0 (an ECC without circuits)");
    }
    // Every permutation relative to the first member's.
    const Permut32 unit = cls.front().second.inv();
    ClassMembers e;
    e.reserve(cls.size());
    for (const auto& [instrs, perm] : cls) {
      e.emplace_back(instrs, unit * perm);
    }
    for (const auto& [c, p] : e) {
      const auto [c_rep, applied] = Circ::create_no_perm(c).representative_with_perm();
      std::vector<Circ> targets;
      const Permut32 p_inv = p.inv();
      for (const auto& [c2, p2] : e) {
        if (c2 == c && p2 == p) {
          continue;
        }
        targets.push_back(Circ::create(c2, p_inv * p2).permut(applied));
      }
      prover.circ_map.insert_or_assign(c_rep, std::move(targets));  // replaced, never merged
    }
    const Circ initial = Circ::create(e.front().first, e.front().second).inverse();
    for (std::size_t i = 1; i < e.size(); ++i) {
      identities.push_back((initial + Circ::create(e[i].first, e[i].second)).rotate_representative());
    }
    progress.bar_advance();
  }
  progress.bar_finish();

  std::stable_sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
  // Searches dequeue identities up to BUILD_ADDITIONAL_SIZE longer than their start; refuse now
  // rather than fail half-way through the additions.
  if (!identities.empty() && identities.back().len() + BUILD_ADDITIONAL_SIZE > MAX_APPLY_LEN) {
    fail("build_from_eccs: an identity of " + std::to_string(identities.back().len()) +
         " instructions would be searched up to " + std::to_string(identities.back().len() + BUILD_ADDITIONAL_SIZE) +
         " instructions, past the limit of " + std::to_string(MAX_APPLY_LEN) +
         " instructions of rule application; use circuits of at most " +
         std::to_string((MAX_APPLY_LEN - BUILD_ADDITIONAL_SIZE) / 2) + " gates");
  }

  progress.line(2, "Proving Identities\n");
  progress.bar_start(identities.size());
  for (const IdentityCirc& id : identities) {
    poll_interrupt();
    prover.add_identity(id, BUILD_ADDITIONAL_SIZE, BUILD_COUNT_LIMIT);
    progress.bar_advance();
  }
  progress.bar_finish();
  return prover;
}

bool IdentityProver::add_identity(const IdentityCirc& identity, std::size_t additional_size, std::size_t count_limit) {
  if (identity.len() == 0 || proved.contains(identity)) {
    return false;
  }
  auto [visited, assumed] = add_identity_search(identity, additional_size, count_limit);
  for (const IdentityCirc& v : visited) {
    proved.insert(v);
  }
  return assumed;
}

std::pair<IdentitySet, bool> IdentityProver::add_identity_search(const IdentityCirc& identity,
                                                                 std::size_t additional_size, std::size_t count_limit) {
  const std::size_t min_size = identity.len();
  const std::size_t max_size = saturating_add(min_size, additional_size);
  SearchQueues queues(*this, min_size, max_size);
  IdentitySet visited;
  visited.insert(identity);
  queues.push(identity);
  std::size_t enqueued = 0;
  IdentityCirc current;
  std::vector<IdentityCirc> rewrites;
  for (;;) {
    poll_interrupt();
    if (!queues.pop(current, rewrites)) {
      assume.push_back(identity);
      return {std::move(visited), true};
    }
    for (IdentityCirc& n : rewrites) {
      check(n.len() <= max_size, LENGTH_ASSERTION);
      if (!visited.insert(n).second) {
        continue;
      }
      if (n.len() < min_size) {
        const bool assumed = add_identity(n, additional_size, count_limit);
        return {std::move(visited), assumed};
      }
      if (proved.contains(n)) {
        return {std::move(visited), false};
      }
      queues.push(std::move(n));
      if (++enqueued > count_limit) {
        assume.push_back(identity);
        return {std::move(visited), true};
      }
    }
  }
}

std::optional<IdentityCirc> IdentityProver::prove_identity(const IdentityCirc& identity, std::size_t additional_size,
                                                           std::size_t count_limit) const {
  return prove_identity_with_visited(identity, additional_size, count_limit).first;
}

std::pair<std::optional<IdentityCirc>, IdentitySet> IdentityProver::prove_identity_with_visited(
    const IdentityCirc& identity, std::size_t additional_size, std::size_t count_limit) const {
  IdentitySet visited;
  visited.insert(identity);
  // The empty identity holds trivially.
  if (identity.len() == 0) {
    return {std::nullopt, std::move(visited)};
  }
  const std::size_t min_size = identity.len();
  const std::size_t max_size = saturating_add(min_size, additional_size);
  SearchQueues queues(*this, min_size, max_size);
  queues.push(identity);
  IdentityCirc current;
  std::vector<IdentityCirc> rewrites;
  for (;;) {
    poll_interrupt();
    if (!queues.pop(current, rewrites)) {
      return {identity, std::move(visited)};
    }
    for (IdentityCirc& n : rewrites) {
      check(n.len() <= max_size, LENGTH_ASSERTION);
      if (!visited.insert(n).second) {
        continue;
      }
      if (n.len() < min_size) {
        auto [result, more] = prove_identity_with_visited(n, additional_size, count_limit);
        visited.insert(more.begin(), more.end());
        // The answer is about this identity: proved, or this identity itself.
        return {result ? std::optional<IdentityCirc>(identity) : std::nullopt, std::move(visited)};
      }
      if (proved.contains(n)) {
        return {std::nullopt, std::move(visited)};
      }
      queues.push(std::move(n));
      if (visited.size() > count_limit) {
        return {identity, std::move(visited)};
      }
    }
  }
}

std::vector<IdentityCirc> IdentityProver::par_apply_rules(const IdentityCirc& identity,
                                                          std::size_t additional_size) const {
  return apply_rules(*this, identity, additional_size, [](const auto& id, const auto& visit) {
    return par_map_subcircuit_splits<IdentityCirc>(id, visit);
  });
}

std::vector<std::pair<IdentityCirc, IdentityCirc>> IdentityProver::par_transition_pairs(
    const IdentityCirc& identity, std::size_t additional_size) const {
  using Pair = std::pair<IdentityCirc, IdentityCirc>;
  return par_map_subcircuit_splits<Pair>(identity, [&](const Circ& c1, const Circ& c2, std::vector<Pair>& out) {
    for_each_rule_match(*this, c1, c2, additional_size, [&](const Circ& c3, const Circ& c1_inv, const Circ& c2_perm) {
      out.emplace_back((c3 + c2_perm).rotate_representative(), (c3 + c1_inv).rotate_representative());
    });
  });
}

void IdentityProver::encode(PostcardWriter& w) const {
  w.write_usize(assume.size());
  for (const IdentityCirc& id : assume) {
    write_circ(w, id.inner());
  }
  std::vector<const IdentityCirc*> proved_sorted;
  proved_sorted.reserve(proved.size());
  for (const IdentityCirc& id : proved) {
    proved_sorted.push_back(&id);
  }
  sort_pointees(proved_sorted);
  w.write_usize(proved_sorted.size());
  for (const IdentityCirc* id : proved_sorted) {
    write_circ(w, id->inner());
  }
  std::vector<const RuleMap::value_type*> rules;
  rules.reserve(circ_map.size());
  for (const auto& entry : circ_map) {
    rules.push_back(&entry);
  }
  std::sort(rules.begin(), rules.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  w.write_usize(rules.size());
  for (const auto* rule : rules) {
    write_circ(w, rule->first);
    const std::vector<Circ>& targets = rule->second;
    w.write_usize(targets.size());
    for (const Circ& t : targets) {
      write_circ(w, t);
    }
  }
}

IdentityProver IdentityProver::decode(PostcardReader& r) {
  IdentityProver p;
  const std::size_t n_assume = r.read_usize();
  for (std::size_t i = 0; i < n_assume; ++i) {
    p.assume.push_back(IdentityCirc::trusted(read_circ(r)));
  }
  const std::size_t n_proved = r.read_usize();
  for (std::size_t i = 0; i < n_proved; ++i) {
    p.proved.insert(IdentityCirc::trusted(read_circ(r)));
  }
  const std::size_t n_rules = r.read_usize();
  for (std::size_t i = 0; i < n_rules; ++i) {
    Circ key = read_circ(r);
    const std::size_t n_targets = r.read_usize();
    std::vector<Circ> targets;
    for (std::size_t j = 0; j < n_targets; ++j) {
      targets.push_back(read_circ(r));
    }
    p.circ_map.insert_or_assign(std::move(key), std::move(targets));
  }
  return p;
}

void IdentityProver::dump_postcard(const std::string& path) const {
  write_postcard_file(path, [this](PostcardWriter& w) { encode(w); });
}

IdentityProver IdentityProver::from_postcard(const std::string& path) {
  return read_postcard_file(path, [](PostcardReader& r) { return decode(r); });
}

bool operator==(const IdentityProver& a, const IdentityProver& b) {
  if (a.assume != b.assume || a.proved.size() != b.proved.size() || a.circ_map.size() != b.circ_map.size()) {
    return false;
  }
  for (const IdentityCirc& id : a.proved) {
    if (!b.proved.contains(id)) {
      return false;
    }
  }
  for (const auto& [key, targets] : a.circ_map) {
    const auto it = b.circ_map.find(key);
    if (it == b.circ_map.end() || it->second != targets) {
      return false;
    }
  }
  return true;
}

}  // namespace varnok

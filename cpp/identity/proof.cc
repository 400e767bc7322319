/*
 * Runs a goal-directed search that records, per identity hash, whether the identity still waits
 * for premises or is resolved, then numbers the resolved graph into a flat proof. prove pops
 * identities shortest first, drops those whose notify chains no longer lead to the goal, and
 * expands the rest into premise pairs. Each premise keeps (other premise, conclusion) in its
 * notify list, and notify resolves a conclusion once both premises are resolved, cascading through
 * those lists.
 */
#include "identity/proof.h"

#include <cstdio>

#include <boost/unordered/unordered_flat_map.hpp>

#include "util/error.h"
#include "util/interrupt.h"

namespace varnok {
namespace {

constexpr const char* NO_ENTRY = "no entry found for key";

std::string hex(std::uint64_t v) {
  // 17 bytes hold the 16 hex digits of the largest value plus the terminator.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string debug_future(const ProofFuture& f) {
  if (const auto* w = std::get_if<ProofWaiting>(&f)) {
    std::string s = "Waiting { notify: [";
    for (std::size_t i = 0; i < w->notify.size(); ++i) {
      if (i != 0) {
        s += ", ";
      }
      // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on `"text" + string` chains.
      s += '(';
      s += std::to_string(w->notify[i].first);
      s += ", ";
      s += std::to_string(w->notify[i].second);
      s += ')';
    }
    s += "], expanded: ";
    s += w->expanded ? "true" : "false";
    return s + " }";
  }
  const auto& r = std::get<ProofResult>(f);
  if (!r.premises) {
    return "Result(None)";
  }
  return "Result(Some((" + std::to_string(r.premises->first) + ", " + std::to_string(r.premises->second) + ")))";
}

std::strong_ordering operator<=>(const ProofEntry& a, const ProofEntry& b) {
  if (const auto c = a.identity <=> b.identity; c != 0) {
    return c;
  }
  return a.premises <=> b.premises;  // absent before present, pairs element-wise
}

std::string Proof::to_string() const {
  std::string s;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ProofEntry& e = entries[i];
    s += std::to_string(i) + ": " + e.identity.to_string() + " <- ";
    if (e.premises) {
      s += std::to_string(e.premises->first) + ", " + std::to_string(e.premises->second) + "\n";
    } else {
      s += "ASSUME\n";
    }
  }
  return s;
}

bool ProofTracker::prove(const IdentityCirc& identity, const IdentityProver& prover, std::size_t additional_size,
                         std::size_t count_limit, const IdentitySet& filter_set, ProgressReporter& progress) {
  const IdentitySet assumed(prover.assume.begin(), prover.assume.end());
  // The empty identity holds trivially, an assumption by decision: both are leaves.
  if (identity.len() == 0 || assumed.contains(identity)) {
    table_.insert(identity, ProofResult{});
    return true;
  }
  // The goal is addressed by hash from here on; the heap orders (length, hash) pairs, so shorter
  // identities are expanded first.
  const std::uint64_t initial = identity.hash_value();
  ProofQueue que;
  que.emplace(identity.len(), initial);
  const std::size_t max_size = saturating_add(identity.len(), additional_size);
  table_.insert(identity, ProofWaiting{});
  std::uint64_t counter = 0;
  for (;;) {
    poll_interrupt();
    if (que.empty()) {
      return false;
    }
    const auto [len, key] = que.top();
    que.pop();
    // The limit counts table entries, waiting and resolved alike, not expansions.
    if (table_.size() > count_limit) {
      progress.line(1, "Proof search exceeded limit of " + std::to_string(count_limit) + " states.\n");
      return false;
    }
    // Resolved keys and keys whose notify chains no longer reach the goal are dropped without
    // expanding; duplicates that wait queued are stopped by expand's flag.
    if (prune(key, initial)) {
      if (counter % 50 == 0) {
        const auto* entry = table_.address(key);
        progress.line(1, "Exploring " + hex(key) + " " + std::to_string(len) + " " +
                             (entry != nullptr ? entry->first.to_string() : std::string()) + " (" +
                             std::to_string(que.size()) + " queued)\n");
      }
      expand(key, prover, max_size, que, filter_set, assumed);
      ++counter;
    }
    // Resolution cascades inside expand, so the goal is tested after every pop, whether or not
    // that pop expanded.
    const auto* root = table_.address(initial);
    if (root != nullptr && std::holds_alternative<ProofResult>(root->second)) {
      return true;
    }
  }
}

bool ProofTracker::wait(const IdentityCirc& identity, HashPair notify) {
  // When the entry is waiting, the derivation is recorded and true means it was never expanded, so
  // the caller queues it; a resolved entry records nothing, since expand's following notify call
  // resolves the conclusion directly.
  auto& entry = table_.entry_checked(identity, ProofWaiting{});
  if (auto* w = std::get_if<ProofWaiting>(&entry.second)) {
    w->notify.push_back(notify);
    return !w->expanded;
  }
  return false;
}

bool ProofTracker::notify(std::uint64_t id0, std::uint64_t id1, std::uint64_t id2) {
  const auto resolved = [this](std::uint64_t h) {
    const auto* e = table_.address(h);
    return e != nullptr && std::holds_alternative<ProofResult>(e->second);
  };
  // Resolves c from premises a and b when possible, handing out c's notify list.
  const auto resolve = [&](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::vector<HashPair>& taken) {
    // A conclusion is resolved at most once: it must still be waiting, and its notify list is
    // moved out so each derivation it is a premise of is retried a single time.
    if (!resolved(a) || !resolved(b)) {
      return false;
    }
    auto* e = table_.address_mut(c);
    if (e == nullptr) {
      return false;
    }
    auto* w = std::get_if<ProofWaiting>(&e->second);
    if (w == nullptr) {
      return false;
    }
    taken = std::move(w->notify);
    e->second = ProofResult{HashPair{a, b}};
    return true;
  };

  struct Frame {
    std::uint64_t key;
    std::vector<HashPair> notify;
    std::size_t next;
  };
  std::vector<HashPair> taken;
  if (!resolve(id0, id1, id2, taken)) {
    return false;
  }
  // The cascade in the order a recursive walk would take, on an explicit stack.
  std::vector<Frame> stack;
  stack.push_back(Frame{id2, std::move(taken), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.notify.size()) {
      stack.pop_back();
      continue;
    }
    // Key and pair are copied before push_back, which may reallocate the stack and invalidate f;
    // each (other, conclusion) retries that derivation from the key just resolved.
    const auto [other, conclusion] = f.notify[f.next++];
    const std::uint64_t from = f.key;
    std::vector<HashPair> next_taken;
    if (resolve(from, other, conclusion, next_taken)) {
      stack.push_back(Frame{conclusion, std::move(next_taken), 0});
    }
  }
  check(resolved(id2), "assertion failed: the conclusion is resolved");
  return true;
}

bool ProofTracker::check_reach(std::uint64_t key, std::uint64_t initial,
                               boost::unordered_flat_set<std::uint64_t>& set) const {
  const auto waiting = [this](std::uint64_t h) -> const ProofWaiting* {
    const auto* e = table_.address(h);
    return e == nullptr ? nullptr : std::get_if<ProofWaiting>(&e->second);
  };
  // Follows notify edges to the conclusions a key helps derive, descending only through waiting
  // entries; set holds visited hashes so cycles end. A resolved or absent key needs no expansion.
  // If A notifies (B, C) and C notifies (D, goal), A reaches the goal through C.
  if (key == initial) {
    return true;
  }
  if (waiting(key) == nullptr) {
    return false;
  }
  struct Frame {
    std::uint64_t key;
    std::size_t next;
  };
  std::vector<Frame> stack{Frame{key, 0}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    const ProofWaiting* w = waiting(f.key);
    if (f.next == w->notify.size()) {
      stack.pop_back();
      continue;
    }
    stack.back().next = f.next + 1;
    const std::uint64_t conclusion = w->notify[f.next].second;
    if (set.insert(conclusion).second) {
      if (conclusion == initial) {
        return true;
      }
      if (waiting(conclusion) != nullptr) {
        stack.push_back(Frame{conclusion, 0});
      }
    }
  }
  return false;
}

bool ProofTracker::prune(std::uint64_t key, std::uint64_t initial) const {
  boost::unordered_flat_set<std::uint64_t> set{key};
  return check_reach(key, initial, set);
}

void ProofTracker::expand(std::uint64_t key, const IdentityProver& prover, std::size_t max_size, ProofQueue& que,
                          const IdentitySet& filter_set, const IdentitySet& assumed) {
  auto* entry = table_.address_mut(key);
  if (entry == nullptr) {
    return;
  }
  auto* w = std::get_if<ProofWaiting>(&entry->second);
  if (w == nullptr || w->expanded) {
    return;
  }
  // Marked before any insert: place can grow the table and invalidate entry and w, which are not
  // touched afterwards.
  w->expanded = true;
  const IdentityCirc identity = entry->first;  // the table may grow below
  // Rule identities may be longer than the bound: nothing is left for them, not a wrapped count.
  const std::size_t additional = max_size > identity.len() ? max_size - identity.len() : 0;
  // Besides the empty identity, only premises the prover already proved or the caller's filter set
  // holds are considered.
  const auto accepted = [&](const IdentityCirc& id) {
    return id.len() == 0 || prover.proved.contains(id) || filter_set.contains(id);
  };
  // Empty or assumed premises become resolved leaves at once; any other records (other, key) so
  // that resolving it later retries this derivation, and is queued when not yet expanded.
  const auto place = [&](const IdentityCirc& id, std::uint64_t other, const char* assertion) {
    if (id.len() == 0 || assumed.contains(id)) {
      table_.insert(id, ProofResult{});
    } else if (wait(id, HashPair{other, key})) {
      const std::uint64_t h = id.hash_value();
      check(h != key, assertion);
      que.emplace(id.len(), h);
    }
  };
  for (const auto& [id1, id2] : prover.par_transition_pairs(identity, additional)) {
    if (!accepted(id1) || !accepted(id2)) {
      continue;
    }
    const std::uint64_t h1 = id1.hash_value();
    const std::uint64_t h2 = id2.hash_value();
    place(id1, h2, "assertion failed: id1hash != key");
    place(id2, h1, "assertion failed: id2hash != key");
    // notify resolves key only when both premises already are; once it does, the remaining pairs
    // are skipped, as one derivation suffices.
    if (notify(h1, h2, key)) {
      break;
    }
  }
}

Proof ProofTracker::export_graph(std::uint64_t key) const {
  boost::unordered_flat_map<std::uint64_t, std::uint64_t> index;
  std::vector<std::uint64_t> order;
  const auto number = [&](std::uint64_t k) {
    index.emplace(k, order.size());
    order.push_back(k);
  };
  const auto premises_of = [&](std::uint64_t k) -> std::optional<HashPair> {
    const auto* e = table_.address(k);
    if (e == nullptr) {
      return std::nullopt;
    }
    const auto* r = std::get_if<ProofResult>(&e->second);
    return r == nullptr ? std::nullopt : r->premises;
  };
  // Depth-first pre-order on an explicit stack: a node, then its first premise's subtree, then its
  // second premise's, each numbered when first reached.
  struct Frame {
    std::uint64_t key;
    int stage;
  };
  // Numbers nodes in pre-order: goal G with premises (A, B), where A has (C, B), gives G 0, A 1, C
  // 2, B 3, so G <- 1, 3 and A <- 2, 3. A shared premise is numbered once; nodes without premises
  // pop at once, and an unresolved one then fails below.
  number(key);
  std::vector<Frame> stack{Frame{key, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::optional<HashPair> p = premises_of(f.key);
    if (!p || f.stage == 2) {
      stack.pop_back();
      continue;
    }
    const std::uint64_t next = f.stage == 0 ? p->first : p->second;
    // The stage advances before push_back, which may reallocate and leave f dangling.
    ++f.stage;
    if (!index.contains(next)) {
      number(next);
      stack.push_back(Frame{next, 0});
    }
  }

  Proof proof;
  proof.entries.reserve(order.size());
  for (const std::uint64_t k : order) {
    const auto* e = table_.address(k);
    if (e == nullptr) {
      fail(NO_ENTRY);
    }
    const auto* r = std::get_if<ProofResult>(&e->second);
    if (r == nullptr) {
      std::string what = "(";
      what += e->first.debug();
      what += ", ";
      what += debug_future(e->second);
      what += ')';
      fail(what);
    }
    ProofEntry entry{e->first, std::nullopt};
    if (r->premises) {
      const auto a = index.find(r->premises->first);
      const auto b = index.find(r->premises->second);
      if (a == index.end() || b == index.end()) {
        fail(NO_ENTRY);
      }
      entry.premises.emplace(a->second, b->second);
    }
    proof.entries.push_back(std::move(entry));
  }
  return proof;
}

std::optional<Proof> export_proof(const IdentityProver& prover, const IdentityCirc& identity,
                                  std::size_t additional_size, std::size_t count_limit, ProgressReporter& progress) {
  // The prover's own search runs first and its visited identities become the filter, so the
  // tracker only takes premises that search met; failing afterwards on an identity the prover
  // proved is an internal error.
  auto [unproved, visited] = prover.prove_identity_with_visited(identity, additional_size, count_limit);
  if (unproved) {
    return std::nullopt;
  }
  ProofTracker tracker;
  if (!tracker.prove(identity, prover, additional_size, count_limit, visited, progress)) {
    fail("Failed to export proof for proved identity");
  }
  return tracker.export_graph(identity.hash_value());
}

}  // namespace varnok

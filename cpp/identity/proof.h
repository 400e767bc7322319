// Proof tracking and export. A second, goal-directed search records for every identity it meets
// whether it still waits for premises or is resolved, resolves conclusions as soon as both premises
// of a derivation are, and finally numbers the graph into a flat list: the proof. Identities are
// addressed by their stable 64-bit hash throughout, so the graph stores each circuit once.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "identity/identity_circ.h"
#include "identity/prover.h"
#include "util/hash_table64.h"
#include "util/progress.h"

namespace varnok {

using HashPair = std::pair<std::uint64_t, std::uint64_t>;

/// Not yet resolved: the derivations this identity is a premise of, as (other premise, conclusion).
struct ProofWaiting {
  std::vector<HashPair> notify;
  bool expanded = false;
};
/// Resolved: nothing for an assumption (or the empty identity), else the two premises.
struct ProofResult {
  std::optional<HashPair> premises;
};
using ProofFuture = std::variant<ProofWaiting, ProofResult>;

/// "Waiting { notify: [(1, 2)], expanded: false }" / "Result(Some((1, 2)))" / "Result(None)".
[[nodiscard]] std::string debug_future(const ProofFuture& f);

/// One proof entry: the identity and, when derived, the indices of its two premises.
struct ProofEntry {
  IdentityCirc identity;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> premises;

  friend bool operator==(const ProofEntry&, const ProofEntry&) = default;
  friend std::strong_ordering operator<=>(const ProofEntry& a, const ProofEntry& b);
};

/// A proof DAG as a list: entry 0 is the goal.
struct Proof {
  std::vector<ProofEntry> entries;

  /// "{i}: {identity} <- {a}, {b}\n" per derived entry, "{i}: {identity} <- ASSUME\n" per leaf.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Proof&, const Proof&) = default;
  friend std::strong_ordering operator<=>(const Proof& a, const Proof& b) {
    return std::lexicographical_compare_three_way(a.entries.begin(), a.entries.end(), b.entries.begin(),
                                                  b.entries.end());
  }
};

/// Length-then-hash priority queue of the tracker: smallest first.
using ProofQueue = std::priority_queue<std::pair<std::size_t, std::uint64_t>,
                                       std::vector<std::pair<std::size_t, std::uint64_t>>, std::greater<>>;

class ProofTracker {
 public:
  /// The recording search; `filter_set` holds identities accepted as premises besides the prover's
  /// proved ones. True when the identity was resolved.
  bool prove(const IdentityCirc& identity, const IdentityProver& prover, std::size_t additional_size,
             std::size_t count_limit, const IdentitySet& filter_set, ProgressReporter& progress = silent_progress());

  /// Records that `identity` is a premise of `notify` = (other premise, conclusion); true when the
  /// identity still needs expanding.
  bool wait(const IdentityCirc& identity, HashPair notify);
  /// Resolves id2 from premises id0 and id1 when both are resolved, cascading upward; true when
  /// id2 became resolved by this call.
  bool notify(std::uint64_t id0, std::uint64_t id1, std::uint64_t id2);
  /// True when resolving `key` can still contribute to resolving `initial`.
  [[nodiscard]] bool check_reach(std::uint64_t key, std::uint64_t initial,
                                 boost::unordered_flat_set<std::uint64_t>& set) const;
  [[nodiscard]] bool prune(std::uint64_t key, std::uint64_t initial) const;
  void expand(std::uint64_t key, const IdentityProver& prover, std::size_t max_size, ProofQueue& que,
              const IdentitySet& filter_set, const IdentitySet& assumed);

  /// The graph rooted at `key` in depth-first pre-order, the root first.
  [[nodiscard]] Proof export_graph(std::uint64_t key) const;

  [[nodiscard]] const HashTable64<IdentityCirc, ProofFuture>& table() const { return table_; }
  HashTable64<IdentityCirc, ProofFuture>& table() { return table_; }

 private:
  HashTable64<IdentityCirc, ProofFuture> table_;
};

/// A proof of `identity` when the prover derives it within the limits; nothing otherwise.
[[nodiscard]] std::optional<Proof> export_proof(const IdentityProver& prover, const IdentityCirc& identity,
                                                std::size_t additional_size, std::size_t count_limit,
                                                ProgressReporter& progress = silent_progress());

}  // namespace varnok

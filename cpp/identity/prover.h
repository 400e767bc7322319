// The identity prover: decides which identities follow from which. Every pair of equivalent
// circuits becomes a rewrite rule and an identity; identities are added shortest first, each either
// derived from those already known by a bounded breadth-first search of rule rewrites, or kept as
// an assumption. Rule application runs in parallel over all admissible subcircuits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "identity/circ.h"
#include "identity/identity_circ.h"
#include "util/postcard.h"
#include "util/progress.h"

namespace varnok {

/// Hash of circuits for the prover's sets and maps, seeded once per process.
struct CircHasher {
  [[nodiscard]] std::size_t operator()(const Circ& c) const noexcept;
  [[nodiscard]] std::size_t operator()(const IdentityCirc& c) const noexcept { return (*this)(c.inner()); }
};

using IdentitySet = boost::unordered_flat_set<IdentityCirc, CircHasher>;
using RuleMap = boost::unordered_flat_map<Circ, std::vector<Circ>, CircHasher>;

/// One equivalence class as the builder takes it: (instructions, trailing permutation) members.
using ClassMembers = std::vector<std::pair<std::vector<Instr32>, Permut32>>;

/// The additional size with which the builder adds identities, and its count limit.
inline constexpr std::size_t BUILD_ADDITIONAL_SIZE = 3;
inline constexpr std::size_t BUILD_COUNT_LIMIT = 50000000;

/// a + b, saturating instead of wrapping.
[[nodiscard]] constexpr std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a + b < a ? static_cast<std::size_t>(-1) : a + b;
}

class IdentityProver {
 public:
  std::vector<IdentityCirc> assume;  ///< not derived, kept as assumptions, in order of decision
  IdentitySet proved;                ///< every identity known to hold
  RuleMap circ_map;                  ///< canonical circuit -> circuits it may be replaced by

  /// Rules and identities from every class, then every identity added shortest first. `classes`
  /// holds each class's members in order. An empty class is an index internal error; identities
  /// too long for rule application are refused before any is added.
  [[nodiscard]] static IdentityProver build(const std::vector<ClassMembers>& classes,
                                            ProgressReporter& progress = silent_progress());

  /// Inserts one identity, deriving it when possible; true when it is kept as an assumption.
  bool add_identity(const IdentityCirc& identity, std::size_t additional_size, std::size_t count_limit);
  /// The bounded search behind `add_identity`: (visited identities, assumed).
  std::pair<IdentitySet, bool> add_identity_search(const IdentityCirc& identity, std::size_t additional_size,
                                                   std::size_t count_limit);
  /// Nothing when derivable within the limits, else the identity itself.
  [[nodiscard]] std::optional<IdentityCirc> prove_identity(const IdentityCirc& identity, std::size_t additional_size,
                                                           std::size_t count_limit) const;
  /// As `prove_identity`, with the identities the search visited.
  [[nodiscard]] std::pair<std::optional<IdentityCirc>, IdentitySet> prove_identity_with_visited(
      const IdentityCirc& identity, std::size_t additional_size, std::size_t count_limit) const;

  /// One round of rewriting by the rules whose rule identity is proved, in subset then target order.
  [[nodiscard]] std::vector<IdentityCirc> par_apply_rules(const IdentityCirc& identity,
                                                          std::size_t additional_size) const;
  /// Every rewrite within the size bound as (new identity, rule identity), proved or not.
  [[nodiscard]] std::vector<std::pair<IdentityCirc, IdentityCirc>> par_transition_pairs(
      const IdentityCirc& identity, std::size_t additional_size) const;

  [[nodiscard]] std::vector<IdentityCirc> get_assumed() const { return assume; }

  /// The three fields in order; map entries sorted by circuit, so equal provers give equal bytes.
  void encode(PostcardWriter& w) const;
  /// Reads what `encode` writes; structure is checked (PostcardError), identities are not.
  [[nodiscard]] static IdentityProver decode(PostcardReader& r);
  /// Writes beside the target and renames over it on success (FileError, DataError).
  void dump_postcard(const std::string& path) const;
  [[nodiscard]] static IdentityProver from_postcard(const std::string& path);

  friend bool operator==(const IdentityProver& a, const IdentityProver& b);
};

/// Refuses (internal error) an identity whose structure the prover's kernels cannot take: a bad
/// permutation word, a wrong arity, repeated qubits or a qubit past the permutation.
void require_well_formed(const IdentityCirc& identity);

}  // namespace varnok

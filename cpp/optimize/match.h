// Finding rules' left sides in a circuit graph, and applying rules.
//
// The index is a trie over the rules' walks: the root branches on the anchor gate's op, and each edge
// is one step of a walk (from which gate found so far, along which wire and way, to a gate of which op,
// whose other qubit is which rule qubit, adjacent to which gates found so far). Rules whose walks
// share a prefix are matched together, so finding every match at one anchor costs one walk of the
// trie, not one try per rule. A trie node holds the rules whose walk ends there; they share the
// matched gates, so convexity is decided once for all of them, and each binds its own angles.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "optimize/dag.h"
#include "optimize/rules.h"

namespace varnok::opt {

/// One occurrence of a rule's left side.
struct Match {
  std::uint32_t rule = 0;
  std::uint8_t gates = 0;                               ///< left gates
  std::array<std::uint32_t, MAX_RULE_GATES> nodes{};    ///< the matched node of each walk gate
  std::array<std::uint32_t, MAX_RULE_QUBITS> qubits{};  ///< the circuit qubit of each rule qubit
  std::array<double, MAX_RULE_SYMBOLS> symbols{};       ///< the symbols' values
};

class RuleIndex {
 public:
  explicit RuleIndex(RuleSet rules);

  [[nodiscard]] const RuleSet& rules() const { return rules_; }
  /// Nodes of the trie, for measurements.
  [[nodiscard]] std::size_t trie_nodes() const { return nodes_.size(); }

 private:
  friend class Matcher;

 public:
  static constexpr std::uint8_t NONE = 0xff;
  static constexpr std::uint8_t NEW_QUBIT = 0xfe;
  struct Step {
    std::uint8_t from, from_slot, forward, to_slot;
    Op op;
    std::uint8_t other;                 ///< the rule qubit of the other slot, NEW_QUBIT, or NONE (one qubit)
    std::array<std::uint8_t, 4> check;  ///< [slot * 2 + forward]: the walk gate adjacent there, or NONE
    friend bool operator==(const Step&, const Step&) = default;
  };  ///< one trie edge: the walk's next gate as the matcher looks for it

 private:
  struct Node {
    std::uint32_t child_begin = 0, child_end = 0;
    std::uint32_t rule_begin = 0, rule_end = 0;
  };
  struct Edge {
    Step step;
    std::uint32_t child;
  };

  RuleSet rules_;
  std::array<std::uint32_t, OP_COUNT> roots_{};  ///< per anchor op; 0: none (node 0 is a placeholder)
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<std::uint32_t> rule_ids_;
  std::vector<std::vector<Step>> walks_;  ///< per rule, its steps (for the trie-less count)
};

/// Finds and applies matches. Holds scratch space, so that a search allocates nothing once warm;
/// one per thread.
class Matcher {
 public:
  explicit Matcher(const RuleIndex& index) : index_(index) {}

  /// Every match anchored at node `anchor` (a rule's walk gate 0 there), in trie order. Valid until
  /// the next call. A node that is not a gate has none.
  std::span<const Match> matches_at(const Dag& dag, std::uint32_t anchor);
  /// The same matches found by walking each rule on its own, for measuring the index.
  std::span<const Match> matches_at_unindexed(const Dag& dag, std::uint32_t anchor);

  /// The gates replacing a match's left side, on circuit qubits, with their angles (computed sums
  /// normalised by `normalize_angle`; an angle copied from the circuit kept as it is). Gates that are
  /// the identity up to phase are left out.
  void replacement(const Dag& dag, const Match& match, std::vector<Dag::NewGate>& out) const;
  /// Replaces the match's gates by its replacement; the new nodes go to `created`.
  void apply(Dag& dag, const Match& match, std::vector<std::uint32_t>& created);

 private:
  bool try_step(const Dag& dag, const RuleIndex::Step& s, unsigned depth);
  void descend(const Dag& dag, std::uint32_t trie_node, unsigned depth);
  void finish(const Dag& dag, const std::uint32_t* rules, std::size_t count, unsigned depth);
  bool bind(const Dag& dag, std::uint32_t rule, Match& m) const;

  const RuleIndex& index_;
  std::vector<Match> matches_;
  std::vector<Dag::NewGate> scratch_;
  std::array<std::uint32_t, MAX_RULE_GATES> node_{};
  std::array<std::uint32_t, MAX_RULE_QUBITS> qubit_{};
  unsigned nqubits_ = 0;
};

}  // namespace varnok::opt

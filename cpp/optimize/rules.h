// Rewrite rules made from equivalent circuit classes. Two members of a class that share a permutation
// are equal on fixed wires (up to global phase), so each ordered pair of them is a rule: the left
// circuit may be replaced by the right one wherever it occurs as a convex subcircuit.
//
// A rule's left side is stored in a canonical form that the matcher walks: the gates in the order a
// walk along the wires discovers them from an anchor gate (a source of the left circuit), the qubits
// numbered in order of first discovery, the symbols in order of first use. Rules whose left sides
// agree on a prefix of that walk share the prefix in the index (optimize/match.h).
//
// Angles: a rule's angle slot is sym[a] + sym[b] + constant with either symbol absent. Circuit angles
// bind the single-symbol slots of the left side; sum slots are checked once both symbols are bound, or
// solved for the one that is not. Everything is compared modulo 2π: all rewriting is up to global
// phase, and every family's matrix is periodic in 2π up to a sign.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "optimize/circuit.h"
#include "search/eccs.h"

namespace varnok::opt {

/// Gates on either side of one rule, at most.
inline constexpr unsigned MAX_RULE_GATES = 15;
/// Qubits of one rule, at most (the ECC sets' own limit).
inline constexpr unsigned MAX_RULE_QUBITS = 8;
/// Symbols of one rule, at most.
inline constexpr unsigned MAX_RULE_SYMBOLS = 8;
/// Two angles are equal when they differ by less than this modulo 2π (radians).
inline constexpr double ANGLE_TOLERANCE = 1e-9;

/// The angle modulo 2π in (−π, π], snapped to the nearest multiple of π/4096 when within
/// `ANGLE_TOLERANCE` of one, so that sums of multiples of π/2^k come out exact.
[[nodiscard]] double normalize_angle(double angle);
/// Whether a and b agree modulo 2π within `ANGLE_TOLERANCE`.
[[nodiscard]] bool angles_equal(double a, double b);
/// Whether the gate is the identity up to global phase (a rotation by 0 modulo 2π, u3(0, φ, −φ)).
[[nodiscard]] bool is_identity_gate(Op op, const double* angles);

/// One angle slot of a rule gate: sym[a] + sym[b] + constant, a symbol being absent when NONE.
struct AngleTerm {
  static constexpr std::uint8_t NONE = 0xff;
  std::uint8_t a = NONE;
  std::uint8_t b = NONE;
  double constant = 0;

  [[nodiscard]] bool is_constant() const { return a == NONE; }
  [[nodiscard]] double value(const double* sym) const {
    return constant + (a == NONE ? 0.0 : sym[a]) + (b == NONE ? 0.0 : sym[b]);
  }
  friend bool operator==(const AngleTerm&, const AngleTerm&) = default;
};

struct RuleGate {
  Op op = Op::H;
  std::array<std::uint8_t, 2> q{};  ///< rule qubits; q[1] unused for one-qubit gates
  std::array<AngleTerm, 3> angle{};
  friend bool operator==(const RuleGate&, const RuleGate&) = default;
};

/// How the matcher reaches a left gate from the gates found before it: the next or previous gate on
/// wire `from_slot` of walk gate `from`, met there in its own slot `to_slot` (unused for the anchor).
/// `topo` is the gate's position in the left circuit, whose order on each qubit it gives.
struct WalkStep {
  std::uint8_t topo = 0;
  std::uint8_t from = 0;
  std::uint8_t from_slot = 0;
  std::uint8_t forward = 0;  ///< 1: the next gate on the wire; 0: the previous one
  std::uint8_t to_slot = 0;
  friend bool operator==(const WalkStep&, const WalkStep&) = default;
};

/// One step of binding a rule's symbols to a match's angles, on walk gate `gate`, angle `slot`.
struct BindStep {
  /// BIND: symbol = angle; SOLVE: symbol = angle − the slot's other symbol; CHECK: the slot's value
  /// must equal the angle; ZERO: symbol = 0, for a symbol the left side only uses beside another in
  /// one sum (any split of that sum is as good).
  enum Kind : std::uint8_t { BIND, SOLVE, CHECK, ZERO };
  Kind kind = CHECK;
  std::uint8_t gate = 0;
  std::uint8_t slot = 0;
  std::uint8_t symbol = 0;  ///< BIND, SOLVE: the symbol this step sets
};

struct Rule {
  std::uint32_t left_begin = 0;  ///< left gates in walk order; walk gate 0 is the anchor
  std::uint32_t right_begin = 0;
  std::uint32_t bind_begin = 0;
  std::uint8_t left_count = 0;
  std::uint8_t right_count = 0;
  std::uint8_t bind_count = 0;
  std::uint8_t qubits = 0;         ///< rule qubits, all on the left
  std::uint8_t symbols = 0;        ///< symbols, all bound by the left
  std::uint32_t source_class = 0;  ///< the class it came from, for messages
};

/// What building a rule set made and left out, in ordered pairs of members.
struct RuleStats {
  std::size_t classes = 0;             ///< classes read
  std::size_t members = 0;             ///< members read
  std::size_t skipped_members = 0;     ///< members with a gate that maps to no `Op`, or too large
  std::size_t pairs = 0;               ///< ordered pairs of usable members sharing a permutation
  std::size_t empty_left = 0;          ///< left side empty: it matches nowhere
  std::size_t disconnected_left = 0;   ///< left side in pieces: its pieces are rules of their own
  std::size_t underdetermined = 0;     ///< a symbol the left side does not determine modulo 2π
  std::size_t extra_right_qubits = 0;  ///< right side on a qubit the left leaves free
  std::size_t same_sides = 0;          ///< both sides the same circuit
  std::size_t duplicates = 0;          ///< equal to an earlier rule
  std::size_t rules = 0;               ///< rules kept
};

/// Rules stored flat.
class RuleSet {
 public:
  [[nodiscard]] std::size_t size() const { return rules_.size(); }
  [[nodiscard]] bool empty() const { return rules_.empty(); }
  [[nodiscard]] const Rule& rule(std::size_t i) const { return rules_[i]; }
  [[nodiscard]] std::span<const RuleGate> left(std::size_t i) const {
    return {gates_.data() + rules_[i].left_begin, rules_[i].left_count};
  }
  [[nodiscard]] std::span<const RuleGate> right(std::size_t i) const {
    return {gates_.data() + rules_[i].right_begin, rules_[i].right_count};
  }
  /// The left side in circuit order (as its `walk` topo positions give it).
  [[nodiscard]] std::vector<RuleGate> left_circuit(std::size_t i) const;
  /// The walk step of every left gate (walk gate 0, the anchor, has only its `topo`).
  [[nodiscard]] std::span<const WalkStep> walk(std::size_t i) const {
    return {steps_.data() + rules_[i].left_begin, rules_[i].left_count};
  }
  [[nodiscard]] std::span<const BindStep> binding(std::size_t i) const {
    return {binds_.data() + rules_[i].bind_begin, rules_[i].bind_count};
  }
  /// The largest left side.
  [[nodiscard]] unsigned max_left() const { return max_left_; }
  /// Every `Op` some rule uses, bit `Op` set.
  [[nodiscard]] std::uint32_t ops_used() const { return ops_used_; }
  /// "h(0) h(0) => " and the like: the left side in circuit order, then the right side.
  [[nodiscard]] std::string describe(std::size_t i) const;

  /// Appends a rule already in canonical form (as `rules_from_eccs` makes them), with one walk step
  /// per left gate. The counts and ranges of `rule` are set here.
  void add(const Rule& rule, std::span<const RuleGate> left, std::span<const WalkStep> walk,
           std::span<const RuleGate> right, std::span<const BindStep> binding);

 private:
  std::vector<Rule> rules_;
  std::vector<RuleGate> gates_;
  std::vector<WalkStep> steps_;  ///< parallel to `gates_`: the step reaching each left gate; others unused
  std::vector<BindStep> binds_;
  unsigned max_left_ = 0;
  std::uint32_t ops_used_ = 0;
};

/// The `Op` a gate of the gate table stands for, with its angles as terms: fixed gates by name (with
/// constant angles when their parameters evaluate, e.g. "rz(pi/4)"), symbolic gates with their symbol
/// expressions. Empty for a gate no `Op` stands for (cy, ccx, i, ...).
[[nodiscard]] bool map_gate(Gate16 gate, RuleGate& out);

/// Every rule of `eccs`: each ordered pair of members of a class sharing a permutation, members with
/// unmappable gates left out, directions that can never apply left out, duplicates once. Rules come in
/// class order. `stats`, when given, receives the counts.
[[nodiscard]] RuleSet rules_from_eccs(const ECCs& eccs, RuleStats* stats = nullptr);

/// The names of the ops set in `mask`, comma-separated, for messages ("cx, h, rz").
[[nodiscard]] std::string op_list(std::uint32_t mask);

}  // namespace varnok::opt

// Identity circuits: a `Circ` whose gates followed by its permutation act as the identity up to a
// global phase. The prover stores, derives and looks up identities in this form.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "identity/circ.h"

namespace varnok {

class IdentityCirc {
 public:
  /// Marks a neighbour entry that no instruction filled.
  static constexpr std::size_t UNSET = std::numeric_limits<std::size_t>::max();

  IdentityCirc() = default;

  /// Wraps `circ` after the randomized check; a circuit that fails it is an internal error.
  [[nodiscard]] static IdentityCirc unchecked(Circ circ);
  /// Wraps `circ` with no check at all (values read back from storage).
  [[nodiscard]] static IdentityCirc trusted(Circ circ) {
    IdentityCirc c;
    c.circ_ = std::move(circ);
    return c;
  }

  [[nodiscard]] const Circ& inner() const { return circ_; }
  [[nodiscard]] std::uint8_t nqubits() const { return circ_.nqubits(); }
  [[nodiscard]] std::size_t len() const { return circ_.len(); }

  /// Runs the first half of the gates on a random state and the inverse of the second half (after the
  /// inverse permutation) on a copy; true when both agree, else an internal error naming both states.
  bool check() const;
  /// Stable SipHash-1-3 digest, the same in every process.
  [[nodiscard]] std::uint64_t hash_value() const { return circ_.hash_value(); }

  /// For each qubit argument of instruction `gate_id`, the index of the next instruction around the
  /// cycle that touches that qubit.
  [[nodiscard]] std::vector<std::size_t> qargs_forward(std::size_t gate_id) const;
  /// As `qargs_forward`, walking backwards to the previous instruction.
  [[nodiscard]] std::vector<std::size_t> qargs_backward(std::size_t gate_id) const;

  /// "Identity { h(0) h(0) (0) }".
  [[nodiscard]] std::string to_string() const;
  /// "IdentityCirc(Circ { ... })".
  [[nodiscard]] std::string debug() const { return "IdentityCirc(" + circ_.debug() + ")"; }

  friend bool operator==(const IdentityCirc&, const IdentityCirc&) = default;
  friend std::strong_ordering operator<=>(const IdentityCirc& a, const IdentityCirc& b) { return a.circ_ <=> b.circ_; }

 private:
  Circ circ_;
};

}  // namespace varnok

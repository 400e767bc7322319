// The qubit pairs a device couples. After routing, every two-qubit gate of a circuit sits on such a
// pair; rules on three fixed wires can still move a gate onto another pair (cx01 cx12 cx01 becomes
// cx12 cx02), so the greedy phase and the search ask the coupling before they apply a rewrite.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "optimize/dag.h"
#include "optimize/match.h"

namespace varnok::opt {

class Coupling {
 public:
  /// Every pair coupled: no constraint.
  Coupling() = default;
  /// Exactly these unordered pairs coupled (none at all when `pairs` is empty). Refuses
  /// (InvalidInput) a pair naming one qubit twice.
  explicit Coupling(std::span<const std::array<std::uint32_t, 2>> pairs);

  /// Whether any pair is left out.
  [[nodiscard]] bool restricts() const { return restricted_; }
  /// Whether a two-qubit gate may act on `a` and `b` (either order).
  [[nodiscard]] bool allows(std::uint32_t a, std::uint32_t b) const;
  /// One more than the largest qubit named, 0 when none is.
  [[nodiscard]] std::uint32_t qubits() const { return qubits_; }

  /// Whether replacing `match`'s gates in `dag` by `replacement` puts no two-qubit gate on a pair the
  /// coupling lacks. A gate the match already had on such a pair may stay, as the same op on the same
  /// operands (each left gate standing for one replacement gate): what the input had is never made
  /// worse, and nothing new lands off the coupling. `to_circuit` maps the graph's qubits to the
  /// coupling's (a search window numbers its qubits afresh); empty: the same numbers.
  [[nodiscard]] bool admits(const Dag& dag, const Match& match, std::span<const Dag::NewGate> replacement,
                            std::span<const std::uint32_t> to_circuit = {}) const;

 private:
  static std::uint64_t key(std::uint32_t a, std::uint32_t b) {
    return a < b ? std::uint64_t{a} << 32 | b : std::uint64_t{b} << 32 | a;
  }
  std::vector<std::uint64_t> keys_;  ///< sorted, lower qubit in the high half
  std::uint32_t qubits_ = 0;
  bool restricted_ = false;
};

}  // namespace varnok::opt

// What the optimiser minimises. A cost is a sum over gates of packed integers: a primary count in the
// high bits and a secondary one in the low 32 bits, so that comparing sums compares the pair
// lexicographically and the change a rewrite makes is one subtraction.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "optimize/circuit.h"
#include "optimize/dag.h"

namespace varnok::opt {

class Cost {
 public:
  /// Secondary weight of 1 per gate; one unit of a primary count.
  static constexpr std::int64_t PRIMARY = std::int64_t{1} << 32;

  /// Every gate 1.
  [[nodiscard]] static Cost gates();
  /// Two-qubit gates first, then all gates.
  [[nodiscard]] static Cost two_qubit_first();
  /// T gates first (t, tdg, and rz or u1 by an odd multiple of π/4), then all gates.
  [[nodiscard]] static Cost t_count();
  /// A weight per op, `other` for the ops not listed (each weight in 0 .. 2^31; refused otherwise,
  /// InvalidInput). An op listed twice takes its last weight.
  [[nodiscard]] static Cost weights(std::span<const std::pair<Op, std::int64_t>> weights, std::int64_t other = 1);

  /// The cost of one gate (fences cost nothing).
  [[nodiscard]] std::int64_t gate(Op op, const double* angles) const {
    std::int64_t c = weight_[static_cast<unsigned>(op)];
    if (odd_quarter_ != 0 && (op == Op::RZ || op == Op::U1) && odd_multiple_of_quarter_pi(angles[0])) {
      c += odd_quarter_;
    }
    return c;
  }
  [[nodiscard]] std::int64_t of(const Circuit& circuit) const;
  [[nodiscard]] std::int64_t of(const Dag& dag) const;

  /// Whether the angle is an odd multiple of π/4 (within `ANGLE_TOLERANCE`).
  [[nodiscard]] static bool odd_multiple_of_quarter_pi(double angle);

 private:
  std::array<std::int64_t, OP_COUNT> weight_{};
  std::int64_t odd_quarter_ = 0;  ///< added for rz and u1 by an odd multiple of π/4
};

}  // namespace varnok::opt

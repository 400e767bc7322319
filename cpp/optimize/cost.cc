/*
 * Builds the weight tables for the cost presets and sums gate costs over a circuit or a graph.
 * gates() is the base of the two_qubit_first and t_count presets, which then add PRIMARY to the
 * ops they count first. The angle-dependent part for rz and u1 is added when a gate is costed, not
 * stored in the table.
 */
#include "optimize/cost.h"

#include <cmath>
#include <numbers>
#include <string>

#include "optimize/rules.h"
#include "util/error.h"

namespace varnok::opt {

namespace {

bool is_gate(Op op) { return !op_info(op).fence; }

}  // namespace

Cost Cost::gates() {
  Cost c;
  for (unsigned i = 0; i < OP_COUNT; ++i) {
    // Fences get weight 0, so a barrier, measure or reset never adds to the cost.
    c.weight_[i] = is_gate(static_cast<Op>(i)) ? 1 : 0;
  }
  return c;
}

Cost Cost::two_qubit_first() {
  Cost c = gates();
  for (unsigned i = 0; i < OP_COUNT; ++i) {
    if (is_gate(static_cast<Op>(i)) && op_info(static_cast<Op>(i)).qubits == 2) {
      // A cx becomes 2^32 + 1: its unit sits in the high half, above the per-gate count.
      c.weight_[i] += PRIMARY;
    }
  }
  return c;
}

Cost Cost::t_count() {
  Cost c = gates();
  c.weight_[static_cast<unsigned>(Op::T)] += PRIMARY;
  c.weight_[static_cast<unsigned>(Op::TDG)] += PRIMARY;
  // Whether an rz or u1 counts as a T gate depends on its angle, so the extra PRIMARY is held
  // apart and added in gate().
  c.odd_quarter_ = PRIMARY;
  return c;
}

Cost Cost::weights(std::span<const std::pair<Op, std::int64_t>> weights, std::int64_t other) {
  constexpr std::int64_t MAX_WEIGHT = std::int64_t{1} << 31;
  if (other < 0 || other > MAX_WEIGHT) {
    refuse("gate weight out of range 0 .. 2^31: " + std::to_string(other));
  }
  Cost c;
  for (unsigned i = 0; i < OP_COUNT; ++i) {
    c.weight_[i] = is_gate(static_cast<Op>(i)) ? other : 0;
  }
  for (const auto& [op, w] : weights) {
    // Fences are refused here as well, so their weight stays 0 even when other is nonzero.
    if (static_cast<unsigned>(op) >= OP_COUNT || !is_gate(op)) {
      refuse("a weight for an op that is no gate");
    }
    if (w < 0 || w > MAX_WEIGHT) {
      refuse(std::string("gate weight out of range 0 .. 2^31 for ") + op_info(op).name + ": " + std::to_string(w));
    }
    c.weight_[static_cast<unsigned>(op)] = w;
  }
  return c;
}

bool Cost::odd_multiple_of_quarter_pi(double angle) {
  // remainder brings the angle into [−π, π] before dividing by π/4. Examples: 9π/4 becomes π/4, so
  // m = 1, which is odd and true; π/2 gives m = 2, false; −π/4 gives k = −1, and abs makes it
  // count as odd. The tolerance is measured in radians, not in units of π/4.
  const double m = std::remainder(angle, 2 * std::numbers::pi) / (std::numbers::pi / 4);
  const double k = std::nearbyint(m);
  return std::abs(m - k) * (std::numbers::pi / 4) <= ANGLE_TOLERANCE && std::fmod(std::abs(k), 2.0) == 1.0;
}

std::int64_t Cost::of(const Circuit& circuit) const {
  std::int64_t total = 0;
  for (const Gate& g : circuit.gates) {
    total += gate(g.op, g.angle.data());
  }
  return total;
}

std::int64_t Cost::of(const Dag& dag) const {
  std::int64_t total = 0;
  // Follows the order_next links from first() until NIL; nodes that are not gates add 0.
  for (std::uint32_t id = dag.first(); id != Dag::NIL; id = dag.node(id).order_next) {
    const Dag::Node& n = dag.node(id);
    total += n.kind == Dag::Kind::GATE ? gate(n.op, n.angle.data()) : 0;
  }
  return total;
}

}  // namespace varnok::opt

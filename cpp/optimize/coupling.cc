/*
 * Stores a device's coupled pairs as sorted, deduplicated unordered keys that allows() looks up by
 * binary search. admits() uses allows() for each two-qubit gate of a proposed replacement, and
 * lets an uncoupled one through only if a gate of the match already stood there.
 */
#include "optimize/coupling.h"

#include <algorithm>
#include <string>

#include "util/error.h"

namespace varnok::opt {

static_assert(MAX_RULE_GATES <= 32, "a match's kept gates are a 32-bit mask");

// restricted_ is set even when no pairs are given, so an empty list forbids every pair; (0,1) and
// (1,0) map to one key and collapse after sort and unique.
Coupling::Coupling(std::span<const std::array<std::uint32_t, 2>> pairs) : restricted_(true) {
  keys_.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    if (a == b) {
      refuse("coupling: the pair (" + std::to_string(a) + ", " + std::to_string(b) + ") names one qubit twice");
    }
    keys_.push_back(key(a, b));
    qubits_ = std::max({qubits_, a + 1, b + 1});
  }
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
}

bool Coupling::allows(std::uint32_t a, std::uint32_t b) const {
  return !restricted_ || std::binary_search(keys_.begin(), keys_.end(), key(a, b));
}

bool Coupling::admits(const Dag& dag, const Match& match, std::span<const Dag::NewGate> replacement,
                      std::span<const std::uint32_t> to_circuit) const {
  if (!restricted_) {
    return true;
  }
  // Bit k marks match gate k as already used, so each old gate can justify one replacement gate;
  // this mask is why MAX_RULE_GATES must stay within 32.
  std::uint32_t kept = 0;  // left gates already standing for a replacement gate
  for (const Dag::NewGate& g : replacement) {
    if (op_info(g.op).qubits != 2) {
      continue;
    }
    // The coupling test uses mapped qubits, but the comparison with match gates below uses the
    // graph's own numbers, which is how both sides of the match are numbered.
    const std::uint32_t a = to_circuit.empty() ? g.q[0] : to_circuit[g.q[0]];
    const std::uint32_t b = to_circuit.empty() ? g.q[1] : to_circuit[g.q[1]];
    if (allows(a, b)) {
      continue;
    }
    bool same = false;
    // The search stops at the first unused match gate with the same op and operands. For example,
    // if the match has one cx on (0,2) and the replacement has two, the second finds no unused
    // gate and the rewrite is refused.
    for (unsigned k = 0; k < match.gates && !same; ++k) {
      const Dag::Node& n = dag.node(match.nodes[k]);
      same = (kept >> k & 1) == 0 && n.op == g.op && n.q == g.q;
      kept |= static_cast<std::uint32_t>(same) << k;
    }
    if (!same) {
      return false;
    }
  }
  return true;
}

}  // namespace varnok::opt

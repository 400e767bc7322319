// Passes over the circuit graph that rules of a few gates cannot make: a run of one-qubit gates on a
// wire, however long, is one unitary and is written again in the set's own Euler form when that costs
// less.
#pragma once

#include <cstdint>

#include "optimize/cost.h"
#include "optimize/dag.h"
#include "optimize/gate_set.h"

namespace varnok::opt {

struct PassStats {
  std::uint64_t runs = 0;      ///< runs of two or more one-qubit gates seen
  std::uint64_t rewrites = 0;  ///< runs written again
};

/// Replaces each maximal run of one-qubit gates on a wire (between two-qubit gates and fences) by
/// the set's Euler form of its product where that lowers the cost. Exact up to global phase: each
/// replacement's product is checked against the run's before it is made.
PassStats resynthesize_one_qubit_runs(Dag& dag, const GateSet& set, const Cost& cost);

}  // namespace varnok::opt

// Passes over the circuit graph that rules of a few gates cannot make: a run of one-qubit gates on a
// wire, however long, is one unitary and is written again in the set's own Euler form when that costs
// less; rotations about Z on the same parity of qubits merge across whole cx and x networks; a block of
// gates on one pair of qubits, however long, is one 4×4 unitary and needs at most three entangling
// gates.
#pragma once

#include <cstdint>

#include "optimize/cost.h"
#include "optimize/dag.h"
#include "optimize/gate_set.h"

namespace varnok::opt {

struct PassStats {
  std::uint64_t runs = 0;      ///< runs (or groups, or blocks) seen
  std::uint64_t rewrites = 0;  ///< those written again
};

/// Replaces each maximal run of one-qubit gates on a wire (between two-qubit gates and fences) by
/// the set's Euler form of its product where that lowers the cost. Exact up to global phase: each
/// replacement's product is checked against the run's before it is made.
PassStats resynthesize_one_qubit_runs(Dag& dag, const GateSet& set, const Cost& cost);

/// Merges diagonal one-qubit gates (rz, u1, t, tdg, s, sdg, z) that act on the same parity of the
/// circuit's path variables, wherever they stand between two fences: every wire carries an affine
/// function of variables (a fresh one after any gate that is not a permutation of basis states or
/// diagonal), cx and swap move parities, x negates one (x·rz(θ)·x = rz(−θ)), and a diagonal gate on
/// a wire is a phase factor of that wire's parity, which may be applied wherever the parity shows.
/// Each group's sum goes to its first member, written in the set's form, when that lowers the cost;
/// the others are removed. `runs` counts the groups of two or more, `rewrites` those merged.
PassStats merge_rotations(Dag& dag, const GateSet& set, const Cost& cost);

/// Chooses each Toffoli's polarity (`Circuit::toffoli` tags its phase gates): reading the circuit in
/// order, a Toffoli's phase gates are all negated when that leaves the parities they share with
/// earlier rotations (as `merge_rotations` groups them) with fewer T gates, then fewer gates. Exact,
/// since π·abc ≡ −π·abc modulo 2π. Returns the Toffolis negated; does nothing without tags.
std::uint64_t choose_toffoli_polarities(Circuit& circuit);

/// Rewrites each maximal block of gates on one pair of qubits (two-qubit gates on the pair and
/// one-qubit gates on either wire, convex, between fences and gates that touch a third wire) with the
/// fewest entangling gates of the set its Cartan decomposition allows (0 to 3; cx, cz or ecr, or one
/// rxx, ryy or rzz per nonzero coefficient) and one-qubit gates in the set's Euler form, where that
/// lowers the cost. Each replacement's unitary is checked against the block's, up to global phase,
/// before it is made; a block the set cannot write exactly (such as most in Clifford+T) stays.
/// `runs` counts the blocks, `rewrites` those written again.
PassStats resynthesize_two_qubit_blocks(Dag& dag, const GateSet& set, const Cost& cost);

}  // namespace varnok::opt

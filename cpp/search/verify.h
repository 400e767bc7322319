// Exact checks of ECC sets. The search groups circuits by a hash of their action on random states, so
// a class could in principle hold circuits that differ (a hash collision, a faulty gate kernel, a
// damaged or foreign file). `verify_eccs` settles it with full unitaries in double precision: every
// member, trailing permutation included, against the class's first member, up to global phase.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "circuit/instr.h"
#include "circuit/permutation.h"
#include "search/eccs.h"
#include "state/evaluator.h"

namespace varnok {

/// Largest entry-wise difference allowed between two unitaries once the global phase is removed.
inline constexpr double VERIFY_TOLERANCE = 1e-9;

/// A dense 2^n x 2^n unitary, row-major: entry (r, c) at r * dim + c. Qubit q is bit q of an index.
struct Unitary {
  unsigned nqubits = 0;
  std::vector<std::complex<double>> entries;

  [[nodiscard]] std::size_t dim() const { return std::size_t{1} << nqubits; }
};

/// The unitary of the instructions applied in order and then the qubit permutation (qubit i moves to
/// `perm.at(i)`), on `nqubits` qubits (at most 8). A qubit at or past `nqubits`, a permutation of
/// another length, or a gate of more than two qubits is an internal error; a symbolic gate is
/// refused (InvalidInput).
[[nodiscard]] Unitary circuit_unitary(std::span<const Instr32> instrs, Permut32 perm, unsigned nqubits);

/// `circuit_unitary` with the symbols of symbolic gates at `values` (one per symbol, missing ones 0).
[[nodiscard]] Unitary circuit_unitary_at(std::span<const Instr32> instrs, Permut32 perm, unsigned nqubits,
                                         std::span<const double> values);

/// True when the two members are one operator up to a global phase (which may depend on the
/// angles) for every value of the symbols: checked on a grid of 2·D_k + 1 angles per symbol (D_k + 1
/// for a symbol that only full-angle slots use: rz, u1, cp, and u2's and u3's φ and λ), D_k its
/// occurrences over every angle of both, each point within VERIFY_TOLERANCE.
[[nodiscard]] bool equivalent_for_all_angles(const EccMember& a, const EccMember& b, unsigned nqubits);

/// True when `a` equals `b` times a unit complex number, entry by entry within `tolerance`.
[[nodiscard]] bool equal_up_to_phase(const Unitary& a, const Unitary& b, double tolerance = VERIFY_TOLERANCE);

/// A class that is not one operator: its index in the set and the members (by position) that differ
/// from the first.
struct UnsoundClass {
  std::size_t index = 0;
  std::vector<std::size_t> members;

  friend bool operator==(const UnsoundClass&, const UnsoundClass&) = default;
};

/// Every class whose members are not all equal to its first member, in order. Runs on the worker
/// pool and polls for interrupts. Classes of fewer than two members are sound by definition.
[[nodiscard]] std::vector<UnsoundClass> verify_eccs(const ECCs& eccs);

/// The evaluator's class key (the key state's hash) of each class's first member, for the classes of
/// at least `min_members` members, in order. Permutations are left out: keys are the same for every
/// relabelling of a circuit's outputs. Every qubit must be below the evaluator's qubit count.
/// `near`, when given, receives (position in the result, key) for every other key the class's state
/// may have under rounding noise (`StateVec::neighbour_hashes`), ascending by position: another set
/// whose representative lies just across a grid boundary has one of these. Nearly always empty.
[[nodiscard]] std::vector<std::uint64_t> class_keys(const ECCs& eccs, const Evaluator& evaluator,
                                                    std::size_t min_members,
                                                    std::vector<std::pair<std::size_t, std::uint64_t>>* near = nullptr);

}  // namespace varnok

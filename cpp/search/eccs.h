// Finished equivalent circuit classes. A raw map (search/raw_eccs.h) simplifies into an `ECCs`: every
// class becomes a sorted list of circuits with trailing permutations, relabelled so that the first
// circuit uses the lowest qubits, and the classes are sorted. These are the values that are checked,
// filtered, turned into identities for the prover, and saved to files.
//
// Layout (plain values, no sharing, freely copied):
//   ECCs    { std::vector<ECC> eccs; std::size_t nqubits; }
//   ECC     { std::vector<EccMember> members; }
//   EccMember { std::vector<Instr32> instrs; Permut32 perm; }
// `instrs` run in circuit order (first instruction first), then the qubits move as `perm` does. In
// an `ECCs` made by `simplify` every class has at least one member, every permutation has length
// `nqubits`, and every qubit is below `nqubits`. Values loaded from elsewhere need not satisfy this:
// the operations below never crash on them (an empty class has no circuits, is never reported by
// `check` and yields no identities; inconsistent qubits or lengths are internal errors).
#pragma once

#include <compare>
#include <cstddef>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "circuit/instr.h"
#include "circuit/permutation.h"
#include "identity/circ.h"
#include "identity/identity_circ.h"
#include "search/raw_eccs.h"

namespace varnok {

/// One circuit of a class: the instructions, then the trailing qubit permutation.
struct EccMember {
  std::vector<Instr32> instrs;
  Permut32 perm;

  friend bool operator==(const EccMember&, const EccMember&) = default;
  /// Instruction lists lexicographically (a proper prefix first), then the permutation word.
  friend std::strong_ordering operator<=>(const EccMember& a, const EccMember& b);
};

/// One equivalence class.
struct ECC {
  std::vector<EccMember> members;

  /// Every member's instructions followed by the SWAP gates that realise its permutation relative
  /// to the first member's (so the first member never gains swaps). Empty for an empty class.
  [[nodiscard]] std::vector<std::vector<Instr32>> circuits() const;
  /// Every permutation left-multiplied by the inverse of the first member's.
  [[nodiscard]] ECC simplify_permute() const;

  /// "ECC {\n" then "\t{instrs joined by ' '},\n" per circuit, then "}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ECC&, const ECC&) = default;
  /// Members lexicographically by member order (a proper prefix first).
  friend std::strong_ordering operator<=>(const ECC& a, const ECC& b);
};

/// One element of `ECCs::to_identity_circuits`: the canonical identity and the two circuits it
/// relates (the inverse of the class's first circuit, and a further circuit).
using IdentityWitness = std::tuple<IdentityCirc, Circ, Circ>;

/// The classes of one number of qubits, sorted.
struct ECCs {
  std::vector<ECC> eccs;
  std::size_t nqubits = 0;

  /// Copies of the classes whose circuits disagree on one random state (drawn from the operating
  /// system on every call), in order. Classes of fewer than two members always pass.
  [[nodiscard]] std::vector<ECC> check() const;
  /// Copies of the classes with at least two members, same `nqubits`.
  [[nodiscard]] ECCs filter_single() const;
  /// For every class and every member after the first: (rotate_representative(inverse(first) +
  /// member), inverse(first), member), sorted. Fails with the identity check's internal error when a
  /// class is unsound.
  [[nodiscard]] std::vector<IdentityWitness> to_identity_circuits() const;

  /// The displays of the classes with at least two members, joined by " & ".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ECCs&, const ECCs&) = default;
};

/// Brings a class into its canonical frame, which depends only on the class (its operator and its
/// circuits), not on the random draw that chose the frame it came in: the qubits are renamed so that
/// a shortest member numbers them in order of first use (the least such member), the permutations
/// are left-multiplied alike so that this member's is the identity, every member becomes the least
/// of its images under `symmetries` ((input, output) relabellings that leave the class's operator
/// unchanged, as `ClassTable::symmetries` records them), and the members are sorted shortest first,
/// repeats dropped. Classes whose members or symmetries disagree on the qubit count are only sorted.
void canonical_labelling(ECC& ecc, std::span<const PermPair> symmetries = {});
/// The class as an `ECC`: normalised members under `canonical_labelling`.
[[nodiscard]] ECC simplify_class(const RawECCs& raw, const ClassView& cls);
/// Every class simplified, sorted by `ECC` order (stable over the map's iteration order).
[[nodiscard]] ECCs simplify(const RawECCs& raw);

}  // namespace varnok

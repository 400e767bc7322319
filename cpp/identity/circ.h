// Circuits with a trailing qubit permutation: the gates, then a relabelling of the qubits. Carrying
// the permutation explicitly lets SWAPs be absorbed, lets circuits be relabelled and rotated without
// changing their meaning, and gives every identity a canonical form.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "circuit/instr.h"
#include "circuit/permutation.h"
#include "util/siphash.h"

namespace varnok {

class IdentityCirc;

/// Instructions in application order followed by `perm`, which moves qubit i to `perm[i]`.
/// The length of `perm` is the qubit count; circuits made by `create` use only qubits below it.
struct Circ {
  std::vector<Instr32> instrs;  ///< the gates in application order
  Permut32 perm;                ///< applied after the last gate

  /// Checks that every used qubit is below the permutation's length.
  [[nodiscard]] static Circ create(std::vector<Instr32> instrs, Permut32 perm);
  /// The identity permutation of length (largest used qubit + 1), empty when no qubit is used.
  [[nodiscard]] static Circ create_no_perm(std::vector<Instr32> instrs);
  /// Wraps without any check (values read back from storage, or built by operations that keep the
  /// invariant).
  [[nodiscard]] static Circ unchecked(std::vector<Instr32> instrs, Permut32 perm) {
    return Circ{std::move(instrs), perm};
  }

  [[nodiscard]] std::size_t len() const { return instrs.size(); }
  [[nodiscard]] bool is_empty() const { return instrs.empty(); }
  [[nodiscard]] std::uint8_t nqubits() const { return perm.len(); }
  /// The qubits touched by each instruction in order, then every position the permutation moves.
  [[nodiscard]] std::vector<std::uint8_t> affected_qubits() const;
  /// Cyclic indexing: `idx` mod len with a non-negative result. An empty circuit is an internal error.
  [[nodiscard]] const Instr32& at_cyclic(std::int64_t idx) const;

  /// Conjugates by `p`: instructions relabelled through it, permutation p * perm * inv(p).
  [[nodiscard]] Circ permut(Permut32 p) const;
  /// Moves the first n instructions (n > 0) or the last -n instructions (n < 0) around the cycle,
  /// relabelling them so the circuit's meaning as an identity is kept. |n| must not exceed len.
  [[nodiscard]] Circ rotate(std::int64_t n) const;
  /// The adjoint circuit.
  [[nodiscard]] Circ inverse() const;
  /// `this` followed by `other`.
  [[nodiscard]] Circ operator+(const Circ& other) const;
  /// Drops every SWAP gate, relabelling the gates after it, and folds the swaps into `perm`.
  [[nodiscard]] Circ remove_swaps() const;
  /// Cuts the permutation to (largest affected qubit + 1) entries when that is shorter.
  [[nodiscard]] Circ compact_qubits() const;
  /// Moves each instruction left past disjoint larger neighbours (insertion sort among commuting gates).
  [[nodiscard]] Circ reorder_instrs() const;
  /// `instrs` followed by the SWAP gates that realise `perm`.
  [[nodiscard]] std::vector<Instr32> instrs_with_swaps() const;

  /// The smallest relabelling of the compacted, SWAP-free circuit.
  [[nodiscard]] Circ representative() const;
  /// As `representative`, with the smallest permutation that produces it.
  [[nodiscard]] std::pair<Circ, Permut32> representative_with_perm() const;
  /// The smallest relabelling and rotation of the compacted, SWAP-free circuit, checked to be an
  /// identity.
  [[nodiscard]] IdentityCirc rotate_representative() const;
  /// The circuit `rotate_representative` wraps, without the identity check.
  [[nodiscard]] Circ rotate_representative_unchecked() const;

  /// SipHash-1-3 of the length, each instruction and the permutation word.
  void hash(SipHasher13& h) const;
  [[nodiscard]] std::uint64_t hash_value() const;

  /// "Circuit { h(0) cx(0, 1) (0 1) }".
  [[nodiscard]] std::string to_string() const;
  /// "Circ { instrs: [h(0), cx(0, 1)], perm: (0 1) }".
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const Circ& a, const Circ& b) { return a.perm == b.perm && a.instrs == b.instrs; }
  /// Instruction count, then instructions in order, then the permutation word.
  friend std::strong_ordering operator<=>(const Circ& a, const Circ& b);
};

/// The total order of circuits on raw parts, shared by the canonical-form search.
[[nodiscard]] std::strong_ordering compare_circ(std::span<const Instr32> a, Permut32 pa, std::span<const Instr32> b,
                                                Permut32 pb);

}  // namespace varnok

// State vectors of n qubits: 2^n complex amplitudes in two arrays, qubit q being bit q of the index.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "circuit/gate.h"
#include "circuit/permutation.h"
#include "state/order_info.h"
#include "state/rng.h"
#include "util/qreal.h"

namespace varnok {

class StateVec {
 public:
  /// States of this many qubits or more cannot be indexed.
  static constexpr unsigned MAX_QUBITS = 32;

  StateVec() = default;
  /// Takes both arrays; unequal lengths or a length that is not a power of two are internal errors.
  [[nodiscard]] static StateVec create(std::vector<Qreal> re, std::vector<Qreal> im);
  /// 2^n amplitudes, all exactly zero (scratch, not a quantum state).
  [[nodiscard]] static StateVec zeros(unsigned num_qubits);
  /// Random normalised state: 2^n real parts, then 2^n imaginary parts, uniform in [0, 1).
  [[nodiscard]] static StateVec from_random(Rng64& rng, unsigned num_qubits);
  /// Random normalised state whose amplitude i depends only on popcount(i), so every qubit
  /// permutation leaves it unchanged.
  [[nodiscard]] static StateVec from_random_symmetric(Rng64& rng, unsigned num_qubits);
  [[nodiscard]] static StateVec random(unsigned num_qubits);
  [[nodiscard]] static StateVec random_symmetric(unsigned num_qubits);

  [[nodiscard]] std::size_t len() const { return re_.size(); }
  [[nodiscard]] unsigned nqubits() const { return nqubits_; }
  [[nodiscard]] const std::vector<Qreal>& re() const { return re_; }
  [[nodiscard]] const std::vector<Qreal>& im() const { return im_; }
  [[nodiscard]] Qreal* re_data() { return re_.data(); }
  [[nodiscard]] Qreal* im_data() { return im_.data(); }

  /// Amplitude i; an index at or beyond `len()` is an internal error.
  [[nodiscard]] QComplex at(std::size_t i) const;
  void set(std::size_t i, QComplex value);
  [[nodiscard]] StateVec clone() const { return *this; }

  /// Unit norm, then `normalize_arg`. A vector whose amplitudes are all near zero, or whose norm is
  /// not finite, becomes |0...0>; an empty vector is left alone.
  void normalize();
  /// Canonical global phase: the reference amplitude (amplitude 0, else the last, else the sum,
  /// else `invariant_reference`; each unless both its parts are near zero) is made real and
  /// positive. No such reference, or a non-finite one, leaves the vector unchanged; an empty
  /// vector is an internal error.
  void normalize_arg();
  /// |sum |a_i|^2 - 1| < 2^-24; false for an empty vector.
  [[nodiscard]] bool check() const;
  /// SipHash-1-3 of the length and quantised images of `re`, then the same for `im`.
  [[nodiscard]] std::uint64_t hash_value() const;
  /// Hashes the state may have under rounding noise: `hash_value` of every other combination of
  /// images for the amplitudes within `BOUNDARY_MARGIN` of a grid boundary (each at its own or its
  /// neighbouring image), written into `out`, which is cleared first. Usually none. Up to
  /// `MAX_BOUNDARY_FLIPS` such amplitudes are combined in every way; beyond that each is flipped
  /// alone.
  void neighbour_hashes(std::vector<std::uint64_t>& out) const;
  /// `hash_value`, with `neighbour_hashes` written into `near`: one pass over the parts finds
  /// both the images and whether any lies near a boundary, for the search's every evaluation.
  [[nodiscard]] std::uint64_t hash_value_and_neighbours(std::vector<std::uint64_t>& near) const;
  static constexpr unsigned MAX_BOUNDARY_FLIPS = 8;
  /// Quantised order (as `<=>`) in which parts within `BOUNDARY_MARGIN` of each other are equal.
  [[nodiscard]] std::strong_ordering cmp_tolerant(const StateVec& other) const;
  /// Loose images equal over the common length.
  [[nodiscard]] bool loose_eq(const StateVec& other) const;

  /// Moves amplitude i to `permut.permut_bv(i)`. The permutation's length must be `nqubits()`.
  /// Allocation-free once the thread's scratch vector of this size exists.
  void apply_permutation(Permut32 permut);
  /// Makes this a copy of `src` with its qubits permuted as `apply_permutation` does, reusing storage.
  void assign_permuted(const StateVec& src, Permut32 permut);

  /// Applies a gate on `qubits` (0 to 3 of them): its kernel when it has one, else the general product.
  void apply(std::span<const std::uint8_t> qubits, Gate16 gate);
  /// Replaces every group of the 2^k amplitudes spanned by `qubits` with `matrix` times the group.
  void multiply(std::span<const std::uint8_t> qubits, const ComplexMatrix& matrix);

  /// Qubits sorted by their amplitude key, ties grouped. At most 8 qubits.
  [[nodiscard]] OrderInfo get_orderinfo() const;
  [[nodiscard]] Permut32 get_permutation() const { return get_orderinfo().as_bits().first; }

  /// "[a0, a1, ...]" with 4 decimals, e.g. "[1.0000, 0.5000j]".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const StateVec& a, const StateVec& b);
  /// `re` lexicographically by quantised order, then `im`.
  friend std::strong_ordering operator<=>(const StateVec& a, const StateVec& b);
  friend void swap(StateVec& a, StateVec& b) noexcept {
    a.re_.swap(b.re_);
    a.im_.swap(b.im_);
    std::swap(a.nqubits_, b.nqubits_);
  }

  /// Checks that `qubits` are distinct and inside this state, before any index is formed from them.
  void check_qubits(std::span<const std::uint8_t> qubits) const;

 private:
  /// A phase reference for a state whose amplitude sum cancels: the first popcount-class sum, then
  /// the first sum of a_i |a_i|^2 over a popcount class, with a part not near zero. False if none.
  bool invariant_reference(Qreal& a, Qreal& b) const;

  std::vector<Qreal> re_;
  std::vector<Qreal> im_;
  unsigned nqubits_ = 0;
};

/// Grows the calling thread's scratch list so that it holds a vector of every size up to `size` qubits.
void reserve_state_vec_cache(unsigned size);

}  // namespace varnok

// Amplitude order information: the qubits of a state sorted by a key read from its amplitudes, grouped
// into classes of equal keys, and every ordering that is equally canonical (rearranging tied qubits).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "circuit/permutation.h"
#include "util/error.h"

namespace varnok {

/// The orderings that rearrange tied positions, for a tie mask over 8 positions (bit k: positions k
/// and k+1 tie). Entries keep the Heap order of `Permut32::all(8)` and start with the identity; built
/// once per process. Masks without bits 4..6 list exactly the 5-position orderings, in the same order.
[[nodiscard]] std::span<const Permut32> eqmask_to_perms(std::uint8_t mask);

/// The orderings that keep each group of tied positions in place, for any length up to 8, filtered from
/// `Permut32::all(len)` in its order. The shared table is this for length 8; tests compare lengths.
[[nodiscard]] std::vector<Permut32> filter_tie_perms(std::uint8_t len, std::uint8_t mask);

/// Qubits in key order and the classes of equal keys. Stored inline: at most 8 qubits, so building
/// and sorting one allocates nothing.
class OrderInfo {
 public:
  static constexpr unsigned MAX_QUBITS = 8;

  /// All `size` qubits in index order, in one class.
  [[nodiscard]] static OrderInfo create(unsigned size);

  [[nodiscard]] unsigned size() const { return size_; }
  [[nodiscard]] unsigned num_classes() const { return nclasses_; }
  /// Positions [start, end) of class `c`.
  [[nodiscard]] std::pair<unsigned, unsigned> get_eqclass_range(unsigned c) const {
    check(c < nclasses_, "Order class index out of range");
    return {c == 0 ? 0u : eq_classes_[c - 1], eq_classes_[c]};
  }
  /// The qubits of class `c`, in order.
  [[nodiscard]] std::span<const std::uint8_t> get_eqclass(unsigned c) const {
    const auto [start, end] = get_eqclass_range(c);
    return {permut_.data() + start, end - start};
  }
  [[nodiscard]] std::span<const std::uint8_t> permut() const { return {permut_.data(), size_}; }
  [[nodiscard]] std::span<const std::uint8_t> eq_classes() const { return {eq_classes_.data(), nclasses_}; }

  /// Stable-sorts class `idx` by `key(qubit)` and splits it into classes of equal keys.
  template <class KeyFn>
  void sort_eqclass_by_key(unsigned idx, KeyFn&& key);

  /// Bit k set when positions k and k+1 are in the same class.
  [[nodiscard]] std::uint8_t eqmask() const {
    std::uint8_t mask = size_ > 1 ? static_cast<std::uint8_t>((1u << (size_ - 1)) - 1) : 0;
    for (unsigned c = 0; c + 1 < nclasses_; ++c) {
      mask = static_cast<std::uint8_t>(mask & ~(1u << (eq_classes_[c] - 1)));
    }
    return mask;
  }
  /// The permutation whose entry p is the qubit at position p, and the tie mask.
  [[nodiscard]] std::pair<Permut32, std::uint8_t> as_bits() const {
    return {Permut32::from_iter_unchecked(permut()), eqmask()};
  }

  /// Every canonical ordering: `as_bits().first` with tied positions rearranged, the first being
  /// `as_bits().first` itself. A lazy view over the shared table; never empty.
  class Orderings {
   public:
    class iterator {
     public:
      iterator(Permut32 perm, const Permut32* p) : perm_(perm), p_(p) {}
      Permut32 operator*() const {
        // Cut the 8-position ordering to our length; the positions past it are fixed points.
        const Permut32 cut = Permut32::from_raw((p_->raw & perm_.entry_mask()) | (perm_.raw & 0xff000000u));
        return perm_.compose_unchecked(cut);
      }
      iterator& operator++() {
        ++p_;
        return *this;
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.p_ == b.p_; }

     private:
      Permut32 perm_;
      const Permut32* p_;
    };
    Orderings(Permut32 perm, std::span<const Permut32> table) : perm_(perm), table_(table) {}
    [[nodiscard]] iterator begin() const { return {perm_, table_.data()}; }
    [[nodiscard]] iterator end() const { return {perm_, table_.data() + table_.size()}; }
    [[nodiscard]] std::size_t size() const { return table_.size(); }

   private:
    Permut32 perm_;
    std::span<const Permut32> table_;
  };
  [[nodiscard]] Orderings as_perms() const {
    const auto [perm, mask] = as_bits();
    return Orderings(perm, eqmask_to_perms(mask));
  }

 private:
  std::array<std::uint8_t, MAX_QUBITS> permut_{};      ///< position -> qubit
  std::array<std::uint8_t, MAX_QUBITS> eq_classes_{};  ///< class ends, strictly increasing, last = size
  std::uint8_t size_ = 0;
  std::uint8_t nclasses_ = 0;
};

template <class KeyFn>
void OrderInfo::sort_eqclass_by_key(unsigned idx, KeyFn&& key) {
  const auto [start, end] = get_eqclass_range(idx);
  using Key = decltype(key(std::uint8_t{0}));
  std::array<Key, MAX_QUBITS> keys;  // only [start, end) is read, each entry after it is written
  for (unsigned j = start; j < end; ++j) {
    keys[j] = key(permut_[j]);
  }
  // Insertion sort: stable, and the classes hold at most 8 entries.
  for (unsigned j = start + 1; j < end; ++j) {
    const Key k = keys[j];
    const std::uint8_t q = permut_[j];
    unsigned i = j;
    while (i > start && k < keys[i - 1]) {
      keys[i] = keys[i - 1];
      permut_[i] = permut_[i - 1];
      --i;
    }
    keys[i] = k;
    permut_[i] = q;
  }
  // Insert the new boundaries before the class's old end.
  std::array<std::uint8_t, MAX_QUBITS> bounds{};
  unsigned nb = 0;
  for (unsigned j = start; j + 1 < end; ++j) {
    if (!(keys[j] == keys[j + 1])) {
      bounds[nb++] = static_cast<std::uint8_t>(j + 1);
    }
  }
  if (nb == 0) {
    return;
  }
  for (unsigned c = nclasses_; c-- > idx;) {
    eq_classes_[c + nb] = eq_classes_[c];
  }
  for (unsigned b = 0; b < nb; ++b) {
    eq_classes_[idx + b] = bounds[b];
  }
  nclasses_ = static_cast<std::uint8_t>(nclasses_ + nb);
}

}  // namespace varnok

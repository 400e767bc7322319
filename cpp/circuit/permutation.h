// Qubit permutations of at most 8 entries packed in one 32-bit word (3 bits per entry, the length in
// bits 24-27), so they copy, compare and hash as that word.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/siphash.h"

namespace varnok {

/// A permutation of qubits 0..len-1: qubit i goes to `at(i)`. Slots at `len` and above are zero.
struct Permut32 {
  std::uint32_t raw = 0;  ///< entries in bits 3i..3i+2, length in bits 24..27

  static constexpr std::uint8_t MAX_LEN = 8;

  [[nodiscard]] static constexpr Permut32 from_raw(std::uint32_t raw) { return Permut32{raw}; }

  /// (0 1 ... len-1); a length above 8 is an internal error.
  [[nodiscard]] static Permut32 identity(std::uint8_t len);
  /// Entry i is values[i]; a value of 8 or more, then a repeated value, is an internal error.
  [[nodiscard]] static Permut32 from_iter(std::span<const std::uint8_t> values);
  [[nodiscard]] static Permut32 from_iter(std::initializer_list<std::uint8_t> values) {
    return from_iter(std::span<const std::uint8_t>(values.begin(), values.size()));
  }
  /// As `from_iter` without any check, for values known to form a permutation.
  [[nodiscard]] static constexpr Permut32 from_iter_unchecked(std::span<const std::uint8_t> values) {
    Permut32 p;
    for (std::size_t i = 0; i < values.size(); ++i) {
      p.raw |= static_cast<std::uint32_t>(values[i] & 7) << (3 * i);
    }
    p.raw |= static_cast<std::uint32_t>(values.size()) << 24;
    return p;
  }
  /// Completes a partial permutation to length `len`: missing positions take themselves when free,
  /// else the smallest free value; values beyond `len` are dropped. Taken values must be below 8 and
  /// unique.
  [[nodiscard]] static Permut32 from_iter_with_ext(std::uint8_t len, std::span<const std::uint8_t> values);
  /// Converts values from a caller: each must be below 8 and unique, else an internal error.
  [[nodiscard]] static Permut32 from_checked_values(std::span<const std::uint8_t> values);

  [[nodiscard]] constexpr std::uint8_t len() const { return static_cast<std::uint8_t>((raw >> 24) & 0xf); }
  /// Entry `idx`; positions len..7 read 0, positions of 8 or more are an internal error.
  [[nodiscard]] std::uint8_t at(std::uint8_t idx) const {
    check(idx < 8, "assertion failed: idx < 8");
    return get(idx);
  }
  /// Entry `idx` for a position the caller knows is below 8.
  [[nodiscard]] constexpr std::uint8_t get(unsigned idx) const {
    return static_cast<std::uint8_t>((raw >> (3 * idx)) & 7);
  }
  constexpr void set(unsigned idx, std::uint8_t value) {
    raw = (raw & ~(7u << (3 * idx))) | (static_cast<std::uint32_t>(value & 7) << (3 * idx));
  }
  constexpr void set_len(std::uint8_t len) { raw = (raw & 0x00ffffffu) | (static_cast<std::uint32_t>(len) << 24); }

  [[nodiscard]] constexpr bool is_identity() const {
    for (unsigned i = 0; i < len(); ++i) {
      if (get(i) != i) {
        return false;
      }
    }
    return true;
  }

  /// Composition: `other` first, then `self`. Lengths must match.
  [[nodiscard]] Permut32 operator*(Permut32 other) const {
    check(len() == other.len(), "assertion failed: self.len() == other.len()");
    return compose_unchecked(other);
  }
  [[nodiscard]] constexpr Permut32 compose_unchecked(Permut32 other) const {
    // Branch-free over all 8 slots; slots past the length are masked back to zero.
    std::uint32_t out = 0;
    for (unsigned i = 0; i < 8; ++i) {
      out |= static_cast<std::uint32_t>(get(other.get(i))) << (3 * i);
    }
    return Permut32{(out & entry_mask()) | (raw & 0xff000000u)};
  }
  [[nodiscard]] constexpr Permut32 inv() const {
    std::uint32_t out = 0;
    const unsigned n = len();
    for (unsigned i = 0; i < 8; ++i) {
      out |= static_cast<std::uint32_t>(i < n ? i : 0) << (3 * get(i));
    }
    return Permut32{out | (raw & 0xff000000u)};
  }
  /// The bits of entries 0..len-1.
  [[nodiscard]] constexpr std::uint32_t entry_mask() const { return (1u << (3 * len())) - 1; }
  [[nodiscard]] constexpr Permut32 inverse() const { return inv(); }

  /// Both permutations brought to the longer length by appending fixed points, in the order (self, other).
  [[nodiscard]] std::pair<Permut32, Permut32> coordinate_permute(Permut32 other) const;
  /// Moves bit i of `bv` to bit `at(i)`; bits at `len` and above are dropped.
  [[nodiscard]] constexpr std::uint8_t permut_bv(std::uint8_t bv) const {
    std::uint8_t out = 0;
    const unsigned n = len();
    for (unsigned i = 0; i < n; ++i) {
      if (bv >> i & 1) {
        out = static_cast<std::uint8_t>(out | (1u << get(i)));
      }
    }
    return out;
  }
  /// The compare-exchange swaps, in order, that sort the entries.
  [[nodiscard]] std::vector<std::pair<std::uint8_t, std::uint8_t>> generate_swaps() const;

  /// All permutations of length `len` (at most 8) in Heap order, built once per process.
  [[nodiscard]] static const std::vector<Permut32>& all(std::uint8_t len);

  /// "(e0 e1 ...)".
  [[nodiscard]] std::string to_string() const;
  void hash(SipHasher13& h) const { h.write_u32(raw); }

  friend constexpr bool operator==(Permut32, Permut32) = default;
  friend constexpr auto operator<=>(Permut32 a, Permut32 b) { return a.raw <=> b.raw; }
};

/// The compare-exchange network for `len` entries (0 to 8) that `generate_swaps` applies.
[[nodiscard]] std::span<const std::pair<std::uint8_t, std::uint8_t>> swap_network(std::uint8_t len);

/// One list of Heap's algorithm arrangements, in order (the table is built from these).
[[nodiscard]] std::vector<Permut32> all_permutation(std::uint8_t len);

}  // namespace varnok

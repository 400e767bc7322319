/*
 * Implements the Permut32 operations not defined inline: checked builders, widening of two
 * permutations to a common length, swap lists from fixed sorting networks, and the tables of all
 * arrangements. Each builder checks values before writing them through set and set_len, so unused
 * slots stay zero. generate_swaps takes its comparators from swap_network for the permutation's
 * length, and all() fills its tables on first call from all_permutation.
 */
#include "circuit/permutation.h"

#include <array>
#include <mutex>

namespace varnok {
namespace {

using Pair = std::pair<std::uint8_t, std::uint8_t>;

// Compare-exchange networks for lengths 2 to 8 as (lower, higher) position pairs; other lengths
// get an empty network. The pair order decides the swap lists generate_swaps returns.
constexpr Pair NET2[] = {{0, 1}};
constexpr Pair NET3[] = {{0, 2}, {0, 1}, {1, 2}};
constexpr Pair NET4[] = {{0, 2}, {1, 3}, {0, 1}, {2, 3}, {1, 2}};
constexpr Pair NET5[] = {{0, 3}, {1, 4}, {0, 2}, {1, 3}, {0, 1}, {2, 4}, {1, 2}, {3, 4}, {2, 3}};
constexpr Pair NET6[] = {{0, 5}, {1, 3}, {2, 4}, {1, 2}, {3, 4}, {0, 3},
                         {2, 5}, {0, 1}, {2, 3}, {4, 5}, {1, 2}, {3, 4}};
constexpr Pair NET7[] = {{0, 6}, {2, 3}, {4, 5}, {0, 2}, {1, 4}, {3, 6}, {0, 1}, {2, 5},
                         {3, 4}, {1, 2}, {4, 6}, {2, 3}, {4, 5}, {1, 2}, {3, 4}, {5, 6}};
// A 19-comparator network for 8 entries (a test runs it on all 8! arrangements).
constexpr Pair NET8[] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1}, {2, 3},
                         {4, 5}, {6, 7}, {2, 4}, {3, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};

}  // namespace

Permut32 Permut32::identity(std::uint8_t len) {
  check(len <= MAX_LEN, "Permutation length must be less than or equal to 8");
  Permut32 p;
  for (unsigned i = 0; i < len; ++i) {
    p.set(i, static_cast<std::uint8_t>(i));
  }
  p.set_len(len);
  return p;
}

Permut32 Permut32::from_iter(std::span<const std::uint8_t> values) { return from_checked_values(values); }

Permut32 Permut32::from_checked_values(std::span<const std::uint8_t> values) {
  // used is a bitmask of values seen. Each value is range-checked before its bit is taken, so the
  // shift stays below 8, and the first failing value decides the message: {1, 1, 9} reports a
  // repeat, {9, 1, 1} a range error.
  std::uint8_t used = 0;
  for (std::uint8_t v : values) {
    check(v < 8, "Permutation values must be less than 8");
    const auto bit = static_cast<std::uint8_t>(1u << v);
    check((used & bit) == 0, "Permutation values must be unique");
    used |= bit;
  }
  return from_iter_unchecked(values);
}

Permut32 Permut32::from_iter_with_ext(std::uint8_t len, std::span<const std::uint8_t> values) {
  check(len <= MAX_LEN, "Permutation length must be less than or equal to 8");
  Permut32 p;
  p.set_len(len);
  // Bitmask of values already placed.
  unsigned used = 0;
  for (unsigned i = 0; i < len; ++i) {
    std::uint8_t v;
    if (i < values.size()) {
      v = values[i];
    } else if ((used >> i & 1) == 0) {
      v = static_cast<std::uint8_t>(i);
    } else {
      // Only i bits are set at position i, so the scan stops at a value no greater than i.
      v = 0;
      while (used >> v & 1) {
        ++v;
      }
    }
    // Entries are 3 bits wide: a value of 8 or more would alias a smaller one.
    check(v < 8, "Permutation values must be less than 8");
    const unsigned bit = 1u << v;
    check((used & bit) == 0, "Permutation values must be unique");
    used |= bit;
    p.set(i, v);
  }
  return p;
}

std::pair<Permut32, Permut32> Permut32::coordinate_permute(Permut32 other) const {
  Permut32 a = *this;
  Permut32 b = other;
  // On equal lengths b is chosen, and the loop then does nothing.
  Permut32& shorter = a.len() < b.len() ? a : b;
  const std::uint8_t n = std::max(a.len(), b.len());
  // The shorter's slots from its length up were zero and now hold fixed points: (1 0) against (0 2
  // 1) becomes (1 0 2).
  for (unsigned i = shorter.len(); i < n; ++i) {
    shorter.set(i, static_cast<std::uint8_t>(i));
  }
  shorter.set_len(n);
  return {a, b};
}

std::span<const Pair> swap_network(std::uint8_t len) {
  switch (len) {
    case 2:
      return NET2;
    case 3:
      return NET3;
    case 4:
      return NET4;
    case 5:
      return NET5;
    case 6:
      return NET6;
    case 7:
      return NET7;
    case 8:
      return NET8;
    default:
      return {};
  }
}

std::vector<Pair> Permut32::generate_swaps() const {
  std::vector<Pair> out;
  Permut32 work = *this;
  // Each comparator is applied to a working copy and only pairs that actually swap are recorded.
  // For (2 0 1): (0,2) swaps to (1 0 2), (0,1) swaps to (0 1 2), (1,2) does nothing, giving
  // {(0,2), (0,1)}.
  for (auto [a, b] : swap_network(len())) {
    const std::uint8_t ea = work.get(a);
    const std::uint8_t eb = work.get(b);
    if (eb < ea) {
      work.set(a, eb);
      work.set(b, ea);
      out.emplace_back(a, b);
    }
  }
  return out;
}

std::vector<Permut32> all_permutation(std::uint8_t len) {
  check(len <= Permut32::MAX_LEN, "Permutation length must be less than or equal to 8");
  std::array<std::uint8_t, 8> arr{};
  for (unsigned i = 0; i < len; ++i) {
    arr[i] = static_cast<std::uint8_t>(i);
  }
  // Iterative Heap's algorithm: c[k] counts swaps made at level k, and only levels below len - 1
  // are used. For len 0 or 1 the loop never runs and only the first arrangement is emitted.
  std::array<unsigned, 15> c{};
  std::vector<Permut32> out;
  const auto emit = [&] { out.push_back(Permut32::from_iter_unchecked(std::span(arr.data(), len))); };
  emit();
  unsigned k = 0;
  while (k + 1 < len) {
    if (c[k] <= k) {
      // Even levels swap position c[k] with k + 1, odd levels swap position 0; after each swap the
      // scan restarts at level 0. For len 3 this yields (0 1 2), (1 0 2), (2 0 1), (0 2 1), (1 2
      // 0), (2 1 0).
      const unsigned j = (k % 2 == 0) ? c[k] : 0;
      std::swap(arr[j], arr[k + 1]);
      ++c[k];
      k = 0;
      emit();
    } else {
      c[k] = 0;
      ++k;
    }
  }
  return out;
}

const std::vector<Permut32>& Permut32::all(std::uint8_t len) {
  // A function-local static is initialised once, even under concurrent first calls; it holds the
  // lists for lengths 0 to 8, 40320 entries at length 8.
  static const std::array<std::vector<Permut32>, 9> table = [] {
    std::array<std::vector<Permut32>, 9> t;
    for (std::uint8_t n = 0; n <= MAX_LEN; ++n) {
      t[n] = all_permutation(n);
    }
    return t;
  }();
  // The range check runs after the table exists, so a refused length still triggers the build.
  check(len <= MAX_LEN, "index out of range: permutation tables exist for lengths 0 to 8");
  return table[len];
}

std::string Permut32::to_string() const {
  std::string s = "(";
  for (unsigned i = 0; i < len(); ++i) {
    if (i != 0) {
      s += ' ';
    }
    // Entries are below 8, so each prints as a single digit.
    s += static_cast<char>('0' + get(i));
  }
  s += ')';
  return s;
}

}  // namespace varnok

/*
 * Tests Permut32 and its swap networks: the packed word layout, text form, checked builders and
 * their exact error messages, composition order, inverse, widening, and the bit-vector action. The
 * Heap-order tables are compared with an independent recursive Heap's algorithm, and each network,
 * like each generated swap list, must sort every arrangement of its length. Helpers build
 * permutations from literals through the checked path, read entries back through at(), render
 * lists with to_string, and expect an InternalError with an exact message.
 */
#include "circuit/permutation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace varnok {
namespace {

using Pair = std::pair<std::uint8_t, std::uint8_t>;

// Goes through the checked from_iter, so a bad literal fails the test instead of packing silently.
Permut32 P(std::initializer_list<std::uint8_t> values) { return Permut32::from_iter(values); }

std::vector<std::uint8_t> entries(Permut32 p) {
  std::vector<std::uint8_t> out;
  // Reads only positions below the length.
  for (std::uint8_t i = 0; i < p.len(); ++i) {
    out.push_back(p.at(i));
  }
  return out;
}

std::vector<std::string> texts(const std::vector<Permut32>& ps) {
  std::vector<std::string> out;
  for (Permut32 p : ps) {
    out.push_back(p.to_string());
  }
  return out;
}

template <class F>
void expect_internal_error(F&& f, const std::string& message) {
  try {
    // Only InternalError is caught; a normal return is recorded as a failure.
    f();
    ADD_FAILURE() << "expected InternalError \"" << message << "\"";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

/// Textbook recursive Heap's algorithm, written independently of the iterative table builder.
void heap_recursive(std::size_t k, std::vector<std::uint8_t>& a, std::vector<std::vector<std::uint8_t>>& out) {
  // For k elements: permute the first k - 1, then for each i swap a[i] (k even) or a[0] (k odd)
  // with a[k - 1] and permute the first k - 1 again.
  if (k <= 1) {
    out.push_back(a);
    return;
  }
  heap_recursive(k - 1, a, out);
  for (std::size_t i = 0; i + 1 < k; ++i) {
    std::swap(a[k % 2 == 0 ? i : 0], a[k - 1]);
    heap_recursive(k - 1, a, out);
  }
}

// 0 and 1 both give 1, matching the single entry in the tables of length 0 and 1.
std::size_t factorial(std::size_t n) { return n <= 1 ? 1 : n * factorial(n - 1); }

TEST(Permut32, WordLayoutPacksThreeBitsPerEntryAndTheLength) {
  // 2 sits in bits 0 to 2, 0 in bits 3 to 5, 1 in bits 6 to 8, and the length 3 at bit 24.
  EXPECT_EQ(P({2, 0, 1}).raw, 2u | 0u << 3 | 1u << 6 | 3u << 24);
  EXPECT_EQ(Permut32::identity(8).raw, 0x08fac688u);  // 0..7 at 3 bits each, length 8
  // The length-0 identity is the all-zero word.
  EXPECT_EQ(Permut32::identity(0).raw, 0u);
  // Equal leading entries with another length make another permutation.
  EXPECT_NE(Permut32::identity(1), Permut32::identity(2));
}

TEST(Permut32, TextForm) {
  EXPECT_EQ(Permut32::identity(0).to_string(), "()");
  EXPECT_EQ(Permut32::identity(3).to_string(), "(0 1 2)");
  EXPECT_EQ(Permut32::identity(8).to_string(), "(0 1 2 3 4 5 6 7)");
  EXPECT_EQ(P({2, 0, 1}).to_string(), "(2 0 1)");
}

TEST(Permut32, IdentityAndLengthLimit) {
  for (std::uint8_t n = 0; n <= 8; ++n) {
    const Permut32 id = Permut32::identity(n);
    EXPECT_EQ(id.len(), n);
    EXPECT_TRUE(id.is_identity());
    EXPECT_EQ(id * id, id);
    EXPECT_EQ(id.inv(), id);
  }
  // Length 9 is refused with the exact message.
  expect_internal_error([] { (void)Permut32::identity(9); }, "Permutation length must be less than or equal to 8");
  EXPECT_FALSE(P({1, 0}).is_identity());
}

TEST(Permut32, AtReadsZeroPastTheLengthAndRejectsPositionEight) {
  const Permut32 p = P({1, 0});
  EXPECT_EQ(p.at(0), 1);
  EXPECT_EQ(p.at(1), 0);
  for (std::uint8_t i = 2; i < 8; ++i) {
    // Slots past the length read 0 because builders leave them zero.
    EXPECT_EQ(p.at(i), 0) << "position " << int(i);
  }
  expect_internal_error([&] { (void)p.at(8); }, "assertion failed: idx < 8");
  // The position is checked before reading, so 255 is refused rather than shifted.
  expect_internal_error([&] { (void)Permut32::identity(8).at(255); }, "assertion failed: idx < 8");
}

TEST(Permut32, HeapOrderMatchesTheListedPrefixes) {
  EXPECT_EQ(texts(Permut32::all(3)),
            (std::vector<std::string>{"(0 1 2)", "(1 0 2)", "(2 0 1)", "(0 2 1)", "(1 2 0)", "(2 1 0)"}));
  const std::vector<Permut32>& four = Permut32::all(4);
  ASSERT_GE(four.size(), 8u);
  // (3 1 0 2) is the seventh entry: after the first six, level 2 swaps position c[2] = 0 with
  // position 3 in (2 1 0 3).
  EXPECT_EQ(texts(std::vector<Permut32>(four.begin(), four.begin() + 8)),
            (std::vector<std::string>{"(0 1 2 3)", "(1 0 2 3)", "(2 0 1 3)", "(0 2 1 3)", "(1 2 0 3)", "(2 1 0 3)",
                                      "(3 1 0 2)", "(1 3 0 2)"}));
  // Length 0 yields a single empty permutation.
  EXPECT_EQ(texts(Permut32::all(0)), std::vector<std::string>{"()"});
  EXPECT_EQ(texts(Permut32::all(1)), std::vector<std::string>{"(0)"});
}

TEST(Permut32, AllListsEveryPermutationOnceInHeapOrder) {
  for (std::uint8_t n = 0; n <= 8; ++n) {
    const std::vector<Permut32>& all = Permut32::all(n);
    ASSERT_EQ(all.size(), factorial(n)) << "n = " << int(n);
    EXPECT_EQ(all.front(), Permut32::identity(n));

    std::vector<std::vector<std::uint8_t>> expected;
    std::vector<std::uint8_t> start(n);
    for (std::uint8_t i = 0; i < n; ++i) {
      start[i] = i;
    }
    std::vector<std::uint8_t> arrangement = start;
    heap_recursive(n, arrangement, expected);
    ASSERT_EQ(expected.size(), all.size());

    std::set<std::uint32_t> words;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const Permut32 p = all[k];
      ASSERT_EQ(entries(p), expected[k]) << "n = " << int(n) << ", index " << k;
      // Valid and canonical: a rearrangement of 0..n-1 with every slot past the length zero.
      std::vector<std::uint8_t> sorted = entries(p);
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(sorted, start);
      // Bits between 3n and 23 must be zero, and the top byte holds n.
      ASSERT_EQ(p.raw & ~((1u << (3 * n)) - 1) & 0x00ffffffu, 0u);
      ASSERT_EQ(p.raw >> 24, n);
      words.insert(p.raw);
    }
    // All words distinct means no arrangement repeats.
    EXPECT_EQ(words.size(), all.size()) << "n = " << int(n);
  }
  // The same address on both calls shows one shared table.
  EXPECT_EQ(&Permut32::all(5), &Permut32::all(5)) << "the table is built once and shared";
  EXPECT_THROW((void)Permut32::all(9), InternalError);
}

TEST(Permut32, ProductAppliesTheRightOperandFirst) {
  // (p * q)(i) = p(q(i)): with q = (1 0 2), i = 0 maps to p(1) = 0, i = 1 to p(0) = 2, i = 2 to
  // p(2) = 1, giving (0 2 1).
  EXPECT_EQ(P({2, 0, 1}) * P({1, 0, 2}), P({0, 2, 1}));
  EXPECT_EQ(P({1, 0, 2}) * P({2, 0, 1}), P({2, 1, 0}));
  EXPECT_EQ(Permut32::identity(0) * Permut32::identity(0), Permut32::identity(0));
  // Lengths must match exactly; even 0 against 1 is refused.
  expect_internal_error([] { (void)(P({1, 0}) * P({0, 2, 1})); }, "assertion failed: self.len() == other.len()");
  expect_internal_error([] { (void)(Permut32::identity(0) * Permut32::identity(1)); },
                        "assertion failed: self.len() == other.len()");

  // Composition is function composition on the entries, and the product stays canonical.
  const auto& all = Permut32::all(4);
  for (Permut32 p : all) {
    for (Permut32 q : all) {
      const Permut32 pq = p * q;
      for (std::uint8_t i = 0; i < 4; ++i) {
        ASSERT_EQ(pq.at(i), p.at(q.at(i)));
      }
      // Repacking the entries must give the same word, so no bits are left past the length.
      ASSERT_EQ(pq, Permut32::from_iter_unchecked(entries(pq)));
    }
  }
}

TEST(Permut32, InverseUndoesEveryPermutation) {
  // (2 0 1) sends 0 to 2, 1 to 0 and 2 to 1, so the inverse sends 2 to 0, 0 to 1 and 1 to 2: (1 2
  // 0).
  EXPECT_EQ(P({2, 0, 1}).inv(), P({1, 2, 0}));
  EXPECT_EQ(P({2, 0, 1}).inverse(), P({1, 2, 0}));
  for (std::uint8_t n = 0; n <= 8; ++n) {
    const Permut32 id = Permut32::identity(n);
    for (Permut32 p : Permut32::all(n)) {
      // Both orders of product give the identity for every arrangement of every length 0 to 8.
      ASSERT_EQ(p * p.inv(), id) << p.to_string();
      ASSERT_EQ(p.inv() * p, id) << p.to_string();
    }
  }
}

TEST(Permut32, CoordinatePermuteExtendsTheShorterWithFixedPoints) {
  const struct {
    Permut32 a, b, want_a, want_b;
  } cases[] = {
      {P({1, 0}), P({0, 2, 1}), P({1, 0, 2}), P({0, 2, 1})},
      {P({0, 2, 1}), P({1, 0}), P({0, 2, 1}), P({1, 0, 2})},
      {P({2, 0, 1}), P({1, 0, 2}), P({2, 0, 1}), P({1, 0, 2})},
      {Permut32::identity(0), P({3, 1, 0, 2}), Permut32::identity(4), P({3, 1, 0, 2})},
      {P({1, 0}), Permut32::identity(8), P({1, 0, 2, 3, 4, 5, 6, 7}), Permut32::identity(8)},
  };
  for (const auto& c : cases) {
    // The shorter gains fixed points, the longer stays as it was, and the pair keeps the (self,
    // other) order; a length-0 permutation widens to the identity.
    const auto [a, b] = c.a.coordinate_permute(c.b);
    EXPECT_EQ(a, c.want_a) << c.a.to_string() << " with " << c.b.to_string() << " gave " << a.to_string();
    EXPECT_EQ(b, c.want_b) << c.a.to_string() << " with " << c.b.to_string() << " gave " << b.to_string();
  }
}

TEST(Permut32, PermutBvMovesBitIToBitAtI) {
  const Permut32 p = P({1, 2, 0});
  // With p = (1 2 0), bit 0 moves to bit 1, bits 0 and 1 move to bits 1 and 2, and bit 2 moves to
  // bit 0.
  EXPECT_EQ(p.permut_bv(0b001), 0b010);
  EXPECT_EQ(p.permut_bv(0b011), 0b110);
  EXPECT_EQ(p.permut_bv(0b100), 0b001);
  // Bits 2 and 3 are at or above length 2, so nothing is left.
  EXPECT_EQ(P({1, 0}).permut_bv(0b1100), 0) << "bits at the length and above are dropped";
  EXPECT_EQ(Permut32::identity(8).permut_bv(0xa5), 0xa5);

  // Acting on basis indices respects the product: (p * q) acts as q, then p.
  const auto& all = Permut32::all(4);
  for (Permut32 p : all) {
    for (Permut32 q : all) {
      for (unsigned bv = 0; bv < 16; ++bv) {
        // Over all 24 by 24 pairs and all 16 masks, acting with the product equals acting with q,
        // then p.
        ASSERT_EQ((p * q).permut_bv(static_cast<std::uint8_t>(bv)),
                  p.permut_bv(q.permut_bv(static_cast<std::uint8_t>(bv))));
      }
    }
  }
}

TEST(Permut32, FromIterWithExtCompletesAPartialPermutation) {
  const struct {
    std::uint8_t len;
    std::vector<std::uint8_t> values;
    Permut32 want;
  } cases[] = {
      {4, {1, 3}, P({1, 3, 2, 0})},  // position 3: 3 is taken, smallest free is 0
      {4, {}, Permut32::identity(4)},  {3, {2}, P({2, 1, 0})},
      {2, {1, 0, 5}, P({1, 0})},  // values past the length are dropped
      {0, {4}, Permut32::identity(0)}, {8, {7}, P({7, 1, 2, 3, 4, 5, 6, 0})},
  };
  // For length 3 and {2}: position 0 takes 2, position 1 takes itself, and position 2, finding 2
  // taken, takes the smallest free value 0, giving (2 1 0); for length 8 and {7}, position 7 takes
  // 0.
  for (const auto& c : cases) {
    EXPECT_EQ(Permut32::from_iter_with_ext(c.len, c.values), c.want) << c.want.to_string();
  }
  expect_internal_error([] { (void)Permut32::from_iter_with_ext(3, std::vector<std::uint8_t>{1, 1}); },
                        "Permutation values must be unique");
  expect_internal_error([] { (void)Permut32::from_iter_with_ext(2, std::vector<std::uint8_t>{1, 9}); },
                        "Permutation values must be less than 8");
  // The length is checked before any value is read.
  expect_internal_error([] { (void)Permut32::from_iter_with_ext(9, std::vector<std::uint8_t>{}); },
                        "Permutation length must be less than or equal to 8");
}

TEST(Permut32, CheckedBuildersRefuseRepeatsAndValuesOfEightOrMore) {
  using Values = std::vector<std::uint8_t>;
  // Both builders must give the same results and the same messages.
  const std::function<Permut32(const Values&)> builders[] = {
      [](const Values& v) { return Permut32::from_iter(v); },
      [](const Values& v) { return Permut32::from_checked_values(v); },
  };
  const struct {
    Values values;
    const char* message;
  } bad[] = {
      {{0, 8}, "Permutation values must be less than 8"},
      {{1, 9}, "Permutation values must be less than 8"},  // 9 would alias 1 on three bits
      {{1, 1}, "Permutation values must be unique"},
      {{1, 1, 9}, "Permutation values must be unique"},  // checked in order
      {{9, 1, 1}, "Permutation values must be less than 8"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 0}, "Permutation values must be unique"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8}, "Permutation values must be less than 8"},
  };
  // In the bad cases the first failing value, left to right, decides the message: a ninth value 0
  // is a repeat, a ninth value 8 is out of range.
  for (const auto& build : builders) {
    for (const auto& c : bad) {
      expect_internal_error([&] { (void)build(c.values); }, c.message);
    }
    EXPECT_EQ(build({2, 0, 1}), P({2, 0, 1}));
    // An empty list builds the length-0 permutation.
    EXPECT_EQ(build({}), Permut32::identity(0));
    EXPECT_EQ(build({0, 1, 2, 3, 4, 5, 6, 7}), Permut32::identity(8));
  }
}

TEST(Permut32, IterationYieldsTheEntriesInOrder) {
  const Permut32 p = P({3, 0, 2, 1});
  EXPECT_EQ(entries(p), (std::vector<std::uint8_t>{3, 0, 2, 1}));
  EXPECT_EQ(p.at(0), 3);
}

// The compare-exchange lists are fixed because the swaps they yield become gates in canonical circuits.
TEST(SwapNetwork, FixedNetworksForLengthsZeroToSeven) {
  // Indexed by length 0 to 7; the length-8 network is checked only by the sorting test below.
  const std::vector<std::vector<Pair>> expected = {
      {},
      {},
      {{0, 1}},
      {{0, 2}, {0, 1}, {1, 2}},
      {{0, 2}, {1, 3}, {0, 1}, {2, 3}, {1, 2}},
      {{0, 3}, {1, 4}, {0, 2}, {1, 3}, {0, 1}, {2, 4}, {1, 2}, {3, 4}, {2, 3}},
      {{0, 5}, {1, 3}, {2, 4}, {1, 2}, {3, 4}, {0, 3}, {2, 5}, {0, 1}, {2, 3}, {4, 5}, {1, 2}, {3, 4}},
      {{0, 6},
       {2, 3},
       {4, 5},
       {0, 2},
       {1, 4},
       {3, 6},
       {0, 1},
       {2, 5},
       {3, 4},
       {1, 2},
       {4, 6},
       {2, 3},
       {4, 5},
       {1, 2},
       {3, 4},
       {5, 6}},
  };
  for (std::uint8_t n = 0; n < expected.size(); ++n) {
    const auto net = swap_network(n);
    EXPECT_EQ(std::vector<Pair>(net.begin(), net.end()), expected[n]) << "length " << int(n);
  }
}

TEST(SwapNetwork, EveryNetworkSortsEveryArrangementOfItsLength) {
  // Each comparator must have a < b < n, and the network must sort all n! arrangements, 40320 at
  // length 8.
  for (std::uint8_t n = 0; n <= 8; ++n) {
    const auto net = swap_network(n);
    for (auto [a, b] : net) {
      ASSERT_LT(a, b) << "length " << int(n);
      ASSERT_LT(b, n) << "length " << int(n);
    }
    for (Permut32 p : Permut32::all(n)) {
      std::vector<std::uint8_t> work = entries(p);
      for (auto [a, b] : net) {
        if (work[b] < work[a]) {
          std::swap(work[a], work[b]);
        }
      }
      ASSERT_TRUE(std::is_sorted(work.begin(), work.end())) << "length " << int(n) << " fails on " << p.to_string();
    }
  }
}

TEST(SwapNetwork, GeneratedSwapsSortTheEntriesWhenAppliedInOrder) {
  // (2 0 1) needs two swaps, (0,2) then (0,1).
  EXPECT_EQ(P({2, 0, 1}).generate_swaps(), (std::vector<Pair>{{0, 2}, {0, 1}}));
  for (std::uint8_t n = 0; n <= 8; ++n) {
    EXPECT_TRUE(Permut32::identity(n).generate_swaps().empty()) << "length " << int(n);
    for (Permut32 p : Permut32::all(n)) {
      std::vector<std::uint8_t> work = entries(p);
      for (auto [a, b] : p.generate_swaps()) {
        ASSERT_LT(b, n);
        // Each recorded swap must exchange an inverted pair, so no pair is listed that the network
        // did not actually swap.
        ASSERT_LT(work[b], work[a]) << "a swap that does not exchange an inversion: " << p.to_string();
        std::swap(work[a], work[b]);
      }
      ASSERT_TRUE(std::is_sorted(work.begin(), work.end())) << p.to_string();
    }
  }
}

}  // namespace
}  // namespace varnok

/*
 * Checks the shared tie table and OrderInfo: the 8-position entries cut to 5 positions against
 * direct filtering, entry sizes with the identity first, sorting and class splitting on hand-made
 * keys, full ties on symmetric states up to 8 qubits, and that permuting a random state by the
 * inverse of its ordering sorts its qubits.
 */
#include "state/order_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "state/statevec.h"

namespace varnok {
namespace {

std::vector<Permut32> collect(const OrderInfo::Orderings& orderings) {
  std::vector<Permut32> out;
  for (const Permut32 p : orderings) {
    out.push_back(p);
  }
  return out;
}

// Keeps the low 3*len bits (three per entry) and puts len in the top byte: for len 5 the entry
// mask is 0x7fff.
std::vector<Permut32> cut(std::span<const Permut32> perms, std::uint8_t len) {
  std::vector<Permut32> out;
  for (const Permut32 p : perms) {
    out.push_back(Permut32::from_raw((p.raw & ((1u << (3 * len)) - 1)) | static_cast<std::uint32_t>(len) << 24));
  }
  return out;
}

TEST(TieTableTest, FivePositionEntriesAreTheFilteredEightPositionEntriesInOrder) {
  // Masks below 16 set only bits 0..3, so they tie positions among the first five.
  for (unsigned mask = 0; mask < 16; ++mask) {
    EXPECT_EQ(cut(eqmask_to_perms(static_cast<std::uint8_t>(mask)), 5),
              filter_tie_perms(5, static_cast<std::uint8_t>(mask)))
        << "mask " << mask;
  }
}

TEST(TieTableTest, EntriesHoldEveryGroupPreservingPermutationStartingWithIdentity) {
  std::size_t total = 0;
  for (unsigned mask = 0; mask < 128; ++mask) {
    const auto entry = eqmask_to_perms(static_cast<std::uint8_t>(mask));
    ASSERT_FALSE(entry.empty());
    EXPECT_TRUE(entry[0].is_identity());
    total += entry.size();
  }
  // Sizes are products of tied group factorials: mask 0b1111 ties positions 0..4, 5! = 120; all
  // seven bits give 8! = 40320; 0b0011 ties 0..2, 3! = 6; mask 0 leaves only the identity.
  EXPECT_EQ(total, 62391u);
  EXPECT_EQ(eqmask_to_perms(0).size(), 1u);
  EXPECT_EQ(eqmask_to_perms(0b1111).size(), 120u);
  EXPECT_EQ(eqmask_to_perms(0b1111111).size(), 40320u);
  EXPECT_EQ(eqmask_to_perms(0b0011).size(), 6u);
  // Positions 0,1 and 3,4 tie: the four ways to exchange either pair.
  std::vector<std::string> texts;
  for (const Permut32 p : cut(eqmask_to_perms(0b1001), 5)) {
    texts.push_back(p.to_string());
  }
  // Entries follow Heap order; sorting all but the first keeps the identity in front.
  std::sort(texts.begin() + 1, texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"(0 1 2 3 4)", "(0 1 2 4 3)", "(1 0 2 3 4)", "(1 0 2 4 3)"}));
}

TEST(OrderInfoTest, SortingSplitsTiesIntoClassesAndListsTheirOrderings) {
  // Keys: qubit 2 < qubit 0 == qubit 1.
  OrderInfo oi = OrderInfo::create(3);
  // Qubit 2's key 1 sorts it first; qubits 0 and 1 tie at 5 and keep index order since the sort is
  // stable, giving class ends {1, 3} and tie mask 0b10.
  const std::array<int, 3> key{5, 5, 1};
  oi.sort_eqclass_by_key(0, [&](std::uint8_t q) { return key[q]; });
  EXPECT_EQ(std::vector<std::uint8_t>(oi.permut().begin(), oi.permut().end()), (std::vector<std::uint8_t>{2, 0, 1}));
  EXPECT_EQ(std::vector<std::uint8_t>(oi.eq_classes().begin(), oi.eq_classes().end()),
            (std::vector<std::uint8_t>{1, 3}));
  EXPECT_EQ(oi.as_bits().first, Permut32::from_iter({2, 0, 1}));
  EXPECT_EQ(oi.as_bits().second, 0b10);
  EXPECT_EQ(collect(oi.as_perms()),
            (std::vector<Permut32>{Permut32::from_iter({2, 0, 1}), Permut32::from_iter({2, 1, 0})}));
  // Sorting a later class inserts its boundaries in place.
  const std::array<int, 3> second{0, 9, 0};
  // Class 1 holds qubits 0 and 1, keyed 0 and 9: it splits at 2, every class is a single qubit and
  // the mask becomes 0.
  oi.sort_eqclass_by_key(1, [&](std::uint8_t q) { return second[q]; });
  EXPECT_EQ(std::vector<std::uint8_t>(oi.eq_classes().begin(), oi.eq_classes().end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(oi.as_bits().second, 0);
}

TEST(OrderInfoTest, SymmetricStatesTieEveryQubitUpToEight) {
  Rng64 rng(5);
  // Includes 0 and 1 qubits, whose mask is 0; otherwise every qubit ties and the orderings are all
  // n! permutations in Heap order.
  for (unsigned n = 0; n <= 8; ++n) {
    const StateVec s = StateVec::from_random_symmetric(rng, n);
    const OrderInfo oi = s.get_orderinfo();
    EXPECT_EQ(oi.as_bits().second, n > 1 ? (1u << (n - 1)) - 1 : 0u);
    EXPECT_EQ(collect(oi.as_perms()), Permut32::all(static_cast<std::uint8_t>(n))) << n;
  }
  // Nine qubits exceed OrderInfo::MAX_QUBITS and are refused.
  const StateVec nine = StateVec::zeros(9);
  EXPECT_THROW((void)nine.get_orderinfo(), InternalError);
}

TEST(OrderInfoTest, PermutingByTheInverseOrderingSortsTheQubits) {
  Rng64 rng(9);
  for (unsigned n = 1; n <= 8; ++n) {
    StateVec s = StateVec::from_random(rng, n);
    const Permut32 p = s.get_permutation();
    // A random state must show no ties, so its ordering is unique.
    ASSERT_EQ(s.get_orderinfo().as_bits().second, 0);
    s.apply_permutation(p.inv());
    EXPECT_TRUE(s.get_permutation().is_identity()) << n;
  }
}

}  // namespace
}  // namespace varnok

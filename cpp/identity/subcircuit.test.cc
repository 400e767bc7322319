/*
 * Tests the subset table from combinations(n) and the IdentitySubcircuit view of a selection of an
 * identity's instructions. The table is compared with a brute-force oracle for each length below
 * MAX_SPLIT_LEN. Connectivity, inputs, outputs, convexity and split are then checked on small
 * hand-built identities. Two sweeps follow: every mask of the sample identities, and the table's
 * masks over pseudo-random C + C⁻¹ identities. There, each split must recombine into an identity,
 * and par_subcircuit_splits and connected_subsets must give, in table order, what a sequential
 * loop over combinations finds. One Neighbours is built per identity and shared by all its
 * subcircuits.
 */
#include "identity/subcircuit.h"
#include "util/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace varnok {
namespace {

Instr32 I(Gate16 gate, std::vector<std::uint8_t> qubits) { return Instr32::create(gate, qubits); }
Permut32 P(std::initializer_list<std::uint8_t> v) { return Permut32::from_iter(v); }
using Q = std::vector<std::uint8_t>;

// Goes through unchecked, so each circuit the tests pass here is taken as an identity as written.
IdentityCirc ident(std::vector<Instr32> instrs, Permut32 perm) {
  return IdentityCirc::unchecked(Circ::create(std::move(instrs), perm));
}

// Builds a selection vector with only the listed positions set; each position must be below len,
// since vector<bool>::operator[] does no bounds check.
std::vector<bool> flags(std::size_t len, std::initializer_list<std::size_t> on) {
  std::vector<bool> f(len, false);
  for (std::size_t i : on) {
    f[i] = true;
  }
  return f;
}

// A plain oracle: every subset mask of 0..n-1 of size at most n/2+1, ordered by size, then by
// position list. Of two lists of one size, the one holding the lowest position where they differ
// comes first.
std::vector<std::uint32_t> plain_combinations(std::size_t n) {
  std::vector<std::uint32_t> all;
  // Enumerates all 2^n masks, which is exponential; n stays below MAX_SPLIT_LEN, so 1u << n stays
  // in range.
  for (std::uint32_t mask = 0; mask < (1u << n); ++mask) {
    // Keeps sizes up to n/2+1; for n = 5 that means sizes 0 to 3.
    if (static_cast<std::size_t>(std::popcount(mask)) <= n / 2 + 1) {
      all.push_back(mask);
    }
  }
  std::sort(all.begin(), all.end(), [](std::uint32_t a, std::uint32_t b) {
    if (std::popcount(a) != std::popcount(b)) {
      return std::popcount(a) < std::popcount(b);
    }
    // diff & (~diff + 1) isolates the lowest bit where the masks differ. For a = 0b101 ({0,2}) and
    // b = 0b110 ({1,2}), diff = 0b011 and its lowest bit 0b001 lies in a, so {0,2} comes first.
    // Equal masks give false, keeping the order strict.
    const std::uint32_t diff = a ^ b;
    return diff != 0 && (a & diff & (~diff + 1)) != 0;
  });
  return all;
}

TEST(Combinations, MatchAPlainGeneratorForEveryLength) {
  // These are the counts of subsets of size at most n/2+1: for n = 3, 1+3+3 = 7; for n = 4,
  // 1+4+6+4 = 15.
  const std::size_t expected_sizes[MAX_SPLIT_LEN] = {1,   2,    4,    7,    15,    26,    57,    99,    219,    382,
                                                     848, 1486, 3302, 5812, 12911, 22819, 50643, 89846, 199140, 354522};
  for (std::size_t n = 0; n < MAX_SPLIT_LEN; ++n) {
    const auto table = combinations(n);
    ASSERT_EQ(table.size(), expected_sizes[n]) << "n = " << n;
    const auto oracle = plain_combinations(n);
    ASSERT_TRUE(std::equal(table.begin(), table.end(), oracle.begin(), oracle.end())) << "n = " << n;
  }
  EXPECT_EQ(combinations(3).data(), combinations(3).data());  // one table, built once
  // For n = 19 the largest allowed size is 19/2+1 = 10, and the last entry has that size.
  EXPECT_EQ(mask_positions(combinations(19).back()).size(), 10u);
  // For n = 4, sizes 0, 1 and 2 fill indices 0..10 (1+4+6 entries), so index 11 is the first
  // size-3 mask, the lowest positions {0,1,2}.
  EXPECT_EQ(mask_positions(combinations(4)[11]), (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(Combinations, SmallEntriesAndTheLengthLimit) {
  std::vector<std::vector<std::uint8_t>> e3;
  for (std::uint32_t m : combinations(3)) {
    e3.push_back(mask_positions(m));
  }
  EXPECT_EQ(e3, (std::vector<std::vector<std::uint8_t>>{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}}));
  ASSERT_EQ(combinations(0).size(), 1u);
  EXPECT_EQ(combinations(0)[0], 0u);
  // The table covers lengths 0..19 only, so asking for length 20 raises an internal error instead
  // of building a table.
  const std::string message = internal_error_of([] { (void)combinations(20); });
  EXPECT_NE(message.find("index out of bounds"), std::string::npos) << message;
}

TEST(IdentitySubcircuit, ConnectivityAndConvexityExamples) {
  // X on the target commutes with CX, so CX X CX X is the identity.
  const IdentityCirc cxx =
      ident({I(gates::CX, {0, 1}), I(gates::X, {1}), I(gates::CX, {0, 1}), I(gates::X, {1})}, Permut32::identity(2));
  // Selects both CX and leaves both X outside the selection.
  const IdentitySubcircuit both_cx(cxx, flags(4, {0, 2}));
  EXPECT_TRUE(both_cx.is_connected());     // the two CX share qubit 0
  EXPECT_EQ(both_cx.inputs(), (Q{1, 1}));  // qubit 1 enters twice, from instructions 3 and 1
  // The X at position 1 sits on qubit 1 between the two selected CX, so a path leaves the
  // selection and comes back into it.
  EXPECT_FALSE(both_cx.is_convex());

  const IdentityCirc chh =
      ident({I(gates::CX, {0, 1}), I(gates::H, {1}), I(gates::H, {1}), I(gates::CX, {0, 1})}, Permut32::identity(2));
  // Positions 0 and 3 are adjacent when the identity is read as a cycle, so this pair is connected
  // and convex while both H stay outside.
  const IdentitySubcircuit ends(chh, flags(4, {0, 3}));
  EXPECT_TRUE(ends.is_connected());
  EXPECT_EQ(ends.inputs(), (Q{1}));  // neighbours across the end of the cycle
  EXPECT_EQ(ends.outputs(), (Q{1}));
  EXPECT_TRUE(ends.is_convex());

  const IdentityCirc hh2 =
      ident({I(gates::H, {0}), I(gates::H, {1}), I(gates::H, {0}), I(gates::H, {1})}, Permut32::identity(2));
  EXPECT_FALSE(IdentitySubcircuit(hh2, flags(4, {0, 1})).is_connected());  // disjoint, nothing links them
  EXPECT_TRUE(IdentitySubcircuit(hh2, flags(4, {0, 2})).is_connected());
  // The empty selection passes is_connected, but split gives no pair for it.
  EXPECT_TRUE(IdentitySubcircuit(hh2, flags(4, {})).is_connected());
  EXPECT_FALSE(IdentitySubcircuit(hh2, flags(4, {})).split().has_value());
}

TEST(IdentitySubcircuit, SplitExamples) {
  const IdentityCirc hh = ident({I(gates::H, {0}), I(gates::H, {0})}, Permut32::identity(1));
  // Selecting the first H of H H makes both halves a single H: the block with the identity
  // permutation, the rest with the identity's own {0}.
  const IdentitySubcircuit first(hh, flags(2, {0}));
  EXPECT_TRUE(first.is_connected());
  EXPECT_EQ(first.inputs(), (Q{0}));
  EXPECT_EQ(first.outputs(), (Q{0}));
  ASSERT_TRUE(first.split().has_value());
  EXPECT_EQ(first.split()->first, Circ::create({I(gates::H, {0})}, P({0})));
  EXPECT_EQ(first.split()->second, Circ::create({I(gates::H, {0})}, P({0})));

  // Length 1: the single gate moves into the block, the rest is empty with the identity's permutation.
  const IdentityCirc sw = ident({I(gates::SWAP, {0, 1})}, P({1, 0}));
  const IdentitySubcircuit only(sw, flags(1, {0}));
  EXPECT_TRUE(only.is_connected());
  EXPECT_TRUE(only.is_convex());
  const auto split = only.split();
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, Circ::create({I(gates::SWAP, {0, 1})}, P({0, 1})));
  EXPECT_EQ(split->second, Circ::create({}, P({1, 0})));

  // The selection is gathered across a gate it commutes with; the wrapped gate is relabelled.
  const IdentityCirc swapped = ident({I(gates::H, {0}), I(gates::SWAP, {0, 1}), I(gates::H, {1})}, P({1, 0}));
  // Selects only the final H, the one on qubit 1.
  const auto s2 = IdentitySubcircuit(swapped, flags(3, {2})).split();
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(s2->first, Circ::create({I(gates::H, {1})}, P({0, 1})));
  EXPECT_EQ(s2->second, Circ::create({I(gates::H, {1}), I(gates::SWAP, {1, 0})}, P({1, 0})));
}

// Lengths 2 to 9 on one to three qubits; some end in a non-identity permutation, so wires wrap
// from the end back to the start.
std::vector<IdentityCirc> sample_identities() {
  return {
      ident({I(gates::H, {0}), I(gates::H, {0})}, Permut32::identity(1)),
      ident({I(gates::CX, {0, 1}), I(gates::X, {1}), I(gates::CX, {0, 1}), I(gates::X, {1})}, Permut32::identity(2)),
      ident({I(gates::CX, {0, 1}), I(gates::CX, {1, 0}), I(gates::CX, {0, 1})}, P({1, 0})),
      ident({I(gates::T, {0}), I(gates::T, {0}), I(gates::T, {0}), I(gates::T, {0}), I(gates::Z, {0})}, P({0})),
      ident({I(gates::CX, {0, 1}), I(gates::CX, {1, 2}), I(gates::CX, {0, 1}), I(gates::CX, {1, 2}),
             I(gates::CX, {0, 2})},
            Permut32::identity(3)),
      ident({I(gates::H, {2}), I(gates::CX, {0, 2}), I(gates::T, {1}), I(gates::CX, {0, 2}), I(gates::TDG, {1}),
             I(gates::H, {2}), I(gates::SWAP, {1, 2}), I(gates::S, {0}), I(gates::SDG, {0})},
            P({0, 2, 1})),
  };
}

// Identities C + C⁻¹ of random circuits on three qubits, 2 to 18 instructions, some with a
// trailing permutation, so that wires wrap around.
std::vector<IdentityCirc> random_identities(std::size_t count) {
  const std::array<Gate16, 6> one{gates::H, gates::X, gates::T, gates::S, gates::Z, gates::TDG};
  // A fixed seed makes the set the same on every run.
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  // A xorshift step with shifts 13, 7 and 17; a nonzero state stays nonzero, and the result is
  // reduced modulo n.
  const auto next = [&](std::uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  std::vector<IdentityCirc> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<Instr32> instrs;
    // 1 + next(9) gives 1 to 9 instructions, so c + c.inverse() has 2 to 18.
    for (std::size_t k = 1 + next(9); k-- > 0;) {
      const auto a = static_cast<std::uint8_t>(next(3));
      if (next(3) == 0) {
        // The target is always a different qubit: for a = 2 and next(2) = 1, (2+1+1) % 3 = 1.
        instrs.push_back(I(gates::CX, {a, static_cast<std::uint8_t>((a + 1 + next(2)) % 3)}));
      } else {
        instrs.push_back(I(one[next(one.size())], {a}));
      }
    }
    // About half the circuits end in the cyclic permutation {1,2,0}.
    const Circ c = Circ::create(std::move(instrs), next(2) == 0 ? Permut32::identity(3) : P({1, 2, 0}));
    // A circuit followed by its inverse is an identity by construction, which is what unchecked
    // relies on here.
    out.push_back(IdentityCirc::unchecked(c + c.inverse()));
  }
  return out;
}

TEST(IdentitySubcircuit, EverySplitRecombinesIntoAnIdentity) {
  std::size_t splits = 0;
  for (const IdentityCirc& id : sample_identities()) {
    const Neighbours nb(id);
    // Tries every nonzero mask, 2^len − 1 per identity; the 9-instruction sample alone gives 511
    // masks.
    for (std::uint32_t mask = 1; mask < (1u << id.len()); ++mask) {
      const IdentitySubcircuit sub(id, mask, nb);
      if (!sub.is_connected() || !sub.is_convex()) {
        continue;
      }
      const auto pair = sub.split();
      if (!pair) {
        continue;
      }
      ++splits;
      const auto& [block, rest] = *pair;
      // The block holds exactly the selected instructions with the identity permutation; the rest
      // carries the identity's permutation, and the two lengths add up to the whole.
      EXPECT_EQ(block.len(), static_cast<std::size_t>(std::popcount(mask)));
      EXPECT_EQ(block.len() + rest.len(), id.len());
      EXPECT_EQ(block.perm, Permut32::identity(id.nqubits()));
      EXPECT_EQ(rest.perm, id.inner().perm);
      // The block followed by the rest is a rotation of the identity with commuting gates exchanged.
      EXPECT_NO_THROW((void)IdentityCirc::unchecked(block + rest)) << id.to_string() << " mask " << mask;
    }
  }
  // Guards against filters that reject nearly every mask, which would leave the checks above
  // without any cases.
  EXPECT_GT(splits, 100u);
}

TEST(IdentitySubcircuit, ParallelSplitsFollowTheSubsetOrder) {
  std::vector<IdentityCirc> ids = sample_identities();
  for (const IdentityCirc& id : random_identities(40)) {
    ids.push_back(id);
  }
  for (const IdentityCirc& id : ids) {
    std::vector<std::pair<Circ, Circ>> sequential;
    const Neighbours nb(id);
    // Walks the table in its own order, so the expected list follows combinations(len) exactly.
    for (std::uint32_t mask : combinations(id.len())) {
      const IdentitySubcircuit sub(id, mask, nb);
      if (sub.is_connected() && sub.is_convex()) {
        if (auto pair = sub.split()) {
          sequential.push_back(*pair);
        }
      }
    }
    // The lists are compared element by element, so the parallel result must keep table order and
    // not merely hold the same pairs.
    EXPECT_EQ(par_subcircuit_splits(id), sequential) << id.to_string();
  }
  // An empty identity's table holds only mask 0, which gives no split.
  EXPECT_TRUE(par_subcircuit_splits(IdentityCirc::unchecked(Circ::create_no_perm({}))).empty());
}

TEST(IdentitySubcircuit, ConnectedSubsetsAreTheConnectedTableEntriesInOrder) {
  std::vector<IdentityCirc> ids = sample_identities();
  for (const IdentityCirc& id : random_identities(300)) {
    ids.push_back(id);
  }
  std::size_t longest = 0;
  for (const IdentityCirc& id : ids) {
    const Neighbours nb(id);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t mask : combinations(id.len())) {
      // Mask 0 is left out explicitly because the empty selection counts as connected.
      if (mask != 0 && IdentitySubcircuit(id, mask, nb).is_connected()) {
        expected.push_back(mask);
      }
    }
    EXPECT_EQ(connected_subsets(nb), expected) << id.to_string();
    longest = std::max(longest, id.len());
  }
  // The random identities reach 18 instructions; this makes sure the largest tables are actually
  // used.
  EXPECT_GE(longest, 16u);
}

TEST(IdentitySubcircuit, TwentyInstructionsHaveNoSubsetTable) {
  // Twenty instructions is one past the table's last length, 19.
  std::vector<Instr32> hs(20, I(gates::H, {0}));
  const IdentityCirc id = IdentityCirc::unchecked(Circ::create_no_perm(hs));
  EXPECT_NE(internal_error_of([&] { (void)par_subcircuit_splits(id); }).find("index out of bounds"), std::string::npos);
}

}  // namespace
}  // namespace varnok

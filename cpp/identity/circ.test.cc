/*
 * Tests Circ: the qubit checks in its constructors, cyclic indexing, its total order, the exact
 * bytes its hash covers, its text forms, the structural operations, and the canonical forms.
 * Random identities are built as a random circuit followed by its inverse, then relabelled and
 * rotated, to check that rotate_representative and representative do not change. A threaded test
 * checks that the per-thread scratch storage of the canonical search gives the same results as a
 * serial run.
 */
#include "identity/circ.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "identity/identity_circ.h"
#include "state/rng.h"

namespace varnok {
namespace {

Instr32 I(Gate16 gate, std::vector<std::uint8_t> qubits) { return Instr32::create(gate, qubits); }
Permut32 P(std::initializer_list<std::uint8_t> v) { return Permut32::from_iter(v); }

// Passes only if f throws InternalError with message_part inside its message; a normal return is
// recorded as a failure, and other exception types are not caught here.
template <class F>
void expect_internal_error(F&& f, const std::string& message_part) {
  try {
    f();
    ADD_FAILURE() << "expected InternalError containing \"" << message_part << "\"";
  } catch (const InternalError& e) {
    EXPECT_NE(std::string(e.what()).find(message_part), std::string::npos) << e.what();
  }
}

// Each instruction's text is followed by a space, so every expected string ends in one.
std::string names(const std::vector<Instr32>& instrs) {
  std::string s;
  for (const Instr32& i : instrs) {
    s += i.to_string() + " ";
  }
  return s;
}

/// A random circuit on n qubits over a gate set with non-self-inverse gates and SWAPs.
Circ random_circuit(Rng64& rng, unsigned n, unsigned ngates, bool with_perm) {
  static const Gate16 one[] = {gates::H, gates::X, gates::T, gates::S, gates::TDG};
  static const Gate16 two[] = {gates::CX, gates::CZ, gates::SWAP, gates::CS};
  std::vector<Instr32> instrs;
  for (unsigned g = 0; g < ngates; ++g) {
    const auto a = static_cast<std::uint8_t>(rng.next_u64() % n);
    if (n > 1 && rng.next_u64() % 2 == 0) {
      // b is drawn from n-1 values and then shifted up past a, so it is uniform over the qubits
      // other than a; for n = 3 and a = 1, draws 0 and 1 become qubits 0 and 2.
      auto b = static_cast<std::uint8_t>(rng.next_u64() % (n - 1));
      b = static_cast<std::uint8_t>(b >= a ? b + 1 : b);
      instrs.push_back(I(two[rng.next_u64() % 4], {a, b}));
    } else {
      instrs.push_back(I(one[rng.next_u64() % 5], {a}));
    }
  }
  // Every generated qubit is below n, so Circ::create's check cannot fail here whichever
  // permutation is picked.
  const auto& perms = Permut32::all(static_cast<std::uint8_t>(n));
  const Permut32 perm =
      with_perm ? perms[rng.next_u64() % perms.size()] : Permut32::identity(static_cast<std::uint8_t>(n));
  return Circ::create(std::move(instrs), perm);
}

/// A circuit followed by its inverse: an identity whose halves are unrelated to the canonical order.
Circ random_identity(Rng64& rng, unsigned n, unsigned half) {
  const Circ a = random_circuit(rng, n, half, true);
  return a + a.inverse();
}

// ---------------------------------------------------------------------------------------------
// Construction and queries

TEST(Circ, CreateChecksQubitsAgainstThePermutation) {
  // Qubit 2 is not below a two-entry permutation's length, so create fails; with three entries it
  // is accepted.
  expect_internal_error([] { (void)Circ::create({I(gates::CX, {0, 2})}, P({0, 1})); },
                        "Permutation length must be greater than the max qubit index.");
  EXPECT_EQ(Circ::create({I(gates::CX, {0, 2})}, P({0, 1, 2})).nqubits(), 3);
}

TEST(Circ, CreateNoPermCoversTheLargestQubit) {
  const Circ empty = Circ::create_no_perm({});
  // With no qubits used, the permutation has length 0 and a raw word of 0.
  EXPECT_EQ(empty.perm.raw, 0u);
  EXPECT_EQ(empty.nqubits(), 0);
  EXPECT_EQ(empty.len(), 0u);
  const Circ c = Circ::create_no_perm({I(gates::H, {0}), I(gates::H, {2})});
  EXPECT_EQ(c.perm, Permut32::identity(3));
  // Qubit 8 needs a width of 9, one more than the limit of 8.
  expect_internal_error([] { (void)Circ::create_no_perm({I(gates::H, {8})}); },
                        "Permutation length must be less than or equal to 8");
}

TEST(Circ, CyclicIndexing) {
  const Circ c = Circ::create_no_perm({I(gates::H, {0}), I(gates::X, {1}), I(gates::T, {2})});
  EXPECT_EQ(c.at_cyclic(-1), I(gates::T, {2}));
  EXPECT_EQ(c.at_cyclic(3), I(gates::H, {0}));
  // -7 % 3 is -1 in C++, raised by 3 to index 2.
  EXPECT_EQ(c.at_cyclic(-7), I(gates::T, {2}));
  // INT64_MIN % 3 is -2, so the expected index is 1; the remainder is corrected by adding n, which
  // avoids negating INT64_MIN.
  EXPECT_EQ(c.at_cyclic(INT64_MIN), c.at_cyclic(INT64_MIN % 3 + 3));
  expect_internal_error([] { (void)Circ::create_no_perm({}).at_cyclic(0); }, "remainder by zero");
}

TEST(Circ, OrderIsLengthThenInstructionsThenPermutationWord) {
  // The shorter circuit wins on length alone, although its h(1) and its permutation would sort
  // after the longer one's.
  const Circ shorter = Circ::create({I(gates::H, {1})}, P({1, 0}));
  const Circ longer = Circ::create({I(gates::H, {0}), I(gates::H, {0})}, P({0, 1}));
  EXPECT_LT(shorter, longer);
  // Qubit bytes before the gate handle: x(0) (handle 2) sorts before h(1) (handle 1).
  EXPECT_LT(Circ::create({I(gates::X, {0})}, P({0, 1})), Circ::create({I(gates::H, {1})}, P({0, 1})));
  // A missing second qubit (255) sorts after any qubit.
  EXPECT_LT(Circ::create({I(gates::CX, {0, 1})}, P({0, 1})), Circ::create({I(gates::H, {0})}, P({0, 1})));
  // Equal instructions: the packed word decides, so a shorter permutation wins.
  EXPECT_LT(Circ::create({I(gates::H, {0})}, P({0})), Circ::create({I(gates::H, {0})}, P({0, 1})));
  // Then the highest entry downwards: (0 2 1) ends in 1, (1 0 2) in 2.
  EXPECT_LT(Circ::create({I(gates::H, {0})}, P({0, 2, 1})), Circ::create({I(gates::H, {0})}, P({1, 0, 2})));
  // Equality needs the same permutation as well as the same instructions.
  EXPECT_EQ(longer, Circ::create({I(gates::H, {0}), I(gates::H, {0})}, P({0, 1})));
  EXPECT_NE(longer, Circ::create({I(gates::H, {0}), I(gates::H, {0})}, P({1, 0})));
}

TEST(Circ, HashIsSipHashOverTheFixedBytes) {
  const Circ c = Circ::create({I(gates::CX, {1, 0}), I(gates::H, {2})}, P({2, 0, 1}));
  std::vector<unsigned char> bytes;
  const auto put = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    bytes.insert(bytes.end(), b, b + n);
  };
  // The bytes are the instruction count as a size_t, then for each instruction its two-byte gate
  // handle, a size_t 2 (written for one-qubit h as well) and both slot bytes with 255 in h's
  // unused slot, then the four-byte permutation word, all in host byte order.
  const std::size_t count = 2, two = 2;
  put(&count, sizeof count);
  const std::uint16_t cx = 9, h = 1;
  const unsigned char q1[] = {1, 0}, q2[] = {2, 255};
  put(&cx, 2), put(&two, sizeof two), put(q1, 2);
  put(&h, 2), put(&two, sizeof two), put(q2, 2);
  const std::uint32_t word = c.perm.raw;
  put(&word, 4);
  EXPECT_EQ(c.hash_value(), siphash13(bytes.data(), bytes.size()));
}

TEST(Circ, TextForms) {
  const Circ c = Circ::create({I(gates::CX, {0, 1}), I(gates::H, {2})}, P({0, 1, 2}));
  EXPECT_EQ(c.to_string(), "Circuit { cx(0, 1) h(2) (0 1 2) }");
  EXPECT_EQ(c.debug(), "Circ { instrs: [cx(0, 1), h(2)], perm: (0 1 2) }");
  EXPECT_EQ(Circ::create_no_perm({}).to_string(), "Circuit { () }");
  EXPECT_EQ(Circ::create_no_perm({}).debug(), "Circ { instrs: [], perm: () }");
}

// ---------------------------------------------------------------------------------------------
// Structural operations

TEST(Circ, RotateMovesInstructionsAroundThePermutation) {
  const Circ c = Circ::create({I(gates::H, {0}), I(gates::CX, {0, 2}), I(gates::T, {1})}, P({1, 2, 0}));
  // inv(perm) = (2 0 1): h(0) -> h(2).
  EXPECT_EQ(names(c.rotate(1).instrs), "cx(0, 2) t(1) h(2) ");
  // A negative shift moves the last instruction to the front relabelled through perm, which sends
  // 1 to 2, so t(1) becomes t(2).
  EXPECT_EQ(names(c.rotate(-1).instrs), "t(2) h(0) cx(0, 2) ");
  EXPECT_EQ(c.rotate(0), c);
  // A full rotation relabels every instruction through inv(perm), which is permut by inv(perm),
  // since that conjugation leaves perm itself unchanged.
  EXPECT_EQ(c.rotate(3), c.permut(c.perm.inv()));
  EXPECT_EQ(c.rotate(-3), c.permut(c.perm));
  EXPECT_EQ(c.rotate(2).rotate(-2), c);
  // Shifts up to plus or minus the length are accepted; one beyond either end fails.
  expect_internal_error([&] { (void)c.rotate(4); }, "rotate: shift 4 is out of range for a circuit of 3 instructions");
  expect_internal_error([&] { (void)c.rotate(-4); }, "shift -4");
}

TEST(Circ, CompactQubitsCutsOnlyUnusedFixedTail) {
  // Qubit 2 is touched: nothing to cut.
  const Circ touched = Circ::create_no_perm({I(gates::H, {0}), I(gates::H, {2})});
  EXPECT_EQ(touched.compact_qubits().nqubits(), 3);
  // Only the permutation moves qubits: cut after its largest moved position.
  EXPECT_EQ(Circ::create({}, P({1, 0, 2, 3})).compact_qubits().perm, P({1, 0}));
  // Nothing is moved or touched, so the permutation is returned whole rather than cut to length 1.
  EXPECT_EQ(Circ::create({}, P({0, 1, 2})).compact_qubits().perm, P({0, 1, 2}));
  // h(0) touches qubit 0 but positions 1 and 2 move, so k = 3 cuts only the fixed position 3.
  EXPECT_EQ(Circ::create({I(gates::H, {0})}, P({0, 2, 1, 3})).compact_qubits().perm, P({0, 2, 1}));
}

TEST(Circ, RemoveSwapsFoldsSwapsIntoThePermutation) {
  const Circ twice = Circ::create({I(gates::SWAP, {0, 1}), I(gates::SWAP, {0, 1})}, P({1, 0}));
  EXPECT_EQ(twice.remove_swaps(), Circ::create({}, P({1, 0})));
  EXPECT_EQ(Circ::create_no_perm({I(gates::SWAP, {0, 1})}).remove_swaps(), Circ::create({}, P({1, 0})));
  // A gate after a swap moves to the other wire.
  const Circ after = Circ::create_no_perm({I(gates::SWAP, {0, 1}), I(gates::H, {0}), I(gates::CX, {1, 2})});
  // After the swap of 0 and 1, h(0) is relabelled to h(1) and cx(1, 2) to cx(0, 2), and the swap
  // is folded into the permutation (1 0 2).
  EXPECT_EQ(after.remove_swaps(), Circ::create({I(gates::H, {1}), I(gates::CX, {0, 2})}, P({1, 0, 2})));
}

TEST(Circ, RemoveSwapsRefusesQubitsOutsideAnUncheckedCircuit) {
  // Unchecked circuits (read back from storage) are not validated; a stray qubit must not index
  // past the relabelling map.
  const Circ bad = Circ::unchecked({Instr32{gates::SWAP, QArgs16{{0, 5}}}}, P({0, 1}));
  expect_internal_error([&] { (void)bad.remove_swaps(); }, "Permutation length must be greater");
  const Circ bad2 = Circ::unchecked({I(gates::H, {6})}, P({0, 1}));
  // rotate_representative loads its base through swap removal, so a stray qubit 6 is refused
  // there; compaction leaves the two-entry permutation whole because 6 + 1 is not shorter.
  expect_internal_error([&] { (void)bad2.rotate_representative(); }, "Permutation length must be greater");
  const Circ one_slot_swap = Circ::unchecked({Instr32{gates::SWAP, QArgs16{{0, 255}}}}, P({0, 1}));
  // A SWAP with its second slot unused is expected to fail with an index-out-of-bounds error when
  // that second argument is read.
  expect_internal_error([&] { (void)one_slot_swap.remove_swaps(); }, "Index out of bounds");
}

TEST(Circ, ReorderMovesOnlyPastDisjointLargerNeighbours) {
  // x(1) and h(0) share no qubit and h(0)'s key is smaller, so they are exchanged.
  EXPECT_EQ(names(Circ::create_no_perm({I(gates::X, {1}), I(gates::H, {0})}).reorder_instrs().instrs), "h(0) x(1) ");
  // x(0) and cx(0, 1) share qubit 0, so their order stays even though cx's key is smaller.
  EXPECT_EQ(names(Circ::create_no_perm({I(gates::X, {0}), I(gates::CX, {0, 1})}).reorder_instrs().instrs),
            "x(0) cx(0, 1) ");
  // h(0) passes h(2) but stops at cx(0, 1), which shares qubit 0.
  EXPECT_EQ(
      names(Circ::create_no_perm({I(gates::CX, {0, 1}), I(gates::H, {2}), I(gates::H, {0})}).reorder_instrs().instrs),
      "cx(0, 1) h(0) h(2) ");
  // Stops at the first neighbour that is not larger, even if a larger one lies beyond.
  EXPECT_EQ(names(Circ::create_no_perm({I(gates::H, {3}), I(gates::H, {0}), I(gates::H, {1})}).reorder_instrs().instrs),
            "h(0) h(1) h(3) ");
}

TEST(Circ, AddExtendsToTheLongerPermutation) {
  const Circ a = Circ::create({I(gates::H, {0})}, P({1, 0}));
  const Circ b = Circ::create({I(gates::T, {0}), I(gates::CX, {1, 2})}, P({0, 2, 1}));
  const Circ sum = a + b;
  EXPECT_EQ(sum.nqubits(), 3);
  // b's gates relabelled through inv(a's perm): qubits 0 and 1 exchange.
  EXPECT_EQ(names(sum.instrs), "h(0) t(1) cx(0, 2) ");
  EXPECT_EQ(sum.perm, P({2, 0, 1}));  // new[i] = t[s[i]] with s = (1 0 2), t = (0 2 1)
}

TEST(Circ, InstrsWithSwapsAppendsTheSortingSwaps) {
  // The permutation (2 0 1) is realised by two SWAP gates appended after the original
  // instructions.
  const Circ c = Circ::create({I(gates::H, {0})}, P({2, 0, 1}));
  EXPECT_EQ(names(c.instrs_with_swaps()), "h(0) swap(0, 2) swap(0, 1) ");
}

// ---------------------------------------------------------------------------------------------
// Canonical forms

TEST(Circ, RepresentativesOfTheEmptyCircuit) {
  // An empty circuit's base is empty, so every canonical form returns it unchanged and the
  // permutation found is the zero word.
  const Circ empty = Circ::create_no_perm({});
  EXPECT_EQ(empty.representative(), empty);
  const auto [rep, p] = empty.representative_with_perm();
  EXPECT_EQ(rep, empty);
  EXPECT_EQ(p.raw, 0u);
  EXPECT_EQ(empty.rotate_representative().inner(), empty);
}

TEST(Circ, RepresentativeWithPermKeepsTheSmallestWordAmongEqualCandidates) {
  // Both relabellings of two one-qubit h gates give the same circuit, so only the tie-break on the
  // raw word decides p.
  const Circ c = Circ::create_no_perm({I(gates::H, {0}), I(gates::H, {1})});
  const auto [rep, p] = c.representative_with_perm();
  EXPECT_EQ(rep, c);
  EXPECT_EQ(rep, c.representative());
  // (0 1) comes first in Heap order, but (1 0) has the smaller packed word.
  EXPECT_EQ(p, P({1, 0}));
}

TEST(Circ, RepresentativeIsTheSmallestRelabelling) {
  // The representative must equal c relabelled by the returned p and then reordered and compacted,
  // the same steps the search applies, and no relabelling of the three qubits may give a smaller
  // result.
  const Circ c = Circ::create_no_perm({I(gates::CX, {2, 0}), I(gates::H, {1})});
  const auto [rep, p] = c.representative_with_perm();
  EXPECT_EQ(rep, c.permut(p).reorder_instrs().compact_qubits());
  for (const Permut32 q : Permut32::all(3)) {
    EXPECT_LE(rep, c.permut(q).reorder_instrs().compact_qubits()) << q.to_string();
  }
  EXPECT_EQ(names(rep.instrs), "cx(0, 1) h(2) ");
}

TEST(Circ, RotateRepresentativeOfTwoHadamards) {
  // Both rotations of h(0) h(0) are the circuit itself, which is already the smallest relabelling.
  const Circ c = Circ::create_no_perm({I(gates::H, {0}), I(gates::H, {0})});
  EXPECT_EQ(c.rotate_representative().inner(), c);
}

TEST(Circ, RotateRepresentativeRefusesNonIdentities) {
  // A lone X is not an identity, so the IdentityCirc check in rotate_representative refuses it.
  expect_internal_error([] { (void)Circ::create_no_perm({I(gates::X, {0})}).rotate_representative(); },
                        "IdentityCirc: circuit is not identity");
  // Only swaps, and they do not cancel the permutation: empty after swap removal, non-identity perm.
  expect_internal_error([] { (void)Circ::create_no_perm({I(gates::SWAP, {0, 1})}).rotate_representative(); },
                        "IdentityCirc: circuit is not identity");
  // Swaps that do undo the permutation form an identity.
  const Circ undo = Circ::create({I(gates::SWAP, {0, 1})}, P({1, 0}));
  // The swap and the permutation (1 0) cancel: swap removal folds them into the identity (0 1)
  // with no gates.
  EXPECT_EQ(undo.rotate_representative().inner(), Circ::create({}, P({0, 1})));
}

TEST(Circ, RotateRepresentativeNeedsAnInstructionOnAQubit) {
  // A zero-qubit gate touches no qubit, so no candidate rotation starts on qubit 0 and the search
  // finds no best.
  ComplexMatrix one{1, 1, {QComplex{1.0, 0.0}}};
  const Gate16 g = Gate16::create("global_phase_one", {}, one);
  const Circ c = Circ::create_no_perm({Instr32::create(g, {}), Instr32::create(g, {})});
  expect_internal_error([&] { (void)c.rotate_representative(); }, "no instruction touches a qubit");
}

TEST(Circ, CanonicalFormsAreInvariantUnderRelabellingAndRotation) {
  Rng64 rng(2024);
  for (int round = 0; round < 150; ++round) {
    // Widths 1 to 4 and halves of 1 to 4 gates keep the full search over all permutations and
    // rotations small.
    const unsigned n = 1 + static_cast<unsigned>(rng.next_u64() % 4);
    const Circ id = random_identity(rng, n, 1 + static_cast<unsigned>(rng.next_u64() % 4));
    if (id.compact_qubits().remove_swaps().is_empty()) {
      continue;  // kept as it is: its width depends on where the swaps stood (test below)
    }
    const auto& perms = Permut32::all(static_cast<std::uint8_t>(n));
    const Permut32 q = perms[rng.next_u64() % perms.size()];
    // The shift is uniform over minus len to plus len, the whole range rotate accepts.
    const auto shift =
        static_cast<std::int64_t>(rng.next_u64() % (2 * id.len() + 1)) - static_cast<std::int64_t>(id.len());
    const IdentityCirc canon = id.rotate_representative();
    SCOPED_TRACE(id.to_string());
    EXPECT_EQ(id.permut(q).rotate_representative(), canon);
    EXPECT_EQ(id.rotate(shift).rotate_representative(), canon);
    EXPECT_EQ(id.representative(), id.permut(q).representative());
  }
}

TEST(Circ, SwapOnlyIdentitiesKeepTheirCompactedWidth) {
  // Compaction runs before swap removal and an empty result is returned as it is, so the width of a
  // swap-only identity depends on the qubits its swaps touched.
  EXPECT_EQ(
      Circ::create({I(gates::SWAP, {0, 1}), I(gates::SWAP, {1, 0})}, P({0, 1, 2})).rotate_representative().inner(),
      Circ::create({}, P({0, 1})));
  EXPECT_EQ(
      Circ::create({I(gates::SWAP, {2, 1}), I(gates::SWAP, {1, 2})}, P({0, 1, 2})).rotate_representative().inner(),
      Circ::create({}, P({0, 1, 2})));
}

// Four threads each canonicalise every input while the others run; each thread has its own
// scratch, and every thread's results must equal the serial ones in order.
TEST(Circ, CanonicalFormsAgreeAcrossThreads) {
  Rng64 rng(77);
  std::vector<Circ> inputs;
  for (int i = 0; i < 64; ++i) {
    // Widths cycle through 2, 3 and 4, so successive calls reuse scratch buffers sized for other
    // circuits.
    inputs.push_back(random_identity(rng, 2 + static_cast<unsigned>(i % 3), 3));
  }
  std::vector<IdentityCirc> serial;
  for (const Circ& c : inputs) {
    serial.push_back(c.rotate_representative());
  }
  std::vector<std::vector<IdentityCirc>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (const Circ& c : inputs) {
        results[t].push_back(c.rotate_representative());
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  for (const auto& r : results) {
    EXPECT_EQ(r, serial);
  }
}

}  // namespace
}  // namespace varnok

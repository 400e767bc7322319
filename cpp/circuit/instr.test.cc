/*
 * Tests the 32-bit instruction, which is a gate handle plus a two-slot qubit pack, together with
 * the pack itself. The checks cover construction and its exact error messages, text form, ordering
 * and equality, mask-based qubit queries, the first-use numbering check, relabelling through a
 * permutation, adjoint and the hash byte stream. Instructions are built either through `create`,
 * via `I`, or straight from slot bytes, via `raw`, so that the order and hash tests can reach
 * combinations `create` refuses.
 */
#include "circuit/instr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace varnok {
namespace {

// Every check of `create` applies, so a wrong qubit count or a repeated qubit throws here.
Instr32 I(Gate16 gate, std::vector<std::uint8_t> qubits) { return Instr32::create(gate, qubits); }

/// An instruction built from raw slot bytes, bypassing the checks of `create`.
Instr32 raw(std::uint16_t gate, std::uint8_t s0, std::uint8_t s1) { return Instr32{Gate16{gate}, QArgs16{{s0, s1}}}; }

/// A diagonal phase gate on `nqubits` qubits that no other test registers.
Gate16 fresh_phase_gate(unsigned nqubits) {
  // The atomic counter gives each call its own id even when tests run on several threads, so no
  // two gates share a name or an angle.
  static std::atomic<int> next{0};
  const int id = next++;
  // Ids 0, 1 and 2 give angles of 2.5, 2.501 and 2.502 radians.
  const double theta = 2.5 + 0.001 * id;  // away from the built-ins and their conjugates
  // The size is 2^nqubits; for 0 qubits n is 1, the loop below runs no times, and the matrix is
  // the single entry e^(i·theta).
  const std::size_t n = std::size_t{1} << nqubits;
  ComplexMatrix m{n, n, std::vector<QComplex>(n * n)};
  for (std::size_t k = 0; k + 1 < n; ++k) {
    m.at(k, k) = QComplex{1.0, 0.0};
  }
  // For 2 qubits n is 4, so entries (0,0), (1,1) and (2,2) are 1 and (3,3) carries the phase.
  m.at(n - 1, n - 1) = QComplex{std::cos(theta), std::sin(theta)};
  return Gate16::create("instr_test_gate_" + std::to_string(id), {}, std::move(m));
}

// Fails if `f` returns normally and compares the message exactly if it throws `InternalError`;
// exceptions of any other type propagate and fail the test.
template <class F>
void expect_internal_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected InternalError \"" << message << "\"";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(QArgs16, LengthIndexingAndPacking) {
  const std::uint8_t one[] = {3};
  const std::uint8_t two[] = {5, 2};
  const std::uint8_t three[] = {0, 1, 2};
  EXPECT_EQ(QArgs16::from_values({}).len(), 0u);
  EXPECT_EQ(QArgs16::from_values(one).len(), 1u);
  EXPECT_EQ(QArgs16::from_values(one).slots[1], QArgs16::UNUSED);
  EXPECT_EQ(QArgs16::from_values(two).len(), 2u);
  // The length is counted from slot 0, so a marker there hides a used-looking slot 1.
  EXPECT_EQ((QArgs16{{255, 3}}).len(), 0u) << "an unused slot 0 ends the arguments";
  // Three values cannot fit the two slots.
  EXPECT_THROW((void)QArgs16::from_values(three), InternalError);

  const QArgs16 cx = QArgs16::from_values(two);
  EXPECT_EQ(cx[0], 5);
  EXPECT_EQ(cx[1], 2);
  EXPECT_THROW((void)cx[2], InternalError);
  // Indexing is bounded by the length, not the slot count, so slot 1 of a one-qubit pack is out of
  // bounds even though it holds the marker.
  expect_internal_error([&] { (void)QArgs16::from_values(one)[1]; }, "Index out of bounds");
  expect_internal_error([] { (void)QArgs16{}[0]; }, "Index out of bounds");
}

TEST(Instr32, CreateChecksArityThenUniquenessThenTheMarker) {
  const Instr32 cx = I(gates::CX, {0, 1});
  EXPECT_EQ(cx.gate, gates::CX);
  EXPECT_EQ(cx.qargs, (QArgs16{{0, 1}}));
  EXPECT_EQ(I(gates::H, {3}).qargs, (QArgs16{{3, 255}}));

  expect_internal_error([] { (void)I(gates::CX, {2}); }, "Number of qubit arguments does not match gate arity");
  // Two distinct checks could fire here, and the arity message wins, which shows arity is checked
  // before uniqueness.
  expect_internal_error([] { (void)I(gates::H, {2, 2}); }, "Number of qubit arguments does not match gate arity");
  expect_internal_error([] { (void)I(gates::CX, {2, 2}); }, "Qubit arguments must be unique");
  expect_internal_error([] { (void)I(gates::H, {255}); }, "Qubit index 255 is reserved for unused slots");
  // A valid arity and distinct values still fail on the reserved marker 255, the last check.
  expect_internal_error([] { (void)I(gates::CX, {0, 255}); }, "Qubit index 255 is reserved for unused slots");
  // 254 is the highest qubit index accepted.
  EXPECT_EQ(I(gates::H, {254}).qargs.slots[0], 254);

  const Gate16 three = fresh_phase_gate(3);
  EXPECT_EQ(three.nqargs(), 3u);
  // The gate's arity is 3, but the pack has only two slots, so `create` refuses it.
  EXPECT_THROW((void)I(three, {0, 1, 2}), InternalError) << "an instruction holds at most two qubits";
}

TEST(Instr32, TextForm) {
  const Gate16 none = fresh_phase_gate(0);
  EXPECT_EQ(I(gates::CX, {0, 1}).to_string(), "cx(0, 1)");
  EXPECT_EQ(I(gates::H, {2}).to_string(), "h(2)");
  // Handle 17 displays with its parameter, so the qubit list follows a parenthesised angle.
  EXPECT_EQ(I(Gate16{17}, {0}).to_string(), "rz(pi/3)(0)");
  EXPECT_EQ(I(gates::SWAP, {200, 7}).to_string(), "swap(200, 7)");
  // A zero-qubit instruction prints empty parentheses after the gate's display name.
  EXPECT_EQ(I(none, {}).to_string(), none.display() + "()");
}

TEST(Instr32, OrderIsSlotBytesThenGateHandle) {
  // An independent statement of the order: (slot 0, slot 1, gate) as unsigned numbers.
  std::vector<Instr32> all;
  // The values include the marker 255 and the extreme handles 0 and 65535, which only `raw` can
  // place.
  for (std::uint8_t s0 : {0, 1, 7, 200, 254, 255}) {
    for (std::uint8_t s1 : {0, 1, 254, 255}) {
      for (std::uint16_t g : {0, 1, 9, 255, 256, 65535}) {
        all.push_back(raw(g, s0, s1));
      }
    }
  }
  const auto key = [](const Instr32& x) { return std::make_tuple(x.qargs.slots[0], x.qargs.slots[1], x.gate.idx); };
  for (const Instr32& a : all) {
    for (const Instr32& b : all) {
      // `ASSERT` stops at the first mismatch instead of reporting up to 20736 pairs, and prints
      // both keys.
      ASSERT_EQ(a < b, key(a) < key(b)) << a.key() << " vs " << b.key();
      ASSERT_EQ(a == b, key(a) == key(b)) << a.key() << " vs " << b.key();
    }
  }

  std::vector<Instr32> v = {I(gates::H, {1}), I(gates::CX, {0, 1}), I(gates::H, {0})};
  std::sort(v.begin(), v.end());
  // The keys are (0,1), (0,255) and (1,255), so CX sorts first and the two H instructions follow
  // by slot 0.
  EXPECT_EQ(v, (std::vector<Instr32>{I(gates::CX, {0, 1}), I(gates::H, {0}), I(gates::H, {1})}));
  // Slot 1 of CX is 254, below the marker 255 in H's slot 1.
  EXPECT_LT(I(gates::CX, {0, 254}), I(gates::H, {0})) << "an unused slot sorts after every qubit";
  EXPECT_LT(I(gates::X, {0}), I(gates::H, {1})) << "slots decide before the gate";
  EXPECT_LT(I(gates::H, {0}), I(gates::X, {0})) << "the gate breaks ties";
  EXPECT_NE(I(gates::H, {0}), I(gates::X, {0}));
}

TEST(Instr32, QubitQueries) {
  const Gate16 none = fresh_phase_gate(0);
  const Instr32 g = I(none, {});
  const Instr32 cx52 = I(gates::CX, {5, 2});
  const Instr32 h3 = I(gates::H, {3});

  // Each qubit sets bit q mod 8, so qubits 0 and 3 give 1 + 8 = 9.
  EXPECT_EQ(I(gates::CX, {0, 3}).arg_mask(), 9);
  EXPECT_EQ(I(gates::H, {9}).arg_mask(), 2) << "bit 9 mod 8";
  EXPECT_EQ(I(gates::H, {7}).arg_mask(), 128);
  EXPECT_EQ(g.arg_mask(), 0);

  EXPECT_TRUE(I(gates::CX, {0, 1}).disjoint(I(gates::H, {2})));
  EXPECT_FALSE(I(gates::CX, {0, 1}).disjoint(I(gates::H, {1})));
  // Disjointness is judged on the masks, so qubits that are equal mod 8 count as shared.
  EXPECT_FALSE(I(gates::H, {8}).disjoint(I(gates::H, {0}))) << "qubits 8 and 0 share a mask bit";
  EXPECT_TRUE(g.disjoint(g));
  EXPECT_TRUE(g.disjoint(cx52));

  EXPECT_EQ(cx52.largest_qubit(), 5);
  EXPECT_EQ(I(gates::CX, {2, 200}).largest_qubit(), 200);
  // An instruction with no qubits reports 0.
  EXPECT_EQ(g.largest_qubit(), 0);

  // The result is the slot index, not the qubit.
  EXPECT_EQ(cx52.position_of_qubit(5), 0u);
  EXPECT_EQ(cx52.position_of_qubit(2), 1u);
  EXPECT_EQ(cx52.position_of_qubit(7), std::nullopt);
  EXPECT_EQ(h3.position_of_qubit(255), std::nullopt) << "unused slots are not qubits";
  EXPECT_EQ(g.position_of_qubit(255), std::nullopt);
}

// A mask bit marks a known qubit. By these cases, a qubit whose bit (q mod 8) is already set
// passes unchanged, and an unknown qubit passes only if it equals the lowest clear bit, which then
// gets set. Otherwise the result is nullopt. For example, CX(2,0) with 0b11: 2 is the lowest clear
// bit, giving 0b111, and 0 is known.
TEST(Instr32, PassMaskIntroducesQubitsInIncreasingOrder) {
  const Gate16 none = fresh_phase_gate(0);
  const struct {
    Instr32 instr;
    std::uint8_t mask;
    std::optional<std::uint8_t> want;
  } cases[] = {
      {I(gates::H, {0}), 0, 1},
      {I(gates::H, {1}), 0, std::nullopt},
      {I(gates::CX, {0, 1}), 0, 0b11},
      {I(gates::CX, {1, 0}), 0, std::nullopt},
      {I(gates::CX, {0, 2}), 0, std::nullopt},
      {I(gates::CX, {2, 0}), 0b11, 0b111},
      {I(gates::CX, {3, 0}), 0b11, std::nullopt},
      {I(gates::CX, {1, 0}), 0b11, 0b11},  // known qubits leave the mask unchanged
      {I(gates::H, {2}), 0b1011, 0b1111},  // the lowest clear bit, not the next above the highest
      {I(gates::H, {4}), 0b1011, std::nullopt},
      {I(none, {}), 0b101, 0b101},
      {I(gates::H, {7}), 0x7f, 0xff},
      {I(gates::H, {8}), 0x7f, 0x7f},  // 8 aliases the known qubit 0
      {I(gates::H, {8}), 0xfe, std::nullopt},
      {I(gates::H, {9}), 0xff, 0xff},
  };
  // A failure prints the instruction and the input mask so the failing case is identifiable.
  for (const auto& c : cases) {
    EXPECT_EQ(c.instr.pass_mask(c.mask), c.want) << c.instr.to_string() << " with mask " << int(c.mask);
  }
}

// The circuit first uses qubits in the order 2, 0, 1, 3, so only the permutation sending 2→0, 0→1,
// 1→2 and 3→3 numbers them by first use.
TEST(Instr32, PassMaskAcceptsOnlyTheFirstUseNumbering) {
  // Of all relabellings of a circuit, exactly the one numbering qubits by first use passes throughout.
  const std::vector<Instr32> circuit = {I(gates::H, {2}), I(gates::CX, {2, 0}), I(gates::CX, {1, 3}), I(gates::H, {0})};
  int passing = 0;
  // Iterates all 24 permutations of four qubits.
  for (Permut32 p : Permut32::all(4)) {
    std::vector<std::uint8_t> first_use;
    std::optional<std::uint8_t> mask = 0;
    for (const Instr32& instr : circuit) {
      const Instr32 relabelled = instr.apply_permutation(p);
      for (unsigned i = 0; i < relabelled.qargs.len(); ++i) {
        const std::uint8_t q = relabelled.qargs[i];
        if (std::find(first_use.begin(), first_use.end(), q) == first_use.end()) {
          first_use.push_back(q);
        }
      }
      // Once a step fails, the mask stays nullopt for the rest of the circuit.
      if (mask) {
        mask = relabelled.pass_mask(*mask);
      }
    }
    // First-use order is computed independently of `pass_mask` to compare against it.
    const bool in_order = first_use == std::vector<std::uint8_t>{0, 1, 2, 3};
    EXPECT_EQ(mask.has_value(), in_order) << p.to_string();
    if (mask) {
      EXPECT_EQ(*mask, 0b1111);
      EXPECT_EQ(p, Permut32::from_iter({1, 2, 0, 3}));
      ++passing;
    }
  }
  EXPECT_EQ(passing, 1);
}

TEST(Instr32, ApplyPermutationRelabelsUsedSlots) {
  const Gate16 none = fresh_phase_gate(0);
  const struct {
    Instr32 instr;
    Permut32 perm;
    Instr32 want;
  } cases[] = {
      {I(gates::CX, {0, 1}), Permut32::from_iter({1, 0}), I(gates::CX, {1, 0})},
      {I(gates::H, {2}), Permut32::from_iter({1, 0}), I(gates::H, {0})},  // past the length reads 0
      {I(gates::H, {1}), Permut32::from_iter({1, 0}), I(gates::H, {0})},
      {I(gates::CX, {2, 0}), Permut32::from_iter({1, 2, 0}), I(gates::CX, {0, 1})},
      {I(gates::SWAP, {7, 3}), Permut32::from_iter({7, 6, 5, 4, 3, 2, 1, 0}), I(gates::SWAP, {0, 4})},
      {I(none, {}), Permut32::from_iter({1, 0}), I(none, {})},
  };
  for (const auto& c : cases) {
    const Instr32 got = c.instr.apply_permutation(c.perm);
    EXPECT_EQ(got, c.want) << c.instr.to_string() << " through " << c.perm.to_string() << " gave " << got.to_string();
    // `permut` must give the same result as `apply_permutation`.
    EXPECT_EQ(c.instr.permut(c.perm), got);
  }
  // Unused slots keep the marker rather than being mapped.
  EXPECT_EQ(I(gates::H, {1}).apply_permutation(Permut32::from_iter({1, 0})).qargs.slots[1], QArgs16::UNUSED);

  // Under {1,0}, 1 maps to 0 and 2, past the end, also reads 0, so the result repeats qubit 0 and
  // the uniqueness check fires.
  expect_internal_error([] { (void)I(gates::CX, {1, 2}).apply_permutation(Permut32::from_iter({1, 0})); },
                        "Qubit arguments must be unique");
  // Even an identity of length 8 rejects qubit 8, since permutation lookups accept only indices
  // below 8.
  expect_internal_error([] { (void)I(gates::H, {8}).apply_permutation(Permut32::identity(8)); },
                        "assertion failed: idx < 8");
  expect_internal_error([] { (void)I(gates::CX, {0, 200}).apply_permutation(Permut32::identity(2)); },
                        "assertion failed: idx < 8");
}

TEST(Instr32, AdjointKeepsTheQubitSlots) {
  EXPECT_EQ(I(gates::S, {0}).adjoint(), I(gates::SDG, {0}));
  EXPECT_EQ(I(gates::T, {3}).adjoint(), I(gates::TDG, {3}));
  EXPECT_EQ(I(gates::CX, {0, 1}).adjoint(), I(gates::CX, {0, 1}));
  // Handle 12 maps to 13, and the slots are unchanged.
  EXPECT_EQ(I(Gate16{12}, {4, 1}).adjoint(), I(Gate16{13}, {4, 1}));  // cs -> csdg
}

// The handle is fed as two little-endian bytes (0x0109 gives 09 01), then the slot count 2 at
// pointer width, then both slot bytes, marker included.
TEST(Instr32, HashFeedsTheHandleThenBothSlotsWithTheirCount) {
  const Instr32 h3 = raw(0x0109, 3, 255);
  SipHasher13 got;
  h3.hash(got);
  std::vector<std::uint8_t> bytes = {0x09, 0x01, 0x02};
  // The 0x02 plus these zeros spell 2 as a little-endian size_t.
  bytes.insert(bytes.end(), sizeof(std::size_t) - 1, 0x00);  // the count 2 at pointer width
  bytes.push_back(3);
  bytes.push_back(255);
  // The streamed hash must equal a one-shot hash over the same bytes.
  EXPECT_EQ(got.finish(), siphash13(bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace varnok

#include "search/checked_equivalence.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "state/rng.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/testing.h"

namespace varnok {
namespace {

Instr32 one(Gate16 g, std::uint8_t q) { return Instr32{g, QArgs16{{q, QArgs16::UNUSED}}}; }
Instr32 two(Gate16 g, std::uint8_t a, std::uint8_t b) { return Instr32{g, QArgs16{{a, b}}}; }

/// A map on one qubit holding the empty-circuit class and, under each circuit's true key, a class
/// whose single member is the given (possibly unrelated) circuit: maps that lie about their classes.
struct Planted {
  Evaluator ev;
  RawECCs map;

  explicit Planted(std::uint64_t seed) : ev(make_ev(seed)), map(RawECCs::create(ev)) {}
  static Evaluator make_ev(std::uint64_t seed) {
    Rng64 rng(seed);
    return Evaluator::from_random(1, rng);
  }
  /// Puts a class under the key of `key_of`, with one member per circuit of `members`.
  void plant(const std::vector<Instr32>& key_of, const std::vector<std::vector<Instr32>>& members) {
    const Permut32 id = Permut32::identity(1);
    std::vector<CircTriple> triples;
    for (const auto& circuit : members) {
      AliasList l = ALIAS_NIL;
      for (const Instr32& i : circuit) {
        l = map.shared_arena()->cons(i, l);
      }
      triples.push_back(CircTriple{id, l, id});
    }
    const auto size = static_cast<std::uint32_t>(members.front().size());
    map.mutable_classes().put(ev.evaluate(key_of).key.hash_value(), size, {}, {}, triples);
  }
};

const Instr32 H0 = one(gates::H, 0), X0 = one(gates::X, 0), Z0 = one(gates::Z, 0), T0 = one(gates::T, 0);

// ---------------------------------------------------------------------------------------------
// Masks

TEST(RetainByMasksTest, BackMaskBitZeroIsTheLastInstruction) {
  const std::vector<Instr32> list{H0, T0, X0};
  std::vector<Instr32> a = list, b = list;
  EXPECT_EQ(retain_by_masks(a, 0b110, 0b111), 1u);
  EXPECT_EQ(a, (std::vector<Instr32>{T0, X0}));
  EXPECT_EQ(retain_by_masks(b, 0b111, 0b110), 1u);
  EXPECT_EQ(b, (std::vector<Instr32>{H0, T0}));
  std::vector<Instr32> c = list;
  EXPECT_EQ(retain_by_masks(c, 0b101, 0b011), 2u);  // the front mask drops index 1, the back mask index 0
  EXPECT_EQ(c, (std::vector<Instr32>{X0}));
  std::vector<Instr32> empty;
  EXPECT_EQ(retain_by_masks(empty, 0, 0), 0u);
}

TEST(FrontSurfaceGatesIndexedTest, MaskedOutInstructionsNeitherQualifyNorHide) {
  const std::vector<Instr32> list{H0, two(gates::CX, 0, 1), one(gates::T, 1), one(gates::S, 2)};
  using Entries = std::vector<std::pair<Instr32, std::size_t>>;
  EXPECT_EQ(front_surface_gates_indexed(list, 0b1111), (Entries{{H0, 0}, {one(gates::S, 2), 3}}));
  // Without h(0), cx(0, 1) is in front; t(1) stays behind it.
  EXPECT_EQ(front_surface_gates_indexed(list, 0b1110), (Entries{{two(gates::CX, 0, 1), 1}, {one(gates::S, 2), 3}}));
  EXPECT_EQ(front_surface_gates_indexed(list, 0b1100), (Entries{{one(gates::T, 1), 2}, {one(gates::S, 2), 3}}));
}

TEST(ReduceEquivalenceFrontTest, StripsSharedFrontsPassAfterPass) {
  const std::vector<Instr32> l1{H0, T0, one(gates::X, 1)}, l2{H0, T0, one(gates::S, 1)};
  // h(0) goes in the first pass; t(0), exposed by it, in the second.
  EXPECT_EQ(reduce_equivalence_front(l1, l2), (std::pair<std::uint64_t, std::uint64_t>{0b100, 0b100}));
  // Nothing in common: full masks, and reduce_equivalence removes nothing.
  const std::vector<Instr32> l3{X0, one(gates::H, 1)};
  EXPECT_EQ(reduce_equivalence_front(l3, l2), (std::pair<std::uint64_t, std::uint64_t>{0b11, 0b111}));
  EccMember c1{l3, Permut32::identity(2)}, c2{l2, Permut32::identity(2)};
  EXPECT_EQ(reduce_equivalence(c1, c2), 0u);
  EXPECT_EQ(c1.instrs, l3);
  EXPECT_EQ(c2.instrs, l2);
}

TEST(ReduceEquivalenceTest, BacksAreComparedAfterTheTrailingPermutation) {
  // t(1) at the back of circuit 1 becomes t(0) after its swap, as circuit 2 ends.
  EccMember c1{{H0, one(gates::T, 1)}, Permut32::from_iter({1, 0})};
  EccMember c2{{one(gates::S, 1), T0}, Permut32::identity(2)};
  EXPECT_EQ(reduce_equivalence(c1, c2), 1u);
  EXPECT_EQ(c1.instrs, (std::vector<Instr32>{H0}));
  EXPECT_EQ(c2.instrs, (std::vector<Instr32>{one(gates::S, 1)}));
  EXPECT_EQ(c1.perm, Permut32::from_iter({1, 0}));
}

TEST(ReduceEquivalenceTest, UnequalRemovalsAreAnError) {
  EccMember c1{{H0, H0}, Permut32::identity(1)}, c2{{H0}, Permut32::identity(1)};
  EXPECT_EQ(internal_error_of([&] { (void)reduce_equivalence(c1, c2); }), "mask1f: 2, mask1b: 2, mask2f: 0, mask2b: 0");
}

TEST(MaskTest, SixtyFourInstructionsOrMoreAreRefusedNotWrapped) {
  const std::vector<Instr32> fits(63, H0), too_long(64, H0), longer(70, H0);
  EXPECT_EQ(reduce_equivalence_front(fits, fits).first, 0u);  // everything pairs off
  std::vector<Instr32> kept = fits;
  EXPECT_EQ(retain_by_masks(kept, ~std::uint64_t{0}, ~std::uint64_t{0}), 0u);
  const std::string message = "Equivalence masks cover at most 63 instructions, got 64";
  EXPECT_EQ(internal_error_of([&] { (void)reduce_equivalence_front(too_long, fits); }), message);
  EXPECT_EQ(internal_error_of([&] { (void)reduce_equivalence_front(fits, too_long); }), message);
  EXPECT_EQ(internal_error_of([&] { (void)front_surface_gates_indexed(too_long, ~std::uint64_t{0}); }), message);
  std::vector<Instr32> list = longer;
  EXPECT_EQ(internal_error_of([&] { (void)retain_by_masks(list, ~std::uint64_t{0}, 0b1); }),
            "Equivalence masks cover at most 63 instructions, got 70");
  EXPECT_EQ(list, longer);  // untouched
  EccMember c1{too_long, Permut32::identity(1)}, c2{fits, Permut32::identity(1)};
  EXPECT_EQ(internal_error_of([&] { (void)reduce_equivalence(c1, c2); }), message);
}

// ---------------------------------------------------------------------------------------------
// export_equivalence

TEST(ExportEquivalenceTest, AnEqualMemberGivesTwoEmptyLists) {
  Planted p(1);
  p.plant({X0}, {{X0}, {H0, Z0, H0}});
  const Permut32 id = Permut32::identity(1);
  const std::vector<Instr32> query{X0};
  const auto [c1, c2] = export_equivalence(p.map, *p.map.find(p.ev.evaluate(query).key.hash_value()), id, query, id);
  EXPECT_EQ(c1, (EccMember{{}, id}));
  EXPECT_EQ(c2, (EccMember{{}, id}));
}

TEST(ExportEquivalenceTest, TheFirstMemberSharingAGateWins) {
  Planted p(2);
  // h z h shares h(0) with the query and comes before the member equal to it.
  p.plant({X0}, {{H0, Z0, H0}, {H0, T0, T0, T0, T0, H0}});
  const Permut32 id = Permut32::identity(1);
  const std::vector<Instr32> query{H0, T0, T0, T0, T0, H0};
  const ClassView a = *p.map.find(p.ev.evaluate(std::vector{X0}).key.hash_value());
  const auto [c1, c2] = export_equivalence(p.map, a, id, query, id);
  EXPECT_EQ(c1, (EccMember{{Z0}, id}));
  EXPECT_EQ(c2, (EccMember{{T0, T0, T0, T0}, id}));
}

TEST(ExportEquivalenceTest, NoQualifyingMemberIsAnError) {
  Planted p(3);
  p.plant({X0}, {{X0}, {H0, Z0, H0}});
  const Permut32 id = Permut32::identity(1);
  const ClassView a = *p.map.find(p.ev.evaluate(std::vector{X0}).key.hash_value());
  const std::vector<Instr32> query{one(gates::Y, 0), Z0};
  EXPECT_EQ(internal_error_of([&] { (void)export_equivalence(p.map, a, id, query, id); }),
            "No equivalence found during export_equivalence: x(0) (0), h(0) z(0) h(0) (0) = y(0), z(0) (0)");
}

// ---------------------------------------------------------------------------------------------
// checked_equivalent

TEST(CheckedEquivalentTest, CanonicalFormsAgreeWithinAClass) {
  Rng64 rng(4);
  const Evaluator ev = Evaluator::from_random(2, rng);
  const std::vector<Gate16> gs{gates::H, gates::S, gates::T, gates::CX};
  const RawECCs map = generate(ev, gs, 3, {.threads = 1}).map;
  std::size_t classes = 0;
  for (const ECC& ecc : simplify(map).to_vector()) {
    // Every member of a class reaches the same canonical form: the class is its own witness.
    const EccMember first = checked_equivalent(map, ecc.members[0].instrs, Permut32::identity(2), ev);
    for (const EccMember& m : ecc.members) {
      const EccMember r = checked_equivalent(map, m.instrs, m.perm * ecc.members[0].perm.inv(), ev);
      EXPECT_EQ(r.instrs, first.instrs);
    }
    ++classes;
  }
  EXPECT_GT(classes, 200u);
}

TEST(CheckedEquivalentTest, AnUnknownKeyIsAnError) {
  Planted p(5);
  const std::vector<Instr32> circuit{H0};
  EXPECT_EQ(internal_error_of([&] { (void)checked_equivalent(p.map, circuit, Permut32::identity(1), p.ev); }),
            "no entry found for key");
}

TEST(CheckedEquivalentTest, SidesWithDifferentCanonicalFormsAreNonDeterministic) {
  Planted p(6);
  // The class of h x claims h z; stripping h leaves z against x, which have classes of their own.
  p.plant({H0, X0}, {{H0, Z0}});
  p.plant({Z0}, {{Z0}});
  p.plant({X0}, {{X0}});
  const std::vector<Instr32> circuit{H0, X0};
  EXPECT_EQ(internal_error_of([&] { (void)checked_equivalent(p.map, circuit, Permut32::identity(1), p.ev); }),
            "Non-deterministic equivalence detected during checked equivalence: \n CircuitECC {h(0) z(0) (0)} vs "
            "h(0) x(0) \n z(0) (0) vs x(0) (0) \n z(0) (0) vs x(0) (0)");
}

TEST(CheckedEquivalentTest, ACyclicChainFailsInsteadOfOverflowingTheStack) {
  Planted p(7);
  // x's class claims x z z, z's claims z x x: x x leads to z z, which leads back to x x.
  p.plant({X0}, {{X0, Z0, Z0}});
  p.plant({Z0}, {{Z0, X0, X0}});
  const std::string message = "checked_equivalent: the chain of equivalences is deeper than " +
                              std::to_string(MAX_EQUIVALENCE_DEPTH) + " levels (cyclic classes?)";
  const std::vector<Instr32> circuit{X0, X0};
  EXPECT_EQ(internal_error_of([&] { (void)checked_equivalent(p.map, circuit, Permut32::identity(1), p.ev); }), message);
  // The same on the worker pool, and it reaches the caller.
  EXPECT_EQ(internal_error_of([&] { check_identity_subset(p.map, p.map, p.ev); }), message);
}

// ---------------------------------------------------------------------------------------------
// check_identity_subset

TEST(CheckIdentitySubsetTest, TheFirstFailingClassInIterationOrderIsReported) {
  Planted p(8);
  // Three classes each fail in their own way; the error is that of the first in iteration order,
  // whatever the pool's scheduling.
  p.plant({X0}, {{X0}, {Z0, Z0, X0}});
  p.plant({Z0}, {{Z0}, {X0, X0, Z0}});
  p.plant({H0}, {{H0}, {T0, T0, T0, T0, T0, T0, T0, T0, H0}});
  Planted other(8);
  other.plant({X0}, {{X0}});
  other.plant({Z0}, {{Z0}});
  other.plant({H0}, {{H0}});
  std::vector<std::string> expected;
  p.map.for_each_class([&](const ClassView& c) {
    if (c.size() != 0) {
      expected.push_back(internal_error_of([&] {
        for (const EccMember& m : simplify_class(p.map, c).members) {
          (void)checked_equivalent(other.map, m.instrs, m.perm, other.ev);
        }
      }));
    }
  });
  ASSERT_EQ(expected.size(), 3u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(internal_error_of([&] { check_identity_subset(p.map, other.map, other.ev); }), expected[0]);
  }
  // A map whose members do not lie passes against itself.
  EXPECT_EQ(internal_error_of([&] { check_identity_subset(other.map, other.map, other.ev); }), "<no error>");
}

TEST(CheckIdentitySubsetTest, ManyChunksPassAndAMissingKeyIsNamed) {
  Rng64 rng(9);
  const Evaluator ev = Evaluator::from_random(2, rng);
  const std::vector<Gate16> gs{gates::H, gates::S, gates::T, gates::CX};
  const RawECCs big = generate(ev, gs, 5, {.threads = 1}).map;
  ASSERT_GT(big.size(), CHECK_CHUNK_CLASSES);  // more than one chunk
  check_identity_subset(big, big, ev);
  const RawECCs small = generate(ev, gs, 2, {.threads = 1}).map;
  check_identity_subset(small, big, ev);
  const std::string error = internal_error_of([&] { check_identity_subset(big, small, ev); });
  EXPECT_TRUE(error.starts_with("Key ") && error.ends_with(" is missing from ecc1")) << error;
}

TEST(CheckIdentitySubsetTest, AnInterruptStopsTheCheck) {
  Rng64 rng(10);
  const Evaluator ev = Evaluator::from_random(2, rng);
  const std::vector<Gate16> gs{gates::H, gates::S, gates::T, gates::CX};
  const RawECCs map = generate(ev, gs, 4, {.threads = 1}).map;
  static int polls = 0;
  struct Uninstall {
    ~Uninstall() { set_interrupt_checker(nullptr); }
  } uninstall;
  set_interrupt_checker([] { return ++polls > 20; });
  EXPECT_THROW(check_identity_subset(map, map, ev), Interrupted);
  EXPECT_GT(polls, 20);
}

}  // namespace
}  // namespace varnok

#include "search/eccs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "state/rng.h"
#include "util/error.h"
#include "util/testing.h"

namespace varnok {

void PrintTo(const EccMember& m, std::ostream* os) {
  for (const Instr32& i : m.instrs) {
    *os << i.to_string() << ' ';
  }
  *os << m.perm.to_string();
}

namespace {

Instr32 one(Gate16 g, std::uint8_t q) { return Instr32{g, QArgs16{{q, QArgs16::UNUSED}}}; }
Instr32 two(Gate16 g, std::uint8_t a, std::uint8_t b) { return Instr32{g, QArgs16{{a, b}}}; }
Permut32 perm(std::initializer_list<std::uint8_t> v) { return Permut32::from_iter(v); }

/// A raw map on `n` qubits holding one class (besides the empty-circuit class) under key 1, whose
/// members are given as (front, circuit in order, back).
struct Member {
  Permut32 front;
  std::vector<Instr32> circ;
  Permut32 back;
};
RawECCs map_with_class(unsigned n, const std::vector<Member>& members) {
  Rng64 rng(7);
  RawECCs raw = RawECCs::create(Evaluator::from_random(n, rng));
  AliasArena& arena = *raw.shared_arena();
  std::vector<CircTriple> triples;
  for (const Member& m : members) {
    AliasList list = ALIAS_NIL;
    for (const Instr32& i : m.circ) {
      list = arena.cons(i, list);
    }
    triples.push_back(CircTriple{m.front, list, m.back});
  }
  raw.mutable_classes().put(1, static_cast<std::uint32_t>(members[0].circ.size()), {}, {}, triples);
  return raw;
}

ECC class_under_key_1(const RawECCs& raw) {
  std::optional<ClassView> c = raw.find(1);
  EXPECT_TRUE(c.has_value());
  return simplify_class(raw, *c);
}

TEST(SimplifyClassTest, FirstMemberQubitsBecomeTheLowestAndOtherMembersFollow) {
  // The shortest member uses qubits 2 and 5 of 6; the other one is normalised through a front
  // permutation exchanging 0 and 2. Qubits 2 and 5 become 0 and 1 in order of first use; the idle
  // ones are numbered so that the whole class is least.
  const Permut32 id = Permut32::identity(6);
  const Permut32 f = perm({2, 1, 0, 3, 4, 5});
  const RawECCs raw = map_with_class(6, {
                                            {f, {one(gates::X, 5), one(gates::H, 0), one(gates::X, 5)}, id},
                                            {id, {one(gates::H, 5), two(gates::CX, 5, 2)}, id},
                                        });
  const ECC ecc = class_under_key_1(raw);
  ASSERT_EQ(ecc.members.size(), 2u);
  EXPECT_EQ(ecc.members[0], (EccMember{{one(gates::H, 0), two(gates::CX, 0, 1)}, id}));
  // Normalised by f⁻¹ = f: x(5) h(2) x(5) with permutation f, the exchange of qubits 0 and 2. Qubit
  // 5 becomes 0 and 2 becomes 1. Qubit 0, idle in the first member but moved by the second's
  // permutation, takes the label that makes the class least: 5 (the permutation word weighs its
  // last entries most). So it is x(0) h(1) x(0) exchanging 1 and 5.
  EXPECT_EQ(ecc.members[1],
            (EccMember{{one(gates::X, 0), one(gates::H, 1), one(gates::X, 0)}, perm({0, 5, 2, 3, 4, 1})}));
}

/// `ecc` with qubit q renamed sigma(q) in every member, members in reverse order.
ECC relabelled(const ECC& ecc, Permut32 sigma) {
  ECC out;
  for (auto it = ecc.members.rbegin(); it != ecc.members.rend(); ++it) {
    EccMember m{{}, sigma * it->perm * sigma.inv()};
    for (const Instr32& i : it->instrs) {
      m.instrs.push_back(i.apply_permutation(sigma));
    }
    out.members.push_back(std::move(m));
  }
  return out;
}

TEST(CanonicalLabellingTest, EveryFrameOfAClassGivesTheSameClass) {
  // Random classes on 4 qubits (soundness does not matter here) whose one shortest member uses
  // every qubit, so that no symmetry is needed: whatever relabelling and common left factor of the
  // permutations the class comes in, and in whatever order its members, the result is the same.
  Rng64 rng(11);
  const Gate16 gs[] = {gates::H, gates::T, gates::X, gates::CX};
  const auto pick = [&](std::uint64_t n) { return static_cast<std::uint8_t>(rng.next_u64() % n); };
  const std::vector<Permut32>& all = Permut32::all(4);
  for (int round = 0; round < 100; ++round) {
    const Permut32 q = all[pick(all.size())];
    ECC ecc{{{{two(gates::CX, q.get(0), q.get(1)), one(gates::H, q.get(2)), two(gates::CX, q.get(3), q.get(0))},
              all[pick(all.size())]}}};
    const int more = pick(4);
    for (int j = 0; j < more; ++j) {
      EccMember m{{}, round % 3 == 0 ? Permut32::identity(4) : all[pick(all.size())]};
      const int len = 4 + pick(3);
      for (int k = 0; k < len; ++k) {
        const Gate16 g = gs[pick(4)];
        const std::uint8_t a = pick(4);
        const std::uint8_t b = static_cast<std::uint8_t>((a + 1 + pick(3)) % 4);
        m.instrs.push_back(g == gates::CX ? two(g, a, b) : one(g, a));
      }
      ecc.members.push_back(m);
    }
    ECC expected = ecc;
    canonical_labelling(expected);
    // Sorted shortest first; the first member numbers its qubits in order of first use and has the
    // identity permutation.
    ASSERT_TRUE(std::is_sorted(expected.members.begin(), expected.members.end(), [](const auto& a, const auto& b) {
      return a.instrs.size() != b.instrs.size() ? a.instrs.size() < b.instrs.size() : a < b;
    }));
    EXPECT_EQ(expected.members[0],
              (EccMember{{two(gates::CX, 0, 1), one(gates::H, 2), two(gates::CX, 3, 0)}, Permut32::identity(4)}));
    for (const Permut32 sigma : all) {
      ECC other = relabelled(ecc, sigma);
      const Permut32 left = all[pick(all.size())];
      for (EccMember& m : other.members) {
        m.perm = left * m.perm;
      }
      canonical_labelling(other);
      ASSERT_EQ(other, expected) << "round " << round << ", relabelling " << sigma.to_string();
    }
  }
}

TEST(CanonicalLabellingTest, ImagesOfOneCircuitUnderASymmetryStayTwoMembers) {
  // cx(0, 1) cx(2, 1) is unchanged by exchanging qubits 0 and 2. A class may hold a circuit and its
  // image under that exchange: two different circuits, so two rules, whichever frame the class
  // comes in.
  const Permut32 id = Permut32::identity(3);
  const Permut32 g = perm({2, 1, 0});
  const EccMember first{{two(gates::CX, 0, 1), two(gates::CX, 2, 1)}, id};
  const EccMember member{{one(gates::X, 1), two(gates::CX, 0, 1), two(gates::CX, 2, 1), one(gates::X, 1)}, id};
  const EccMember image{{one(gates::X, 1), two(gates::CX, 2, 1), two(gates::CX, 0, 1), one(gates::X, 1)}, id};
  ECC both{{image, first, member}};
  canonical_labelling(both);
  EXPECT_EQ(both.members, (std::vector<EccMember>{first, member, image}));
  // The same class relabelled by the symmetry, or by any relabelling, labels alike.
  for (const Permut32 sigma : Permut32::all(3)) {
    ECC other = relabelled(ECC{{member, image, first}}, sigma);
    canonical_labelling(other);
    ASSERT_EQ(other, both) << sigma.to_string();
  }
  // A class that holds one image only keeps it: relabelled by the symmetry, `first` becomes
  // cx(2, 1) cx(0, 1), a circuit of its own, and the frame that numbers it least brings `image` back.
  ECC one_image{{first, image}};
  canonical_labelling(one_image);
  EXPECT_EQ(one_image.members, (std::vector<EccMember>{first, image}));
  ECC swapped = relabelled(ECC{{first, image}}, g);
  canonical_labelling(swapped);
  EXPECT_EQ(swapped, one_image);
}

TEST(CanonicalLabellingTest, IdleQubitsThatMembersMoveAreLabelledByTheLeastList) {
  // The shortest member uses qubit 0 only, so the labels of qubits 1 and 2 come from the other
  // members: each relabelling of the class gives the same least list.
  const Permut32 id = Permut32::identity(3);
  const ECC ecc{{{{one(gates::H, 0)}, id},
                 {{one(gates::H, 0), two(gates::CX, 2, 1), two(gates::CX, 2, 1)}, id},
                 {{one(gates::H, 0), one(gates::T, 1), one(gates::TDG, 1)}, id},
                 {{one(gates::H, 0)}, perm({0, 2, 1})}}};
  ECC expected = ecc;
  canonical_labelling(expected);
  ASSERT_EQ(expected.members.size(), 4u);
  // cx(1, 2) orders before t(1), and a list that has it sooner is less.
  EXPECT_EQ(expected.members[2].instrs,
            (std::vector<Instr32>{one(gates::H, 0), two(gates::CX, 1, 2), two(gates::CX, 1, 2)}));
  for (const Permut32 sigma : Permut32::all(3)) {
    ECC other = relabelled(ecc, sigma);
    canonical_labelling(other);
    ASSERT_EQ(other, expected) << sigma.to_string();
  }
}

TEST(CanonicalLabellingTest, AClassOnEightIdleQubitsLabelsAlikeInEveryFrame) {
  // The empty circuit leaves all eight qubits idle: every one of the 8! frames is tried, and many
  // give the same list.
  const Permut32 id = Permut32::identity(8);
  ECC ecc{{{{}, id}}};
  for (std::uint8_t q = 0; q < 8; ++q) {
    ecc.members.push_back({{one(gates::H, q), one(gates::H, q)}, id});
    ecc.members.push_back({{two(gates::CX, q, (q + 3) % 8), two(gates::CX, q, (q + 3) % 8)}, id});
  }
  ecc.members.push_back({{one(gates::X, 2), two(gates::CX, 2, 5), one(gates::X, 2), two(gates::CX, 2, 5)}, id});
  ECC expected = ecc;
  canonical_labelling(expected);
  ASSERT_EQ(expected.members.size(), ecc.members.size());
  const std::vector<Permut32>& all = Permut32::all(8);
  for (std::size_t k = 0; k < all.size(); k += 997) {
    ECC other = relabelled(ecc, all[k]);
    canonical_labelling(other);
    ASSERT_EQ(other, expected) << all[k].to_string();
  }
}

TEST(CanonicalLabellingTest, SimplifyOfTwoDrawsAgrees) {
  // Searches under two evaluators find the same classes in different frames; simplified they are
  // equal class by class, symmetric classes and the empty-circuit class included.
  const auto instrs = generate_instructions({gates::H, gates::T, gates::CX}, 3);
  Rng64 rng1(21);
  Rng64 rng2(22);
  const ECCs a = simplify(search(Evaluator::from_random(3, rng1), instrs, 3, SearchOptions{.threads = 1}).map);
  const ECCs b = simplify(search(Evaluator::from_random(3, rng2), instrs, 3, SearchOptions{.threads = 2}).map);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.check().empty());
}

TEST(CanonicalLabellingTest, ClassesThatDisagreeOnTheQubitCountAreOnlySorted) {
  const ECC ecc{{{{one(gates::H, 3), one(gates::H, 3)}, perm({1, 0})}, {{one(gates::X, 1)}, perm({0, 1, 2})}}};
  ECC out = ecc;
  canonical_labelling(out);
  EXPECT_EQ(out.members, (std::vector<EccMember>{ecc.members[1], ecc.members[0]}));
  ECC empty;
  canonical_labelling(empty);
  EXPECT_TRUE(empty.members.empty());
}

TEST(SimplifyClassTest, MembersSortShorterFirstThenByInstructionsThenPermutation) {
  const Permut32 id = Permut32::identity(2);
  const Permut32 sw = perm({1, 0});
  // Stored in the opposite order of the result. h(1) h(1) is longer than x(1) and so comes after
  // it even though h sorts before x; between equal circuits the smaller permutation word wins.
  const RawECCs raw = map_with_class(2, {
                                            {id, {one(gates::H, 1), one(gates::H, 1)}, id},
                                            {sw, {one(gates::X, 0)}, id},
                                            {id, {one(gates::X, 1)}, id},
                                        });
  const ECC ecc = class_under_key_1(raw);
  ASSERT_EQ(ecc.members.size(), 3u);
  // The front sw turns x(0) into x(1) with permutation sw. The shortest members x(1)|sw and x(1)|id
  // use qubit 1 only, so everything is relabelled by 1→0, 0→1, which leaves the permutations as
  // they are; then every permutation is multiplied by sw⁻¹ = sw, the inverse of the reference's
  // (the first shortest member). Sorted: x(0)|sw, whose word (1 0) is below that of (0 1), then
  // x(0)|id, then the longer h(0) h(0)|sw.
  EXPECT_EQ(ecc.members[0], (EccMember{{one(gates::X, 0)}, sw}));
  EXPECT_EQ(ecc.members[1], (EccMember{{one(gates::X, 0)}, id}));
  EXPECT_EQ(ecc.members[2], (EccMember{{one(gates::H, 0), one(gates::H, 0)}, sw}));
}

TEST(SimplifyTest, ClassesSortByMemberListsWithPrefixesFirst) {
  Rng64 rng(3);
  const Evaluator ev = Evaluator::from_random(2, rng);
  const auto instrs = generate_instructions({gates::H, gates::CX}, 2);
  const SearchResult r = search(ev, instrs, 3, SearchOptions{.threads = 1});
  const ECCs eccs = simplify(r.map);
  EXPECT_EQ(eccs.nqubits, 2u);
  ASSERT_EQ(eccs.size(), r.map.size());
  const std::vector<ECC> classes = eccs.to_vector();
  EXPECT_TRUE(std::is_sorted(classes.begin(), classes.end()));
  // The empty-circuit class comes first: its first member, the empty list, is a prefix of all.
  ASSERT_FALSE(eccs[0].empty());
  EXPECT_EQ(eccs[0][0].to_member(), (EccMember{{}, Permut32::identity(2)}));
  // Independent of how the pool splits the work: one class at a time gives the same list.
  std::vector<ECC> serial;
  r.map.for_each_class([&](const ClassView& c) { serial.push_back(simplify_class(r.map, c)); });
  std::stable_sort(serial.begin(), serial.end());
  EXPECT_EQ(serial, classes);
  EXPECT_TRUE(eccs.check().empty());
}

TEST(SimplifyTest, LargeMapsAreSplitAcrossThePoolDeterministically) {
  // More classes than one task of the pool takes (1024).
  Rng64 rng(5);
  const Evaluator ev = Evaluator::from_random(3, rng);
  const auto instrs = generate_instructions({gates::H, gates::T, gates::CX}, 3);
  const SearchResult r = search(ev, instrs, 4, SearchOptions{.threads = 1});
  ASSERT_GT(r.map.size(), 1024u);
  const ECCs a = simplify(r.map);
  EXPECT_EQ(a, simplify(r.map));
  std::vector<ECC> serial;
  r.map.for_each_class([&](const ClassView& c) { serial.push_back(simplify_class(r.map, c)); });
  std::stable_sort(serial.begin(), serial.end());
  EXPECT_EQ(serial, a.to_vector());
  EXPECT_TRUE(a.check().empty());
}

TEST(SimplifyTest, AMapGivenUpSimplifiesAsOneKeptAndIsLeftEmpty) {
  // Several blocks of classes, so that records behind a block are released while later ones are
  // still read.
  Rng64 rng(11);
  const Evaluator ev = Evaluator::from_random(3, rng);
  const auto instrs = generate_instructions({gates::H, gates::T, gates::CX}, 3);
  SearchResult r = search(ev, instrs, 6);
  ASSERT_GT(r.map.size(), 2 * 16384u);
  const ECCs kept = simplify(r.map);
  RawECCs shared = r.map;  // a second holder: the classes cannot be released
  EXPECT_EQ(simplify(std::move(shared)), kept);
  EXPECT_EQ(shared.size(), 0u);
  EXPECT_EQ(r.map.size(), kept.size());
  const ECCs consumed = simplify(std::move(r.map));
  EXPECT_EQ(consumed, kept);
  EXPECT_EQ(r.map.size(), 0u);
  EXPECT_TRUE(consumed.check().empty());
}

TEST(EccsTest, FlatStorageKeepsEveryClassAndOrdersByPermutation) {
  const Permut32 id = Permut32::identity(2);
  const Permut32 sw = perm({1, 0});
  const std::vector<ECC> classes = {
      ECC{{{{one(gates::H, 0), one(gates::H, 0)}, id}, {{}, sw}, {{two(gates::CX, 0, 1)}, id}}},
      ECC{},
      ECC{{{{}, id}}},
      ECC{{{{one(gates::X, 1)}, sw}}},
  };
  ECCs set(classes, 2);
  ASSERT_EQ(set.size(), 4u);
  EXPECT_EQ(set.to_vector(), classes);
  EXPECT_EQ(set[0].size(), 3u);
  EXPECT_EQ(set[0][2].to_member(), classes[0].members[2]);
  EXPECT_TRUE(set[1].empty());
  EXPECT_EQ(set.count_classes(1), 3u);
  EXPECT_EQ(set.count_classes(2), 1u);

  std::vector<std::uint32_t> order = {3, 1, 0, 2};
  set.reorder(order);
  EXPECT_EQ(set.to_vector(), (std::vector<ECC>{classes[3], classes[1], classes[0], classes[2]}));
  EXPECT_NE(set, ECCs(classes, 2));
  std::vector<std::uint32_t> repeated = {0, 0, 1, 2};
  EXPECT_EQ(internal_error_of([&] { set.reorder(repeated); }), "A class order that is not a permutation");
  std::vector<std::uint32_t> short_order = {0};
  EXPECT_EQ(internal_error_of([&] { set.reorder(short_order); }), "A class order of the wrong length");
}

TEST(EccTest, CircuitsAndSimplifyPermuteAreRelativeToTheFirstMember) {
  const Permut32 p = perm({1, 0, 2});
  const Permut32 q = perm({1, 2, 0});
  const ECC ecc{{{{one(gates::H, 0)}, p}, {{one(gates::H, 0)}, q}, {{}, p}}};
  // unit = p⁻¹ = p; p·q = (0 2 1) needs one swap; p·p is the identity.
  const auto circuits = ecc.circuits();
  ASSERT_EQ(circuits.size(), 3u);
  EXPECT_EQ(circuits[0], (std::vector<Instr32>{one(gates::H, 0)}));
  std::vector<Instr32> expected{one(gates::H, 0)};
  for (const auto& [a, b] : (p * q).generate_swaps()) {
    expected.push_back(two(gates::SWAP, a, b));
  }
  EXPECT_EQ(expected.size(), 2u);
  EXPECT_EQ(circuits[1], expected);
  EXPECT_TRUE(circuits[2].empty());

  const ECC sp = ecc.simplify_permute();
  ASSERT_EQ(sp.members.size(), 3u);
  EXPECT_EQ(sp.members[0], (EccMember{{one(gates::H, 0)}, Permut32::identity(3)}));
  EXPECT_EQ(sp.members[1], (EccMember{{one(gates::H, 0)}, p * q}));
  EXPECT_EQ(sp.members[2], (EccMember{{}, Permut32::identity(3)}));
  // Already relative to its first member: the circuits do not change.
  EXPECT_EQ(sp.circuits(), circuits);
}

TEST(EccTest, AnEmptyClassHasNoCircuitsPassesAndYieldsNoIdentity) {
  const ECCs eccs{{ECC{}}, 2};
  EXPECT_TRUE(eccs.at(0).circuits().empty());
  EXPECT_EQ(eccs.at(0).to_string(), "ECC {\n}");
  EXPECT_EQ(eccs.at(0).simplify_permute(), ECC{});
  EXPECT_TRUE(eccs.check().empty());
  EXPECT_TRUE(eccs.to_identity_circuits().empty());
  EXPECT_TRUE(eccs.filter_single().empty());
  EXPECT_EQ(eccs.to_string(), "");
}

TEST(EccsTest, CheckReportsWrongClassesAndRefusesCircuitsOutsideTheState) {
  const Permut32 id = Permut32::identity(2);
  const ECC good{{{{}, id}, {{one(gates::H, 1), one(gates::H, 1)}, id}}};
  const ECC bad{{{{one(gates::H, 0)}, id}, {{one(gates::X, 0)}, id}}};
  const ECC single{{{{one(gates::X, 1)}, id}}};
  const ECCs eccs{{good, bad, single, bad}, 2};
  EXPECT_EQ(eccs.check(), (std::vector<ECC>{bad, bad}));

  // A qubit or a permutation beyond the state is refused before any state is touched.
  const ECCs wide{{ECC{{{{one(gates::H, 2)}, id}, {{one(gates::H, 2)}, id}}}}, 2};
  EXPECT_EQ(internal_error_of([&] { (void)wide.check(); }), "ECC circuit does not fit 2 qubits: h(2) (0 1)");
  const ECCs long_perm{{ECC{{{{}, Permut32::identity(3)}, {{}, Permut32::identity(3)}}}}, 2};
  EXPECT_EQ(internal_error_of([&] { (void)long_perm.check(); }), "ECC circuit does not fit 2 qubits:  (0 1 2)");
}

}  // namespace
}  // namespace varnok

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
  // permutation exchanging 0 and 2 before the uniform relabelling 2→0, 5→1, 0→2, 1→5.
  const Permut32 id = Permut32::identity(6);
  const Permut32 f = perm({2, 1, 0, 3, 4, 5});
  const RawECCs raw = map_with_class(6, {
                                            {f, {one(gates::X, 5), one(gates::H, 0), one(gates::X, 5)}, id},
                                            {id, {one(gates::H, 2), two(gates::CX, 2, 5)}, id},
                                        });
  const ECC ecc = class_under_key_1(raw);
  ASSERT_EQ(ecc.members.size(), 2u);
  EXPECT_EQ(ecc.members[0], (EccMember{{one(gates::H, 0), two(gates::CX, 0, 1)}, id}));
  // Normalised by f⁻¹ = f: x(5) h(2) x(5) with permutation f; relabelled: x(1) h(0) x(1), and the
  // exchange of old qubits 0 and 2 is the exchange of new qubits 2 and 0.
  EXPECT_EQ(ecc.members[1], (EccMember{{one(gates::X, 1), one(gates::H, 0), one(gates::X, 1)}, f}));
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
  // The front sw turns x(0) into x(1) with permutation sw, whose word (1 0) is below that of (0 1):
  // sorted x(1)|sw, x(1)|id, then h(1) h(1). The first member uses qubit 1 only, so everything is
  // relabelled by 1→0, 0→1, which leaves both permutations as they are.
  EXPECT_EQ(ecc.members[0], (EccMember{{one(gates::X, 0)}, sw}));
  EXPECT_EQ(ecc.members[1], (EccMember{{one(gates::X, 0)}, id}));
  EXPECT_EQ(ecc.members[2], (EccMember{{one(gates::H, 0), one(gates::H, 0)}, id}));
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

#include "search/raw_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/eccs.h"
#include "state/rng.h"
#include "util/error.h"
#include "util/testing.h"

namespace varnok {
namespace {

Instr32 one(Gate16 g, std::uint8_t q) { return Instr32{g, QArgs16{{q, QArgs16::UNUSED}}}; }

/// A map on `nqubits` qubits whose classes the test writes itself.
RawECCs hand_built(unsigned nqubits) { return RawECCs::empty_sharing(nqubits, std::make_shared<AliasArena>()); }

/// Stores `circuit` (in order) as a fresh list in the map's arena.
AliasList store(RawECCs& map, const std::vector<Instr32>& circuit) {
  AliasList l = ALIAS_NIL;
  for (const Instr32& i : circuit) {
    l = map.shared_arena()->cons(i, l);
  }
  return l;
}

/// Reads every class and every member's cells, so that ASan sees any freed cell.
std::vector<std::size_t> read_all(const RawECCs& map) {
  std::vector<std::size_t> lengths;
  map.for_each_class([&](const ClassView& c) {
    for (std::uint32_t k = 0; k < c.member_count(); ++k) {
      lengths.push_back(map.arena().length(c.member(k).circ));
    }
    (void)class_debug_string(map, c);
  });
  std::sort(lengths.begin(), lengths.end());
  return lengths;
}

SearchResult clifford_t(const Evaluator& ev, std::size_t max_size) {
  const std::vector<Gate16> gs{gates::H, gates::S, gates::T, gates::CX};
  return generate(ev, gs, max_size, {.threads = 1});
}

TEST(ClassDebugStringTest, WritesTheFieldsAsStored) {
  Rng64 rng(1);
  const Evaluator ev = Evaluator::from_random(2, rng);
  const RawECCs map = RawECCs::create(ev);
  EXPECT_EQ(class_debug_string(map, *map.find(ev.initial_key())),
            "CircuitECC { size: 0, front_gates: {}, back_gates: {}, circuits: [(0 1)  (0 1)] }");

  RawECCs built = hand_built(2);
  const CircTriple a{Permut32::from_iter({1, 0}), store(built, {one(gates::H, 0), one(gates::T, 1)}),
                     Permut32::identity(2)};
  const CircTriple b{Permut32::identity(2), store(built, {one(gates::S, 1)}), Permut32::from_iter({1, 0})};
  const std::vector<CircTriple> members{a, b};
  const std::vector<Instr32> front{one(gates::H, 1), one(gates::T, 0)}, back{one(gates::T, 1)};
  built.mutable_classes().put(7, 2, front, back, members);
  // Members unrelabelled, in circuit order; gate sets joined by ", ".
  EXPECT_EQ(class_debug_string(built, *built.find(7)),
            "CircuitECC { size: 2, front_gates: {h(1), t(0)}, back_gates: {t(1)}, circuits: [(1 0) h(0) t(1) (0 1), "
            "(0 1) s(1) (1 0)] }");
}

TEST(SwitchEvaluatorTest, SharedCellsSurviveEveryOrderOfRelease) {
  Rng64 rng(2);
  const Evaluator ev = Evaluator::from_random(2, rng), ev2 = Evaluator::from_random(2, rng),
                  ev3 = Evaluator::from_random(2, rng);
  std::optional<RawECCs> source = clifford_t(ev, 3).map;
  const std::vector<std::size_t> expected = read_all(*source);

  // Source released first.
  std::optional<RawECCs> switched = switch_evaluator(*source, ev2);
  std::optional<RawECCs> copy = *source;
  source.reset();
  EXPECT_EQ(read_all(*switched), expected);

  // A copy switched, then the copy released first; then a switched map switched again and both
  // earlier maps released.
  std::optional<RawECCs> from_copy = switch_evaluator(*copy, ev3);
  copy.reset();
  EXPECT_EQ(read_all(*from_copy), expected);
  std::optional<RawECCs> twice = switch_evaluator(*switched, ev3);
  switched.reset();
  from_copy.reset();
  EXPECT_EQ(read_all(*twice), expected);
  EXPECT_EQ(simplify(*twice).check(), std::vector<ECC>{});
}

TEST(SwitchEvaluatorTest, AFailedSwitchLeavesTheSourceIntact) {
  Rng64 rng(3);
  const Evaluator ev = Evaluator::from_random(1, rng);
  std::optional<RawECCs> source = clifford_t(ev, 2).map;
  // Plant a class whose members act differently: the switch stops half-way through the map.
  const CircTriple h{Permut32::identity(1), store(*source, {one(gates::H, 0)}), Permut32::identity(1)};
  const CircTriple t{Permut32::identity(1), store(*source, {one(gates::T, 0)}), Permut32::identity(1)};
  const std::vector<CircTriple> members{h, t};
  source->mutable_classes().put(12345, 1, {}, {}, members);
  const std::vector<std::size_t> before = read_all(*source);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(internal_error_of([&] { (void)switch_evaluator(*source, Evaluator::from_random(1, rng)); }),
              "Inconsistent ECC detected during evaluator switch");
  }
  EXPECT_EQ(read_all(*source), before);
}

TEST(SwitchEvaluatorTest, TwoSourceClassesOnOneKeyCollideInEitherOrder) {
  // The empty-circuit class and a class holding h(0) h(0) both land on the new evaluator's
  // initial key. Whichever comes first, the second must not replace it.
  Rng64 rng(4);
  const Evaluator ev = Evaluator::from_random(1, rng);
  const Permut32 id = Permut32::identity(1);
  const std::string root_source = "CircuitECC { size: 0, front_gates: {}, back_gates: {}, circuits: [(0)  (0)] }";
  const std::string hh_source =
      "CircuitECC { size: 2, front_gates: {h(0)}, back_gates: {h(0)}, circuits: [(0) h(0) h(0) (0)] }";
  const std::string root_switched = root_source;
  const std::string hh_switched =
      "CircuitECC { size: 2, front_gates: {}, back_gates: {}, circuits: [(0) h(0) h(0) (0)] }";
  std::vector<std::uint64_t> first_visited;
  for (const bool root_first : {true, false}) {
    RawECCs map = hand_built(1);
    const CircTriple root{id, ALIAS_NIL, id};
    const CircTriple hh{id, store(map, {one(gates::H, 0), one(gates::H, 0)}), id};
    const std::vector<Instr32> gates_h{one(gates::H, 0)};
    // Neighbouring keys share a group of the table and iterate in insertion order.
    const auto put_root = [&] { map.mutable_classes().put(1, 0, {}, {}, std::span(&root, 1)); };
    const auto put_hh = [&] { map.mutable_classes().put(2, 2, gates_h, gates_h, std::span(&hh, 1)); };
    if (root_first) {
      put_root();
      put_hh();
    } else {
      put_hh();
      put_root();
    }
    std::vector<std::uint32_t> sizes;
    map.for_each_class([&](const ClassView& c) { sizes.push_back(c.size()); });
    first_visited.push_back(sizes[0]);
    // The displaced class is the one already re-keyed (gate sets empty); the other is the source's.
    const std::string expected =
        sizes[0] == 0 ? root_switched + " vs " + hh_source : hh_switched + " vs " + root_source;
    EXPECT_EQ(internal_error_of([&] { (void)switch_evaluator(map, ev); }),
              "Hash collision detected during evaluator switch: " + expected);
  }
  // Both orders were exercised.
  ASSERT_EQ(first_visited.size(), 2u);
  EXPECT_NE(first_visited[0], first_visited[1]);
}

TEST(SwitchEvaluatorTest, TheBareMapKeepsItsEmptyClass) {
  Rng64 rng(5);
  const Evaluator ev = Evaluator::from_random(2, rng), ev2 = Evaluator::from_random(3, rng);
  const RawECCs switched = switch_evaluator(RawECCs::create(ev), ev2);
  ASSERT_EQ(switched.size(), 1u);
  const ClassView c = *switched.find(ev2.initial_key());
  EXPECT_EQ(c.size(), 0u);
  ASSERT_EQ(c.member_count(), 1u);
  const PermPair first = ev2.evaluate_multiple({}).perms.front();
  EXPECT_EQ(c.member(0), (CircTriple{first.front, ALIAS_NIL, first.back}));
  EXPECT_EQ(switched.nqubits(), 3u);
  EXPECT_EQ(internal_error_of([&] { (void)switch_evaluator(switched, ev); }),
            "Cannot switch a map on 3 qubits to an evaluator on 2 qubits");
}

TEST(SwitchEvaluatorTest, TheSameEvaluatorKeepsKeysAndMemberCounts) {
  Rng64 rng(6);
  const Evaluator ev = Evaluator::from_random(2, rng);
  const RawECCs source = clifford_t(ev, 3).map;
  const RawECCs same = switch_evaluator(source, ev);
  ASSERT_EQ(same.size(), source.size());
  source.for_each_class([&](const ClassView& c) {
    const std::optional<ClassView> s = same.find(c.key());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->member_count(), c.member_count());
    EXPECT_EQ(s->size(), c.size());
    EXPECT_EQ(s->front_count() + s->back_count(), 0u);
  });
}

TEST(FindEquivalentsTest, MembersActAsTheCandidateOnAState) {
  // Each member, with its trailing permutation, must move a random state exactly as the candidate
  // does, up to a global phase.
  Rng64 rng(7);
  const Evaluator ev = Evaluator::from_random(2, rng);
  const RawECCs map = clifford_t(ev, 3).map;
  const StateVec input = StateVec::from_random(rng, 2);
  const auto run = [&](const std::vector<Instr32>& instrs, Permut32 perm) {
    StateVec s = input;
    for (const Instr32& i : instrs) {
      s.apply(std::span(i.qargs.slots, i.qargs.len()), i.gate);
    }
    s.apply_permutation(perm);
    s.normalize_arg();
    return s;
  };
  std::size_t checked = 0, unsorted = 0;
  for (const ECC& ecc : simplify(map).to_vector()) {
    for (const EccMember& candidate : ecc.members) {
      const std::optional<ECC> found = find_equivalents(map, ev, candidate.instrs);
      ASSERT_TRUE(found.has_value());
      ASSERT_EQ(found->members.size(), ecc.members.size());
      // Class order (admission order), not the sorted order of a finished class.
      const ClassView c = *map.find(ev.evaluate(candidate.instrs).key.hash_value());
      for (std::uint32_t k = 0; k < c.member_count(); ++k) {
        EXPECT_EQ(found->members[k].instrs.size(), map.arena().length(c.member(k).circ));
      }
      unsorted += !std::is_sorted(found->members.begin(), found->members.end());
      const StateVec expected = run(candidate.instrs, Permut32::identity(2));
      for (const EccMember& m : found->members) {
        EXPECT_EQ(run(m.instrs, m.perm), expected);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 300u);
  EXPECT_GT(unsorted, 0u);
}

}  // namespace
}  // namespace varnok

/*
 * Checks that a search split over shards, with every shard run in this process by `run_sharded`,
 * stores exactly the classes and counters of a single-threaded `search`. Both sides are compared
 * as dumps keyed by class key. The cases cover random gate sets, a planted circuit whose key lies
 * across a grid boundary so that it must be resolved through another shard, and symbolic gates
 * whose classes are stored by group rather than by key. A last check measures how evenly
 * `shard_of` spreads keys over the shards.
 */
#include "search/shard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "circuit/symbolic.h"
#include "search/testing.h"
#include "state/rng.h"

namespace varnok {
namespace {

using testing::run_sharded;
using testing::Sharded;

TEST(ShardSearchTest, ShardsHoldExactlyTheOneProcessClassesMembersAndCounters) {
  Rng64 rng(11);
  const Evaluator ev = Evaluator::from_random(3, rng);
  const std::vector<Instr32> instrs = generate_instructions({gates::H, gates::T, gates::CX}, 3);
  // Both wire modes run, since `fixed_wires` changes which classes the one-process search stores.
  for (const bool fixed : {false, true}) {
    const SearchResult one = search(ev, instrs, 4, SearchOptions{.threads = 1, .fixed_wires = fixed});
    const auto expected = testing::dump(one.map);
    // One shard exercises only the slicing and staging loop; two and three make many keys belong
    // to a shard other than the one that evaluated them.
    for (const unsigned nshards : {1u, 2u, 3u}) {
      const Sharded sharded = run_sharded(ev, instrs, 4, fixed, nshards);
      EXPECT_EQ(sharded.classes, expected) << nshards << " shards, fixed wires " << fixed;
      EXPECT_EQ(sharded.counters, one.counters);
    }
  }
}

TEST(ShardSearchTest, ACandidateNearAGridBoundaryJoinsTheClassTheOneProcessFinds) {
  // h h lies across a grid boundary from the empty circuit: its class is found under a
  // neighbouring key, which another shard may own.
  const Evaluator ev = testing::planted_boundary_evaluator();
  const std::vector<Instr32> instrs{testing::one_qubit(gates::H, 0), testing::one_qubit(gates::X, 0)};
  const SearchResult one = search(ev, instrs, 3, SearchOptions{.threads = 1});
  for (const unsigned nshards : {1u, 2u, 3u, 4u}) {
    const Sharded sharded = run_sharded(ev, instrs, 3, false, nshards);
    EXPECT_EQ(sharded.classes, testing::dump(one.map)) << nshards << " shards";
    // For every shard count, at least one candidate must go through the ambiguous-key resolution,
    // so the boundary path is really taken.
    EXPECT_GT(sharded.ambiguous, 0u);
  }
}

TEST(ShardSearchTest, WithSymbolsShardsHoldTheOneProcessClassOfEachRenamedGroup) {
  // Each candidate goes to its group's shard, where its key's rounding neighbours are too: none is
  // ambiguous, and the shards store the one process's classes, one per group of renamed copies.
  Rng64 rng(7);
  std::vector<Gate16> gs{gates::H, gates::X, gates::CX};
  for (const SymbolicGate& g : symbolic_pool(SymbolicFamily::RZ, 3)) {
    gs.push_back(Gate16::create_symbolic(g));
  }
  for (const SymbolicGate& g : symbolic_pool(SymbolicFamily::U2, 3)) {
    gs.push_back(Gate16::create_symbolic(g));
  }
  const Evaluator ev = Evaluator::from_random(2, rng);
  const std::vector<Instr32> instrs = generate_instructions(gs, 2);
  for (const bool fixed : {false, true}) {
    const SearchResult one = search(ev, instrs, 4, SearchOptions{.threads = 1, .fixed_wires = fixed});
    SearchOptions every{.threads = 1, .fixed_wires = fixed};
    every.renamed_copies = true;
    // With `renamed_copies` the map must grow, proving that the pools yield renamed groups which
    // the sharded run must still fold into one class each.
    ASSERT_LT(one.map.size(), search(ev, instrs, 4, every).map.size());
    for (const unsigned nshards : {1u, 3u}) {
      const Sharded sharded = run_sharded(ev, instrs, 4, fixed, nshards);
      EXPECT_EQ(sharded.classes, testing::dump(one.map)) << nshards << " shards, fixed wires " << fixed;
      EXPECT_EQ(sharded.counters, one.counters);
      EXPECT_EQ(sharded.ambiguous, 0u);
    }
  }
}

TEST(ShardSearchTest, KeysSpreadOverTheShards) {
  std::vector<unsigned> count(5);
  Rng64 rng(5);
  for (int i = 0; i < 50000; ++i) {
    // With 50000 keys over 5 shards, each expects 10000; the binomial spread is about 89, so 500
    // allows roughly five and a half standard deviations.
    ++count[ShardSearch::shard_of(rng.next_u64(), 5)];
  }
  for (const unsigned c : count) {
    EXPECT_NEAR(c, 10000, 500);
  }
}

}  // namespace
}  // namespace varnok

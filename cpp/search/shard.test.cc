#include "search/shard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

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
  for (const bool fixed : {false, true}) {
    const SearchResult one = search(ev, instrs, 4, SearchOptions{.threads = 1, .fixed_wires = fixed});
    const auto expected = testing::dump(one.map);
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
    EXPECT_GT(sharded.ambiguous, 0u);
  }
}

TEST(ShardSearchTest, KeysSpreadOverTheShards) {
  std::vector<unsigned> count(5);
  Rng64 rng(5);
  for (int i = 0; i < 50000; ++i) {
    ++count[ShardSearch::shard_of(rng.next_u64(), 5)];
  }
  for (const unsigned c : count) {
    EXPECT_NEAR(c, 10000, 500);
  }
}

}  // namespace
}  // namespace varnok

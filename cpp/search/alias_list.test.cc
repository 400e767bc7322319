#include "search/alias_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/segmented_pool.h"

namespace varnok {
namespace {

Instr32 h(std::uint8_t q) { return Instr32{gates::H, QArgs16{{q, QArgs16::UNUSED}}}; }
Instr32 cx(std::uint8_t a, std::uint8_t b) { return Instr32{gates::CX, QArgs16{{a, b}}}; }

TEST(SegmentedPoolTest, ElementsKeepTheirAddressesAcrossSegmentsAndRunsNeverStraddle) {
  SegmentedPool<std::uint32_t> pool;
  std::vector<std::uint32_t*> addresses;
  std::vector<std::uint32_t> starts;
  // Runs of 1000 words: the second one does not fit the 1024-word first segment.
  for (std::uint32_t i = 0; i < 40; ++i) {
    const std::uint32_t r = pool.allocate(1000);
    for (std::uint32_t k = 0; k < 1000; ++k) {
      pool[r + k] = i * 1000 + k;
    }
    starts.push_back(r);
    addresses.push_back(pool.run(r));
  }
  EXPECT_EQ(starts[1], 1024u);  // skipped the tail of the first segment
  for (std::uint32_t i = 0; i < 40; ++i) {
    EXPECT_EQ(pool.run(starts[i]), addresses[i]);
    // Contiguous within a run: the last word is reached through the run pointer too.
    EXPECT_EQ(pool.run(starts[i])[999], i * 1000 + 999);
    EXPECT_EQ(pool[starts[i] + 999], i * 1000 + 999);
  }
  const SegmentedPool<std::uint32_t> copy = pool;
  EXPECT_EQ(copy[starts[39] + 5], 39u * 1000 + 5);
  EXPECT_NE(copy.run(starts[39]), pool.run(starts[39]));
}

TEST(SegmentedPoolTest, TheLimitIsAClearErrorNotAWrap) {
  SegmentedPool<std::uint64_t> pool(5000, "widgets");
  EXPECT_EQ(pool.allocate(2000), 1024u);  // the second segment, [1024, 3072)
  try {
    (void)pool.allocate(3000);  // would need [3072, 6072)
    FAIL() << "allocation past the limit succeeded";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), "Too many widgets: the limit of 5000 is reached");
  }
  EXPECT_EQ(pool.allocate(48), 3024u);  // the failed request left the pool usable
}

TEST(AliasArenaTest, ChildrenShareTheirParentsCells) {
  AliasArena arena;
  const AliasList a = arena.cons(h(0), ALIAS_NIL);
  const AliasList ab = arena.cons(cx(0, 1), a);
  const AliasList ac = arena.cons(h(1), a);
  EXPECT_EQ(arena.in_order(ab), (std::vector<Instr32>{h(0), cx(0, 1)}));
  EXPECT_EQ(arena.in_order(ac), (std::vector<Instr32>{h(0), h(1)}));
  EXPECT_EQ(arena.tail(ab), a);
  EXPECT_EQ(arena.tail(ac), a);
  EXPECT_EQ(arena.cell_count(), 3u);
  EXPECT_TRUE(arena.in_order(ALIAS_NIL).empty());
  EXPECT_EQ(arena.length(ab), 2u);
}

}  // namespace
}  // namespace varnok

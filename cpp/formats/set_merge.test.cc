/*
 * Checks that SetMergeWriter, fed three shards' simplified sets in small pieces, writes files byte
 * for byte equal to those written from the whole set at once, for both the Quartz-ready and the
 * exact JSON form. The whole set is searched in one process and written as the reference. The
 * writer is then driven by its own loop: run names the source it needs, the test feeds that source
 * its next seven classes, and finish's summary is compared with the one-process summary.
 */
#include "formats/set_merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/quartz_rules.h"
#include "search/eccs.h"
#include "search/testing.h"
#include "state/rng.h"

namespace varnok {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SetMergeWriterTest, TheShardsSetsMergeIntoTheOneProcessFiles) {
  Rng64 rng(23);
  const Evaluator ev = Evaluator::from_random(3, rng);
  const std::vector<Instr32> instrs = generate_instructions({gates::H, gates::T, gates::CX}, 3);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("varnok-merge-" + std::to_string(rng.next_u64()));
  std::filesystem::create_directories(dir);
  const ECCs whole = simplify(search(ev, instrs, 4, SearchOptions{.threads = 1}).map);
  dump_postcard(whole, (dir / "one.bin").string());
  dump_quartz(whole, (dir / "one-exact.json").string());
  const QuartzReadySummary expected = dump_quartz_ready(whole, (dir / "one.json").string(), QuartzReadyOptions{});
  const testing::Sharded sharded = testing::run_sharded(ev, instrs, 4, false, 3);
  std::vector<ECCs> sets;
  for (const RawECCs& m : sharded.maps) {
    sets.push_back(simplify(m));
  }
  for (const bool exact : {false, true}) {
    SetMergeOptions options;
    options.binary = (dir / "merged.bin").string();
    options.json = (dir / "merged.json").string();
    options.json_exact = exact;
    SetMergeWriter writer(3, whole.size(), 3, options);
    std::vector<std::size_t> at(3, 0);
    // Once at[need] reaches the set's size the inner loop adds nothing, and that empty piece marks
    // the source done; run returns -1 only after all three sources have been marked done this way.
    for (int need; (need = writer.run()) >= 0;) {
      // Pieces of seven classes: the merge waits on each source many times.
      ECCs piece;
      piece.nqubits = 3;
      const ECCs& set = sets[static_cast<std::size_t>(need)];
      for (std::size_t k = at[need]; k < std::min(set.size(), at[need] + 7); ++k) {
        piece.push_back(set[k].to_ecc());
      }
      at[need] += 7;
      writer.feed(static_cast<unsigned>(need), std::move(piece));
    }
    const std::optional<QuartzReadySummary> summary = writer.finish();
    EXPECT_EQ(read_file(dir / "merged.bin"), read_file(dir / "one.bin"));
    EXPECT_EQ(read_file(dir / "merged.json"), read_file(dir / (exact ? "one-exact.json" : "one.json")));
    // Only the Quartz-ready form yields a summary; with json_exact set, finish must return none.
    ASSERT_EQ(summary.has_value(), !exact);
    if (summary) {
      EXPECT_EQ(summary->entries, expected.entries);
      EXPECT_EQ(summary->circuits, expected.circuits);
      EXPECT_EQ(summary->classes, expected.classes);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnok

#include "formats/quartz_rules.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "search/verify.h"
#include "util/postcard.h"

namespace varnok {
namespace {

Instr32 one(Gate16 g, std::uint8_t q) { return Instr32{g, QArgs16{{q, QArgs16::UNUSED}}}; }
Instr32 two(Gate16 g, std::uint8_t a, std::uint8_t b) { return Instr32{g, QArgs16{{a, b}}}; }
Permut32 perm(std::initializer_list<std::uint8_t> v) { return Permut32::from_iter(v); }

const std::vector<Instr32> THREE_CX = {two(gates::CX, 0, 1), two(gates::CX, 1, 0), two(gates::CX, 0, 1)};

/// Class 0: one member. Class 1: two members sharing the identity (one of them empty) and a swap
/// written as three cx with the permutation (1 0). Class 2: uses cy. Class 3: every member
/// permuted differently.
ECCs sample_set() {
  const Permut32 id = perm({0, 1}), sw = perm({1, 0});
  ECCs set;
  set.nqubits = 2;
  set.push_back(ECC{{{{}, id}}});
  set.push_back(ECC{{{{}, id}, {{one(gates::H, 1), one(gates::H, 1)}, id}, {THREE_CX, sw}}});
  set.push_back(ECC{{{{two(gates::CY, 0, 1), two(gates::CY, 0, 1)}, id}, {{}, id}}});
  set.push_back(ECC{{{{}, sw}, {THREE_CX, id}}});
  return set;
}

TEST(QuartzReady, OneEntryPerSharedPermutationWithOneQubitCount) {
  QuartzReadySummary s;
  VectorSink sink;
  s = write_quartz_ready(sink, sample_set(), {});
  EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()),
            R"([[[0],[0]],{"1_0":[[[2,0],[]],[[2,2],[["h",["Q1"],["Q1"]],["h",["Q1"],["Q1"]]]]]}])");
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.circuits, 2u);
  EXPECT_EQ(s.classes, 1u);
  EXPECT_EQ(s.skipped_classes, 1u);
  EXPECT_EQ(s.swap_only_classes, 1u);
  EXPECT_EQ(s.swap_entries, 0u);
  ASSERT_EQ(s.unsupported.size(), 1u);
  EXPECT_EQ(s.unsupported[0], (QuartzReadySummary::Unsupported{"cy", 1, 1, false, 1}));
}

TEST(QuartzReady, AMemberWithAnUnreadableGateIsLeftOutAloneWithSwapsToo) {
  // x x = h h = cy cy on the same wires, and three cx up to a swap: the cy member goes, the rest stays.
  const Permut32 id = perm({0, 1}), sw = perm({1, 0});
  ECCs set;
  set.nqubits = 2;
  set.push_back(ECC{{{{}, id},
                     {{two(gates::CY, 0, 1), two(gates::CY, 0, 1)}, id},
                     {{one(gates::H, 1), one(gates::H, 1)}, id},
                     {THREE_CX, sw}}});
  const QuartzReadySummary s = quartz_ready_summary(set, {});
  EXPECT_EQ(s.skipped_classes, 0u);
  EXPECT_EQ(s.skipped_members, 1u);
  ASSERT_EQ(s.unsupported.size(), 1u);
  EXPECT_EQ(s.unsupported[0], (QuartzReadySummary::Unsupported{"cy", 0, 1, false, 1}));
  EXPECT_EQ(quartz_ready_json(set, {}),
            R"([[[0],[0]],{"0_0":[[[2,0],[]],[[2,2],[["h",["Q1"],["Q1"]],["h",["Q1"],["Q1"]]]]]}])");
  // The exact entries hold the kept members only, each with the swaps of its permutation.
  const ECCs back = parse_quartz_set(quartz_ready_json(set, {.swap_rules = true}));
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t k = 1; k < back.size(); ++k) {
    EXPECT_EQ(back[k].size(), 3u);
    for (const MemberView m : back[k]) {
      for (const Instr32& i : m.instrs) {
        EXPECT_NE(i.gate, gates::CY);
      }
    }
  }
  EXPECT_TRUE(verify_eccs(back).empty());
  // Strict refuses the set although the class is still written otherwise.
  EXPECT_THROW((void)quartz_ready_json(set, {.strict = true}), DataError);
}

TEST(QuartzReady, SwapRulesAddTheExactEntriesOfPermutedClasses) {
  const ECCs set = sample_set();
  const std::string text = quartz_ready_json(set, {.swap_rules = true});
  const ECCs back = parse_quartz_set(text);
  // 1_0 (shared identity), 1_1 and 1_2 (exact, relative to each permutation), 3_0 and 3_1.
  ASSERT_EQ(back.size(), 5u);
  EXPECT_NE(text.find(R"("1_1":)"), std::string::npos);
  EXPECT_NE(text.find(R"("3_1":)"), std::string::npos);
  EXPECT_EQ(back[1].size(), 3u);
  // Relative to the identity: only the three-cx member gains a swap.
  EXPECT_EQ(back[1][2].instrs.back(), two(gates::SWAP, 0, 1));
  EXPECT_EQ(back[1][0].instrs.size(), 0u);
  EXPECT_TRUE(verify_eccs(back).empty());
  const QuartzReadySummary s = quartz_ready_summary(set, {.swap_rules = true});
  EXPECT_EQ(s.entries, 5u);
  EXPECT_EQ(s.swap_entries, 4u);
  EXPECT_EQ(s.swap_only_classes, 0u);
  EXPECT_EQ(s.classes, 2u);
}

TEST(QuartzReady, StrictRefusesBeforeTouchingTheTarget) {
  const auto dir = std::filesystem::temp_directory_path() / ("varnok_quartz_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string target = (dir / "rules.json").string();
  {
    std::ofstream(target) << "previous";
  }
  try {
    (void)dump_quartz_ready(sample_set(), target, {.strict = true});
    ADD_FAILURE() << "strict export of a set with cy succeeded";
  } catch (const DataError& e) {
    EXPECT_EQ(std::string(e.what()), "Quartz rule files cannot express these gates soundly: cy (1 member, 1 class)");
  }
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "previous");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}), 1);
  (void)dump_quartz_ready(sample_set(), target, {});
  EXPECT_EQ(read_quartz_set(target).size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(QuartzReady, KeysSortAsText) {
  ECCs set;
  set.nqubits = 1;
  for (int k = 0; k < 17; ++k) {
    set.push_back(ECC{{{{one(gates::X, 0), one(gates::X, 0)}, perm({0})}, {{}, perm({0})}}});
  }
  const std::string text = quartz_ready_json(set, {});
  EXPECT_LT(text.find(R"("10_0")"), text.find(R"("1_0")"));
  EXPECT_LT(text.find(R"("9_0")"), text.find(R"("a_0")"));
}

}  // namespace
}  // namespace varnok

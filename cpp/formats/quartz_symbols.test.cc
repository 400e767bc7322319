#include "formats/quartz_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "search/verify.h"

namespace varnok {
namespace {

TEST(QuartzSymbolic, EntriesNameTheirSymbolsInOrderOfFirstUseAndReadBack) {
  const auto g = [](const char* name) { return *Gate16::from_name(name); };
  const auto on0 = [](Gate16 gate) { return Instr32{gate, QArgs16{{0, QArgs16::UNUSED}}}; };
  const Permut32 id = Permut32::identity(1);
  // rz(p1+p2) = rz(p2) rz(p1): written over P0 = p1, P1 = p2 (first use in the first circuit) and
  // their sum P2.
  const ECC sum{{EccMember{{on0(g("rz(p1+p2)"))}, id}, EccMember{{on0(g("rz(p2)")), on0(g("rz(p1)"))}, id}}};
  // The same up to renaming symbols: left out.
  const ECC renamed{{EccMember{{on0(g("rz(p0+p3)"))}, id}, EccMember{{on0(g("rz(p3)")), on0(g("rz(p0)"))}, id}}};
  // p4 only ever inside the sum p4+p4: left out.
  const ECC sum_only{
      {EccMember{{on0(g("rz(p4+p4)")), on0(gates::H)}, id}, EccMember{{on0(gates::H), on0(g("rz(p4+p4)"))}, id}}};
  const ECCs set{{sum, renamed, sum_only}, 1};
  const QuartzReadySummary s = quartz_ready_summary(set, {});
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.circuits, 2u);
  EXPECT_EQ(s.renamed_duplicate_entries, 1u);
  EXPECT_EQ(s.sum_only_entries, 1u);
  const std::string text = quartz_ready_json(set, {});
  EXPECT_EQ(text.substr(0, text.find('{')),
            R"([[[3,"","",["add",["P2"],["P0","P1"]]],[3,-0.209901,2.721790,2.511889]],)");
  EXPECT_NE(text.find(R"([[1,1],[["rz",["Q0"],["Q0","P2"]]]])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"([[1,2],[["rz",["Q0"],["Q0","P1"]],["rz",["Q0"],["Q0","P0"]]]])"), std::string::npos) << text;

  const ECCs back = parse_quartz_set(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0][0].instrs[0].gate, g("rz(p0+p1)"));
  EXPECT_EQ(back[0][1].instrs[0].gate, g("rz(p1)"));
  EXPECT_TRUE(verify_eccs(back).empty());
}

}  // namespace
}  // namespace varnok

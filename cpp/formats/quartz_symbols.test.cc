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

TEST(QuartzSymbolic, HalvedAndFullSlotsAreWrittenInQuartzsStoredValues) {
  const auto g = [](const char* name) { return *Gate16::from_name(name); };
  const auto on0 = [](Gate16 gate) { return Instr32{gate, QArgs16{{0, QArgs16::UNUSED}}}; };
  const auto on01 = [](Gate16 gate) { return Instr32{gate, QArgs16{{0, 1}}}; };
  const Permut32 id = Permut32::identity(2);
  // Our rz and u1 share a matrix. Quartz stores half of rz's angle and all of u1's, so with P0 =
  // p0/2 from rz, u1's p0 is P0+P0.
  const ECC same{{EccMember{{on0(g("rz(p0)"))}, id}, EccMember{{on0(g("u1(p0)"))}, id}}};
  // u3's θ is halved, its φ and λ are not, and a phase after u3 adds to its φ: p1 and p3 fill
  // only full slots, so their sum is written as it is.
  const ECC u3{{EccMember{{on0(g("u3(p0,p1+p3,p2)"))}, id}, EccMember{{on0(g("u3(p0,p1,p2)")), on0(g("u1(p3)"))}, id}}};
  // cp takes a whole angle on two qubits.
  const ECC cp{{EccMember{{on01(g("cp(p0)")), Instr32{g("u1(p1)"), QArgs16{{1, QArgs16::UNUSED}}}}, id},
                EccMember{{Instr32{g("u1(p1)"), QArgs16{{1, QArgs16::UNUSED}}}, on01(g("cp(p0)"))}, id}}};
  // rz(p0) u1(p1) = u1(p0+p1): P0+P0+P1 in stored values, no sum of two. Left out.
  const ECC mixed_sum{{EccMember{{on0(g("u1(p0+p1)"))}, id}, EccMember{{on0(g("rz(p0)")), on0(g("u1(p1)"))}, id}}};
  const ECCs set{{same, u3, cp, mixed_sum}, 2};
  const QuartzReadySummary s = quartz_ready_summary(set, {});
  EXPECT_EQ(s.entries, 3u);
  EXPECT_EQ(s.circuits, 6u);
  EXPECT_EQ(s.mixed_slot_entries, 1u);
  EXPECT_TRUE(s.unsupported.empty());
  const std::string text = quartz_ready_json(set, {});
  EXPECT_EQ(text, R"([[[6,"","","","",["add",["P4"],["P0","P0"]],["add",["P5"],["P1","P2"]]],)"
                  R"([6,-0.209901,2.721790,-0.629704,2.301987,-0.419802,2.092086]],{)"
                  R"("0_0":[[[1,1],[["rz",["Q0"],["Q0","P0"]]]],[[1,1],[["u1",["Q0"],["Q0","P4"]]]]],)"
                  R"("1_0":[[[1,1],[["u3",["Q0"],["Q0","P0","P5","P3"]]]],)"
                  R"([[1,2],[["u3",["Q0"],["Q0","P0","P1","P3"]],["u1",["Q0"],["Q0","P2"]]]]],)"
                  R"("2_0":[[[2,2],[["cp",["Q0","Q1"],["Q0","Q1","P0"]],["u1",["Q1"],["Q1","P1"]]]],)"
                  R"([[2,2],[["u1",["Q1"],["Q1","P1"]],["cp",["Q0","Q1"],["Q0","Q1","P0"]]]]]}])");
  // Read back, the stored values become the same angles.
  const ECCs back = parse_quartz_set(text);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0][0].instrs[0].gate, g("rz(p0)"));
  EXPECT_EQ(back[0][1].instrs[0].gate, g("u1(p0)"));
  EXPECT_EQ(back[1][0].instrs[0].gate, g("u3(p0,p1+p2,p3)"));
  EXPECT_EQ(back[1][1].instrs[1].gate, g("u1(p2)"));
  EXPECT_EQ(back[2][0].instrs[0], on01(g("cp(p0)")));
  EXPECT_TRUE(verify_eccs(back).empty());
}

}  // namespace
}  // namespace varnok

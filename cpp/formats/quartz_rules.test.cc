/*
 * Tests the Quartz-ready export, its reader and its symbol naming on small hand-built sets and on
 * generated ones. `sample_set` gives the planner four cases: a lone member, a shared identity
 * beside a permuted member, an unsupported gate and a class whose members all differ in
 * permutation. The tests check the exact text and summary counts, that strict mode refuses before
 * the target changes, the key order, the reader's error messages, fuzzed input and round trips
 * checked with `verify_eccs`.
 */
#include "formats/quartz_rules.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "formats/ecc_files.h"
#include "search/verify.h"
#include "state/rng.h"

namespace varnok {
namespace {

// `one` leaves the second qubit slot UNUSED; `two` fills both slots.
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
  // The empty member and h·h on qubit 1 share the identity and form the only group of two, while
  // the three-cx member stands alone under `sw`, so without `swap_rules` this class yields just
  // entry 1_0.
  set.push_back(ECC{{{{}, id}, {{one(gates::H, 1), one(gates::H, 1)}, id}, {THREE_CX, sw}}});
  // Dropping the cy member leaves one member, so the class is skipped and counted under "cy".
  set.push_back(ECC{{{{two(gates::CY, 0, 1), two(gates::CY, 0, 1)}, id}, {{}, id}}});
  // Two members with different permutations and no shared group: no entry unless `swap_rules` is
  // set, and it counts as `swap_only_classes`.
  set.push_back(ECC{{{{}, sw}, {THREE_CX, id}}});
  return set;
}

TEST(QuartzReady, OneEntryPerSharedPermutationWithOneQubitCount) {
  QuartzReadySummary s;
  VectorSink sink;
  s = write_quartz_ready(sink, sample_set(), {});
  // The entry's one qubit count is the largest it uses: h on Q1 needs 2, so even the empty circuit
  // declares [2,0]; the header holds no parameters because nothing is symbolic.
  EXPECT_EQ(std::string(sink.bytes.begin(), sink.bytes.end()),
            R"([[[0],[0]],{"1_0":[[[2,0],[]],[[2,2],[["h",["Q1"],["Q1"]],["h",["Q1"],["Q1"]]]]]}])");
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.circuits, 2u);
  EXPECT_EQ(s.classes, 1u);
  EXPECT_EQ(s.skipped_classes, 1u);
  EXPECT_EQ(s.swap_only_classes, 1u);
  EXPECT_EQ(s.swap_entries, 0u);
  ASSERT_EQ(s.unsupported.size(), 1u);
  EXPECT_EQ(s.unsupported[0], (std::pair<std::string, std::size_t>{"cy", 1}));
}

TEST(QuartzReady, SwapRulesAddTheExactEntriesOfPermutedClasses) {
  const ECCs set = sample_set();
  // With `swap_rules`, classes 1 and 3 each hold two distinct permutations, so their exact entries
  // are added; class 2 is still skipped for cy.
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
  // The four exact entries are 1_1, 1_2, 3_0 and 3_1; classes 1 and 3 are the two with entries.
  const QuartzReadySummary s = quartz_ready_summary(set, {.swap_rules = true});
  EXPECT_EQ(s.entries, 5u);
  EXPECT_EQ(s.swap_entries, 4u);
  EXPECT_EQ(s.swap_only_classes, 0u);
  EXPECT_EQ(s.classes, 2u);
}

TEST(QuartzReady, StrictRefusesBeforeTouchingTheTarget) {
  // The process id in the folder name keeps concurrent test runs from sharing a target.
  const auto dir = std::filesystem::temp_directory_path() / ("varnok_quartz_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string target = (dir / "rules.json").string();
  {
    std::ofstream(target) << "previous";
  }
  // Strict mode must throw before anything reaches the target, so the old content survives.
  try {
    (void)dump_quartz_ready(sample_set(), target, {.strict = true});
    ADD_FAILURE() << "strict export of a set with cy succeeded";
  } catch (const DataError& e) {
    EXPECT_EQ(std::string(e.what()), "Quartz rule files cannot express these gates soundly: cy (1 class)");
  }
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "previous");
  // Exactly one file in the folder: no temporary file is left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}), 1);
  (void)dump_quartz_ready(sample_set(), target, {});
  EXPECT_EQ(read_quartz_set(target).size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(QuartzReady, KeysSortAsText) {
  ECCs set;
  set.nqubits = 1;
  // Seventeen classes with equal gate counts (2 and 0) leave only key text to decide order. Class
  // 16 is "10_0", which precedes class 1's "1_0" because '0' sorts below '_'.
  for (int k = 0; k < 17; ++k) {
    set.push_back(ECC{{{{one(gates::X, 0), one(gates::X, 0)}, perm({0})}, {{}, perm({0})}}});
  }
  const std::string text = quartz_ready_json(set, {});
  EXPECT_LT(text.find(R"("10_0")"), text.find(R"("1_0")"));
  EXPECT_LT(text.find(R"("9_0")"), text.find(R"("a_0")"));
}

TEST(QuartzRead, ErrorsNameTheEntryCircuitAndGate) {
  // Returns the error message, or "<no error>" when the text parses.
  const auto message = [](std::string_view text) -> std::string {
    try {
      (void)parse_quartz_set(text);
    } catch (const DataError& e) {
      return e.what();
    }
    return "<no error>";
  };
  // cy is not a gate the reader knows, so the message names entry "2_0", circuit 1, gate 0.
  EXPECT_EQ(message(R"([[[0],[0]],{"2_0":[[[1,0],[]],[[1,1],[["cy",["Q0","Q1"],["Q0","Q1"]]]]]}])"),
            "Failed to read Quartz JSON: entry \"2_0\", circuit 1, gate 0: unknown gate \"cy\" (known: h, x, y, z, s, "
            "sdg, t, tdg, cx, cz, swap, and rz, rx, ry with a parameter) (at byte 39)");
  // "x" is not hexadecimal, so the key itself is rejected.
  EXPECT_EQ(message(R"([[[0],[0]],{"x_0":[]}])"),
            "Failed to read Quartz JSON: entry \"x_0\": the key is not of the form <hex>_<decimal> (at byte 17)");
  EXPECT_EQ(message(""), "Failed to read Quartz JSON: expected '[' opening the file (at byte 0)");
  // An empty object of entries is a valid file and loads as an empty set.
  EXPECT_EQ(message(R"([[[0],[0]],{}])"), "<no error>");
}

// Starts from the two export forms, truncates one text in five and applies one to three random
// edits: overwrite a byte, insert a token, or erase one to eight bytes. Every result must either
// load into a well-formed set or throw a DataError carrying the reader's prefix.
TEST(QuartzRead, FuzzedTextLoadsOrFailsCleanly) {
  Rng64 rng(3);
  const Evaluator ev = Evaluator::from_random(2, rng);
  const std::vector<Gate16> set = {gates::H, gates::T, gates::CX};
  const ECCs eccs = simplify(generate(ev, set, 3).map);
  const std::vector<std::string> seeds = {quartz_ready_json(eccs, {.swap_rules = true}), quartz_json(eccs)};
  const std::vector<std::string> tokens = {"[",
                                           "]",
                                           "{",
                                           "}",
                                           ",",
                                           ":",
                                           "\"",
                                           "\\",
                                           "\\u",
                                           "0",
                                           "99999999999999999999",
                                           "-",
                                           "1e9",
                                           "Q7",
                                           "Q8",
                                           "P0",
                                           "cx",
                                           "swap",
                                           std::string(1, '\0'),
                                           "\xff"};
  // A fixed seed makes every failing run reproducible.
  std::mt19937_64 gen(20251212);
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(gen() % n); };
  constexpr int RUNS = 20000;
  int loaded = 0;
  for (int run = 0; run < RUNS; ++run) {
    std::string text = seeds[below(seeds.size())];
    if (below(5) == 0) {
      text.resize(below(text.size()));
    }
    for (std::size_t m = 1 + below(3); m > 0 && !text.empty(); --m) {
      const std::size_t pos = below(text.size());
      switch (below(3)) {
        case 0:
          text[pos] = static_cast<char>(below(256));
          break;
        case 1:
          text.insert(pos, tokens[below(tokens.size())]);
          break;
        default:
          text.erase(pos, 1 + below(8));
      }
    }
    try {
      const ECCs back = parse_quartz_set(text);
      ++loaded;
      EXPECT_LE(back.nqubits, 8u);
      // A loaded set must hold no empty class, permutations over all of its qubits and
      // instructions whose qubits stay in range.
      for (const ECC& e : back.to_vector()) {
        ASSERT_FALSE(e.members.empty());
        for (const EccMember& m : e.members) {
          ASSERT_EQ(m.perm.len(), back.nqubits);
          for (const Instr32& i : m.instrs) {
            ASSERT_LT(i.largest_qubit(), back.nqubits);
          }
        }
      }
      (void)verify_eccs(back);
    } catch (const DataError& e) {
      ASSERT_EQ(std::string(e.what()).rfind("Failed to read Quartz JSON: ", 0), 0u) << e.what();
    }
  }
  // Both outcomes must occur, so the fuzzing reaches both the success and the failure paths.
  EXPECT_GT(loaded, 0);
  EXPECT_LT(loaded, RUNS);
}

// Round trip: every circuit the summary counts is read back, and the classes read back verify.
TEST(QuartzRead, ExportReadsBackAsTheSharedPermutationGroups) {
  Rng64 rng(9);
  const Evaluator ev = Evaluator::from_random(3, rng);
  const std::vector<Gate16> set = {gates::H, gates::S, gates::CX};
  const ECCs eccs = simplify(generate(ev, set, 3).map);
  const ECCs back = parse_quartz_set(quartz_ready_json(eccs, {}));
  EXPECT_TRUE(verify_eccs(back).empty());
  // The reader gives every class the file's largest qubit count, 3 here.
  EXPECT_EQ(back.nqubits, 3u);
  std::size_t circuits = 0;
  for (const ECC& e : back.to_vector()) {
    circuits += e.members.size();
  }
  EXPECT_EQ(circuits, quartz_ready_summary(eccs, {}).circuits);
}

}  // namespace
}  // namespace varnok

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
  // Only `sum` is written: `renamed` counts as a duplicate up to renaming, and `sum_only` is
  // counted and left out.
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.circuits, 2u);
  EXPECT_EQ(s.renamed_duplicate_entries, 1u);
  EXPECT_EQ(s.sum_only_entries, 1u);
  const std::string text = quartz_ready_json(set, {});
  // The header declares three parameters, with P2 as the sum of P0 and P1, followed by one value
  // per parameter.
  EXPECT_EQ(text.substr(0, text.find('{')),
            R"([[[3,"","",["add",["P2"],["P0","P1"]]],[3,-0.209901,2.721790,2.511889]],)");
  EXPECT_NE(text.find(R"([[1,1],[["rz",["Q0"],["Q0","P2"]]]])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"([[1,2],[["rz",["Q0"],["Q0","P1"]],["rz",["Q0"],["Q0","P0"]]]])"), std::string::npos) << text;

  const ECCs back = parse_quartz_set(text);
  ASSERT_EQ(back.size(), 1u);
  // Reading renames symbols from p0 in order of first use, so the stored P2 comes back as p0+p1
  // and P1 as p1.
  EXPECT_EQ(back[0][0].instrs[0].gate, g("rz(p0+p1)"));
  EXPECT_EQ(back[0][1].instrs[0].gate, g("rz(p1)"));
  EXPECT_TRUE(verify_eccs(back).empty());
}

}  // namespace
}  // namespace varnok

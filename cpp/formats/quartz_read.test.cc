/*
 * Tests the Quartz JSON reader through parse_quartz_set, using literal JSON and exports of classes
 * generated from seeded evaluators. The tests cover error messages that name the entry, circuit
 * and gate; how a header's parameters become angle expressions entry by entry; mutated exports
 * that must either load into well-formed classes or fail with the reader's prefixed DataError; and
 * a plain export that reads back with the circuit count its summary reports.
 */
#include "formats/quartz_rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "search/verify.h"
#include "state/rng.h"

namespace varnok {
namespace {

TEST(QuartzRead, ErrorsNameTheEntryCircuitAndGate) {
  // Turns one parse into a single string, the DataError message or "<no error>" on success, so
  // that success and failure both compare with one EXPECT_EQ.
  const auto message = [](std::string_view text) -> std::string {
    try {
      (void)parse_quartz_set(text);
    } catch (const DataError& e) {
      return e.what();
    }
    return "<no error>";
  };
  EXPECT_EQ(message(R"([[[0],[0]],{"2_0":[[[1,0],[]],[[1,1],[["cy",["Q0","Q1"],["Q0","Q1"]]]]]}])"),
            "Failed to read Quartz JSON: entry \"2_0\", circuit 1, gate 0: unknown gate \"cy\" (known: h, x, y, z, s, "
            "sdg, t, tdg, sx, cx, cz, swap, and with parameters rz, rx, ry, u1, p, u2, u3, cp) (at byte 39)");
  // 'x' is not a hex digit, so the key fails the <hex>_<decimal> check before any of its circuits
  // is read.
  EXPECT_EQ(message(R"([[[0],[0]],{"x_0":[]}])"),
            "Failed to read Quartz JSON: entry \"x_0\": the key is not of the form <hex>_<decimal> (at byte 17)");
  // Empty text fails at the very first expected '[', at offset 0, and no entry context is added
  // because none has been set yet.
  EXPECT_EQ(message(""), "Failed to read Quartz JSON: expected '[' opening the file (at byte 0)");
  // An empty object of entries is accepted and yields no classes.
  EXPECT_EQ(message(R"([[[0],[0]],{}])"), "<no error>");
}

TEST(QuartzRead, StoredValuesReadBackPerEntryIntoAngles) {
  const auto g = [](const char* name) { return *Gate16::from_name(name); };
  // Wraps one entry's circuit list, under key "0_0", in a fixed header that declares four
  // parameters, P2 as P0+P0 and P3 as P0+P1, followed by its vector of sample values.
  const auto file = [](std::string_view entry) {
    return std::string(
               R"([[[4,"","",["add",["P2"],["P0","P0"]],["add",["P3"],["P0","P1"]]],[4,0.1,0.2,0.2,0.3]],{"0_0":[)") +
           std::string(entry) + "]}]";
  };
  // P0 fills rz's halved slot: it is half of p0, and u1's P0+P0 is p0. Read verbatim, the entry
  // would say rz(p0) = u1(p0+p0), which is false.
  ECCs e = parse_quartz_set(file(R"([[1,1],[["rz",["Q0"],["Q0","P0"]]]],[[1,1],[["p",["Q0"],["Q0","P2"]]]])"));
  // rz is expected to come back as rz(p0), not rz(p0+p0).
  EXPECT_EQ(e[0][0].instrs[0].gate, g("rz(p0)"));
  EXPECT_EQ(e[0][1].instrs[0].gate, g("u1(p0)"));
  // An empty result from verify_eccs means the entry holds as it was read.
  EXPECT_TRUE(verify_eccs(e).empty());
  // Only full slots: stored values are the angles.
  e = parse_quartz_set(
      file(R"([[1,1],[["u1",["Q0"],["Q0","P3"]]]],[[1,2],[["u1",["Q0"],["Q0","P0"]],["u1",["Q0"],["Q0","P1"]]]])"));
  EXPECT_EQ(e[0][0].instrs[0].gate, g("u1(p0+p1)"));
  EXPECT_TRUE(verify_eccs(e).empty());
  // rz(P0) beside u1(P0): u1 would need half of p0. Reading P0 as a whole angle instead, rz's
  // angle is p0+p0: a faithful reading of a false rule, which verification refuses.
  e = parse_quartz_set(file(R"([[1,1],[["rz",["Q0"],["Q0","P0"]]]],[[1,1],[["u1",["Q0"],["Q0","P0"]]]])"));
  EXPECT_EQ(e[0][0].instrs[0].gate, g("rz(p0+p0)"));
  EXPECT_EQ(e[0][1].instrs[0].gate, g("u1(p0)"));
  // One reported class, the single entry, which is false under this reading.
  EXPECT_EQ(verify_eccs(e).size(), 1u);
  // rz(P0+P1) beside u1(P0): no reading gives angles of one symbol or a sum of two. Refused,
  // naming the gate.
  try {
    (void)parse_quartz_set(file(R"([[1,1],[["rz",["Q0"],["Q0","P3"]]]],[[1,1],[["u1",["Q0"],["Q0","P0"]]]])"));
    // Reaching this line means the parse succeeded, which this case treats as a failure.
    ADD_FAILURE() << "no error";
  } catch (const DataError& err) {
    EXPECT_EQ(std::string(err.what()),
              "Failed to read Quartz JSON: entry \"0_0\", circuit 1, gate 0: no reading of the entry's symbols as "
              "angles or half angles makes every angle of u1 one symbol or a sum of two (at byte 140)");
  }
}

TEST(QuartzRead, FuzzedTextLoadsOrFailsCleanly) {
  // Fixed seeds here and for the mutation generator below make every run reproducible.
  Rng64 rng(3);
  const Evaluator ev = Evaluator::from_random(2, rng);
  const std::vector<Gate16> set = {gates::H, gates::T, gates::CX};
  const ECCs eccs = simplify(generate(ev, set, 3).map);
  // A parametric file too: rz and u1 share our matrix, so its entries mix halved and whole slots.
  std::vector<Gate16> symbolic = {gates::H, gates::CX};
  for (const SymbolicFamily f : {SymbolicFamily::RZ, SymbolicFamily::U1, SymbolicFamily::U3, SymbolicFamily::CP}) {
    for (const SymbolicGate& g : symbolic_pool(f, 3)) {
      symbolic.push_back(Gate16::create_symbolic(g));
    }
  }
  const ECCs parametric = simplify(generate(ev, symbolic, 2).map);
  // Three seed texts: a swap-rule export, the form quartz_json writes, and the parametric export.
  const std::vector<std::string> seeds = {quartz_ready_json(eccs, {.swap_rules = true}), quartz_json(eccs),
                                          quartz_ready_json(parametric, {})};
  // Confirms that the parametric seed declares sums, so the mutations also reach the reading of
  // sum declarations.
  ASSERT_NE(seeds[2].find(R"(["add",)"), std::string::npos);
  // Tokens mix JSON punctuation and escapes, an integer too large for a count, signs and
  // exponents, qubit names inside and past the 8-qubit limit, parameter and gate names, a whole
  // sum declaration, a NUL byte and a byte above ASCII.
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
                                           "P1",
                                           "P5",
                                           "u3",
                                           "rz",
                                           "[\"add\",[\"P3\"],[\"P0\",\"P1\"]]",
                                           std::string(1, '\0'),
                                           "\xff"};
  std::mt19937_64 gen(20251212);
  const auto below = [&](std::size_t n) { return static_cast<std::size_t>(gen() % n); };
  constexpr int RUNS = 20000;
  int loaded = 0;
  for (int run = 0; run < RUNS; ++run) {
    std::string text = seeds[below(seeds.size())];
    // One run in five truncates the text to a random shorter length, which exercises the
    // end-of-input failures.
    if (below(5) == 0) {
      text.resize(below(text.size()));
    }
    // Applies one to three mutations and stops once the text is empty, since below(0) would take a
    // remainder by zero.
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
          // Erases 1 to 8 bytes; std::string::erase clamps the count at the end of the text.
          text.erase(pos, 1 + below(8));
      }
    }
    try {
      const ECCs back = parse_quartz_set(text);
      ++loaded;
      // Anything that loads must keep these shape rules: at most 8 qubits, no empty class, a
      // permutation of nqubits, and every qubit in range.
      EXPECT_LE(back.nqubits, 8u);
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
      // Every refusal must start with the reader's prefix; rfind at position 0 tests for a prefix.
      ASSERT_EQ(std::string(e.what()).rfind("Failed to read Quartz JSON: ", 0), 0u) << e.what();
    }
  }
  // Both outcomes must occur, so the mutations neither always break the text nor always leave it
  // readable.
  EXPECT_GT(loaded, 0);
  EXPECT_LT(loaded, RUNS);
}

TEST(QuartzRead, ExportReadsBackAsTheSharedPermutationGroups) {
  Rng64 rng(9);
  const Evaluator ev = Evaluator::from_random(3, rng);
  const std::vector<Gate16> set = {gates::H, gates::S, gates::CX};
  const ECCs eccs = simplify(generate(ev, set, 3).map);
  const ECCs back = parse_quartz_set(quartz_ready_json(eccs, {}));
  EXPECT_TRUE(verify_eccs(back).empty());
  EXPECT_EQ(back.nqubits, 3u);
  std::size_t circuits = 0;
  for (const ECC& e : back.to_vector()) {
    circuits += e.members.size();
  }
  // The summary counts only the circuits of written entries, so the circuits read back across all
  // classes must add up to it.
  EXPECT_EQ(circuits, quartz_ready_summary(eccs, {}).circuits);
}

}  // namespace
}  // namespace varnok

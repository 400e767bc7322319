/*
 * Tests to_gate_set against a unitary model. Every non-fence gate, at generic angles and at
 * multiples of π/4, is translated into each named set and into several parsed sets. Each result
 * must use only set members and must equal the input up to global phase. Further tests cover
 * refusal messages with gate and line, passing fences and lines through, parsing of set texts, and
 * the rules table.
 */
#include "optimize/gate_set.h"

#include <gtest/gtest.h>

#include <numbers>

#include "optimize/qasm.h"
#include "optimize/testing_model.h"
#include "util/error.h"

namespace varnok::opt {
namespace {

constexpr double PI = std::numbers::pi;

// Returns the InvalidInput message, or "<no error>" when translation succeeds; other exceptions
// propagate.
std::string error_of(const Circuit& c, const GateSet& set) {
  try {
    (void)to_gate_set(c, set);
  } catch (const InvalidInput& e) {
    return e.what();
  }
  return "<no error>";
}

// Uses a three-qubit register so that gates on qubits 2 and 0 are valid.
Circuit single(const Gate& g) {
  Circuit c;
  c.qregs = {Register{"q", 3}};
  c.gates = {g};
  return c;
}

// Angle triples: generic ones, and ones where every Euler angle is a multiple of π/4 (the only ones
// a set without a continuous rotation can take).
const std::array<double, 3> GENERIC[] = {{0.37, -1.21, 2.3}, {-2.9, 0.05, -0.6}, {1e-7, 3.1, -3.1}};
// Includes 2π, −π and 5π/4 so that angle reduction is exercised.
const std::array<double, 3> EIGHTHS[] = {
    {PI / 4, -PI / 2, 3 * PI / 4}, {PI, PI / 2, 0}, {-3 * PI / 4, PI, -PI / 4}, {0, 0, 0}, {2 * PI, -PI, 5 * PI / 4}};

std::string text(const Gate& g) {
  std::string s = op_info(g.op).name;
  for (unsigned i = 0; i < op_info(g.op).angles; ++i)
    s += (i ? "," : "(") + format_angle(g.angle[i]);
  return s + (op_info(g.op).angles ? ")" : "");
}

// Translates one gate on qubits (2, 0) and checks the result against the model.
void check(const Gate& g, const GateSet& set, const std::string& where) {
  const Circuit in = single(g);
  const Circuit out = to_gate_set(in, set);
  for (const Gate& x : out.gates) {
    EXPECT_TRUE(set.contains(x.op)) << where << ": " << op_info(x.op).name << " is not in " << set.to_string();
  }
  EXPECT_TRUE(model::same_up_to_phase(model::unitary(out), model::unitary(in)))
      << where << " into " << set.to_string() << ":\n"
      << write_qasm(out);
}

// Ops without angles appear once; ops with angles appear once per triple. All use qubits (2, 0).
std::vector<Gate> every_gate(std::span<const std::array<double, 3>> angles) {
  std::vector<Gate> gates;
  for (unsigned i = 0; i < OP_COUNT; ++i) {
    const Op op = static_cast<Op>(i);
    if (op_info(op).fence)
      continue;
    for (const auto& a : angles) {
      gates.push_back(Gate{op, {2, 0}, a});
      if (op_info(op).angles == 0)
        break;
    }
  }
  return gates;
}

TEST(OptGateSet, EveryGateTranslatesExactlyIntoEveryNamedSet) {
  for (std::string_view name : gate_set_names()) {
    const GateSet set = *named_gate_set(name);
    for (const bool generic : {true, false}) {
      for (const Gate& g : every_gate(generic ? std::span<const std::array<double, 3>>(GENERIC)
                                              : std::span<const std::array<double, 3>>(EIGHTHS))) {
        const std::string where = std::string(name) + " " + text(g);
        // Controlled-T and the like have no exact Clifford+T form on two qubits.
        const bool odd_phase = g.op == Op::CP && std::abs(std::remainder(g.angle[0], PI / 2)) > 0.1;
        // clifford-t must refuse every gate with angles at generic angles, and cp at such angles;
        // everything else must translate.
        if (name == "clifford-t" && op_info(g.op).angles > 0 && (generic || odd_phase)) {
          EXPECT_NE(error_of(single(g), set), "<no error>") << where;
          continue;
        }
        check(g, set, where);
      }
    }
  }
}

TEST(OptGateSet, UserSetsTranslateWhereTheyCan) {
  struct Case {
    const char* gates;
    bool generic;  // whether it takes every angle
  };
  // For sets marked false, the cp cases with such angles are skipped.
  const Case cases[] = {
      {"h,x,t,s,cx", false}, {"h,t,cz", false},   {"h,sdg,tdg,cx", false},    {"rz,sxdg,cz", true},
      {"rx,ry,cx", true},    {"u3,cx", true},     {"u1,u2,u3,swap,cx", true}, {"h,rz,rzz", true},
      {"h,u1,cp", true},     {"ry,rz,ecr", true}, {"p,sx,rxx", true},
  };
  for (const Case& c : cases) {
    const GateSet set = parse_gate_set(c.gates);
    for (const Gate& g : every_gate(EIGHTHS)) {
      const bool odd_phase = g.op == Op::CP && std::abs(std::remainder(g.angle[0], PI / 2)) > 0.1;
      if (!c.generic && odd_phase)
        continue;
      check(g, set, std::string(c.gates) + " " + text(g));
    }
    if (c.generic) {
      for (const Gate& g : every_gate(GENERIC))
        check(g, set, std::string(c.gates) + " " + text(g));
    }
  }
}

TEST(OptGateSet, RefusesWhatHasNoExactTranslationNamingGateAndLine) {
  const Circuit c = parse_qasm("OPENQASM 2.0;\nqreg q[2];\nt q[0];\nrz(0.3) q[1];\n");
  EXPECT_EQ(error_of(c, *named_gate_set("clifford-t")),
            "no exact translation of rz(0.29999999999999999) (line 4) into {h, x, t, tdg, cx}");
  EXPECT_EQ(error_of(c, parse_gate_set("h,s,cx")), "no exact translation of t (line 3) into {h, s, cx}");
  Circuit unlined = c;
  unlined.lines.clear();
  EXPECT_EQ(error_of(unlined, parse_gate_set("h,s,cx")), "no exact translation of t into {h, s, cx}");
  const Circuit two = parse_qasm("qreg q[2];\ncz q[0],q[1];\n");
  // Neither set has an entangler for cz.
  EXPECT_EQ(error_of(two, parse_gate_set("h,rz")), "no exact translation of cz (line 2) into {h, rz}");
  // ccx is read as the 7-T form, so it needs t or rz.
  const Circuit toffoli = parse_qasm("qreg q[3];\nccx q[0],q[1],q[2];\n");
  EXPECT_EQ(error_of(toffoli, parse_gate_set("h,s,sdg,cx")),
            "no exact translation of tdg (line 2) into {h, s, sdg, cx}");
  EXPECT_EQ(error_of(toffoli, *named_gate_set("clifford-t")), "<no error>");
}

TEST(OptGateSet, KeepsGatesInTheSetFencesAndLines) {
  const Circuit c = parse_qasm(
      "OPENQASM 2.0;\nqreg q[2];\ncreg m[2];\nh q[0];\nbarrier q[1],q[0];\ncz q[0],q[1];\nmeasure q -> m;\n"
      "reset q[0];\nrz(0.5) q[1];\n");
  const Circuit out = to_gate_set(c, *named_gate_set("nam"));
  EXPECT_EQ(out.qregs, c.qregs);
  EXPECT_EQ(out.cregs, c.cregs);
  EXPECT_EQ(out.barriers, c.barriers);
  const std::vector<Gate> want = {
      Gate{Op::H, {0, 0}, {}},       Gate{Op::BARRIER, {0, 0}, {}}, Gate{Op::H, {1, 0}, {}},
      Gate{Op::CX, {0, 1}, {}},      Gate{Op::H, {1, 0}, {}},       Gate{Op::MEASURE, {0, 0}, {}},
      Gate{Op::MEASURE, {1, 1}, {}}, Gate{Op::RESET, {0, 0}, {}},   Gate{Op::RZ, {1, 0}, {0.5, 0, 0}},
  };
  EXPECT_EQ(out.gates, want);
  EXPECT_EQ(out.lines, (std::vector<std::uint32_t>{4, 5, 6, 6, 6, 7, 7, 8, 9}));
}

TEST(OptGateSet, ParsesNamedSetsAndGateLists) {
  EXPECT_EQ(parse_gate_set("ibm-eagle"), GateSet({Op::RZ, Op::SX, Op::X, Op::ECR}));
  EXPECT_EQ(parse_gate_set(" h, x ,p,tdg,cx "), GateSet({Op::H, Op::X, Op::U1, Op::TDG, Op::CX}));
  EXPECT_EQ(parse_gate_set("h,x,t,tdg,cx").to_string(), "{h, x, t, tdg, cx}");
  // "nam,h" fails because a named set must be the whole text.
  for (const char* bad : {"", "h,,x", "h,x,", "h,foo", "h,measure", "nam,h"}) {
    EXPECT_THROW((void)parse_gate_set(bad), InvalidInput) << bad;
  }
  try {
    (void)parse_gate_set("h,foo");
    FAIL();
  } catch (const InvalidInput& e) {
    EXPECT_NE(std::string(e.what()).find("unknown gate 'foo'"), std::string::npos) << e.what();
  }
  EXPECT_EQ(gate_set_names().size(), 8u);
  for (std::string_view name : gate_set_names())
    EXPECT_TRUE(named_gate_set(name)) << name;
  EXPECT_FALSE(named_gate_set("nope"));
}

TEST(OptGateSet, ListsARuleForEveryTwoQubitGateAndEntangler) {
  const std::vector<TranslationRule> rules = translation_rules();
  for (const char* gate : {"cz a,b", "swap a,b", "ecr a,b", "rzz(θ) a,b", "rxx(θ) a,b", "ryy(θ) a,b", "cp(θ) a,b",
                           "cx a,b (a set with ecr, without cx)", "h", "u3(θ,φ,λ)"}) {
    EXPECT_TRUE(std::any_of(rules.begin(), rules.end(), [&](const TranslationRule& r) { return r.gate == gate; }))
        << gate;
  }
}

}  // namespace
}  // namespace varnok::opt

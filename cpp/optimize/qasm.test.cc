/*
 * Checks parse_qasm, write_qasm and format_angle by their results. Every known gate is read, and
 * its circuit's unitary is compared, up to global phase, with a textbook matrix from the testing
 * model. Small programs are read, and their gates, barrier lists and line numbers are compared
 * with hand-written expectations. Bad programs must give an exact "line L, column C" message, and
 * each limit is tried at and past its bound. Written text is read back and written again to show
 * that both directions agree. A barrier gate carries in q[0] an index into Circuit::barriers, and
 * a measure carries a qubit and a bit, each numbered across all registers in declaration order.
 */
#include "optimize/qasm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "optimize/testing_model.h"
#include "util/error.h"
#include "util/file_io.h"

namespace varnok::opt {
namespace {

constexpr double PI = std::numbers::pi;
const std::string HEADER = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";

// Returns the DataError message, or "<no error>" when the text reads; any other exception type
// passes through and fails the calling test.
std::string error_of(std::string_view text, const QasmLimits& limits = {}) {
  try {
    (void)parse_qasm(text, limits);
  } catch (const DataError& e) {
    return e.what();
  }
  return "<no error>";
}

// ---------------------------------------------------------------------------------------------------
// Every known gate against its textbook matrix.

using model::Mat;

// Adds `controls` control qubits to u, one per call to model::controlled, so controlled_n(X, 2) is
// the 8×8 Toffoli matrix and controlled_n(X, 3) the 16×16 c3x one.
Mat controlled_n(Mat u, int controls) {
  for (int i = 0; i < controls; ++i)
    u = model::controlled(u);
  return u;
}

// A unitary given in state-index form by where each basis state goes and with which phase (in
// quarter turns), for the relative-phase Toffolis, whose phases their qelib1.inc bodies define.
Mat permutation(std::size_t dim, std::vector<std::tuple<std::size_t, std::size_t, int>> moves) {
  // Every basis state not named in `moves` keeps its place with phase 1.
  Mat m = model::identity(dim);
  for (auto [from, to, quarter] : moves) {
    // The diagonal entry is cleared before the move is written, so a state that stays put, as in
    // {5, 5, 2}, ends up with just its phase, i^2 = −1.
    m(from, from) = 0;
    // Column `from` gets i^quarter in row `to`: {3, 7, 1} sends |3⟩ to i|7⟩, and a quarter of −1
    // gives −i.
    m(to, from) = std::pow(model::i1, quarter);
  }
  return m;
}

// One gate call, the qubits it is applied to, and the unitary the parsed result must equal up to
// phase.
struct KnownCase {
  std::string call;  // applied to q[...] of `qreg q[5]`, or of as many qubits as it takes in state form
  std::vector<std::uint32_t> qubits;
  Mat matrix;       // the gate's matrix (first qubit high), or
  bool state_form;  // the unitary on just its qubits, in state-index form
};

// The hand-written cases cover the gates without an Op, the aliases and the relative-phase
// Toffolis; the loop below adds one case for every non-fence Op, built from its OpInfo name, angle
// count and qubit count.
TEST(OptQasm, EveryKnownGateHasItsTextbookUnitary) {
  // Angles with no special value, so that a decomposition that swaps angles or flips a sign gives
  // a different matrix.
  const double t = 0.37, p = -1.21, l = 2.3, g = 0.77;
  const Mat u3 = model::gate(Op::U3, t, p, l);
  std::vector<KnownCase> cases = {
      {"p(0.37)", {3}, model::phase(t), false},
      {"u(0.37,-1.21,2.3)", {3}, u3, false},
      {"U(0.37,-1.21,2.3)", {3}, u3, false},
      {"CX", {4, 1}, model::controlled(model::X()), false},
      {"cu1(0.37)", {4, 1}, model::controlled(model::phase(t)), false},
      {"id", {2}, model::I2(), false},
      {"u0(0.5)", {2}, model::I2(), false},
      {"cy", {4, 1}, model::controlled(model::Y()), false},
      {"ch", {1, 4}, model::controlled(model::H()), false},
      {"ccx", {3, 0, 2}, controlled_n(model::X(), 2), false},
      {"ccz", {3, 0, 2}, controlled_n(model::Z(), 2), false},
      {"cswap", {3, 0, 2}, model::controlled(model::gate(Op::SWAP)), false},
      {"crx(0.37)", {2, 0}, model::controlled(model::rot(model::X(), t)), false},
      {"cry(0.37)", {2, 0}, model::controlled(model::rot(model::Y(), t)), false},
      {"crz(0.37)", {2, 0}, model::controlled(model::rot(model::Z(), t)), false},
      {"cu3(0.37,-1.21,2.3)", {2, 0}, model::controlled(u3), false},
      {"cu(0.37,-1.21,2.3,0.77)", {2, 0}, model::controlled(std::exp(model::i1 * g) * u3), false},
      {"csx", {2, 0}, model::controlled(model::gate(Op::SX)), false},
      {"c3x", {4, 0, 3, 1}, controlled_n(model::X(), 3), false},
      {"c3sqrtx", {4, 0, 3, 1}, controlled_n(model::gate(Op::SX), 3), false},
      {"c4x", {4, 0, 3, 1, 2}, controlled_n(model::X(), 4), false},
      // q0, q1 controls, q2 target: |011⟩ → i|111⟩, |111⟩ → −i|011⟩, |101⟩ → −|101⟩.
      {"rccx", {0, 1, 2}, permutation(8, {{3, 7, 1}, {7, 3, -1}, {5, 5, 2}}), true},
      // q0..q2 controls, q3 target.
      {"rc3x", {0, 1, 2, 3}, permutation(16, {{3, 3, 1}, {7, 15, 2}, {11, 11, -1}, {15, 7, 0}}), true},
  };
  for (unsigned i = 0; i < OP_COUNT; ++i) {
    const Op op = static_cast<Op>(i);
    const OpInfo& info = op_info(op);
    if (info.fence)
      continue;
    // A three-angle op becomes name(0.370000,-1.210000,2.300000), because std::to_string writes
    // six decimals.
    std::string call = info.name;
    const double angles[] = {t, p, l};
    for (unsigned k = 0; k < info.angles; ++k)
      call += (k ? "," : "(") + std::to_string(angles[k]);
    if (info.angles)
      call += ")";
    // Two-qubit ops go on q[3],q[1], so the first operand is the higher-numbered qubit; one-qubit
    // ops go on q[2].
    std::vector<std::uint32_t> qs = info.qubits == 2 ? std::vector<std::uint32_t>{3, 1} : std::vector<std::uint32_t>{2};
    // std::to_string writes six decimals: the model takes the same rounded angles.
    const double r[] = {std::stod(std::to_string(t)), std::stod(std::to_string(p)), std::stod(std::to_string(l))};
    cases.push_back({call, qs, model::gate(op, r[0], r[1], r[2]), false});
  }
  for (const KnownCase& c : cases) {
    // A state-form unitary covers just the gate's qubits.
    const std::uint32_t n = c.state_form ? static_cast<std::uint32_t>(c.qubits.size()) : 5;
    // For "ccx" this builds "qreg q[5];\nccx q[3],q[0],q[2]", and the parse call adds the closing
    // ";\n".
    std::string text = HEADER + "qreg q[" + std::to_string(n) + "];\n" + c.call + " ";
    for (std::size_t k = 0; k < c.qubits.size(); ++k)
      text += (k ? ",q[" : "q[") + std::to_string(c.qubits[k]) + "]";
    const Circuit parsed = parse_qasm(text + ";\n");
    // A call must give only unitary ops; a barrier, measure or reset here fails the case before
    // any matrix is built.
    for (const Gate& g : parsed.gates)
      ASSERT_FALSE(op_info(g.op).fence) << c.call;
    // model::embed places the matrix's qubits on the listed qubits of the five; a state-form
    // matrix already spans exactly the register.
    const Mat want = c.state_form ? c.matrix : model::embed(c.matrix, c.qubits, 5);
    // The comparison is up to phase because the exact decompositions of gates without an Op may
    // differ from the textbook matrix by a global phase.
    EXPECT_TRUE(model::same_up_to_phase(model::unitary(parsed), want)) << c.call;
  }
}

// ---------------------------------------------------------------------------------------------------
// Structure.

Gate g1(Op op, std::uint32_t q, double a = 0) { return Gate{op, {q, 0}, {a, 0, 0}}; }
// Helpers for expected gates: both put a single angle in angle[0], and g1 leaves q[1] at 0, which
// is how the reader stores one-qubit gates.
Gate g2(Op op, std::uint32_t a, std::uint32_t b, double x = 0) { return Gate{op, {a, b}, {x, 0, 0}}; }

// One program, and the exact gates and barrier qubit lists it must read to.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<Gate> gates;
  // One list per barrier gate, indexed by that gate's q[0]. Repeats are dropped, so "barrier b,
  // a[1], b[0]" with qreg a[2] and qreg b[1] gives {2, 1}.
  std::vector<std::vector<std::uint32_t>> barriers = {};
};

// Numbering examples: with qreg a[2], creg c[1], qreg b[2], b[0] is qubit 2, because cregs take no
// qubit numbers; with creg c[2] and creg d[1], d[0] is bit 2.
TEST(OptQasm, ReadsStatementsRegistersAndBroadcasts) {
  const std::vector<ParseCase> cases = {
      {"header only", HEADER, {}},
      {"registers and no gates", HEADER + "qreg q[3];\ncreg c[3];\n", {}},
      {"no header, comments, no final newline", "// a comment\nqreg q[1]; // another\nh q[0];// last", {g1(Op::H, 0)}},
      {"version 2 and CRLF line ends", "OPENQASM 2;\r\nqreg q[1];\r\nx q[0];\r\n", {g1(Op::X, 0)}},
      {"registers numbered in declaration order",
       HEADER + "qreg a[2];\ncreg c[1];\nqreg b[2];\ncx a[1],b[0];\n",
       {g2(Op::CX, 1, 2)}},
      {"one-qubit broadcast", HEADER + "qreg q[3];\nh q;\n", {g1(Op::H, 0), g1(Op::H, 1), g1(Op::H, 2)}},
      {"two registers broadcast together",
       HEADER + "qreg a[2];\nqreg b[2];\ncx a,b;\n",
       {g2(Op::CX, 0, 2), g2(Op::CX, 1, 3)}},
      {"a qubit with a register",
       HEADER + "qreg a[2];\nqreg b[2];\ncz a[1],b;\n",
       {g2(Op::CZ, 1, 2), g2(Op::CZ, 1, 3)}},
      {"measure broadcast",
       HEADER + "qreg q[2];\ncreg c[2];\ncreg d[1];\nmeasure q -> c;\nmeasure q[1] -> d[0];\n",
       {Gate{Op::MEASURE, {0, 0}, {}}, Gate{Op::MEASURE, {1, 1}, {}}, Gate{Op::MEASURE, {1, 2}, {}}}},
      {"reset and barrier",
       HEADER + "qreg a[2];\nqreg b[1];\nreset a;\nbarrier b, a[1], b[0];\nbarrier a;\n",
       {Gate{Op::RESET, {0, 0}, {}}, Gate{Op::RESET, {1, 0}, {}}, Gate{Op::BARRIER, {0, 0}, {}},
        Gate{Op::BARRIER, {1, 0}, {}}},
       {{2, 1}, {0, 1}}},
      {"angles as written",
       HEADER + "qreg q[1];\nrz(-pi/4) q[0];\nu3(1,2,3) q[0];\nu2(0.5,-0.5) q[0];\n",
       {g1(Op::RZ, 0, -PI / 4), Gate{Op::U3, {0, 0}, {1, 2, 3}}, Gate{Op::U2, {0, 0}, {0.5, -0.5, 0}}}},
      {"p, u and cu1 are u1, u3 and cp",
       HEADER + "qreg q[2];\np(1) q[0];\nu(1,2,3) q[1];\ncu1(2) q[1],q[0];\n",
       {g1(Op::U1, 0, 1), Gate{Op::U3, {1, 0}, {1, 2, 3}}, g2(Op::CP, 1, 0, 2)}},
      {"id and u0 vanish", HEADER + "qreg q[1];\nid q[0];\nu0(1) q[0];\n", {}},
      {"a user gate with parameters, inlined",
       HEADER + "qreg q[2];\ngate foo(t, s) a, b { rz(t/2) a; cx a,b; barrier a,b; rx(s) b; }\nfoo(pi, 1) q[1],q[0];\n",
       {g1(Op::RZ, 1, PI / 2), g2(Op::CX, 1, 0), Gate{Op::BARRIER, {0, 0}, {}}, g1(Op::RX, 0, 1)},
       {{1, 0}}},
      {"nested user gates, broadcast",
       HEADER + "qreg q[2];\ngate inner(x) a { ry(2*x) a; }\ngate outer(y) a { inner(y+1) a; }\nouter(0.5) q;\n",
       {g1(Op::RY, 0, 3), g1(Op::RY, 1, 3)}},
      {"a gate with an empty body", HEADER + "qreg q[1];\ngate nothing a { }\nnothing q[0];\n", {}},
      {"a definition with qelib1.inc's unitary keeps the known gate",
       HEADER + "qreg q[2];\ngate ecr a,b { h b; cx a,b; rz(pi/2) b; cx a,b; h b; x a; }\necr q[1],q[0];\n",
       {g2(Op::ECR, 1, 0)}},
      {"a parameterised definition of a known gate, equal up to phase",
       HEADER + "qreg q[2];\ngate rzz(t) a,b { cx a,b; u1(t) b; cx a,b; }\nrzz(0.25) q[0],q[1];\n",
       {g2(Op::RZZ, 0, 1, 0.25)}},
      {"a different definition of a known name shadows it",
       HEADER + "qreg q[2];\ngate ecr a,b { cx a,b; }\ngate h a { x a; }\necr q[1],q[0];\nh q[0];\n",
       {g2(Op::CX, 1, 0), g1(Op::X, 0)}},
      {"a known name redefined with another arity",
       HEADER + "qreg q[2];\ngate rz a,b { cz a,b; }\nrz q[0],q[1];\n",
       {g2(Op::CZ, 0, 1)}},
  };
  for (const ParseCase& c : cases) {
    Circuit parsed;
    // On failure the program is read once more, so that its message shows in the test output.
    ASSERT_NO_THROW(parsed = parse_qasm(c.text)) << c.name << ": " << error_of(c.text);
    EXPECT_EQ(parsed.gates, c.gates) << c.name;
    EXPECT_EQ(parsed.barriers, c.barriers) << c.name;
    // Every gate, including each gate of a broadcast or an inlined user gate, gets its own line
    // entry.
    EXPECT_EQ(parsed.lines.size(), parsed.gates.size()) << c.name;
  }
}

TEST(OptQasm, KeepsRegistersAndLines) {
  const Circuit c = parse_qasm(HEADER + "qreg a[2];\ncreg m[2];\nqreg b[1];\n\nh a;\n  cx a[0], b[0];\n");
  EXPECT_EQ(c.qregs, (std::vector<Register>{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(c.cregs, (std::vector<Register>{{"m", 2}}));
  EXPECT_EQ(c.lines, (std::vector<std::uint32_t>{7, 7, 8}));
  // A user gate's gates take the line of its use.
  const Circuit u = parse_qasm("qreg q[1];\ngate g a {\n h a;\n x a;\n}\n\ng q[0];\n");
  EXPECT_EQ(u.lines, (std::vector<std::uint32_t>{7, 7}));
}

// Each value must match the double exactly, so these cases also fix the grammar: ^ groups to the
// right (2^3^2 = 2^9 = 512) and binds tighter than unary minus (-2^2 = −4), while - and / group to
// the left (1-2-3 = −4, 8/2/2 = 2).
TEST(OptQasm, EvaluatesAngleExpressions) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"pi", PI},
      {"-pi/2", -PI / 2},
      {"3*pi/8", 3 * PI / 8},
      {"-2^2", -4},
      {"2^-1", 0.5},
      {"2^3^2", 512},
      {"(1+2)*3", 9},
      {"1-2-3", -4},
      {"8/2/2", 2},
      {"+3", 3},
      {"--1", 1},
      {"-(-(1))", 1},
      {"sin(pi/2)", 1},
      {"cos(0)", 1},
      {"tan(0.5)", std::tan(0.5)},
      {"exp(1)", std::exp(1.0)},
      {"ln(exp(2))", 2},
      {"sqrt(2)*sqrt(2)", std::sqrt(2.0) * std::sqrt(2.0)},
      {"1e-3", 1e-3},
      {".5", 0.5},
      {"5.", 5},
      {"1.5E+2", 150},
      {"0.30000000000000004", 0.30000000000000004},
  };
  for (const auto& [text, value] : cases) {
    const Circuit c = parse_qasm("qreg q[1];\nrz(" + text + ") q[0];\n");
    ASSERT_EQ(c.gates.size(), 1u) << text;
    EXPECT_EQ(c.gates[0].angle[0], value) << text;
  }
  // A long sum is evaluated without deep recursion.
  std::string sum = "1";
  // The sum is long but not nested, so its 100001 terms must not count against
  // max_expression_depth (256).
  for (int i = 0; i < 100000; ++i)
    sum += "+1";
  // Integer sums of this size are exact in double, so the result must be exactly 100001.
  EXPECT_EQ(parse_qasm("qreg q[1];\nrz(" + sum + ") q[0];").gates[0].angle[0], 100001);
}

// A bad program and the exact message it must give.
struct BadCase {
  std::string text;
  std::string message;  // the whole message, "line L, column C: …"
};

// Columns count bytes from 1 and point at the offending token: arity and angle-count errors at the
// statement's first column, range errors at the operand, and angle errors at the angle's first
// character (column 4, after "rz(").
TEST(OptQasm, RefusesBadInputWithLineAndColumn) {
  const std::string q = "qreg q[2];\n";  // line 1
  const std::vector<BadCase> cases = {
      {"OPENQASM 3.0;", "line 1, column 10: unsupported OpenQASM version '3.0' (this reader takes 2.0)"},
      {q + "OPENQASM 2.0;", "line 2, column 1: 'OPENQASM' must be the first statement"},
      {"include \"other.inc\";", "line 1, column 9: cannot include \"other.inc\": only \"qelib1.inc\" is known"},
      {"include \"qelib1.inc;\n", "line 1, column 9: unterminated string"},
      {q + "\n  foo q[0];", "line 3, column 3: unknown gate 'foo'"},
      {q + "cx q[0];", "line 2, column 1: gate 'cx' takes 2 qubits, not 1"},
      {q + "h q[0], q[1];", "line 2, column 1: gate 'h' takes 1 qubit, not 2"},
      {q + "rz q[0];", "line 2, column 1: gate 'rz' takes 1 angle, not 0"},
      {q + "h(0.5) q[0];", "line 2, column 1: gate 'h' takes 0 angles, not 1"},
      {q + "h q[2];", "line 2, column 5: qubit q[2] is out of range: register q has 2"},
      {q + "creg c[1];\nmeasure q[0] -> c[1];", "line 3, column 19: bit c[1] is out of range: register c has 1"},
      {q + "rz(a) q[0];",
       "line 2, column 4: angle 'a' is not a number (angles take numbers, pi, + - * / ^ and sin cos tan exp ln sqrt)"},
      {q + "rz(\"x\") q[0];", "line 2, column 4: expected an angle, found '\"x\"'"},
      {q + "rz(q) q[0];",
       "line 2, column 4: angle 'q' is not a number (angles take numbers, pi, + - * / ^ and sin cos tan exp ln sqrt)"},
      {q + "rz(1/0) q[0];", "line 2, column 4: angle of 'rz' is not a finite number (inf)"},
      {q + "rz(ln(0)) q[0];", "line 2, column 4: angle of 'rz' is not a finite number (-inf)"},
      {q + "rz(sqrt(-1)) q[0];", "line 2, column 4: angle of 'rz' is not a finite number (nan)"},
      {q + "rz(1e400) q[0];", "line 2, column 4: angle of 'rz' is not a finite number (inf)"},
      {q + "rz(1 2) q[0];", "line 2, column 6: expected ',' or ')', found '2'"},
      {q + "rz() q[0];", "line 2, column 1: gate 'rz' takes 1 angle, not 0"},
      {q + "opaque foo a;",
       "line 2, column 1: 'opaque' gates are not supported: an opaque gate has no definition to "
       "optimise"},
      {q + "creg c[1];\nif (c==1) x q[0];",
       "line 3, column 1: 'if' (a classically controlled operation) is not supported"},
      {"qreg q[1]\nh q[0];", "line 2, column 1: expected ';', found 'h'"},
      {q + "h q[0]", "line 2, column 7: expected ';', found end of input"},
      {q + "h", "line 2, column 2: expected a qubit, found end of input"},
      {q + "h q[0]; @", "line 2, column 9: unexpected character '@'"},
      {q + "h q[0]; \xff", "line 2, column 9: unexpected character byte 0xFF"},
      {q + "3;", "line 2, column 1: expected a statement, found '3'"},
      {q + "qreg q[1];", "line 2, column 6: register 'q' is already declared"},
      {"qreg q[0];", "line 1, column 8: a register needs at least one bit"},
      {"qreg q[1.5];", "line 1, column 8: expected a register size, found '1.5'"},
      {"qreg q[2000000];", "line 1, column 8: too many qubits (at most 1048576 in all)"},
      {q + "h r[0];", "line 2, column 3: unknown register 'r'"},
      {q + "creg c[2];\nh c[0];", "line 3, column 3: not a quantum register: 'c'"},
      {q + "cx q[0],q[0];", "line 2, column 9: gate 'cx' uses qubit q[0] twice"},
      {q + "cx q,q;", "line 2, column 6: gate 'cx' uses qubit q[0] twice"},
      {q + "qreg r[3];\ncx q,r;", "line 3, column 6: registers q and r differ in size (2 and 3)"},
      {q + "creg c[2];\nmeasure q -> c[0];",
       "line 3, column 14: measure takes a qubit and a bit, or a quantum and a "
       "classical register"},
      {q + "measure q[0];", "line 2, column 13: expected '->', found ';'"},
      {q + "gate g a { h a; }\ngate g a { x a; }", "line 3, column 6: gate 'g' is already defined (line 2)"},
      {q + "gate g a { h b; }", "line 2, column 14: 'b' is not a qubit of gate 'g'"},
      {q + "gate g a { h a[0]; }", "line 2, column 14: a qubit inside a gate definition takes no index"},
      {q + "gate g(t) a { rz(s) a; }", "line 2, column 18: unknown parameter 's' in angle"},
      {q + "gate g a { measure a; }", "line 2, column 12: 'measure' is not allowed inside a gate definition"},
      {q + "gate g a,a { }", "line 2, column 10: 'a' is declared twice in gate 'g'"},
      {q + "gate g a,b { cx a,a; }", "line 2, column 19: gate 'cx' uses qubit 'a' twice"},
      {q + "gate g a { h a;", "line 2, column 16: gate 'g' is not closed with '}'"},
      {q + "gate g a { foo a; }", "line 2, column 12: unknown gate 'foo'"},
      {q + "gate g(t) a { rz(1/t) a; }\ng(0) q[0];",
       "line 3, column 1: an angle in gate 'g' (its line 2, column 18) is not a finite number (inf)"},
  };
  // The whole message is compared, so any change of wording or position fails here.
  for (const BadCase& c : cases) {
    EXPECT_EQ(error_of(c.text), c.message) << c.text;
  }
}

TEST(OptQasm, LimitsBoundWorkAndNesting) {
  // Thirty doublings: 2^30 gates, refused before any is made.
  std::string doubling = "qreg q[1];\ngate g0 a { x a; x a; }\n";
  for (int i = 1; i <= 30; ++i) {
    doubling +=
        "gate g" + std::to_string(i) + " a { g" + std::to_string(i - 1) + " a; g" + std::to_string(i - 1) + " a; }\n";
  }
  doubling += "g30 q[0];\n";
  EXPECT_EQ(error_of(doubling), "line 33, column 1: gate 'g30' takes the circuit past 10000000 operations");

  // Each g_i wraps g_(i−1) once, so g64 nests 65 definitions, one more than max_gate_depth.
  std::string deep = "qreg q[1];\ngate g0 a { x a; }\n";
  for (int i = 1; i <= 64; ++i) {
    deep += "gate g" + std::to_string(i) + " a { g" + std::to_string(i - 1) + " a; }\n";
  }
  EXPECT_EQ(error_of(deep), "line 66, column 6: gate 'g64' nests gate definitions 65 deep (at most 64)");

  const std::string nested = "qreg q[1];\nrz(" + std::string(300, '(') + "1" + std::string(300, ')') + ") q[0];";
  // The 257th parenthesis, at column 3 + 257.
  EXPECT_EQ(error_of(nested), "line 2, column 260: angle expression nested more than 256 deep");
  // Unary minus counts as nesting too: a thousand of them pass the limit of 256 with no
  // parenthesis at all.
  const std::string minus = "qreg q[1];\nrz(" + std::string(1000, '-') + "1) q[0];";
  EXPECT_NE(error_of(minus).find("nested more than 256 deep"), std::string::npos);

  // A max_operations of 10 allows exactly 10 operations: a broadcast over 11 qubits fails and one
  // over 10 reads.
  QasmLimits small;
  small.max_operations = 10;
  EXPECT_EQ(error_of("qreg q[11];\nh q;", small), "line 2, column 1: gate 'h' takes the circuit past 10 operations");
  // A barrier counts one operation per qubit, and its error points at its operand (column 9)
  // rather than at the statement's start.
  EXPECT_EQ(error_of("qreg q[11];\nbarrier q;", small),
            "line 2, column 9: barrier takes the circuit past 10 operations");
  EXPECT_EQ(error_of("qreg q[10];\nh q;", small), "<no error>");
}

// ---------------------------------------------------------------------------------------------------
// Writing.

TEST(OptQasm, FormatsAnglesExactlyWhereTheyAreMultiplesOfPiOverPowersOfTwo) {
  // π/65536 = π/2^16 is the finest exact form, while π/2^17 falls back to 17 significant digits,
  // as do 0.3 and a value within 1e-12 of π/4; -0.0 is written as 0, and 2π is not reduced.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "0"},
      {PI, "pi"},
      {-PI, "-pi"},
      {PI / 4, "pi/4"},
      {-3 * PI / 8, "-3*pi/8"},
      {2 * PI, "2*pi"},
      {3 * PI / 2, "3*pi/2"},
      {PI / 2 + PI / 4, "3*pi/4"},
      {PI / 65536, "pi/65536"},
      {PI / 131072, "2.3968449810713143e-05"},
      {0.3, "0.29999999999999999"},
      {1.0 / 3, "0.33333333333333331"},
      {-7.25e10, "-72500000000"},
      {1e-300, "1e-300"},
      {PI / 4 * (1 + 1e-12), "0.78539816339823376"},
  };
  for (const auto& [angle, text] : cases) {
    EXPECT_EQ(format_angle(angle), text) << angle;
  }
  // A non-finite angle is refused rather than written.
  EXPECT_THROW((void)format_angle(NAN), InvalidInput);
}

TEST(OptQasm, WritesOneStatementPerLineWithDefinitionsForGatesQelib1Lacks) {
  const std::string text = HEADER +
                           "qreg q[2];\ncreg c[1];\nh q;\necr q[1],q[0];\nrz(0.25) q[0];\nbarrier q[1],q[0];\n"
                           "measure q[0] -> c[0];\nreset q[1];\n";
  // Broadcasts come back as one statement per qubit, and ecr, which qelib1.inc lacks, gets its
  // definition between the include and the registers.
  EXPECT_EQ(write_qasm(parse_qasm(text)),
            HEADER +
                "gate ecr a,b { h b; cx a,b; rz(pi/2) b; cx a,b; h b; x a; }\n"
                "qreg q[2];\ncreg c[1];\nh q[0];\nh q[1];\necr q[1],q[0];\nrz(0.25) q[0];\n"
                "barrier q[1],q[0];\nmeasure q[0] -> c[0];\nreset q[1];\n");
  // An empty program reads to an empty circuit and is written as just the header.
  EXPECT_EQ(write_qasm(parse_qasm("")), HEADER);
}

// Builds a circuit by hand with two of every non-fence op, writes it and reads it back, then
// writes it again to check that the text is a fixed point.
TEST(OptQasm, WritingAndReadingAgainGivesTheSameCircuitAndText) {
  Circuit c;
  // b_2 checks that a register name with an underscore and a digit survives the trip.
  c.qregs = {{"a", 2}, {"b_2", 1}};
  c.cregs = {{"m", 2}};
  // A mix of exact multiples of π/2^k, which are written as such, and values that need all 17
  // digits.
  const double angles[] = {0.1, -PI / 8, 1e-300, -7.25e10, 1.0 / 3, 3 * PI / 4, 123.456, PI / 4 * (1 + 1e-12)};
  std::size_t k = 0;
  for (unsigned i = 0; i < OP_COUNT; ++i) {
    const Op op = static_cast<Op>(i);
    const OpInfo& info = op_info(op);
    if (info.fence)
      continue;
    // k counts gates over all ops, so gate k sits on qubit k mod 3, plus qubit (k+1) mod 3 for a
    // two-qubit op; qubit 2 is b_2[0].
    for (int rep = 0; rep < 2; ++rep, ++k) {
      Gate g{
          op, {static_cast<std::uint32_t>(k % 3), info.qubits == 2 ? static_cast<std::uint32_t>((k + 1) % 3) : 0}, {}};
      for (unsigned j = 0; j < info.angles; ++j)
        g.angle[j] = angles[(k + j) % std::size(angles)];
      c.gates.push_back(g);
    }
  }
  // Barrier gates refer to these lists through their q[0]: the first barrier to {2, 0}, the second
  // to {1}.
  c.barriers = {{2, 0}, {1}};
  c.gates.push_back(Gate{Op::BARRIER, {0, 0}, {}});
  // Measures qubit 2 (b_2[0]) into bit 1 (m[1]).
  c.gates.push_back(Gate{Op::MEASURE, {2, 1}, {}});
  c.gates.push_back(Gate{Op::RESET, {0, 0}, {}});
  c.gates.push_back(Gate{Op::BARRIER, {1, 0}, {}});

  const std::string text = write_qasm(c);
  const Circuit back = parse_qasm(text);
  EXPECT_EQ(back.qregs, c.qregs);
  EXPECT_EQ(back.cregs, c.cregs);
  EXPECT_EQ(back.barriers, c.barriers);
  EXPECT_EQ(back.gates, c.gates) << text;  // every op native again, every angle the same double
  EXPECT_EQ(write_qasm(back), text);
}

TEST(OptQasm, RefusesToWriteMalformedCircuits) {
  Circuit base;
  base.qregs = {{"q", 2}};
  base.cregs = {{"c", 1}};
  // A copy of base whose only gate is g.
  auto with = [&](Gate g) {
    Circuit c = base;
    c.gates = {g};
    return c;
  };
  // Each case breaks one rule of the writer: H on qubit 2 of a two-qubit register, CX on the same
  // qubit twice, a NaN angle, bit 1 of a one-bit creg, a barrier whose q[0] has no entry in the
  // empty barrier list, and register names that are a keyword or start with a digit.
  EXPECT_THROW((void)write_qasm(with(Gate{Op::H, {2, 0}, {}})), InvalidInput);
  EXPECT_THROW((void)write_qasm(with(Gate{Op::CX, {1, 1}, {}})), InvalidInput);
  EXPECT_THROW((void)write_qasm(with(Gate{Op::RZ, {0, 0}, {NAN, 0, 0}})), InvalidInput);
  EXPECT_THROW((void)write_qasm(with(Gate{Op::MEASURE, {0, 1}, {}})), InvalidInput);
  EXPECT_THROW((void)write_qasm(with(Gate{Op::BARRIER, {0, 0}, {}})), InvalidInput);
  Circuit bad_name = base;
  bad_name.qregs[0].name = "gate";
  EXPECT_THROW((void)write_qasm(bad_name), InvalidInput);
  bad_name.qregs[0].name = "2q";
  EXPECT_THROW((void)write_qasm(bad_name), InvalidInput);
}

}  // namespace
}  // namespace varnok::opt

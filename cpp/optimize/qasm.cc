/*
 * Reads OpenQASM 2.0 text into a Circuit and writes a Circuit back out as OpenQASM 2.0. The
 * tokenizer turns the whole text into tokens with line and column first. The Parser then walks the
 * tokens by recursive descent, keeping the declared registers and a name table of known and
 * user-defined gates. Each gate call is broadcast over whole registers, its angles are evaluated,
 * and it is expanded at once into Ops, with user gates inlined recursively and an operation budget
 * charged before each copy. The T gates of each Toffoli are tagged in a vector parallel to the
 * gates. The writer prints the header, definitions for any ops it uses that lie outside the
 * standard include, the registers and then the gates, with angles written as exact multiples of π
 * where it can.
 */
#include "optimize/qasm.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "optimize/unitary.h"
#include "util/error.h"
#include "util/file_io.h"

namespace varnok::opt {

namespace {

constexpr double PI = std::numbers::pi;

// Every parse error goes through here, prefixed with its position; it never returns, so parser
// paths that end in it need no return value.
[[noreturn]] void fail_at(std::uint32_t line, std::uint32_t column, const std::string& message) {
  throw DataError("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message);
}

// Non-finite values are spelled out by name. Finite values are printed with 17 significant digits,
// which is enough to tell any two doubles apart in an error message.
std::string value_text(double v) {
  if (std::isnan(v))
    return "nan";
  if (std::isinf(v))
    return v > 0 ? "inf" : "-inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// ---------------------------------------------------------------------------------------------------
// Known gates: qelib1.inc, ecr, ryy and ccz. Those with an Op map to it; the others expand exactly.

struct Out {
  // Appends to the caller's vector, so expanders write straight into the circuit being built. A
  // gate holds at most two qubits and three angles, and unused slots are zero.
  std::vector<Gate>& gates;
  void operator()(Op op, std::uint32_t a, std::uint32_t b = 0, double x = 0, double y = 0, double z = 0) {
    gates.push_back(Gate{op, {a, b}, {x, y, z}});
  }
  // Shorthand for a one-qubit gate, with the second qubit left at 0.
  void one(Op op, std::uint32_t a, double x = 0, double y = 0, double z = 0) { (*this)(op, a, 0, x, y, z); }
};

using Expander = void (*)(const double* p, const std::uint32_t* q, Out& o);

// Controls are q[0] and q[1], the target is q[2]. It emits seven T/TDG gates, and apply() tags
// exactly these T and TDG as one Toffoli's phases.
void ccx_phases(const std::uint32_t* q, Out& o, bool with_h) {
  // The 7-T Toffoli; without its two h on the target it is ccz.
  const std::uint32_t a = q[0], b = q[1], c = q[2];
  if (with_h)
    o.one(Op::H, c);
  o(Op::CX, b, c);
  o.one(Op::TDG, c);
  o(Op::CX, a, c);
  o.one(Op::T, c);
  o(Op::CX, b, c);
  o.one(Op::TDG, c);
  o(Op::CX, a, c);
  o.one(Op::T, b);
  o.one(Op::T, c);
  // The final h on the target comes before the a–b part, which acts only on the controls.
  if (with_h)
    o.one(Op::H, c);
  o(Op::CX, a, b);
  o.one(Op::T, a);
  o.one(Op::TDG, b);
  o(Op::CX, a, b);
}

// diag(1, …, 1, e^{iλ}) on k qubits: x1·…·xk = Σ_{S≠∅} (−1)^{|S|+1} parity(S) / 2^{k−1}, one u1 per parity.
void multi_controlled_phase(double lambda, const std::uint32_t* q, unsigned k, Out& o) {
  // Each nonzero mask is one subset of the k qubits. For k = 2: mask 1 gives u1(λ/2) on q0, mask 2
  // gives u1(λ/2) on q1, and mask 3 gives u1(−λ/2) on q0⊕q1, for a total of λ·(x0 + x1 − x0⊕x1)/2
  // = λ·x0·x1.
  for (unsigned mask = 1; mask < (1u << k); ++mask) {
    // There is room for eight members, so k must not exceed 8; the callers here pass 4 or 5.
    std::uint32_t members[8];
    unsigned m = 0;
    for (unsigned i = 0; i < k; ++i) {
      if (mask >> i & 1)
        members[m++] = q[i];
    }
    // Subsets of odd size get +λ/2^{k−1} and even ones −λ/2^{k−1}. With k = 4 and λ = π, a pair
    // gets −π/8.
    const double angle = lambda / static_cast<double>(1u << (k - 1)) * (m % 2 == 1 ? 1 : -1);
    const std::uint32_t target = members[m - 1];
    // The cx ladder computes the subset's parity onto its last member, so the u1 there applies the
    // phase to that parity.
    for (unsigned i = 0; i + 1 < m; ++i)
      o(Op::CX, members[i], target);
    o.one(Op::U1, target, angle);
    // Counts i from m−2 down to 0, undoing the ladder in reverse. For a one-member subset neither
    // ladder emits anything.
    for (unsigned i = m - 1; i-- > 0;)
      o(Op::CX, members[i], target);
  }
}

// Conjugating the phase on |1…1⟩ with h on the last qubit turns it into an x-type root on that
// qubit, controlled by the others. λ = π gives multi-controlled X, and λ = π/2 gives
// h·diag(1,i)·h, a square root of X.
void multi_controlled_x_root(double lambda, const std::uint32_t* q, unsigned k, Out& o) {
  o.one(Op::H, q[k - 1]);
  multi_controlled_phase(lambda, q, k, o);
  o.one(Op::H, q[k - 1]);
}

// The shared middle of rccx: three cx onto c, from b, a and b in turn, each followed by a ∓π/4
// phase on c.
void relative_phase_toffoli_core(std::uint32_t a, std::uint32_t b, std::uint32_t c, Out& o) {
  o(Op::CX, b, c);
  o.one(Op::U1, c, -PI / 4);
  o(Op::CX, a, c);
  o.one(Op::U1, c, PI / 4);
  o(Op::CX, b, c);
  o.one(Op::U1, c, -PI / 4);
}

// One entry of the gate table. Entries with an op turn into that single op, and the rest call
// their expander.
struct Known {
  const char* name;
  // The qubit and angle counts a call must supply; check_arity compares calls against them.
  std::uint8_t qubits;
  std::uint8_t angles;
  std::optional<Op> op;      // the op it is, or
  Expander expand{nullptr};  // its exact expansion
};

// cu(θ,φ,λ,γ) with the phase γ on the control; cu3 is γ = 0.
void controlled_u(double theta, double phi, double lambda, double gamma, std::uint32_t a, std::uint32_t b, Out& o) {
  // The phase on the control is emitted only when γ is nonzero, so cu with γ = 0 gives the same
  // gates as cu3.
  if (gamma != 0)
    o.one(Op::U1, a, gamma);
  o.one(Op::U1, a, (lambda + phi) / 2);
  o.one(Op::U1, b, (lambda - phi) / 2);
  o(Op::CX, a, b);
  o.one(Op::U3, b, -theta / 2, 0, -(phi + lambda) / 2);
  o(Op::CX, a, b);
  o.one(Op::U3, b, theta / 2, phi, 0);
}

// Built once on first use. Every position in this vector is a Callee index and a known_cost index,
// so entries must only ever be appended. If a name occurs twice, the Parser constructor keeps the
// later entry in its name table.
const std::vector<Known>& known_gates() {
  static const std::vector<Known> table = [] {
    std::vector<Known> t;
    for (unsigned i = 0; i < OP_COUNT; ++i) {
      const OpInfo& info = op_info(static_cast<Op>(i));
      // Ops marked fence are left out, so a call statement cannot reach them by their op name;
      // they are emitted only by their own statements.
      if (!info.fence)
        t.push_back({info.name, info.qubits, info.angles, static_cast<Op>(i)});
    }
    // Aliases that map straight onto an existing op under another name.
    t.push_back({"p", 1, 1, Op::U1});
    t.push_back({"u", 1, 3, Op::U3});
    t.push_back({"U", 1, 3, Op::U3});
    t.push_back({"CX", 2, 0, Op::CX});
    t.push_back({"cu1", 2, 1, Op::CP});
    // id and u0 expand to nothing; u0's one angle is parsed and checked but has no effect.
    t.push_back({"id", 1, 0, std::nullopt, [](const double*, const std::uint32_t*, Out&) {}});
    t.push_back({"u0", 1, 1, std::nullopt, [](const double*, const std::uint32_t*, Out&) {}});
    // sdg·cx·s on the target turns the controlled X into a controlled Y.
    t.push_back({"cy", 2, 0, std::nullopt, [](const double*, const std::uint32_t* q, Out& o) {
                   o.one(Op::SDG, q[1]);
                   o(Op::CX, q[0], q[1]);
                   o.one(Op::S, q[1]);
                 }});
    t.push_back({"ch", 2, 0, std::nullopt, [](const double*, const std::uint32_t* q, Out& o) {
                   for (Op op : {Op::S, Op::H, Op::T})
                     o.one(op, q[1]);
                   o(Op::CX, q[0], q[1]);
                   for (Op op : {Op::TDG, Op::H, Op::SDG})
                     o.one(op, q[1]);
                 }});
    // ccx and ccz share ccx_phases and differ only in the h pair on the target.
    t.push_back(
        {"ccx", 3, 0, std::nullopt, [](const double*, const std::uint32_t* q, Out& o) { ccx_phases(q, o, true); }});
    t.push_back(
        {"ccz", 3, 0, std::nullopt, [](const double*, const std::uint32_t* q, Out& o) { ccx_phases(q, o, false); }});
    // cx from q[2] onto q[1] on both sides of a Toffoli that targets q[2] makes a swap of q[1] and
    // q[2] controlled by q[0].
    t.push_back({"cswap", 3, 0, std::nullopt, [](const double*, const std::uint32_t* q, Out& o) {
                   o(Op::CX, q[2], q[1]);
                   ccx_phases(q, o, true);
                   o(Op::CX, q[2], q[1]);
                 }});
    t.push_back({"crx", 2, 1, std::nullopt, [](const double* p, const std::uint32_t* q, Out& o) {
                   o.one(Op::U1, q[1], PI / 2);
                   o(Op::CX, q[0], q[1]);
                   o.one(Op::U3, q[1], -p[0] / 2, 0, 0);
                   o(Op::CX, q[0], q[1]);
                   o.one(Op::U3, q[1], p[0] / 2, -PI / 2, 0);
                 }});
    // With the control at 0 the two half rotations cancel. With it at 1 the cx between them flips
    // the sign of the second half, so the target turns by the full angle. crz uses the same
    // pattern.
    t.push_back({"cry", 2, 1, std::nullopt, [](const double* p, const std::uint32_t* q, Out& o) {
                   o.one(Op::RY, q[1], p[0] / 2);
                   o(Op::CX, q[0], q[1]);
                   o.one(Op::RY, q[1], -p[0] / 2);
                   o(Op::CX, q[0], q[1]);
                 }});
    t.push_back({"crz", 2, 1, std::nullopt, [](const double* p, const std::uint32_t* q, Out& o) {
                   o.one(Op::RZ, q[1], p[0] / 2);
                   o(Op::CX, q[0], q[1]);
                   o.one(Op::RZ, q[1], -p[0] / 2);
                   o(Op::CX, q[0], q[1]);
                 }});
    t.push_back({"cu3", 2, 3, std::nullopt, [](const double* p, const std::uint32_t* q, Out& o) {
                   controlled_u(p[0], p[1], p[2], 0, q[0], q[1], o);
                 }});
    t.push_back({"cu", 2, 4, std::nullopt, [](const double* p, const std::uint32_t* q, Out& o) {
                   controlled_u(p[0], p[1], p[2], p[3], q[0], q[1], o);
                 }});
    // h on both sides of a controlled phase of π/2 gives a controlled square root of X.
    t.push_back({"csx", 2, 0, std::nullopt, [](const double*, const std::uint32_t* q, Out& o) {
                   o.one(Op::H, q[1]);
                   o(Op::CP, q[0], q[1], PI / 2);
                   o.one(Op::H, q[1]);
                 }});
    t.push_back({"rccx", 3, 0, std::nullopt, [](const double*, const std::uint32_t* q, Out& o) {
                   o.one(Op::U2, q[2], 0, PI);
                   o.one(Op::U1, q[2], PI / 4);
                   relative_phase_toffoli_core(q[0], q[1], q[2], o);
                   o.one(Op::U2, q[2], 0, PI);
                 }});
    t.push_back({"rc3x", 4, 0, std::nullopt, [](const double*, const std::uint32_t* q, Out& o) {
                   const std::uint32_t a = q[0], b = q[1], c = q[2], d = q[3];
                   o.one(Op::U2, d, 0, PI);
                   o.one(Op::U1, d, PI / 4);
                   o(Op::CX, c, d);
                   o.one(Op::U1, d, -PI / 4);
                   o.one(Op::U2, d, 0, PI);
                   // Alternates controls a, b, a, b, giving +π/4 after each cx from a and −π/4
                   // after each one from b.
                   for (std::uint32_t control : {a, b, a, b}) {
                     o(Op::CX, control, d);
                     o.one(Op::U1, d, control == a ? PI / 4 : -PI / 4);
                   }
                   o.one(Op::U2, d, 0, PI);
                   o.one(Op::U1, d, PI / 4);
                   o(Op::CX, c, d);
                   o.one(Op::U1, d, -PI / 4);
                   o.one(Op::U2, d, 0, PI);
                 }});
    // Three controls and target q[3], expanded over all 15 control subsets into 49 gates, plus the
    // two h.
    t.push_back({"c3x", 4, 0, std::nullopt,
                 [](const double*, const std::uint32_t* q, Out& o) { multi_controlled_x_root(PI, q, 4, o); }});
    t.push_back({"c3sqrtx", 4, 0, std::nullopt,
                 [](const double*, const std::uint32_t* q, Out& o) { multi_controlled_x_root(PI / 2, q, 4, o); }});
    // Five qubits give 31 subsets and 129 gates, plus the two h, which is 131 ops for each call.
    t.push_back({"c4x", 5, 0, std::nullopt,
                 [](const double*, const std::uint32_t* q, Out& o) { multi_controlled_x_root(PI, q, 5, o); }});
    return t;
  }();
  return table;
}

// A direct op reads q[1] only when it has two qubits and copies only k.angles angles; the other
// angle slots stay zero.
void expand_known(const Known& k, const double* p, const std::uint32_t* q, std::vector<Gate>& out) {
  Out o{out};
  if (k.op) {
    Gate g{*k.op, {q[0], k.qubits == 2 ? q[1] : 0}, {}};
    for (unsigned i = 0; i < k.angles; ++i)
      g.angle[i] = p[i];
    out.push_back(g);
  } else {
    k.expand(p, q, o);
  }
}

// Ops a gate expands to; the same for every angle.
std::uint64_t known_cost(std::size_t index) {
  // Each entry is expanded once at nonzero sample angles, so conditional parts such as cu's γ
  // phase are counted. The max with 1 makes id and u0, which expand to nothing, still charge one
  // operation each.
  static const std::vector<std::uint64_t> costs = [] {
    std::vector<std::uint64_t> c;
    const double p[4] = {0.1, 0.2, 0.3, 0.4};
    const std::uint32_t q[5] = {0, 1, 2, 3, 4};
    for (const Known& k : known_gates()) {
      std::vector<Gate> out;
      expand_known(k, p, q, out);
      c.push_back(std::max<std::uint64_t>(out.size(), 1));
    }
    return c;
  }();
  return costs[index];
}

// ---------------------------------------------------------------------------------------------------
// Tokens.

enum class Tok : std::uint8_t {
  // Always the last token. take() never moves past it, so peek() always has a token to read.
  END,
  ID,
  INT,
  REAL,
  STRING,
  SEMI,
  COMMA,
  LPAREN,
  RPAREN,
  LBRACKET,
  RBRACKET,
  LBRACE,
  RBRACE,
  ARROW,
  PLUS,
  MINUS,
  STAR,
  SLASH,
  CARET,
  EQEQ,
};

// text is a view into the parsed string, so tokens are valid only while that string lives. value
// is set for INT and REAL tokens.
struct Token {
  Tok kind = Tok::END;
  std::string_view text;
  std::uint32_t line = 1, column = 1;
  double value = 0;
};

// The token in quotes, cut to its first 40 bytes with an ellipsis when longer.
std::string shown(const Token& t) {
  if (t.kind == Tok::END)
    return "end of input";
  std::string s(t.text.substr(0, 40));
  return "'" + s + (t.text.size() > 40 ? "…'" : "'");
}

// Identifiers are ASCII letters, digits and underscore, and cannot begin with a digit.
bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Each pass of the outer loop skips whitespace and // comments, then reads one token. line_start
// marks the offset of the current line so columns are 1-based. The result always ends with a
// single END token.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::uint32_t line = 1;
  std::size_t line_start = 0, i = 0;
  while (true) {
    while (i < s.size()) {
      if (s[i] == '\n') {
        ++line;
        line_start = ++i;
      } else if (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\f' || s[i] == '\v') {
        ++i;
      } else if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') {
        while (i < s.size() && s[i] != '\n')
          ++i;
      } else {
        break;
      }
    }
    Token t;
    t.line = line;
    // A token at offset 4 into its line gets column 5. Columns past UINT32_MAX are clamped.
    t.column = static_cast<std::uint32_t>(std::min<std::size_t>(i - line_start + 1, UINT32_MAX));
    if (i == s.size()) {
      out.push_back(t);
      return out;
    }
    const std::size_t start = i;
    const char c = s[i];
    if (ident_start(c)) {
      while (i < s.size() && ident_char(s[i]))
        ++i;
      t.kind = Tok::ID;
    } else if (digit(c) || (c == '.' && i + 1 < s.size() && digit(s[i + 1]))) {
      bool real = false;
      while (i < s.size() && digit(s[i]))
        ++i;
      if (i < s.size() && s[i] == '.') {
        real = true;
        ++i;
        while (i < s.size() && digit(s[i]))
          ++i;
      }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
          ++j;
        if (j < s.size() && digit(s[j])) {
          real = true;
          i = j;
          while (i < s.size() && digit(s[i]))
            ++i;
        }
      }
      t.kind = real ? Tok::REAL : Tok::INT;
      const auto r = std::from_chars(s.data() + start, s.data() + i, t.value);
      // A value out of range becomes infinity. Angle checks then refuse it, and the size and index
      // checks fail on it because they compare with < and >.
      if (r.ec == std::errc::result_out_of_range) {
        t.value = std::numeric_limits<double>::infinity();  // refused where an angle must be finite
      }
    } else if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"' && s[i] != '\n')
        ++i;
      if (i == s.size() || s[i] != '"')
        fail_at(t.line, t.column, "unterminated string");
      ++i;
      t.kind = Tok::STRING;
    } else {
      static constexpr std::pair<char, Tok> SINGLE[] = {
          {';', Tok::SEMI},     {',', Tok::COMMA},    {'(', Tok::LPAREN}, {')', Tok::RPAREN},
          {'[', Tok::LBRACKET}, {']', Tok::RBRACKET}, {'{', Tok::LBRACE}, {'}', Tok::RBRACE},
          {'+', Tok::PLUS},     {'*', Tok::STAR},     {'/', Tok::SLASH},  {'^', Tok::CARET},
      };
      // Two-character tokens are matched before a lone '-' or '=' so that "->" and "==" stay
      // whole.
      if (c == '-' && i + 1 < s.size() && s[i + 1] == '>') {
        t.kind = Tok::ARROW;
        i += 2;
      } else if (c == '=' && i + 1 < s.size() && s[i + 1] == '=') {
        t.kind = Tok::EQEQ;
        i += 2;
      } else if (c == '-') {
        t.kind = Tok::MINUS;
        ++i;
      } else {
        for (auto [ch, kind] : SINGLE) {
          if (c == ch)
            t.kind = kind;
        }
        // No single-character token matched. Printable characters are shown quoted, and other
        // bytes in hex.
        if (t.kind == Tok::END) {
          char buf[16];
          const auto u = static_cast<unsigned char>(c);
          if (u >= 0x20 && u < 0x7f) {
            std::snprintf(buf, sizeof buf, "'%c'", c);
          } else {
            std::snprintf(buf, sizeof buf, "byte 0x%02X", u);
          }
          fail_at(t.line, t.column, std::string("unexpected character ") + buf);
        }
        ++i;
      }
    }
    t.text = s.substr(start, i - start);
    out.push_back(t);
  }
}

// ---------------------------------------------------------------------------------------------------
// Angle expressions: nodes in a pool, children before parents, so one forward pass evaluates them.

enum class Node : std::uint8_t { NUM, PARAM, NEG, ADD, SUB, MUL, DIV, POW, SIN, COS, TAN, EXP, LN, SQRT };

// a and b are child pool indices. For PARAM, a is instead the parameter's position, and value is
// used only by NUM.
struct ExprNode {
  Node kind;
  std::uint32_t a = 0, b = 0;  // children (pool indices), or the parameter index
  double value = 0;
};

struct Expr {
  // Children are pushed before their parents, so the root is the last node pushed and every node
  // from first up to root belongs to this expression.
  std::uint32_t first, root;  // the pool range [first, root]
  std::uint32_t line, column;
};

// Visits the expression's nodes in pool order, storing each result in scratch[i] so that parents
// find their children already computed. Non-finite results are returned unchecked; callers test
// them.
double evaluate(const std::vector<ExprNode>& pool, const Expr& e, std::span<const double> params,
                std::vector<double>& scratch) {
  scratch.resize(pool.size());
  for (std::uint32_t i = e.first; i <= e.root; ++i) {
    const ExprNode& n = pool[i];
    // x and y are read for every node and simply ignored by leaves and one-child nodes.
    const double x = scratch[n.a], y = scratch[n.b];
    double v = 0;
    switch (n.kind) {
      case Node::NUM:
        v = n.value;
        break;
      case Node::PARAM:
        v = params[n.a];
        break;
      case Node::NEG:
        v = -x;
        break;
      case Node::ADD:
        v = x + y;
        break;
      case Node::SUB:
        v = x - y;
        break;
      case Node::MUL:
        v = x * y;
        break;
      case Node::DIV:
        v = x / y;
        break;
      case Node::POW:
        v = std::pow(x, y);
        break;
      case Node::SIN:
        v = std::sin(x);
        break;
      case Node::COS:
        v = std::cos(x);
        break;
      case Node::TAN:
        v = std::tan(x);
        break;
      case Node::EXP:
        v = std::exp(x);
        break;
      case Node::LN:
        v = std::log(x);
        break;
      case Node::SQRT:
        v = std::sqrt(x);
        break;
    }
    scratch[i] = v;
  }
  return scratch[e.root];
}

// ---------------------------------------------------------------------------------------------------
// The parser.

struct BodyOp {
  bool barrier = false;
  // When barrier is set, callee and args are unused and qubits lists the barrier's wires.
  bool user = false;         // callee is a user gate (else a known gate)
  std::uint32_t callee = 0;  // index into the user gates or the known gates
  std::vector<Expr> args;
  std::vector<std::uint32_t> qubits;  // the definition's qubit indices
  std::uint32_t line = 0, column = 0;
};

struct UserGate {
  std::string name;
  std::uint32_t params = 0, qubits = 0;
  std::vector<BodyOp> body;
  std::vector<ExprNode> pool;
  std::uint64_t cost = 0;  // ops and expression nodes of one expansion, saturated
  // 1 for a gate that calls only known gates, else one more than its deepest user callee.
  std::uint32_t depth = 1;
  std::uint32_t line = 0;
};

struct Callee {
  bool user = false;
  std::uint32_t index = 0;
  // Known gates start at 0, which is what allows one `gate` definition of a known name.
  std::uint32_t defined_line = 0;  // 0 until a `gate` statement defines the name
};

struct Reg {
  bool quantum;
  // offset is the register's first index in the flat numbering of all qubits, or of all classical
  // bits.
  std::uint32_t offset, size;
};

struct Arg {
  // Points into the regs_ map, whose nodes stay in place while later registers are added.
  const Reg* reg;
  std::string_view name;
  std::uint32_t index;  // when indexed
  bool indexed;
  Token at;
};

// Clamps instead of wrapping: UINT64_MAX−1 plus 5 gives UINT64_MAX, so a large cost can only fail
// the budget check.
constexpr std::uint64_t saturated_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Parses one program. Statements append straight to out_, gate names resolve through callees_, and
// every emitted operation is charged to used_ against the limits.
class Parser {
 public:
  // The whole text is tokenized up front, so a bad character fails before any statement runs.
  // Known names are entered with defined_line 0.
  Parser(std::string_view text, const QasmLimits& limits) : toks_(tokenize(text)), limits_(limits) {
    const auto& known = known_gates();
    for (std::uint32_t i = 0; i < known.size(); ++i)
      callees_[known[i].name] = Callee{false, i, 0};
  }

  Circuit run() {
    bool first = true;
    while (peek().kind != Tok::END) {
      statement(first);
      first = false;
    }
    // Toffoli tags grow only when a Toffoli is expanded, so they are padded with zeros to stay
    // parallel to the gates. Without any Toffoli the vector stays empty.
    if (!out_.toffoli.empty())
      out_.toffoli.resize(out_.gates.size(), 0);
    return std::move(out_);
  }

 private:
  const Token& peek() const { return toks_[pos_]; }
  const Token& take() {
    const Token& t = toks_[pos_];
    if (t.kind != Tok::END)
      ++pos_;
    return t;
  }
  bool accept(Tok kind) {
    if (peek().kind == kind) {
      take();
      return true;
    }
    return false;
  }
  const Token& expect(Tok kind, const char* what) {
    if (peek().kind != kind)
      fail_at(peek().line, peek().column, std::string("expected ") + what + ", found " + shown(peek()));
    return take();
  }
  // True only for an identifier token with exactly this text; the token is not consumed.
  bool keyword(std::string_view word) const { return peek().kind == Tok::ID && peek().text == word; }

  // --- expressions

  std::uint32_t push(std::vector<ExprNode>& pool, ExprNode n) {
    pool.push_back(n);
    return static_cast<std::uint32_t>(pool.size() - 1);
  }

  Expr expression(std::vector<ExprNode>& pool, std::span<const std::string_view> params) {
    const Token& at = peek();
    // first is the pool size before parsing, so the expression's nodes start there.
    Expr e{static_cast<std::uint32_t>(pool.size()), 0, at.line, at.column};
    e.root = sum(pool, params, 0);
    return e;
  }

  // Depth counts parentheses, function calls, signs and exponents: what nests the parser's recursion.
  void deeper(std::uint32_t depth, const Token& at) const {
    // Fails before the parser recurses one level deeper, which bounds the stack. The loops in sum
    // and product add no depth because they iterate.
    if (depth > limits_.max_expression_depth) {
      fail_at(at.line, at.column,
              "angle expression nested more than " + std::to_string(limits_.max_expression_depth) + " deep");
    }
  }

  // Left-associative: "a-b-c" becomes SUB(SUB(a,b),c).
  std::uint32_t sum(std::vector<ExprNode>& pool, std::span<const std::string_view> params, std::uint32_t depth) {
    std::uint32_t left = product(pool, params, depth);
    while (peek().kind == Tok::PLUS || peek().kind == Tok::MINUS) {
      const Node kind = take().kind == Tok::PLUS ? Node::ADD : Node::SUB;
      const std::uint32_t right = product(pool, params, depth);
      left = push(pool, {kind, left, right});
    }
    return left;
  }

  std::uint32_t product(std::vector<ExprNode>& pool, std::span<const std::string_view> params, std::uint32_t depth) {
    std::uint32_t left = unary(pool, params, depth);
    while (peek().kind == Tok::STAR || peek().kind == Tok::SLASH) {
      const Node kind = take().kind == Tok::STAR ? Node::MUL : Node::DIV;
      const std::uint32_t right = unary(pool, params, depth);
      left = push(pool, {kind, left, right});
    }
    return left;
  }

  // Unary minus binds looser than ^: -2^2 is −4, and 2^-1 is 0.5 (^ is right-associative).
  std::uint32_t unary(std::vector<ExprNode>& pool, std::span<const std::string_view> params, std::uint32_t depth) {
    const Token& at = peek();
    if (accept(Tok::MINUS) || accept(Tok::PLUS)) {
      deeper(depth + 1, at);
      const std::uint32_t x = unary(pool, params, depth + 1);
      return at.kind == Tok::MINUS ? push(pool, {Node::NEG, x}) : x;
    }
    const std::uint32_t base = primary(pool, params, depth);
    if (peek().kind == Tok::CARET) {
      deeper(depth + 1, take());
      const std::uint32_t exponent = unary(pool, params, depth + 1);
      return push(pool, {Node::POW, base, exponent});
    }
    return base;
  }

  // pi is a constant. A function name counts only when '(' follows it; otherwise the name is tried
  // as a parameter.
  std::uint32_t primary(std::vector<ExprNode>& pool, std::span<const std::string_view> params, std::uint32_t depth) {
    const Token& t = take();
    if (t.kind == Tok::INT || t.kind == Tok::REAL)
      return push(pool, {Node::NUM, 0, 0, t.value});
    if (t.kind == Tok::LPAREN) {
      deeper(depth + 1, t);
      const std::uint32_t x = sum(pool, params, depth + 1);
      expect(Tok::RPAREN, "')'");
      return x;
    }
    if (t.kind == Tok::ID) {
      if (t.text == "pi")
        return push(pool, {Node::NUM, 0, 0, PI});
      static constexpr std::pair<std::string_view, Node> FUNCTIONS[] = {
          {"sin", Node::SIN}, {"cos", Node::COS}, {"tan", Node::TAN},
          {"exp", Node::EXP}, {"ln", Node::LN},   {"sqrt", Node::SQRT},
      };
      for (auto [name, kind] : FUNCTIONS) {
        if (t.text == name && peek().kind == Tok::LPAREN) {
          deeper(depth + 1, take());
          const std::uint32_t x = sum(pool, params, depth + 1);
          expect(Tok::RPAREN, "')'");
          return push(pool, {kind, x});
        }
      }
      for (std::uint32_t i = 0; i < params.size(); ++i) {
        if (params[i] == t.text)
          return push(pool, {Node::PARAM, i});
      }
      // Outside a gate body there are no parameters, so the message lists what angles may contain.
      fail_at(t.line, t.column,
              params.empty() ? "angle " + shown(t) +
                                   " is not a number (angles take numbers, pi, + - * / ^ and "
                                   "sin cos tan exp ln sqrt)"
                             : "unknown parameter " + shown(t) + " in angle");
    }
    fail_at(t.line, t.column, "expected an angle, found " + shown(t));
  }

  // The parenthesised list is optional, and "()" gives the same empty list as no parentheses at
  // all.
  std::vector<Expr> angle_list(std::vector<ExprNode>& pool, std::span<const std::string_view> params) {
    std::vector<Expr> args;
    if (accept(Tok::LPAREN)) {
      if (!accept(Tok::RPAREN)) {
        do {
          args.push_back(expression(pool, params));
        } while (accept(Tok::COMMA));
        expect(Tok::RPAREN, "',' or ')'");
      }
    }
    return args;
  }

  // --- statements

  void statement(bool first) {
    const Token& t = peek();
    if (t.kind != Tok::ID)
      fail_at(t.line, t.column, "expected a statement, found " + shown(t));
    if (t.text == "OPENQASM") {
      if (!first)
        fail_at(t.line, t.column, "'OPENQASM' must be the first statement");
      take();
      const Token& v = take();
      // Only the exact texts "2.0" and "2" are accepted; "2.00" is refused.
      if ((v.kind != Tok::REAL && v.kind != Tok::INT) || (v.text != "2.0" && v.text != "2")) {
        fail_at(v.line, v.column, "unsupported OpenQASM version " + shown(v) + " (this reader takes 2.0)");
      }
      expect(Tok::SEMI, "';'");
    } else if (t.text == "include") {
      take();
      const Token& f = expect(Tok::STRING, "a file name in double quotes");
      if (f.text != "\"qelib1.inc\"") {
        fail_at(f.line, f.column, "cannot include " + std::string(f.text) + ": only \"qelib1.inc\" is known");
      }
      expect(Tok::SEMI, "';'");
    } else if (t.text == "qreg" || t.text == "creg") {
      declare(t.text == "qreg");
    } else if (t.text == "gate") {
      define();
    } else if (t.text == "opaque") {
      fail_at(t.line, t.column, "'opaque' gates are not supported: an opaque gate has no definition to optimise");
    } else if (t.text == "if") {
      fail_at(t.line, t.column, "'if' (a classically controlled operation) is not supported");
    } else if (t.text == "barrier") {
      barrier();
    } else if (t.text == "measure") {
      measure();
    } else if (t.text == "reset") {
      reset();
    } else {
      call();
    }
  }

  // Quantum and classical registers share one name space. max_qubits bounds the total of each kind
  // separately.
  void declare(bool quantum) {
    take();
    const Token& name = expect(Tok::ID, "a register name");
    expect(Tok::LBRACKET, "'['");
    const Token& size = expect(Tok::INT, "a register size");
    expect(Tok::RBRACKET, "']'");
    expect(Tok::SEMI, "';'");
    // The register name is not yet in regs_ here, so the new register is entered below.
    if (regs_.count(name.text))
      fail_at(name.line, name.column, "register " + shown(name) + " is already declared");
    const std::uint32_t have = quantum ? out_.qubits() : out_.clbits();
    // Compared against the space left, so the sum cannot overflow. With a limit of 100 and 98
    // already declared, a size of 2 passes and 3 fails.
    if (size.value < 1 || size.value > limits_.max_qubits - have) {
      fail_at(size.line, size.column,
              size.value < 1 ? std::string("a register needs at least one bit")
                             : "too many " + std::string(quantum ? "qubits" : "bits") + " (at most " +
                                   std::to_string(limits_.max_qubits) + " in all)");
    }
    const auto n = static_cast<std::uint32_t>(size.value);
    regs_.emplace(std::string(name.text), Reg{quantum, have, n});
    (quantum ? out_.qregs : out_.cregs).push_back(Register{std::string(name.text), n});
  }

  Arg argument(bool quantum) {
    const Token& name = expect(Tok::ID, quantum ? "a qubit" : "a classical bit");
    const auto it = regs_.find(name.text);
    if (it == regs_.end() || it->second.quantum != quantum) {
      fail_at(name.line, name.column,
              (it == regs_.end() ? "unknown register "
                                 : std::string(quantum ? "not a quantum register: " : "not a classical register: ")) +
                  shown(name));
    }
    Arg a{&it->second, name.text, 0, false, name};
    if (accept(Tok::LBRACKET)) {
      const Token& index = expect(Tok::INT, "an index");
      expect(Tok::RBRACKET, "']'");
      // Written as a negated < so that an infinite index also fails.
      if (!(index.value < a.reg->size)) {
        fail_at(index.line, index.column,
                std::string(quantum ? "qubit " : "bit ") + std::string(name.text) + "[" + std::string(index.text) +
                    "] is out of range: register " + std::string(name.text) + " has " + std::to_string(a.reg->size));
      }
      a.index = static_cast<std::uint32_t>(index.value);
      a.indexed = true;
    }
    return a;
  }

  // The broadcast count of arguments: 1 if all are indexed, else the common size of the whole registers.
  std::uint32_t broadcast(const std::vector<Arg>& args) {
    std::uint32_t n = 1;
    const Arg* whole = nullptr;
    for (const Arg& a : args) {
      if (a.indexed)
        continue;
      if (whole && a.reg->size != whole->reg->size) {
        fail_at(a.at.line, a.at.column,
                "registers " + std::string(whole->name) + " and " + std::string(a.name) + " differ in size (" +
                    std::to_string(whole->reg->size) + " and " + std::to_string(a.reg->size) + ")");
      }
      whole = &a;
      n = a.reg->size;
    }
    return n;
  }

  static std::uint32_t bit_of(const Arg& a, std::uint32_t i) { return a.reg->offset + (a.indexed ? a.index : i); }

  // Checked against the remaining budget before anything is emitted, so used_ never exceeds
  // max_operations.
  void spend(std::uint64_t cost, const Token& at, std::string_view what) {
    if (cost > limits_.max_operations - std::min(used_, limits_.max_operations)) {
      fail_at(at.line, at.column,
              std::string(what) + " takes the circuit past " + std::to_string(limits_.max_operations) + " operations");
    }
    used_ += cost;
  }

  // lines stays parallel to gates, one source line per gate.
  void add(const Gate& g, std::uint32_t line) {
    out_.gates.push_back(g);
    out_.lines.push_back(line);
  }

  void barrier() {
    const Token& at = take();
    std::vector<std::uint32_t> qs;
    do {
      const Arg a = argument(true);
      const std::uint32_t n = a.indexed ? 1 : a.reg->size;
      // A barrier costs one operation for each qubit it names.
      spend(n, a.at, "barrier");
      for (std::uint32_t i = 0; i < n; ++i)
        qs.push_back(bit_of(a, i));
    } while (accept(Tok::COMMA));
    expect(Tok::SEMI, "';'");
    add_barrier(std::move(qs), at.line);
  }

  // Qubits {2,0,2} sort to {0,2,2}. Both 2s find lower_bound index 1, so the second is skipped and
  // the result is {2,0}.
  void add_barrier(std::vector<std::uint32_t> qs, std::uint32_t line) {
    // A repeated qubit adds nothing to a barrier; the first mention keeps its place.
    std::vector<std::uint32_t> unique;
    std::vector<std::uint32_t> sorted = qs;
    std::sort(sorted.begin(), sorted.end());
    std::vector<bool> seen(sorted.size(), false);
    for (std::uint32_t q : qs) {
      const auto k = static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), q) - sorted.begin());
      if (!seen[k]) {
        seen[k] = true;
        unique.push_back(q);
      }
    }
    // A barrier gate's q[0] is its index into out_.barriers.
    Gate g{Op::BARRIER, {static_cast<std::uint32_t>(out_.barriers.size()), 0}, {}};
    out_.barriers.push_back(std::move(unique));
    add(g, line);
  }

  void measure() {
    const Token& at = take();
    const Arg q = argument(true);
    expect(Tok::ARROW, "'->'");
    const Arg c = argument(false);
    expect(Tok::SEMI, "';'");
    // A single qubit must pair with a single bit; whole registers pair element by element, and
    // broadcast requires equal sizes.
    if (q.indexed != c.indexed) {
      fail_at(c.at.line, c.at.column, "measure takes a qubit and a bit, or a quantum and a classical register");
    }
    const std::uint32_t n = broadcast({q, c});
    spend(n, at, "measure");
    for (std::uint32_t i = 0; i < n; ++i)
      add(Gate{Op::MEASURE, {bit_of(q, i), bit_of(c, i)}, {}}, at.line);
  }

  void reset() {
    const Token& at = take();
    const Arg q = argument(true);
    expect(Tok::SEMI, "';'");
    const std::uint32_t n = q.indexed ? 1 : q.reg->size;
    spend(n, at, "reset");
    for (std::uint32_t i = 0; i < n; ++i)
      add(Gate{Op::RESET, {bit_of(q, i), 0}, {}}, at.line);
  }

  // Arity of a callee: (angles, qubits).
  std::pair<std::uint32_t, std::uint32_t> arity(const Callee& c) const {
    if (c.user)
      return {users_[c.index].params, users_[c.index].qubits};
    const Known& k = known_gates()[c.index];
    return {k.angles, k.qubits};
  }
  // Known gates charge their sampled expansion size; user gates charge their saturated body cost.
  std::uint64_t cost(const Callee& c) const { return c.user ? users_[c.index].cost : known_cost(c.index); }

  // Gates must be known or already defined, so a call that comes before its definition fails.
  const Callee& lookup(const Token& name) const {
    const auto it = callees_.find(name.text);
    if (it == callees_.end())
      fail_at(name.line, name.column, "unknown gate " + shown(name));
    return it->second;
  }

  void check_arity(const Token& name, const Callee& c, std::size_t angles, std::size_t qubits) const {
    const auto [want_angles, want_qubits] = arity(c);
    auto plural = [](std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); };
    if (angles != want_angles) {
      fail_at(name.line, name.column,
              "gate " + shown(name) + " takes " + plural(want_angles, "angle") + ", not " + std::to_string(angles));
    }
    if (qubits != want_qubits) {
      fail_at(name.line, name.column,
              "gate " + shown(name) + " takes " + plural(want_qubits, "qubit") + ", not " + std::to_string(qubits));
    }
  }

  void call() {
    const Token& name = take();
    const Callee callee = lookup(name);
    std::vector<ExprNode> pool;
    const std::vector<Expr> exprs = angle_list(pool, {});
    std::vector<Arg> args;
    do {
      args.push_back(argument(true));
    } while (accept(Tok::COMMA));
    expect(Tok::SEMI, "';'");
    check_arity(name, callee, exprs.size(), args.size());
    std::vector<double> angles, scratch;
    // Angles are evaluated once, and every broadcast copy uses the same values.
    for (std::size_t i = 0; i < exprs.size(); ++i) {
      angles.push_back(finite(evaluate(pool, exprs[i], {}, scratch), exprs[i], name, ""));
    }
    const std::uint32_t n = broadcast(args);
    std::vector<std::uint32_t> qs(args.size());
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::size_t k = 0; k < args.size(); ++k) {
        qs[k] = bit_of(args[k], i);
        // Each copy's qubits are checked for repeats separately, because broadcasting can map
        // different arguments to the same qubit.
        for (std::size_t j = 0; j < k; ++j) {
          if (qs[j] == qs[k]) {
            fail_at(args[k].at.line, args[k].at.column,
                    "gate " + shown(name) + " uses qubit " + qubit_name(qs[k]) + " twice");
          }
        }
      }
      // The budget is charged per copy: broadcasting ccx over three-qubit registers charges its
      // cost three times.
      spend(cost(callee), name, "gate " + shown(name));
      apply(callee, angles.data(), qs.data(), name.line, name.column, out_, true);
    }
  }

  // Turns a flat qubit index back into register[index] for messages, falling back to the bare
  // number.
  std::string qubit_name(std::uint32_t q) const {
    for (const Register& r : out_.qregs) {
      if (q < r.size)
        return r.name + "[" + std::to_string(q) + "]";
      q -= r.size;
    }
    return std::to_string(q);
  }

  static double finite(double v, const Expr& e, const Token& name, std::string_view inside) {
    if (!std::isfinite(v)) {
      fail_at(e.line, e.column,
              "angle of " + shown(name) + std::string(inside) + " is not a finite number (" + value_text(v) + ")");
    }
    return v;
  }

  // Emits a callee's gates into `into` (with lines when `lined`), user gates inlined.
  void apply(const Callee& callee, const double* angles, const std::uint32_t* qs, std::uint32_t line,
             std::uint32_t column, Circuit& into, bool lined) {
    if (!callee.user) {
      const std::size_t begin = into.gates.size();
      const Known& known = known_gates()[callee.index];
      expand_known(known, angles, qs, into.gates);
      if (lined)
        into.lines.resize(into.gates.size(), line);
      // The phase gates of one Toffoli, for the optimiser's choice of its polarity.
      const std::string_view name = known.name;
      // Only calls that record lines reach out_, so only those count a Toffoli. Each ccx, ccz or
      // cswap expansion, even inside a user gate, gets a new number; its T and TDG carry that
      // number and all other gates 0.
      if (lined && (name == "ccx" || name == "ccz" || name == "cswap")) {
        ++toffolis_;
        into.toffoli.resize(into.gates.size(), 0);
        for (std::size_t i = begin; i < into.gates.size(); ++i)
          if (into.gates[i].op == Op::T || into.gates[i].op == Op::TDG)
            into.toffoli[i] = toffolis_;
      }
      return;
    }
    const UserGate& g = users_[callee.index];
    std::vector<double> values, scratch;
    std::vector<std::uint32_t> mapped;
    const std::span<const double> params(angles, g.params);
    for (const BodyOp& op : g.body) {
      mapped.clear();
      for (std::uint32_t k : op.qubits)
        mapped.push_back(qs[k]);
      // Body barriers are kept only when lined, so same_as_known's test expansions never add
      // barriers to out_.
      if (op.barrier) {
        if (lined) {
          add_barrier(mapped, line);
        }
        continue;
      }
      values.clear();
      for (const Expr& e : op.args) {
        const double v = evaluate(g.pool, e, params, scratch);
        if (!std::isfinite(v)) {
          // Reports the call site, and also the angle's place in the definition, since the same
          // body can be expanded from many calls.
          fail_at(line, column,
                  "an angle in gate '" + g.name + "' (its line " + std::to_string(e.line) + ", column " +
                      std::to_string(e.column) + ") is not a finite number (" + value_text(v) + ")");
        }
        values.push_back(v);
      }
      apply(Callee{op.user, op.callee, 0}, values.data(), mapped.data(), line, column, into, lined);
    }
  }

  // A user gate can be defined once. A known name can also be defined once: if same_as_known
  // matches its unitary the known expansion is kept, otherwise the definition takes the name over
  // as a user gate.
  void define() {
    take();
    const Token& name = expect(Tok::ID, "a gate name");
    const auto existing = callees_.find(name.text);
    if (existing != callees_.end() && existing->second.defined_line != 0) {
      fail_at(
          name.line, name.column,
          "gate " + shown(name) + " is already defined (line " + std::to_string(existing->second.defined_line) + ")");
    }
    UserGate g;
    g.name = std::string(name.text);
    g.line = name.line;
    std::vector<std::string_view> params, qubits;
    // Parameter and qubit names share one name space inside a definition.
    auto unique = [&](const Token& t, const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
      if (std::find(a.begin(), a.end(), t.text) != a.end() || std::find(b.begin(), b.end(), t.text) != b.end()) {
        fail_at(t.line, t.column, shown(t) + " is declared twice in gate " + shown(name));
      }
    };
    if (accept(Tok::LPAREN)) {
      if (!accept(Tok::RPAREN)) {
        do {
          const Token& p = expect(Tok::ID, "a parameter name");
          unique(p, params, qubits);
          params.push_back(p.text);
        } while (accept(Tok::COMMA));
        expect(Tok::RPAREN, "',' or ')'");
      }
    }
    do {
      const Token& q = expect(Tok::ID, "a qubit name");
      unique(q, params, qubits);
      qubits.push_back(q.text);
    } while (accept(Tok::COMMA));
    expect(Tok::LBRACE, "'{'");
    g.params = static_cast<std::uint32_t>(params.size());
    g.qubits = static_cast<std::uint32_t>(qubits.size());
    while (!accept(Tok::RBRACE)) {
      body_statement(g, params, qubits);
    }
    const Callee* standard = existing != callees_.end() && !existing->second.user ? &existing->second : nullptr;
    if (standard && same_as_known(g, standard->index)) {
      callees_[g.name].defined_line = name.line;
      return;
    }
    // The nesting limit applies only to definitions kept as user gates.
    if (g.depth > limits_.max_gate_depth) {
      fail_at(name.line, name.column,
              "gate " + shown(name) + " nests gate definitions " + std::to_string(g.depth) + " deep (at most " +
                  std::to_string(limits_.max_gate_depth) + ")");
    }
    users_.push_back(std::move(g));
    // The name now maps to the new user gate, so calls parsed from here on inline its body.
    callees_[users_.back().name] = Callee{true, static_cast<std::uint32_t>(users_.size() - 1), name.line};
  }

  // Parses one statement of a gate body into g, charging its cost: the callee's cost plus the
  // expression nodes it added, or one per qubit for a barrier.
  void body_statement(UserGate& g, const std::vector<std::string_view>& params,
                      const std::vector<std::string_view>& qubits) {
    const Token& t = peek();
    if (t.kind == Tok::END)
      fail_at(t.line, t.column, "gate '" + g.name + "' is not closed with '}'");
    if (t.kind != Tok::ID)
      fail_at(t.line, t.column, "expected a gate or '}', found " + shown(t));
    if (t.text == "measure" || t.text == "reset" || t.text == "if" || t.text == "opaque" || t.text == "gate" ||
        t.text == "qreg" || t.text == "creg") {
      fail_at(t.line, t.column, shown(t) + " is not allowed inside a gate definition");
    }
    BodyOp op;
    op.line = t.line;
    op.column = t.column;
    const Token& name = take();
    std::uint64_t cost = 0;
    if (name.text == "barrier") {
      op.barrier = true;
    } else {
      const Callee callee = lookup(name);
      op.user = callee.user;
      op.callee = callee.index;
      const std::size_t before = g.pool.size();
      op.args = angle_list(g.pool, params);
      cost = saturated_add(this->cost(callee), g.pool.size() - before);
      if (callee.user)
        g.depth = std::max(g.depth, users_[callee.index].depth + 1);
    }
    do {
      const Token& q = expect(Tok::ID, "a qubit of the gate");
      if (accept(Tok::LBRACKET))
        fail_at(q.line, q.column, "a qubit inside a gate definition takes no index");
      const auto it = std::find(qubits.begin(), qubits.end(), q.text);
      if (it == qubits.end())
        fail_at(q.line, q.column, shown(q) + " is not a qubit of gate '" + g.name + "'");
      const auto k = static_cast<std::uint32_t>(it - qubits.begin());
      // A barrier may name the same qubit twice, and add_barrier later drops the repeat; a gate
      // may not.
      if (!op.barrier && std::find(op.qubits.begin(), op.qubits.end(), k) != op.qubits.end()) {
        fail_at(q.line, q.column, "gate " + shown(name) + " uses qubit " + shown(q) + " twice");
      }
      op.qubits.push_back(k);
    } while (accept(Tok::COMMA));
    expect(Tok::SEMI, "';'");
    if (op.barrier) {
      cost = op.qubits.size();
    } else {
      check_arity(name, Callee{op.user, op.callee, 0}, op.args.size(), op.qubits.size());
    }
    g.cost = saturated_add(g.cost, cost);
    g.body.push_back(std::move(op));
  }

  // Whether a definition of a known gate's name has that gate's unitary, at two generic sets of angles.
  bool same_as_known(const UserGate& g, std::uint32_t index) {
    const Known& k = known_gates()[index];
    // Arities must match, and bodies of more than 100000 ops are not expanded for the comparison.
    if (g.params != k.angles || g.qubits != k.qubits || g.cost > 100000)
      return false;
    // The body is appended so apply() can reach it by index. It is popped afterwards, on the error
    // path as well.
    users_.push_back(g);  // expanded through the ordinary path, then dropped
    const Callee self{true, static_cast<std::uint32_t>(users_.size() - 1), 0};
    const std::uint32_t qs[5] = {0, 1, 2, 3, 4};
    bool same = true;
    try {
      for (const auto& angles :
           {std::array<double, 4>{0.5123, -1.2345, 2.0987, 0.7531}, std::array<double, 4>{1.9, 0.3125, -2.6, -0.41}}) {
        Circuit body, known;
        body.qregs = known.qregs = {Register{"q", k.qubits}};
        apply(self, angles.data(), qs, 0, 0, body, false);
        apply(Callee{false, index, 0}, angles.data(), qs, 0, 0, known, false);
        // Fence ops are removed so only the gates take part in the unitary comparison.
        std::erase_if(body.gates, [](const Gate& x) { return op_info(x.op).fence; });
        if (!unitaries_equal_up_to_phase(unitary(body), unitary(known), 1e-9))
          same = false;
      }
    } catch (const DataError&) {
      same = false;  // an angle that is not finite at these values: not the known gate
    }
    users_.pop_back();
    return same;
  }

  std::vector<Token> toks_;
  // Index into toks_ of the next unread token.
  std::size_t pos_ = 0;
  QasmLimits limits_;
  Circuit out_;
  std::uint32_t toffolis_ = 0;  // Toffolis expanded so far
  // Operations charged so far; it never exceeds limits_.max_operations.
  std::uint64_t used_ = 0;
  // The transparent comparator lets string_view token text look up entries without building a
  // string.
  std::map<std::string, Reg, std::less<>> regs_;
  std::map<std::string, Callee, std::less<>> callees_;
  std::vector<UserGate> users_;
};

// ---------------------------------------------------------------------------------------------------
// The writer.

// Definitions for ops that the original qelib1.inc (the one Qiskit's qasm2.loads includes) lacks,
// in that file's gates only.
struct Definition {
  Op op;
  const char* text;
};
// Each definition is written out only when its op occurs. When that output is read back, the name
// is a known gate, so same_as_known checks the body and keeps the op if they are equal.
constexpr Definition DEFINITIONS[] = {
    {Op::SX, "gate sx a { sdg a; h a; sdg a; }"},
    {Op::SXDG, "gate sxdg a { s a; h a; s a; }"},
    {Op::SWAP, "gate swap a,b { cx a,b; cx b,a; cx a,b; }"},
    {Op::ECR, "gate ecr a,b { h b; cx a,b; rz(pi/2) b; cx a,b; h b; x a; }"},
    {Op::RXX, "gate rxx(theta) a,b { h a; h b; cx a,b; rz(theta) b; cx a,b; h a; h b; }"},
    {Op::RYY, "gate ryy(theta) a,b { rx(pi/2) a; rx(pi/2) b; cx a,b; rz(theta) b; cx a,b; rx(-pi/2) a; rx(-pi/2) b; }"},
    {Op::RZZ, "gate rzz(theta) a,b { cx a,b; rz(theta) b; cx a,b; }"},
    {Op::CP, "gate cp(lambda) a,b { cu1(lambda) a,b; }"},
};

// The name must be an identifier and not a keyword, pi, U, CX or a function name, so the written
// text parses back with the same meaning.
bool valid_name(const std::string& name) {
  static constexpr std::string_view RESERVED[] = {"OPENQASM", "include", "qreg", "creg", "gate", "opaque", "barrier",
                                                  "measure",  "reset",   "if",   "pi",   "U",    "CX",     "sin",
                                                  "cos",      "tan",     "exp",  "ln",   "sqrt"};
  if (name.empty() || !ident_start(name[0]) || !std::all_of(name.begin(), name.end(), ident_char))
    return false;
  return std::find(std::begin(RESERVED), std::end(RESERVED), name) == std::end(RESERVED);
}

}  // namespace

Circuit parse_qasm(std::string_view text, const QasmLimits& limits) { return Parser(text, limits).run(); }

// Tries denominators 2^k for k from 0 to 16. For 3π/4: k = 0 gives n = 1, too far off; k = 1
// rounds 1.5 to 2, giving π, still off; k = 2 gives n = 3, which matches, so the result is
// "3*pi/4". Angles that never match are printed with 17 digits.
std::string format_angle(double angle) {
  if (!std::isfinite(angle))
    refuse("cannot write the angle " + std::to_string(angle));
  if (angle == 0)
    return "0";
  for (int k = 0; k <= 16; ++k) {
    const double denominator = std::ldexp(1.0, k);
    const double n = std::nearbyint(angle / PI * denominator);
    // n = 0 means the angle is below π/2^{k+1} at this denominator, so a finer one is tried.
    // Numerators above 2^20 are not used.
    if (n == 0 || std::abs(n) > 1 << 20)
      continue;
    // The value the reader gives the text below: (n·π)/2^k, evaluated as written.
    const double exact = (n == 1 ? PI : n == -1 ? -PI : n * PI) / denominator;
    // Accepts only when within four epsilons relative to the angle, so a value written this way
    // reads back close to the original.
    if (std::abs(angle - exact) > 4 * std::numeric_limits<double>::epsilon() * std::abs(angle))
      continue;
    std::string s = n == 1 ? "pi" : n == -1 ? "-pi" : std::to_string(static_cast<long long>(n)) + "*pi";
    if (k > 0)
      s += "/" + std::to_string(1LL << k);
    return s;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", angle);
  return buf;
}

// Names are built per flat index first, then the body is written while recording which ops occur,
// and the header, definitions and registers are added last. Invalid names, empty registers,
// out-of-range qubits or bits, and a two-qubit gate on one qubit are all refused.
std::string write_qasm(const Circuit& c) {
  const std::uint32_t n = c.qubits(), bits = c.clbits();
  std::vector<std::string> qubit, clbit;
  for (const auto* regs : {&c.qregs, &c.cregs}) {
    for (const Register& r : *regs) {
      if (!valid_name(r.name))
        refuse("cannot write a register named '" + r.name + "'");
      if (r.size == 0)
        refuse("cannot write the empty register " + r.name);
      auto& names = regs == &c.qregs ? qubit : clbit;
      for (std::uint32_t i = 0; i < r.size; ++i)
        names.push_back(r.name + "[" + std::to_string(i) + "]");
    }
  }
  std::string body;
  bool used[OP_COUNT] = {};
  auto q = [&](std::uint32_t i) -> const std::string& {
    if (i >= n)
      refuse("cannot write qubit " + std::to_string(i) + " of a circuit of " + std::to_string(n));
    return qubit[i];
  };
  for (const Gate& g : c.gates) {
    const OpInfo& info = op_info(g.op);
    used[static_cast<unsigned>(g.op)] = true;
    if (g.op == Op::BARRIER) {
      if (g.q[0] >= c.barriers.size())
        refuse("barrier " + std::to_string(g.q[0]) + " has no qubit list");
      const auto& list = c.barriers[g.q[0]];
      if (list.empty())
        continue;  // no qubits, nothing to hold back
      body += "barrier ";
      for (std::size_t i = 0; i < list.size(); ++i)
        body += (i ? "," : "") + q(list[i]);
      body += ";\n";
      continue;
    }
    if (g.op == Op::MEASURE) {
      if (g.q[1] >= bits)
        refuse("cannot write bit " + std::to_string(g.q[1]) + " of a circuit of " + std::to_string(bits));
      body += "measure " + q(g.q[0]) + " -> " + clbit[g.q[1]] + ";\n";
      continue;
    }
    // Each op is written under its op_info name, the same name the reader enters as a known gate.
    body += info.name;
    if (info.angles > 0) {
      body += "(";
      for (unsigned i = 0; i < info.angles; ++i)
        body += (i ? "," : "") + format_angle(g.angle[i]);
      body += ")";
    }
    body += " " + q(g.q[0]);
    if (info.qubits == 2) {
      if (g.q[1] == g.q[0])
        refuse(std::string("cannot write ") + info.name + " with both qubits " + qubit[g.q[0]]);
      body += "," + q(g.q[1]);
    }
    body += ";\n";
  }
  std::string out = "OPENQASM 2.0;\ninclude \"qelib1.inc\";\n";
  for (const Definition& d : DEFINITIONS) {
    if (used[static_cast<unsigned>(d.op)])
      out += std::string(d.text) + "\n";
  }
  for (const Register& r : c.qregs)
    out += "qreg " + r.name + "[" + std::to_string(r.size) + "];\n";
  for (const Register& r : c.cregs)
    out += "creg " + r.name + "[" + std::to_string(r.size) + "];\n";
  return out + body;
}

}  // namespace varnok::opt

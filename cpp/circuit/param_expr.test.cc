/*
 * Tests the parameter-expression parser and evaluator through their public entry points.
 * parse_expr yields either a ParseTree or a NumericError, and evaluate, evaluate_with_pi and
 * caculate reduce input to a double or an error. Small helpers cut the location header and the
 * final expectation line out of a syntax message, and flatten a tree into a "rule(children)"
 * string so whole shapes compare as one string. The tests cover rule numbering, which rules make
 * nodes, ordered choice, the message layout and its furthest-failure position, the nesting cap,
 * long flat inputs, variable lookup, operator refusal, and a seeded fuzz run that checks tree
 * invariants and message form.
 */
#include "circuit/param_expr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace varnok {
namespace {

using Kind = NumericError::Kind;

// When the text parses after all, the failure is recorded and a default NumericError comes back
// instead of calling std::get on the wrong alternative, so expectation and location keep running
// on an empty payload.
NumericError parse_error(std::string_view text) {
  auto r = parse_expr(text);
  EXPECT_TRUE(std::holds_alternative<NumericError>(r)) << "parsed: " << text;
  return std::holds_alternative<NumericError>(r) ? std::get<NumericError>(r) : NumericError{};
}

/// The last line of a syntax message: what was expected.
std::string expectation(std::string_view text) {
  const std::string msg = parse_error(text).payload;
  // When the message has no newline, rfind gives npos and npos + 1 wraps to 0, so the whole
  // message is returned.
  return msg.substr(msg.rfind('\n') + 1);
}

/// The "--> line:column" header.
std::string location(std::string_view text) {
  const std::string msg = parse_error(text).payload;
  // Without a newline, find gives npos and substr keeps the whole message.
  return msg.substr(0, msg.find('\n'));
}

/// The tree as "rule(children...)" with leaf texts, for comparing shapes.
std::string shape(const ParseTree& t, std::size_t node) {
  // Nodes are stored in preorder, and each node's end_node is one past its last descendant, so
  // end_node == node + 1 means no children and the node prints as a leaf with its text.
  const ParseNode& n = t.nodes[node];
  std::string s = rule_name(n.rule);
  if (node + 1 == n.end_node) {
    return s + "'" + std::string(t.text.substr(n.begin, n.end - n.begin)) + "'";
  }
  s += "(";
  // Jumping to a child's end_node skips its subtree and lands on the next sibling. For "2 ^ 3" the
  // nodes are exp 0, term 1, factor 2, power 3, nninteger 4, power 5, nninteger 6; factor's
  // children are 3, then 5, and 7 ends the walk.
  for (std::size_t c = node + 1; c < n.end_node; c = t.nodes[c].end_node) {
    s += (c == node + 1 ? "" : " ") + shape(t, c);
  }
  return s + ")";
}

std::string shape(std::string_view text) {
  auto r = parse_expr(text);
  // A refused parse becomes a string too, so a failing shape comparison shows the syntax message.
  if (auto* e = std::get_if<NumericError>(&r)) {
    return "error: " + e->payload;
  }
  // The root is always node 0.
  return shape(std::get<ParseTree>(r), 0);
}

TEST(ParamExprRule, NumberingAndNamesFollowTheGrammar) {
  const char* names[] = {"real", "id",  "nninteger", "exp",      "term",      "factor",
                         "plus", "mul", "power",     "unary_op", "WHITESPACE"};
  // The loop covers every rule from 0 through WHITESPACE, so names must list them in enum order;
  // the two checks below pin exp at 3 and unary_op at 9.
  for (int i = 0; i <= static_cast<int>(Rule::WHITESPACE); ++i) {
    EXPECT_STREQ(rule_name(static_cast<Rule>(i)), names[i]);
  }
  EXPECT_EQ(static_cast<int>(Rule::exp), 3);
  EXPECT_EQ(static_cast<int>(Rule::unary_op), 9);
}

TEST(ParamExprTree, OnlyNamedRulesMakeNodesAndWhitespaceMakesNone) {
  // The "^" and the spaces leave no node: the two operands appear as sibling power nodes under one
  // factor.
  EXPECT_EQ(shape("2 ^ 3"), "exp(term(factor(power(nninteger'2') power(nninteger'3'))))");
  // A leading minus wraps the operand in one more power node but adds no node of its own, while a
  // binary "-" becomes a plus node, as the a-b/c case shows.
  EXPECT_EQ(shape(" -x"), "exp(term(factor(power(power(id'x')))))");
  // Spaces between the function name and "(" and inside the parentheses are skipped; the
  // parenthesised exp is a child of the same power node as the unary_op.
  EXPECT_EQ(shape("sin ( 1.5 )"), "exp(term(factor(power(unary_op'sin' exp(term(factor(power(real'1.5'))))))))");
  EXPECT_EQ(shape("a-b/c"),
            "exp(term(factor(power(id'a'))) plus'-' term(factor(power(id'b')) mul'/' factor(power(id'c'))))");
}

TEST(ParamExprTree, OrderedChoiceDecidesBetweenOverlappingRules) {
  // real before nninteger; unary_op before id, but a function name without "(" is an identifier.
  EXPECT_EQ(shape("1.5"), "exp(term(factor(power(real'1.5'))))");
  // A trailing dot with no fraction digits still matches real.
  EXPECT_EQ(shape("2."), "exp(term(factor(power(real'2.'))))");
  EXPECT_EQ(shape("sinx"), "exp(term(factor(power(id'sinx'))))");
  // An underscore continues an identifier, even one that begins with a function name.
  EXPECT_EQ(shape("exp_1"), "exp(term(factor(power(id'exp_1'))))");
  EXPECT_EQ(shape("ln(x)"), "exp(term(factor(power(unary_op'ln' exp(term(factor(power(id'x'))))))))");
}

TEST(ParamExprSyntax, MessageLayoutNamesLineColumnLineAndExpectedRules) {
  // The layout is a "--> line:column" header, a gutter line, the failing line quoted after its
  // number, a caret plus "---" under the column, and the expected rule names joined with commas
  // and "or". After "pi " only an operator or the end of input could follow.
  EXPECT_EQ(parse_error("pi )").payload,
            " --> 1:4\n"
            "  |\n"
            "1 | pi )\n"
            "  |    ^---\n"
            "  |\n"
            "  = expected plus, mul, or end of input");
  // Empty input fails at 1:1, quotes an empty line and names the four rules that can begin an
  // operand.
  EXPECT_EQ(parse_error("").payload,
            " --> 1:1\n"
            "  |\n"
            "1 | \n"
            "  | ^---\n"
            "  |\n"
            "  = expected real, id, nninteger, or unary_op");
}

TEST(ParamExprSyntax, FailureIsReportedAtTheFurthestPosition) {
  struct Case {
    const char* text;
    const char* where;
    const char* expected;
  };
  // In "1e3", "2pi", "1,5" and "007" a number parses and the failure is at column 2, so exponent
  // notation, juxtaposed factors, a decimal comma and a second leading digit after 0 are all
  // refused.
  const Case cases[] = {
      // A missing closing parenthesis: a literal is not a rule, so only the operators are named.
      {"(1", " --> 1:3", "expected plus or mul"},
      // "^" consumed, then nothing: the operand's alternatives are named, not the outer rules.
      {"2^", " --> 1:3", "expected real, id, nninteger, or unary_op"},
      {"1e3", " --> 1:2", "expected plus, mul, or end of input"},
      {"2pi", " --> 1:2", "expected plus, mul, or end of input"},
      {"1,5", " --> 1:2", "expected plus, mul, or end of input"},
      {"007", " --> 1:2", "expected plus, mul, or end of input"},
      {"+1", " --> 1:1", "expected real, id, nninteger, or unary_op"},
      {"sin(", " --> 1:5", "expected real, id, nninteger, or unary_op"},
      {".5", " --> 1:1", "expected real, id, nninteger, or unary_op"},
      {"1 +\n  * 2", " --> 2:3", "expected real, id, nninteger, or unary_op"},
  };
  // Each case checks both the header and the last line of the same message.
  for (const Case& c : cases) {
    EXPECT_EQ(location(c.text), c.where) << c.text;
    EXPECT_EQ(expectation(c.text), std::string("  = ") + c.expected) << c.text;
  }
}

TEST(ParamExprSyntax, ColumnCountsCharactersAndQuotesOnlyTheFailingLine) {
  // "é" is two bytes but one column; the marker lines up under the offending character.
  const std::string msg = parse_error("x\n\xc3\xa9 ?").payload;
  EXPECT_EQ(msg,
            " --> 2:1\n"
            "  |\n"
            "2 | \xc3\xa9 ?\n"
            "  | ^---\n"
            "  |\n"
            "  = expected plus, mul, or end of input");
  // Each character counts one column, a tab included: "1", "+", "1", space and tab fill columns 1
  // to 5, so the two-byte character is at column 6.
  EXPECT_EQ(location("1+1 \t\xc3\xa9"), " --> 1:6");
  // A tab before the failing column is copied into the marker line, so the caret stays under "?"
  // however wide the tab displays.
  EXPECT_NE(parse_error("\t1 ?").payload.find("\n  | \t  ^---\n"), std::string::npos);
}

TEST(ParamExprNesting, CapsPowerNestingAt256) {
  // Builds depth copies of open, then "1", then depth copies of close.
  const auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) {
      s += open;
    }
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) {
      s += close;
    }
    return s;
  };
  // The expected error is compared whole, kind and payload alike.
  const NumericError too_deep{Kind::ParseError, "Expression nested too deeply"};
  // depth - 1 wrappers around the innermost power give `depth` nested powers.
  for (const auto& [open, close] :
       std::vector<std::pair<std::string, std::string>>{{"(", ")"}, {"-", ""}, {"sin(", ")"}, {"2^(", ")"}}) {
    const auto at_cap = evaluate_with_pi(nested(MAX_POWER_NESTING - 1, open, close));
    EXPECT_TRUE(std::holds_alternative<double>(at_cap)) << open;
    EXPECT_EQ(evaluate_with_pi(nested(MAX_POWER_NESTING, open, close)), Numeric<double>(too_deep)) << open;
    // A far deeper input gets the same error, so depth is checked before it can exhaust the stack.
    EXPECT_EQ(evaluate_with_pi(nested(100000, open, close)), Numeric<double>(too_deep)) << open;
    // Unclosed nesting is refused the same way instead of recursing until the stack runs out.
    EXPECT_EQ(evaluate_with_pi(nested(100000, open, "")), Numeric<double>(too_deep)) << open;
  }
  // 255 minus signs is an odd count, so the value is -1.
  EXPECT_EQ(std::get<double>(evaluate_with_pi(nested(MAX_POWER_NESTING - 1, "-", ""))), -1.0);  // 255 signs
}

TEST(ParamExprNesting, LongFlatExpressionsNeedNoRecursion) {
  // 100000 operators in one flat run check that long sequences at the same level are handled
  // without deep recursion.
  std::string sum = "0";
  std::string chain = "1";
  for (int i = 0; i < 100000; ++i) {
    sum += " + 1";
    chain += "^1";
  }
  // The sum is 0 plus 100000 ones; the power chain is 1 whichever way "^" associates.
  EXPECT_EQ(std::get<double>(evaluate_with_pi(sum)), 100000.0);
  EXPECT_EQ(std::get<double>(evaluate_with_pi(chain)), 1.0);
}

TEST(ParamExprEval, VariablesComeFromTheGivenTable) {
  const Variables vars{{"theta", 0.5}, {"t_2", 4.0}};
  // 0.5 * 4 - 1 gives 1.
  EXPECT_EQ(std::get<double>(evaluate("theta * t_2 - 1", vars)), 1.0);
  // evaluate knows only the given table, so pi is an undefined variable here.
  EXPECT_EQ(evaluate("pi", vars), Numeric<double>(NumericError{Kind::UndefinedVariable, "pi"}));
  // The first failing operand, left to right, is the one reported.
  EXPECT_EQ(evaluate("a / 0 + b", {}), Numeric<double>(NumericError{Kind::UndefinedVariable, "a"}));
  // The division fails before b is looked up, and DivisionByZero carries an empty payload.
  EXPECT_EQ(evaluate("1 / 0 + b", {}), Numeric<double>(NumericError{Kind::DivisionByZero, ""}));
}

TEST(ParamExprEval, CaculateRefusesUnknownOperators) {
  // An operator name caculate does not know is refused with InvalidArgument and the name as
  // payload.
  EXPECT_EQ(caculate("%", 1, 2), Numeric<double>(NumericError{Kind::InvalidArgument, "%"}));
  EXPECT_EQ(std::get<NumericError>(caculate("asin", 1, 2)).text(), "asin");
  // Negative zero counts as a zero divisor; text() of this error is the kind's name rather than a
  // payload.
  EXPECT_EQ(std::get<NumericError>(caculate("/", 1, -0.0)).text(), "DivisionByZero");
  // sqrt uses only the first operand; the 123 is ignored.
  EXPECT_EQ(std::get<double>(caculate("sqrt", 9, 123)), 3.0);
}

/// Checks the invariants of a tree: children lie inside their parent, in order, and text ranges nest.
void check_tree(const ParseTree& t, std::size_t node, std::size_t limit) {
  // limit is the parent's end_node, so a subtree may not reach past its parent.
  const ParseNode& n = t.nodes[node];
  ASSERT_LE(n.end_node, limit);
  ASSERT_LE(n.begin, n.end);
  ASSERT_LE(n.end, t.text.size());
  std::size_t text_pos = n.begin;
  for (std::size_t c = node + 1; c < n.end_node; c = t.nodes[c].end_node) {
    // end_node must move forward, otherwise the sibling walk would never end.
    ASSERT_GT(t.nodes[c].end_node, c);
    ASSERT_GE(t.nodes[c].begin, text_pos);
    ASSERT_LE(t.nodes[c].end, n.end);
    // Each later sibling must begin at or after the end of the one before, so sibling text ranges
    // never overlap.
    text_pos = t.nodes[c].end;
    check_tree(t, c, n.end_node);
  }
}

// Random and mutated inputs under the sanitizers: no crash, no hang, a well-formed tree for every
// accepted input, and a syntax message for every refused one.
TEST(ParamExprFuzz, RandomAndMutatedInputs) {
  // A fixed seed keeps every run's inputs reproducible.
  std::mt19937_64 rng(20240917);
  // Besides grammar tokens the pool holds each whitespace kind, the two bytes of a UTF-8 character
  // as separate tokens, and a NUL, so inputs reach column counting on broken UTF-8 and embedded
  // zero bytes.
  const std::vector<std::string> tokens = {"pi",
                                           "1",
                                           "0",
                                           "2.",
                                           "0.25",
                                           "x",
                                           "sin",
                                           "cos",
                                           "tan",
                                           "exp",
                                           "ln",
                                           "sqrt",
                                           "(",
                                           ")",
                                           "+",
                                           "-",
                                           "*",
                                           "/",
                                           "^",
                                           " ",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "e",
                                           ".",
                                           "_",
                                           "9",
                                           "00",
                                           "\xc3",
                                           "\xa9",
                                           std::string(1, '\0')};
  const std::vector<std::string> seeds = {"pi/2",      "-pi/4",        "2*pi",    "sin(pi)^2 + cos(pi)^2",
                                          "sqrt(2)/2", "ln(exp(1.5))", "(1+2)*3", "--2",
                                          "2^3^2",     "1/(1-1)"};
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t runs = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 60000; ++i) {
    std::string s;
    // Even iterations join up to 39 random tokens; odd ones mutate a valid seed one to four times.
    if (i % 2 == 0) {
      const std::size_t len = pick(40);
      for (std::size_t k = 0; k < len; ++k) {
        s += tokens[pick(tokens.size())];
      }
    } else {
      s = seeds[pick(seeds.size())];
      // The loop stops if the string becomes empty, since erase and overwrite index the last
      // character.
      for (std::size_t m = 1 + pick(4); m > 0 && !s.empty(); --m) {
        // at may equal the size so an insert can append; erase and overwrite clamp it to the last
        // character.
        const std::size_t at = pick(s.size() + 1);
        switch (pick(3)) {
          case 0:
            s.insert(at, tokens[pick(tokens.size())]);
            break;
          case 1:
            s.erase(std::min(at, s.size() - 1), 1);
            break;
          default:
            // Overwrites one byte with any of the 256 values.
            s[std::min(at, s.size() - 1)] = static_cast<char>(rng());
        }
      }
    }
    ++runs;
    auto parsed = parse_expr(s);
    if (auto* tree = std::get_if<ParseTree>(&parsed)) {
      // The root of every accepted tree must be an exp node.
      ASSERT_FALSE(tree->nodes.empty());
      ASSERT_EQ(tree->nodes[0].rule, Rule::exp);
      check_tree(*tree, 0, tree->nodes.size());
      const auto value = evaluate_with_pi(s);
      if (auto* e = std::get_if<NumericError>(&value)) {
        // Evaluation may still fail on division by zero or an unknown variable, but never with a
        // parse error on text parse_expr accepted.
        ASSERT_NE(e->kind, Kind::ParseError) << s;
      }
    } else {
      const NumericError& e = std::get<NumericError>(parsed);
      ASSERT_EQ(e.kind, Kind::ParseError);
      // The first non-space character of a refusal must begin the "--> " header.
      ASSERT_EQ(e.payload.find_first_not_of(' '), e.payload.find("--> ")) << e.payload;
      ASSERT_NE(e.payload.find("\n  = expected "), std::string::npos) << e.payload;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("inputs", static_cast<int>(runs));
  // The whole fuzz run must finish in under a minute.
  EXPECT_LT(seconds, 60.0);
}

}  // namespace
}  // namespace varnok

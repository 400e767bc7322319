// Numeric evaluation of symbolic gate parameters such as "pi/3": a small PEG grammar, parsed by
// recursive descent into a flat tree of rule nodes, then evaluated in IEEE double arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnok {

/// The grammar's rules; the numbering is part of the interface and the names appear in syntax errors.
enum class Rule : std::uint8_t { real, id, nninteger, exp, term, factor, plus, mul, power, unary_op, WHITESPACE };

/// "real", "id", ... as written in the grammar.
[[nodiscard]] const char* rule_name(Rule rule);

/// Why an expression did not evaluate.
struct NumericError {
  enum class Kind : std::uint8_t { ParseError, DivisionByZero, InvalidArgument, UndefinedVariable };
  Kind kind;
  std::string payload;  ///< the syntax message, the operator, or the undefined name; empty for DivisionByZero

  /// The text a caller shows: the payload, or "DivisionByZero".
  [[nodiscard]] std::string text() const { return kind == Kind::DivisionByZero ? "DivisionByZero" : payload; }
  friend bool operator==(const NumericError&, const NumericError&) = default;
};

/// Either a value or the first error met.
template <class T>
using Numeric = std::variant<T, NumericError>;

/// One node of a parse tree. Nodes are stored in pre-order; a node's children follow it, and `end_node`
/// is the index just past its subtree, so walking and freeing a tree never recurses.
struct ParseNode {
  Rule rule;
  std::size_t begin;     ///< first byte of the matched text
  std::size_t end;       ///< one past the last byte
  std::size_t end_node;  ///< index just past this node's subtree
};

/// A successful parse: the `exp` node and its descendants, over `text`.
struct ParseTree {
  std::string_view text;
  std::vector<ParseNode> nodes;
};

/// How many `power` nodes may nest inside one another; deeper input is refused before it can exhaust the
/// stack of the parser or the evaluator.
inline constexpr std::size_t MAX_POWER_NESTING = 256;

/// Parses a whole expression starting at rule `exp`; only whitespace may follow it. A syntax error is a
/// `ParseError` whose text gives the line, column, the line with a marker and the rules expected there.
[[nodiscard]] Numeric<ParseTree> parse_expr(std::string_view text);

/// Variables by name.
using Variables = std::map<std::string, double, std::less<>>;

/// Parses and evaluates `expr`; names are looked up in `vars`.
[[nodiscard]] Numeric<double> evaluate(std::string_view expr, const Variables& vars);
/// `evaluate` with the single variable pi.
[[nodiscard]] Numeric<double> evaluate_with_pi(std::string_view expr);

/// One arithmetic step: a binary operator on (a, b) or a function of a ("sin", "ln", ...; b ignored).
[[nodiscard]] Numeric<double> caculate(std::string_view op, double a, double b);

}  // namespace varnok

#include "circuit/param_expr.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace varnok {
namespace {

constexpr const char* RULE_NAMES[] = {"real", "id",  "nninteger", "exp",      "term",      "factor",
                                      "plus", "mul", "power",     "unary_op", "WHITESPACE"};

/// What a failed attempt wanted: a rule, or the end of the input after a complete expression.
/// End of input sorts after every rule.
constexpr int END_OF_INPUT = 0xff;

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// Refusal of input nested deeper than `MAX_POWER_NESTING`; ends the whole parse at once.
struct TooDeep {};

/// Recursive descent over the grammar, one function per rule, alternatives tried in their written
/// order. Failed attempts are recorded at the furthest position reached, which is where the syntax
/// error is reported.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Numeric<ParseTree> parse() {
    try {
      if (exp()) {
        skip();
        if (pos_ == s_.size()) {
          return ParseTree{s_, std::move(nodes_)};
        }
        // A complete expression followed by anything but whitespace is not an expression.
        expect(pos_, END_OF_INPUT, failure_pos_, records_at_failure_);
      }
    } catch (const TooDeep&) {
      return NumericError{NumericError::Kind::ParseError, "Expression nested too deeply"};
    }
    return NumericError{NumericError::Kind::ParseError, syntax_message()};
  }

 private:
  // --- rules -----------------------------------------------------------------------------------

  // exp = WHITESPACE* term (plus term)*
  bool exp() {
    return rule(Rule::exp, [&] {
      skip();
      if (!term()) {
        return false;
      }
      while (attempt([&] { return skip(), plus() && (skip(), term()); })) {
      }
      return true;
    });
  }

  // term = factor (mul factor)*
  bool term() {
    return rule(Rule::term, [&] {
      if (!factor()) {
        return false;
      }
      while (attempt([&] { return skip(), mul() && (skip(), factor()); })) {
      }
      return true;
    });
  }

  // factor = power ("^" power)*
  bool factor() {
    return rule(Rule::factor, [&] {
      if (!power()) {
        return false;
      }
      while (attempt([&] { return skip(), literal("^") && (skip(), power()); })) {
      }
      return true;
    });
  }

  // power = real / nninteger / "(" exp ")" / unary_op "(" exp ")" / "-" power / id
  bool power() {
    // Every deeper level of nesting passes through here, so bounding it bounds all recursion.
    if (depth_ == MAX_POWER_NESTING) {
      throw TooDeep{};
    }
    ++depth_;
    const bool ok = rule(Rule::power, [&] {
      return real() || nninteger() ||
             attempt([&] { return literal("(") && (skip(), exp()) && (skip(), literal(")")); }) || attempt([&] {
               return unary_op() && (skip(), literal("(")) && (skip(), exp()) && (skip(), literal(")"));
             }) ||
             attempt([&] { return literal("-") && (skip(), power()); }) || id();
    });
    --depth_;
    return ok;
  }

  // plus = "+" / "-"
  bool plus() {
    return rule(Rule::plus, [&] { return literal("+") || literal("-"); });
  }

  // mul = "*" / "/"
  bool mul() {
    return rule(Rule::mul, [&] { return literal("*") || literal("/"); });
  }

  // unary_op = "sin" / "cos" / "tan" / "exp" / "ln" / "sqrt"
  bool unary_op() {
    return rule(Rule::unary_op, [&] {
      return literal("sin") || literal("cos") || literal("tan") || literal("exp") || literal("ln") || literal("sqrt");
    });
  }

  // real = @{digit+ "." digit*}
  bool real() {
    return rule(Rule::real, [&] {
      if (!digits()) {
        return false;
      }
      if (!literal(".")) {
        return false;
      }
      digits();
      return true;
    });
  }

  // nninteger = @{[1-9] digit* / "0"}
  bool nninteger() {
    return rule(Rule::nninteger, [&] {
      if (pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9') {
        ++pos_;
        digits();
        return true;
      }
      return literal("0");
    });
  }

  // id = @{alpha (alpha / digit / "_")*}
  bool id() {
    return rule(Rule::id, [&] {
      if (pos_ >= s_.size() || !is_alpha(s_[pos_])) {
        return false;
      }
      ++pos_;
      while (pos_ < s_.size() && (is_alpha(s_[pos_]) || is_digit(s_[pos_]) || s_[pos_] == '_')) {
        ++pos_;
      }
      return true;
    });
  }

  // --- machinery -------------------------------------------------------------------------------

  /// Implicit whitespace between the elements of non-atomic rules; it makes no nodes.
  void skip() {
    while (pos_ < s_.size() && is_whitespace(s_[pos_])) {
      ++pos_;
    }
  }

  /// Greedy `digit*`; true when at least one digit was taken.
  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && is_digit(s_[pos_])) {
      ++pos_;
    }
    return pos_ != start;
  }

  bool literal(std::string_view lit) {
    if (s_.substr(pos_).starts_with(lit)) {
      pos_ += lit.size();
      return true;
    }
    return false;
  }

  /// Runs a sequence; on failure restores the position and drops the nodes it made.
  template <class F>
  bool attempt(F&& body) {
    const std::size_t start = pos_;
    const std::size_t mark = nodes_.size();
    if (body()) {
      return true;
    }
    pos_ = start;
    nodes_.resize(mark);
    return false;
  }

  /// Runs a rule's body, making its node on success and recording the failure otherwise.
  template <class F>
  bool rule(Rule r, F&& body) {
    const std::size_t start = pos_;
    const std::size_t mark = nodes_.size();
    const std::size_t failure_before = failure_pos_;
    const std::size_t records_before = records_at_failure_;
    nodes_.push_back(ParseNode{r, start, 0, 0});
    if (body()) {
      nodes_[mark].end = pos_;
      nodes_[mark].end_node = nodes_.size();
      return true;
    }
    pos_ = start;
    nodes_.resize(mark);
    expect(start, static_cast<int>(r), failure_before, records_before);
    return false;
  }

  /// Records that `what` was expected at `at`. Only the furthest position counts, and a rule whose
  /// inner rules already said what they expected there is left out: the innermost rules are the
  /// most useful to name.
  void expect(std::size_t at, int what, std::size_t failure_before, std::size_t records_before) {
    if (at > failure_pos_) {
      failure_pos_ = at;
      expected_.assign(1, what);
      records_at_failure_ = 1;
      return;
    }
    if (at < failure_pos_) {
      return;
    }
    const bool inner_recorded = failure_before != failure_pos_ || records_before != records_at_failure_;
    ++records_at_failure_;
    if (!inner_recorded && std::find(expected_.begin(), expected_.end(), what) == expected_.end()) {
      expected_.push_back(what);
    }
  }

  std::string syntax_message() const;

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::vector<ParseNode> nodes_;
  std::size_t failure_pos_ = 0;         ///< furthest position at which an attempt failed
  std::size_t records_at_failure_ = 0;  ///< failures recorded there, repeats included
  std::vector<int> expected_;           ///< what was expected there, without repeats
};

/// The number of code points in a UTF-8 byte range.
std::size_t count_code_points(std::string_view bytes) {
  return static_cast<std::size_t>(
      std::count_if(bytes.begin(), bytes.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Parser::syntax_message() const {
  const std::size_t at = std::min(failure_pos_, s_.size());
  const std::size_t line_start = [&] {
    const std::size_t nl = s_.rfind('\n', at == 0 ? 0 : at - 1);
    return nl == std::string_view::npos || nl >= at ? 0 : nl + 1;
  }();
  const std::size_t line_no = 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + line_start, '\n'));
  std::size_t line_end = s_.find('\n', line_start);
  if (line_end == std::string_view::npos) {
    line_end = s_.size();
  }
  std::string_view line = s_.substr(line_start, line_end - line_start);
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  const std::string_view before = s_.substr(line_start, at - line_start);
  const std::size_t column = 1 + count_code_points(before);

  // The marker keeps tabs so that it lines up under the quoted line.
  std::string marker;
  for (char c : before) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      marker += c == '\t' ? '\t' : ' ';
    }
  }
  marker += "^---";

  std::vector<int> wanted = expected_;
  std::sort(wanted.begin(), wanted.end());
  std::string expectation;
  if (wanted.empty()) {
    expectation = "unknown parsing error";
  } else {
    expectation = "expected ";
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (i != 0) {
        expectation += wanted.size() == 2 ? " or " : (i + 1 == wanted.size() ? ", or " : ", ");
      }
      expectation += wanted[i] == END_OF_INPUT ? "end of input" : RULE_NAMES[wanted[i]];
    }
  }

  const std::string number = std::to_string(line_no);
  const std::string pad(number.size(), ' ');
  std::string msg;
  msg += pad + "--> " + number + ":" + std::to_string(column) + "\n";
  msg += pad + " |\n";
  msg += number + " | ";
  msg += line;
  msg += "\n";
  msg += pad + " | " + marker + "\n";
  msg += pad + " |\n";
  msg += pad + " = " + expectation;
  return msg;
}

// --- evaluation ----------------------------------------------------------------------------------

/// Stops an evaluation at the first error.
struct EvalFailure {
  NumericError error;
};

/// Reads the digits of a `real` or `nninteger` as the nearest double, independently of the process's
/// locale (Python code may change LC_NUMERIC, which would break a plain strtod on ".").
double read_decimal(std::string_view digits) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(digits);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

class Evaluator {
 public:
  Evaluator(const ParseTree& tree, const Variables& vars) : t_(tree), vars_(vars) {}

  // `exp`: term (plus term)*, left to right.
  double eval_expr(std::size_t node) {
    std::size_t child = node + 1;
    double value = eval_term(child);
    child = next(child);
    while (child < end_of(node)) {
      const std::string_view op = text(child);
      child = next(child);
      value = calc(op, value, eval_term(child));
      child = next(child);
    }
    return value;
  }

  // `term`: factor (mul factor)*, left to right.
  double eval_term(std::size_t node) {
    std::size_t child = node + 1;
    double value = eval_factor(child);
    child = next(child);
    while (child < end_of(node)) {
      const std::string_view op = text(child);
      child = next(child);
      value = calc(op, value, eval_factor(child));
      child = next(child);
    }
    return value;
  }

  // `factor`: power power*, each "^" applied left to right.
  double eval_factor(std::size_t node) {
    std::size_t child = node + 1;
    double value = eval_power(child);
    for (child = next(child); child < end_of(node); child = next(child)) {
      value = calc("^", value, eval_power(child));
    }
    return value;
  }

  // `power`: decided by its first child.
  double eval_power(std::size_t node) {
    const std::size_t child = node + 1;
    switch (t_.nodes[child].rule) {
      case Rule::real:
      case Rule::nninteger:
        return read_decimal(text(child));
      case Rule::id: {
        const auto it = vars_.find(text(child));
        if (it == vars_.end()) {
          throw EvalFailure{{NumericError::Kind::UndefinedVariable, std::string(text(child))}};
        }
        return it->second;
      }
      case Rule::exp:
        return eval_expr(child);
      case Rule::power:
        return -eval_power(child);
      case Rule::unary_op:
        return calc(text(child), eval_expr(next(child)), 0);
      default:
        throw EvalFailure{{NumericError::Kind::InvalidArgument, rule_name(t_.nodes[child].rule)}};
    }
  }

 private:
  std::size_t next(std::size_t node) const { return t_.nodes[node].end_node; }
  std::size_t end_of(std::size_t node) const { return t_.nodes[node].end_node; }
  std::string_view text(std::size_t node) const {
    const ParseNode& n = t_.nodes[node];
    return t_.text.substr(n.begin, n.end - n.begin);
  }
  static double calc(std::string_view op, double a, double b) {
    Numeric<double> r = caculate(op, a, b);
    if (auto* e = std::get_if<NumericError>(&r)) {
      throw EvalFailure{std::move(*e)};
    }
    return std::get<double>(r);
  }

  const ParseTree& t_;
  const Variables& vars_;
};

}  // namespace

const char* rule_name(Rule rule) { return RULE_NAMES[static_cast<std::size_t>(rule)]; }

Numeric<ParseTree> parse_expr(std::string_view text) { return Parser(text).parse(); }

Numeric<double> caculate(std::string_view op, double a, double b) {
  if (op == "+") {
    return a + b;
  }
  if (op == "-") {
    return a - b;
  }
  if (op == "*") {
    return a * b;
  }
  if (op == "/") {
    if (b == 0.0) {  // either sign of zero
      return NumericError{NumericError::Kind::DivisionByZero, {}};
    }
    return a / b;
  }
  if (op == "^") {
    return std::pow(a, b);
  }
  if (op == "sin") {
    return std::sin(a);
  }
  if (op == "cos") {
    return std::cos(a);
  }
  if (op == "tan") {
    return std::tan(a);
  }
  if (op == "exp") {
    return std::exp(a);
  }
  if (op == "ln") {
    return std::log(a);
  }
  if (op == "sqrt") {
    return std::sqrt(a);
  }
  return NumericError{NumericError::Kind::InvalidArgument, std::string(op)};
}

Numeric<double> evaluate(std::string_view expr, const Variables& vars) {
  Numeric<ParseTree> parsed = parse_expr(expr);
  if (auto* e = std::get_if<NumericError>(&parsed)) {
    return std::move(*e);
  }
  const ParseTree& tree = std::get<ParseTree>(parsed);
  if (tree.nodes.empty()) {
    return NumericError{NumericError::Kind::ParseError, "Empty expression"};
  }
  try {
    return Evaluator(tree, vars).eval_expr(0);
  } catch (EvalFailure& f) {
    return std::move(f.error);
  }
}

Numeric<double> evaluate_with_pi(std::string_view expr) {
  static const Variables with_pi{{"pi", 3.141592653589793}};
  return evaluate(expr, with_pi);
}

}  // namespace varnok

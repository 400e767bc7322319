#include "circuit/symbolic.h"

#include "util/error.h"

namespace varnok {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr const char* SPELLING =
    "a symbolic parameter is written p<i> or p<i>+p<j> with i <= j, without spaces, e.g. rz(p0), rz(p0+p1), "
    "and rz(p0+p0) for twice p0";

/// Reads "p<digits>" at `pos`; the symbol index, or -1 when the text there is not one.
long read_symbol(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != 'p') {
    return -1;
  }
  std::size_t end = pos + 1;
  while (end < text.size() && is_digit(text[end])) {
    ++end;
  }
  const std::size_t ndigits = end - pos - 1;
  if (ndigits == 0 || (ndigits > 1 && text[pos + 1] == '0')) {
    return -1;
  }
  if (ndigits > 3) {
    pos = end;
    return 1000;  // out of range whatever its value
  }
  long v = 0;
  for (std::size_t i = pos + 1; i < end; ++i) {
    v = v * 10 + (text[i] - '0');
  }
  pos = end;
  return v;
}

}  // namespace

const char* family_name(AngleFamily family) {
  switch (family) {
    case AngleFamily::RZ:
      return "rz";
    case AngleFamily::RX:
      return "rx";
    case AngleFamily::RY:
      return "ry";
  }
  return "?";
}

std::optional<AngleFamily> family_named(std::string_view name) {
  for (const AngleFamily f : {AngleFamily::RZ, AngleFamily::RX, AngleFamily::RY}) {
    if (name == family_name(f)) {
      return f;
    }
  }
  return std::nullopt;
}

unsigned SymbolExpr::index() const {
  if (!is_sum()) {
    return first;
  }
  // Sums (i, j), i <= j, row by row: row i starts after the rows of 0 ... i-1.
  const unsigned i = first, j = second;
  return MAX_SYMBOLS + i * MAX_SYMBOLS - i * (i - 1) / 2 + (j - i);
}

std::string SymbolExpr::to_string() const {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on `"text" + string` chains.
  std::string s = "p";
  s += std::to_string(first);
  if (is_sum()) {
    s += "+p";
    s += std::to_string(second);
  }
  return s;
}

std::vector<SymbolExpr> symbol_pool(unsigned nsymbols) {
  if (nsymbols > MAX_SYMBOLS) {
    refuse("at most " + std::to_string(MAX_SYMBOLS) + " symbols (p0 to p7) are supported, got " +
           std::to_string(nsymbols));
  }
  std::vector<SymbolExpr> out;
  for (unsigned i = 0; i < nsymbols; ++i) {
    out.push_back(SymbolExpr{static_cast<std::uint8_t>(i), SymbolExpr::NONE});
  }
  for (unsigned i = 0; i < nsymbols; ++i) {
    for (unsigned j = i; j < nsymbols; ++j) {
      out.push_back(SymbolExpr{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(j)});
    }
  }
  return out;
}

bool names_symbol(std::string_view param) {
  std::size_t i = 0;
  while (i < param.size()) {
    if (!is_letter(param[i]) && param[i] != '_') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < param.size() && (is_letter(param[i]) || is_digit(param[i]) || param[i] == '_')) {
      ++i;
    }
    const std::string_view ident = param.substr(start, i - start);
    if (ident.size() >= 2 && ident[0] == 'p' &&
        ident.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::optional<SymbolicAngle> parse_symbolic_display(std::string_view display) {
  const std::size_t open = display.find('(');
  if (open == std::string_view::npos || !names_symbol(display.substr(open))) {
    return std::nullopt;
  }
  std::string quoted = "'";
  quoted += display;
  quoted += '\'';
  if (display.back() != ')') {
    refuse("cannot read gate " + quoted + ": " + SPELLING);
  }
  const std::string_view name = display.substr(0, open);
  const std::optional<AngleFamily> family = family_named(name);
  if (!family) {
    refuse("cannot read gate " + quoted + ": gate " + std::string(name) +
           " takes no symbolic parameter; only rz, rx and ry do");
  }
  const std::string_view inner = display.substr(open + 1, display.size() - open - 2);
  std::size_t pos = 0;
  const long a = read_symbol(inner, pos);
  long b = -1;
  bool well_formed = a >= 0;
  if (well_formed && pos < inner.size()) {
    well_formed = inner[pos] == '+';
    ++pos;
    b = well_formed ? read_symbol(inner, pos) : -1;
    well_formed = well_formed && b >= 0 && pos == inner.size();
  }
  if (!well_formed) {
    refuse("cannot read gate " + quoted + ": " + SPELLING);
  }
  for (const long s : {a, b}) {
    if (s >= static_cast<long>(MAX_SYMBOLS)) {
      refuse("cannot read gate " + quoted + ": symbol p" + (s >= 1000 ? std::string("...") : std::to_string(s)) +
             " is out of range; the symbols are p0 to p7");
    }
  }
  if (b >= 0 && b < a) {
    refuse("cannot read gate " + quoted + ": write the lower symbol first, " + std::string(name) + "(p" +
           std::to_string(b) + "+p" + std::to_string(a) + ")");
  }
  SymbolicAngle out{*family, SymbolExpr{static_cast<std::uint8_t>(a), SymbolExpr::NONE}};
  if (b >= 0) {
    out.expr.second = static_cast<std::uint8_t>(b);
  }
  return out;
}

}  // namespace varnok

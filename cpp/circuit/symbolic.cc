/*
 * Parses, enumerates and describes gates whose angles are symbols or sums of two symbols. FAMILIES
 * gives each symbolic family its name, qubit count, angle count and halved-angle bits.
 * parse_symbolic_display uses names_symbol and read_symbol to turn a display name back into a
 * SymbolicGate, refusing text that mentions a symbol but breaks the spelling. display writes the
 * same spelling, so the two round-trip. symbol_pool lists the expressions for a number of symbols,
 * and symbolic_pool combines them into every gate whose angles share no symbol.
 */
#include "circuit/symbolic.h"

#include "util/error.h"

namespace varnok {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr const char* SPELLING =
    "a symbolic parameter is written p<i> or p<i>+p<j> with i <= j, without spaces, e.g. rz(p0), rz(p0+p1), "
    "and rz(p0+p0) for twice p0; the angles of u2, u3 are separated by commas, e.g. u3(p0,p1+p2,p3)";

// Indexed by the SymbolicFamily value, so entries keep the enum's order; halved bit a marks angle
// a, e.g. u3's 0b001 marks only θ and u2's 0b00 marks neither angle.
constexpr FamilySpec FAMILIES[SYMBOLIC_FAMILIES] = {
    {"rz", 1, 1, 0b0},   {"rx", 1, 1, 0b1},  {"ry", 1, 1, 0b1},  {"u1", 1, 1, 0b0},  {"u2", 1, 2, 0b00},
    {"u3", 1, 3, 0b001}, {"rxx", 2, 1, 0b1}, {"ryy", 2, 1, 0b1}, {"rzz", 2, 1, 0b1}, {"cp", 2, 1, 0b0},
};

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
  // A leading zero is refused so each symbol has one spelling: "p0" reads, "p01" and "p00" do not.
  if (ndigits == 0 || (ndigits > 1 && text[pos + 1] == '0')) {
    return -1;
  }
  // Four or more digits are not converted; 1000 is at least MAX_SYMBOLS, so the caller's range
  // check refuses it and prints "p..." instead of the digits, e.g. for p9999.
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
  // Row i holds MAX_SYMBOLS − i sums and begins i·8 − i(i−1)/2 after the singles: (0,0) → 8, (1,1)
  // → 16, (7,7) → 43, the last of COUNT = 44. For i = 0 the unsigned i − 1 wraps but is multiplied
  // by 0.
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
  // Singles first, then sums with i ≤ j in row order, the order index() numbers them: for 2
  // symbols p0, p1, p0+p0, p0+p1, p1+p1.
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
    // Characters that cannot start an identifier, digits included, are skipped one at a time, so
    // "3p0" still finds p0.
    if (!is_letter(param[i]) && param[i] != '_') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < param.size() && (is_letter(param[i]) || is_digit(param[i]) || param[i] == '_')) {
      ++i;
    }
    const std::string_view ident = param.substr(start, i - start);
    // Only a whole identifier of p and digits counts: "pi", "phi" and "p0x" do not. "p12" does
    // even though it is out of range, and parse_symbolic_display then refuses it.
    if (ident.size() >= 2 && ident[0] == 'p' &&
        ident.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

const FamilySpec& family_spec(SymbolicFamily family) { return FAMILIES[static_cast<unsigned>(family)]; }

std::optional<SymbolicFamily> symbolic_family_named(std::string_view name) {
  for (unsigned f = 0; f < SYMBOLIC_FAMILIES; ++f) {
    if (name == FAMILIES[f].name) {
      return static_cast<SymbolicFamily>(f);
    }
  }
  return std::nullopt;
}

std::string symbolic_family_list() {
  std::string s;
  for (unsigned f = 0; f < SYMBOLIC_FAMILIES; ++f) {
    if (f != 0) {
      s += f + 1 == SYMBOLIC_FAMILIES ? " and " : ", ";
    }
    s += FAMILIES[f].name;
  }
  return s;
}

SymbolicGate SymbolicGate::of(const SymbolicAngle& angle) {
  SymbolicGate g;
  // Relies on the first three SymbolicFamily values being the AngleFamily rotations in the same
  // order; the other angles stay default so equal gates compare equal.
  g.family = static_cast<SymbolicFamily>(angle.family);
  g.angles[0] = angle.expr;
  return g;
}

std::uint8_t SymbolicGate::mask() const {
  unsigned m = 0;
  for (unsigned a = 0; a < nangles(); ++a) {
    m |= angles[a].mask();
  }
  return static_cast<std::uint8_t>(m);
}

unsigned SymbolicGate::occurrences(unsigned k) const {
  unsigned n = 0;
  for (unsigned a = 0; a < nangles(); ++a) {
    n += angles[a].occurrences(k);
  }
  return n;
}

std::uint8_t SymbolicGate::halved_mask() const {
  const std::uint8_t halved = family_spec(family).halved;
  unsigned m = 0;
  for (unsigned a = 0; a < nangles(); ++a) {
    // E.g. u3(p0,p1+p2,p3) gives 0b0001, since only its first angle is halved.
    if ((halved >> a & 1) != 0) {
      m |= angles[a].mask();
    }
  }
  return static_cast<std::uint8_t>(m);
}

std::vector<std::string> SymbolicGate::params() const {
  std::vector<std::string> out;
  for (unsigned a = 0; a < nangles(); ++a) {
    out.push_back(angles[a].to_string());
  }
  return out;
}

std::string SymbolicGate::display() const {
  std::string s = family_spec(family).name;
  for (unsigned a = 0; a < nangles(); ++a) {
    s += a == 0 ? '(' : ',';
    s += angles[a].to_string();
  }
  s += ')';
  return s;
}

std::optional<SymbolicAngle> SymbolicGate::rotation() const {
  if (static_cast<unsigned>(family) >= ANGLE_FAMILIES) {
    return std::nullopt;
  }
  return SymbolicAngle{static_cast<AngleFamily>(family), angles[0]};
}

std::vector<SymbolicGate> symbolic_pool(SymbolicFamily family, unsigned nsymbols) {
  const std::vector<SymbolExpr> pool = symbol_pool(nsymbols);
  const FamilySpec& spec = family_spec(family);
  // symbol_pool runs first, so more than MAX_SYMBOLS is refused there; u3 with 2 symbols is
  // refused here, because three angles need three distinct symbols.
  if (nsymbols < spec.nangles) {
    refuse(std::string(spec.name) + " takes " + std::to_string(spec.nangles) +
           " angles and no symbol may appear in two of them: it needs at least " + std::to_string(spec.nangles) +
           " symbols, got " + std::to_string(nsymbols));
  }
  std::vector<SymbolicGate> out;
  SymbolicGate g;
  g.family = family;
  // Depth-first over the angles, each taking the expressions whose symbols the earlier ones left.
  const auto place = [&](auto& self, unsigned angle, unsigned used) -> void {
    if (angle == spec.nangles) {
      out.push_back(g);
      return;
    }
    for (const SymbolExpr& e : pool) {
      if ((used & e.mask()) == 0) {
        g.angles[angle] = e;
        self(self, angle + 1, used | e.mask());
      }
    }
    g.angles[angle] = SymbolExpr{};
  };
  place(place, 0, 0);
  return out;
}

std::optional<SymbolicGate> parse_symbolic_display(std::string_view display) {
  const std::size_t open = display.find('(');
  // Only the text from "(" on is searched, so "p0" or "rz" without parentheses reads as a plain
  // gate and gives empty.
  if (open == std::string_view::npos || !names_symbol(display.substr(open))) {
    return std::nullopt;
  }
  std::string quoted = "'";
  quoted += display;
  quoted += '\'';
  // display is non-empty here because it holds "(", so back() is defined; "rz(p0)x" stops at this
  // check.
  if (display.back() != ')') {
    refuse("cannot read gate " + quoted + ": " + SPELLING);
  }
  const std::string_view name = display.substr(0, open);
  const std::optional<SymbolicFamily> family = symbolic_family_named(name);
  if (!family) {
    refuse("cannot read gate " + quoted + ": gate " + std::string(name) +
           " takes no symbolic parameter; the symbolic families are " + symbolic_family_list());
  }
  const FamilySpec& spec = family_spec(*family);
  const std::string_view inner = display.substr(open + 1, display.size() - open - 2);
  SymbolicGate out;
  out.family = *family;
  std::vector<SymbolExpr> angles;
  std::size_t pos = 0;
  while (true) {
    const long a = read_symbol(inner, pos);
    long b = -1;
    bool well_formed = a >= 0;
    if (well_formed && pos < inner.size() && inner[pos] == '+') {
      ++pos;
      b = read_symbol(inner, pos);
      well_formed = b >= 0;
    }
    // Only the end or a comma may follow an expression. "p0+p1+p2" fails at the second "+". An
    // empty field, as in "u3(p0,,p1)" or after a trailing comma, fails in read_symbol.
    well_formed = well_formed && (pos == inner.size() || inner[pos] == ',');
    if (!well_formed) {
      refuse("cannot read gate " + quoted + ": " + SPELLING);
    }
    for (const long s : {a, b}) {
      // b is −1 for a single symbol and passes; the 1000 from read_symbol prints as "p...".
      if (s >= static_cast<long>(MAX_SYMBOLS)) {
        refuse("cannot read gate " + quoted + ": symbol p" + (s >= 1000 ? std::string("...") : std::to_string(s)) +
               " is out of range; the symbols are p0 to p7");
      }
    }
    if (b >= 0 && b < a) {
      const std::string sum = "p" + std::to_string(b) + "+p" + std::to_string(a);
      refuse("cannot read gate " + quoted + ": write the lower symbol first, " +
             (spec.nangles == 1 ? std::string(name) + "(" + sum + ")" : sum));
    }
    angles.push_back(
        SymbolExpr{static_cast<std::uint8_t>(a), b >= 0 ? static_cast<std::uint8_t>(b) : SymbolExpr::NONE});
    if (pos == inner.size()) {
      break;
    }
    ++pos;  // the comma
  }
  // Counted only after the whole list reads, so "rz(p0,p1)" reports "takes 1 angle, got 2".
  if (angles.size() != spec.nangles) {
    refuse("cannot read gate " + quoted + ": " + spec.name + " takes " + std::to_string(spec.nangles) + " angle" +
           (spec.nangles == 1 ? "" : "s") + ", got " + std::to_string(angles.size()));
  }
  unsigned used = 0;
  for (std::size_t a = 0; a < angles.size(); ++a) {
    // A repeat inside one angle is allowed, since p_k+p_k sets one bit. Across angles the lowest
    // shared bit is reported: for u3(p0,p2,p1+p2), used 0b101 and mask 0b110 give twice 0b100, so
    // k = 2.
    const unsigned twice = used & angles[a].mask();
    if (twice != 0) {
      unsigned k = 0;
      while ((twice >> k & 1) == 0) {
        ++k;
      }
      refuse("cannot read gate " + quoted + ": symbol p" + std::to_string(k) +
             " appears in two angles; each symbol may be used once (p" + std::to_string(k) + "+p" + std::to_string(k) +
             " stands for twice p" + std::to_string(k) + ")");
    }
    used |= angles[a].mask();
    out.angles[a] = angles[a];
  }
  return out;
}

}  // namespace varnok

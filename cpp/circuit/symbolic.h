// Symbolic rotation angles. A gate of a symbolic family (rz, rx, ry) may take as its parameter a
// symbol p0 ... p7 or the sum of two symbols, written in one spelling: "p3", "p0+p1" (i <= j), and
// "p2+p2" for 2·p2. Such a gate's display name ("rz(p0+p1)") is its persistent form; its matrix
// exists only once values are bound to the symbols (circuit/symbol_binding.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok {

/// Symbols p0 ... p7.
inline constexpr unsigned MAX_SYMBOLS = 8;

/// The families that take a symbolic angle. rz is the phase gate diag(1, e^{iθ}) (the textbook
/// rz up to a global phase), rx and ry are exp(−iθX/2) and exp(−iθY/2).
enum class AngleFamily : std::uint8_t { RZ, RX, RY };
inline constexpr unsigned ANGLE_FAMILIES = 3;

/// "rz", "rx" or "ry".
[[nodiscard]] const char* family_name(AngleFamily family);
[[nodiscard]] std::optional<AngleFamily> family_named(std::string_view name);

/// One symbol, or the sum of two symbols (first <= second; equal for twice one symbol).
struct SymbolExpr {
  static constexpr std::uint8_t NONE = 0xff;
  /// Expressions over MAX_SYMBOLS symbols: the symbols, then the sums in (first, second) order.
  static constexpr unsigned COUNT = MAX_SYMBOLS + MAX_SYMBOLS * (MAX_SYMBOLS + 1) / 2;

  std::uint8_t first = 0;
  std::uint8_t second = NONE;  ///< NONE for a single symbol

  [[nodiscard]] bool is_sum() const { return second != NONE; }
  /// The symbols it uses, one bit each.
  [[nodiscard]] std::uint8_t mask() const {
    return static_cast<std::uint8_t>(1u << first | (is_sum() ? 1u << second : 0u));
  }
  /// How often symbol `k` occurs: 0, 1, or 2 for p_k+p_k. Bounds the degree of e^{iθ_k/2}.
  [[nodiscard]] unsigned occurrences(unsigned k) const {
    return static_cast<unsigned>(first == k) + static_cast<unsigned>(is_sum() && second == k);
  }
  /// The value under `values` (one per symbol).
  [[nodiscard]] double value(const double* values) const {
    return is_sum() ? values[first] + values[second] : values[first];
  }
  /// Position among the COUNT expressions.
  [[nodiscard]] unsigned index() const;
  /// "p0" or "p0+p1".
  [[nodiscard]] std::string to_string() const;

  friend constexpr bool operator==(const SymbolExpr&, const SymbolExpr&) = default;
};

/// The expressions a search places for `nsymbols` symbols: p0 ... p{n-1}, then every sum p_i+p_j
/// with i <= j (p_i+p_i standing for 2·p_i), in (i, j) order. More than MAX_SYMBOLS is refused.
[[nodiscard]] std::vector<SymbolExpr> symbol_pool(unsigned nsymbols);

/// A gate of a symbolic family with its parameter.
struct SymbolicAngle {
  AngleFamily family = AngleFamily::RZ;
  SymbolExpr expr;

  friend constexpr bool operator==(const SymbolicAngle&, const SymbolicAngle&) = default;
};

/// True when the parameter text names a symbol: it holds an identifier p<digits> (but not "pi").
[[nodiscard]] bool names_symbol(std::string_view param);

/// Reads a display name such as "rz(p0+p1)". Empty when the text names no symbol (an ordinary
/// gate name); refuses (InvalidInput) a text that names a symbol in any other way than a symbolic
/// family with one parameter in the documented spelling, saying why.
[[nodiscard]] std::optional<SymbolicAngle> parse_symbolic_display(std::string_view display);

}  // namespace varnok

// Symbolic angles. A gate of a symbolic family (rz, rx, ry, u1, u2, u3, rxx, ryy, rzz, cp) takes as
// each of its angles a symbol p0 ... p7 or the sum of two symbols, written in one spelling: "p3",
// "p0+p1" (i <= j), and "p2+p2" for 2·p2; angles are separated by commas without spaces, as in
// "u3(p0,p1+p2,p3)". No symbol appears in two angles of one gate. Such a gate's display name is its
// persistent form; its matrix exists only once values are bound to the symbols
// (circuit/symbol_binding.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok {

/// Symbols p0 ... p7.
inline constexpr unsigned MAX_SYMBOLS = 8;

/// The one-qubit, one-angle rotations rz, rx and ry. rz is the phase gate diag(1, e^{iθ}) (the textbook rz up to a
/// global phase), rx and ry are exp(−iθX/2) and exp(−iθY/2). Every symbolic family is a `SymbolicFamily`.
enum class AngleFamily : std::uint8_t { RZ, RX, RY };
inline constexpr unsigned ANGLE_FAMILIES = 3;

/// "rz", "rx" or "ry".
[[nodiscard]] const char* family_name(AngleFamily family);
[[nodiscard]] std::optional<AngleFamily> family_named(std::string_view name);

/// Every family whose angles may be symbolic; the first three are the `AngleFamily` rotations, in
/// the same order. Matrices in circuit/symbol_binding.cc.
enum class SymbolicFamily : std::uint8_t { RZ, RX, RY, U1, U2, U3, RXX, RYY, RZZ, CP };
inline constexpr unsigned SYMBOLIC_FAMILIES = 10;
/// The most angles a family takes (u3).
inline constexpr unsigned MAX_ANGLES = 3;

struct FamilySpec {
  const char* name;
  unsigned nqubits;
  unsigned nangles;
  /// The angles (bit a for angle a) whose entries go by e^{±iθ/2}: rx, ry, rxx, ryy, rzz and u3's
  /// θ. Every other angle enters only through e^{iθ} to the power 0 or 1. Exact verification
  /// takes its degree bounds from this.
  std::uint8_t halved;
};

[[nodiscard]] const FamilySpec& family_spec(SymbolicFamily family);
[[nodiscard]] std::optional<SymbolicFamily> symbolic_family_named(std::string_view name);
/// "rz, rx, ry, u1, u2, u3, rxx, ryy, rzz and cp", for messages.
[[nodiscard]] std::string symbolic_family_list();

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

/// A gate of any symbolic family with its angles: the first `nangles()` of `angles`, the rest left
/// at their default so that equal gates compare equal. No symbol appears in two angles.
struct SymbolicGate {
  SymbolicFamily family = SymbolicFamily::RZ;
  std::array<SymbolExpr, MAX_ANGLES> angles{};

  /// The one-angle rotation `angle`.
  [[nodiscard]] static SymbolicGate of(const SymbolicAngle& angle);

  [[nodiscard]] unsigned nangles() const { return family_spec(family).nangles; }
  [[nodiscard]] unsigned nqubits() const { return family_spec(family).nqubits; }
  /// The symbols its angles use, one bit each.
  [[nodiscard]] std::uint8_t mask() const;
  /// How often symbol `k` occurs over all angles (p_k+p_k counts twice).
  [[nodiscard]] unsigned occurrences(unsigned k) const;
  /// The symbols that halved angles use (see `FamilySpec::halved`).
  [[nodiscard]] std::uint8_t halved_mask() const;
  /// The angle texts, e.g. {"p0", "p1+p2", "p3"}.
  [[nodiscard]] std::vector<std::string> params() const;
  /// "u3(p0,p1+p2,p3)".
  [[nodiscard]] std::string display() const;
  /// The `AngleFamily` view of an rz, rx or ry gate; empty for the other families.
  [[nodiscard]] std::optional<SymbolicAngle> rotation() const;

  friend constexpr bool operator==(const SymbolicGate&, const SymbolicGate&) = default;
};

/// The gates of `family` that a search places for `nsymbols` symbols: every choice of one
/// expression of `symbol_pool(nsymbols)` per angle in which no symbol appears twice, ordered by
/// the first angle's position in the pool, then the second's, then the third's. More than
/// MAX_SYMBOLS symbols, or fewer than the family has angles (each angle needs symbols of its
/// own), is refused (InvalidInput).
[[nodiscard]] std::vector<SymbolicGate> symbolic_pool(SymbolicFamily family, unsigned nsymbols);

/// True when the parameter text names a symbol: it holds an identifier p<digits> (but not "pi").
[[nodiscard]] bool names_symbol(std::string_view param);

/// Reads a display name such as "rz(p0+p1)" or "u3(p0,p1,p2+p3)". Empty when the text names no
/// symbol (an ordinary gate name); refuses (InvalidInput), saying why, a text that names a symbol
/// in any other way than a symbolic family with its number of angles in the documented spelling,
/// each symbol in one angle at most.
[[nodiscard]] std::optional<SymbolicGate> parse_symbolic_display(std::string_view display);

}  // namespace varnok

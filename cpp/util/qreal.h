// Quantised reals: doubles that compute exactly but compare, order and hash through the fixed-point
// image round(x * 2^24), so amplitudes that differ only by rounding noise count as equal.
#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

#include "util/siphash.h"

namespace varnok {

/// Saturating double -> int64 conversion: NaN gives 0, out-of-range values clamp.
[[nodiscard]] constexpr std::int64_t saturate_to_i64(double x) {
  if (x != x) {
    return 0;
  }
  if (x >= 9223372036854775808.0) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (x < -9223372036854775808.0) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(x);
}

/// round(x) with halves away from zero, saturating like `saturate_to_i64`. The same value as
/// `saturate_to_i64(std::round(x))`, without a library call: images are taken for every amplitude
/// compared or hashed, in the innermost loop of the search.
[[nodiscard]] constexpr std::int64_t round_to_i64(double x) {
  if (!(x > -4611686018427387904.0 && x < 4611686018427387904.0)) {  // |x| >= 2^62 or NaN
    return saturate_to_i64(x);                                       // such doubles are integers already
  }
  const auto t = static_cast<std::int64_t>(x);     // toward zero
  const double frac = x - static_cast<double>(t);  // exact: |x| < 2^53, or x is an integer
  return t + (frac >= 0.5) - (frac <= -0.5);
}

/// How close to a boundary of the quantisation grid (a half-integer multiple of 2^-24) a value must
/// be for rounding noise to carry it across: 2^-36, a 4096th of a grid step and some thousand times
/// the noise of the circuits the search evaluates. Values this close to a boundary are looked up
/// under both roundings, and values this close to each other compare as equal where an ordering
/// decides a canonical form.
inline constexpr double BOUNDARY_MARGIN = 0x1p-36;

/// A double with quantised equality, ordering and hashing.
struct Qreal {
  double v = 0.0;  ///< the exact value; arithmetic uses it unquantised

  constexpr Qreal() = default;
  constexpr Qreal(double value) : v(value) {}  // NOLINT: implicit so formulas read naturally

  /// The precise image round(v * 2^24), halves away from zero, saturating.
  [[nodiscard]] std::int64_t precise_image() const { return round_to_i64(v * 16777216.0); }
  /// The loose image trunc(v * 2^8), saturating.
  [[nodiscard]] constexpr std::int64_t loose_image() const { return saturate_to_i64(v * 256.0); }

  [[nodiscard]] bool near_zero() const { return std::fabs(v) < 5.9604644775390625e-8; }
  [[nodiscard]] bool loose_eq(Qreal other) const { return loose_image() == other.loose_image(); }

  friend bool operator==(Qreal a, Qreal b) { return a.precise_image() == b.precise_image(); }
  /// Images compared as unsigned words: non-negative images order before negative ones.
  friend std::strong_ordering operator<=>(Qreal a, Qreal b) {
    return static_cast<std::uint64_t>(a.precise_image()) <=> static_cast<std::uint64_t>(b.precise_image());
  }

  void hash(SipHasher13& h) const { h.write_i64(precise_image()); }

  /// The other image this value may round to under noise: the neighbouring image when the value lies
  /// within `BOUNDARY_MARGIN` of the boundary between the two, else the value's own image.
  [[nodiscard]] std::int64_t neighbour_image() const {
    const double scaled = v * 16777216.0;
    const std::int64_t own = round_to_i64(scaled);
    const double off = scaled - static_cast<double>(own);  // in [-0.5, 0.5] away from saturation
    if (!(std::fabs(off) > 0.5 - BOUNDARY_MARGIN * 16777216.0 && std::fabs(off) <= 0.5)) {
      return own;
    }
    return off > 0 ? own + 1 : own - 1;
  }

  constexpr Qreal operator-() const { return Qreal(-v); }
  constexpr Qreal& operator+=(Qreal o) {
    v += o.v;
    return *this;
  }
  constexpr Qreal& operator-=(Qreal o) {
    v -= o.v;
    return *this;
  }
  constexpr Qreal& operator*=(Qreal o) {
    v *= o.v;
    return *this;
  }
  constexpr Qreal& operator/=(Qreal o) {
    v /= o.v;
    return *this;
  }
  friend constexpr Qreal operator+(Qreal a, Qreal b) { return Qreal(a.v + b.v); }
  friend constexpr Qreal operator-(Qreal a, Qreal b) { return Qreal(a.v - b.v); }
  friend constexpr Qreal operator*(Qreal a, Qreal b) { return Qreal(a.v * b.v); }
  friend constexpr Qreal operator/(Qreal a, Qreal b) { return Qreal(a.v / b.v); }
};

/// Quantised order, except that values within `BOUNDARY_MARGIN` of each other are equal: rounding
/// noise never decides it, even where it carries one of two equal values across a grid boundary.
inline std::strong_ordering cmp_tolerant(Qreal a, Qreal b) {
  if (std::fabs(a.v - b.v) <= BOUNDARY_MARGIN) {
    return std::strong_ordering::equal;
  }
  return a <=> b;
}

[[nodiscard]] inline Qreal sqrt(Qreal x) { return Qreal(std::sqrt(x.v)); }

/// A complex number as a pair of quantised reals (real part, imaginary part).
struct QComplex {
  Qreal re;  ///< real part
  Qreal im;  ///< imaginary part

  friend bool operator==(const QComplex&, const QComplex&) = default;
  friend auto operator<=>(const QComplex&, const QComplex&) = default;
  void hash(SipHasher13& h) const {
    re.hash(h);
    im.hash(h);
  }
};

}  // namespace varnok

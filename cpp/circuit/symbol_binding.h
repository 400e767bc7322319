// Values bound to the symbols p0 ... p7 for one piece of work, with the matrix of every symbolic
// gate at those values. An evaluator draws its own binding, so two pieces of work running side by
// side never see each other's values; the gate table holds no values at all.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>

#include "circuit/gate.h"
#include "circuit/symbolic.h"
#include "util/qreal.h"

namespace varnok {

/// The entries of a family member's matrix at angle `theta` (radians), row by row: the one place
/// that says what rz, rx and ry are.
[[nodiscard]] std::array<std::complex<double>, 4> angle_entries(AngleFamily family, double theta);

/// The matrix of a family member at angle `theta` (radians).
[[nodiscard]] ComplexMatrix angle_matrix(AngleFamily family, double theta);

/// The matrix of `gate` with the symbols at `values` (one per symbol, missing ones 0); a fixed
/// gate's own matrix otherwise.
[[nodiscard]] ComplexMatrix matrix_at(Gate16 gate, std::span<const double> values);

class SymbolBinding {
 public:
  using Values = std::array<double, MAX_SYMBOLS>;

  /// A binding of these values. Its `id` is unique in the process.
  [[nodiscard]] static std::shared_ptr<const SymbolBinding> create(const Values& values);

  [[nodiscard]] const Values& values() const { return values_; }
  /// Tells bindings apart in caches that outlive them: never reused within the process.
  [[nodiscard]] std::uint64_t id() const { return id_; }
  /// The matrix of a symbolic gate, or of its adjoint, at the bound values.
  [[nodiscard]] const ComplexMatrix& matrix(const SymbolicAngle& angle, bool adjoint) const {
    return matrices_[(static_cast<unsigned>(angle.family) * SymbolExpr::COUNT + angle.expr.index()) * 2 + adjoint];
  }

 private:
  Values values_{};
  std::uint64_t id_ = 0;
  std::array<ComplexMatrix, ANGLE_FAMILIES * SymbolExpr::COUNT * 2> matrices_;
};

}  // namespace varnok

// Values bound to the symbols p0 ... p7 for one piece of work, with the matrix of every symbolic
// gate at those values. An evaluator draws its own binding, so two pieces of work running side by
// side never see each other's values; the gate table holds no values at all.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <memory>
#include <span>

#include "circuit/gate.h"
#include "circuit/symbolic.h"
#include "util/qreal.h"

namespace varnok {

/// The entries of a symbolic gate's matrix with the symbols at `values` (one per symbol), row by
/// row, 4 or 16 of them into `out`: the one place that says what each family is. The first qubit
/// is the high bit of a row or column index. With c = cos(θ/2), s = sin(θ/2):
///   rz(θ), u1(θ)  diag(1, e^{iθ})
///   rx(θ)         [[c, −is], [−is, c]]
///   ry(θ)         [[c, −s], [s, c]]
///   u2(φ, λ)      1/√2 · [[1, −e^{iλ}], [e^{iφ}, e^{i(φ+λ)}]]
///   u3(θ, φ, λ)   [[c, −e^{iλ}s], [e^{iφ}s, e^{i(φ+λ)}c]]
///   rxx(θ)        exp(−iθ X⊗X/2) = c·I − is·X⊗X
///   ryy(θ)        exp(−iθ Y⊗Y/2) = c·I − is·Y⊗Y
///   rzz(θ)        exp(−iθ Z⊗Z/2) = diag(e^{−iθ/2}, e^{iθ/2}, e^{iθ/2}, e^{−iθ/2})
///   cp(θ)         diag(1, 1, 1, e^{iθ})
void symbolic_entries(const SymbolicGate& gate, const double* values, std::complex<double>* out);

/// `symbolic_entries` as a matrix.
[[nodiscard]] ComplexMatrix symbolic_matrix(const SymbolicGate& gate, const double* values);

/// The entries of a rotation's matrix at angle `theta` (radians), row by row.
[[nodiscard]] std::array<std::complex<double>, 4> angle_entries(AngleFamily family, double theta);

/// The matrix of a rotation at angle `theta` (radians).
[[nodiscard]] ComplexMatrix angle_matrix(AngleFamily family, double theta);

/// The matrix of `gate` with the symbols at `values` (one per symbol, missing ones 0); a fixed
/// gate's own matrix otherwise.
[[nodiscard]] ComplexMatrix matrix_at(Gate16 gate, std::span<const double> values);

class SymbolBinding {
 public:
  using Values = std::array<double, MAX_SYMBOLS>;

  SymbolBinding() = default;
  SymbolBinding(const SymbolBinding&) = delete;
  SymbolBinding& operator=(const SymbolBinding&) = delete;
  ~SymbolBinding();

  /// A binding of these values. Its `id` is unique in the process.
  [[nodiscard]] static std::shared_ptr<const SymbolBinding> create(const Values& values);

  [[nodiscard]] const Values& values() const { return values_; }
  /// Tells bindings apart in caches that outlive them: never reused within the process.
  [[nodiscard]] std::uint64_t id() const { return id_; }
  /// The matrix of a symbolic gate, or of its adjoint, at the bound values. Computed on a gate's
  /// first use and kept, so a search over thousands of multi-angle gates fills only what it places;
  /// safe to call from any number of threads (a race computes the matrix twice and keeps one).
  [[nodiscard]] const ComplexMatrix& matrix(Gate16 gate, bool adjoint) const;

 private:
  struct Bound {
    ComplexMatrix forward;
    ComplexMatrix adjoint;
  };
  static constexpr unsigned CHUNK_BITS = 8;
  using Chunk = std::array<std::atomic<const Bound*>, std::size_t{1} << CHUNK_BITS>;

  [[nodiscard]] const Bound& fill(Gate16 gate, std::atomic<const Bound*>& slot) const;

  Values values_{};
  std::uint64_t id_ = 0;
  /// By gate handle: chunk idx >> CHUNK_BITS, slot idx & 255; both filled on first use.
  mutable std::array<std::atomic<Chunk*>, (std::size_t{1} << 16 >> CHUNK_BITS)> chunks_{};
};

}  // namespace varnok

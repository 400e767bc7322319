#include "circuit/symbol_binding.h"

#include <atomic>
#include <cmath>

#include "util/error.h"

namespace varnok {

std::array<std::complex<double>, 4> angle_entries(AngleFamily family, double theta) {
  using cplx = std::complex<double>;
  const double c = std::cos(theta / 2), s = std::sin(theta / 2);
  switch (family) {
    case AngleFamily::RZ:  // the phase gate diag(1, e^{iθ})
      return {cplx(1, 0), cplx(0, 0), cplx(0, 0), cplx(std::cos(theta), std::sin(theta))};
    case AngleFamily::RX:
      return {cplx(c, 0), cplx(0, -s), cplx(0, -s), cplx(c, 0)};
    case AngleFamily::RY:
      return {cplx(c, 0), cplx(-s, 0), cplx(s, 0), cplx(c, 0)};
  }
  fail("unknown angle family");
}

ComplexMatrix angle_matrix(AngleFamily family, double theta) {
  const std::array<std::complex<double>, 4> e = angle_entries(family, theta);
  ComplexMatrix m{2, 2, std::vector<QComplex>(4)};
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 2; ++c) {
      m.at(r, c) = {e[r * 2 + c].real(), e[r * 2 + c].imag()};
    }
  }
  return m;
}

ComplexMatrix matrix_at(Gate16 gate, std::span<const double> values) {
  const SymbolicAngle* angle = gate.symbolic();
  if (angle == nullptr) {
    return gate.matrix();
  }
  SymbolBinding::Values v{};
  for (std::size_t k = 0; k < values.size() && k < v.size(); ++k) {
    v[k] = values[k];
  }
  return angle_matrix(angle->family, angle->expr.value(v.data()));
}

std::shared_ptr<const SymbolBinding> SymbolBinding::create(const Values& values) {
  static std::atomic<std::uint64_t> next_id{1};
  auto b = std::make_shared<SymbolBinding>();
  b->values_ = values;
  b->id_ = next_id.fetch_add(1, std::memory_order_relaxed);
  for (unsigned f = 0; f < ANGLE_FAMILIES; ++f) {
    for (unsigned i = 0; i < MAX_SYMBOLS; ++i) {
      for (unsigned j = i; j <= MAX_SYMBOLS; ++j) {
        // j == MAX_SYMBOLS stands for the single symbol i.
        const SymbolExpr e{static_cast<std::uint8_t>(i),
                           j == MAX_SYMBOLS ? SymbolExpr::NONE : static_cast<std::uint8_t>(j)};
        const SymbolicAngle a{static_cast<AngleFamily>(f), e};
        ComplexMatrix m = angle_matrix(a.family, e.value(values.data()));
        ComplexMatrix adj = m;
        for (std::size_t r = 0; r < 2; ++r) {
          for (std::size_t c = 0; c < 2; ++c) {
            const QComplex& x = m.at(r, c);
            adj.at(c, r) = QComplex{x.re, -x.im};
          }
        }
        const unsigned slot = (f * SymbolExpr::COUNT + e.index()) * 2;
        b->matrices_[slot] = std::move(m);
        b->matrices_[slot + 1] = std::move(adj);
      }
    }
  }
  return b;
}

}  // namespace varnok

#include "circuit/symbolic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "circuit/gate.h"
#include "circuit/symbol_binding.h"
#include "util/error.h"

namespace varnok {
namespace {

std::string refusal_of(std::string_view display) {
  try {
    (void)parse_symbolic_display(display);
  } catch (const InvalidInput& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Symbolic, ParsesTheOneSpellingAndRefusesTheRest) {
  const auto rz01 = parse_symbolic_display("rz(p0+p1)");
  ASSERT_TRUE(rz01.has_value());
  EXPECT_EQ(rz01->family, AngleFamily::RZ);
  EXPECT_EQ(rz01->expr, (SymbolExpr{0, 1}));
  EXPECT_EQ(parse_symbolic_display("ry(p7+p7)")->expr, (SymbolExpr{7, 7}));
  EXPECT_EQ(parse_symbolic_display("rx(p3)")->expr, (SymbolExpr{3, SymbolExpr::NONE}));
  for (const char* plain : {"h", "rz(pi/3)", "rz(-pi/5)", "p0", "rz", "u(pi, x)"}) {
    EXPECT_FALSE(parse_symbolic_display(plain).has_value()) << plain;
  }
  const struct {
    const char* text;
    const char* fragment;
  } bad[] = {
      {"rz(p8)", "symbol p8 is out of range"},       {"rz(p0+p9999)", "symbol p... is out of range"},
      {"h(p0)", "gate h takes no symbolic"},         {"rz(p2+p1)", "write the lower symbol first, rz(p1+p2)"},
      {"rz(p0+p1+p2)", "written p<i> or p<i>+p<j>"}, {"rz(p0)x", "written p<i> or p<i>+p<j>"},
      {"rz(+p0)", "written p<i> or p<i>+p<j>"},      {"rz(p0+)", "written p<i> or p<i>+p<j>"},
  };
  for (const auto& c : bad) {
    EXPECT_NE(refusal_of(c.text).find(c.fragment), std::string::npos) << c.text << ": " << refusal_of(c.text);
  }
}

TEST(Symbolic, ExpressionIndicesAreDistinctAndDense) {
  std::set<unsigned> seen;
  for (const SymbolExpr& e : symbol_pool(MAX_SYMBOLS)) {
    EXPECT_LT(e.index(), SymbolExpr::COUNT);
    EXPECT_TRUE(seen.insert(e.index()).second) << e.to_string();
  }
  EXPECT_EQ(seen.size(), SymbolExpr::COUNT);
  EXPECT_EQ(symbol_pool(2).size(), 5u);
  EXPECT_EQ((SymbolExpr{2, 2}).occurrences(2), 2u);
  EXPECT_EQ((SymbolExpr{2, 2}).mask(), 4u);
  EXPECT_THROW((void)symbol_pool(9), InvalidInput);
}

TEST(Symbolic, GatesAreKeyedByExpressionAndRegisteredOnce) {
  const Gate16 a = *Gate16::from_name("rx(p1+p2)");
  EXPECT_EQ(a, Gate16::create_symbolic(SymbolicAngle{AngleFamily::RX, SymbolExpr{1, 2}}));
  EXPECT_NE(a, *Gate16::from_name("ry(p1+p2)"));
  EXPECT_EQ(a.display(), "rx(p1+p2)");
  EXPECT_EQ(a.symbol_mask(), 6u);
  EXPECT_EQ(a.nqargs(), 1u);
  EXPECT_THROW((void)a.matrix(), InvalidInput);
  EXPECT_THROW((void)a.adjoint(), InvalidInput);
  EXPECT_THROW((void)Gate16::create("rz", {"p1"}, ComplexMatrix{2, 2, std::vector<QComplex>(4)}), InvalidInput);

  // Registration from many threads at once yields one handle.
  std::vector<std::thread> threads;
  std::vector<Gate16> got(8);
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&got, t] { got[t] = *Gate16::from_name("ry(p4+p6)"); });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (const Gate16 g : got) {
    EXPECT_EQ(g, got[0]);
  }
}

TEST(Symbolic, BindingsHoldEachMatrixAndItsAdjointAtTheirOwnValues) {
  const SymbolBinding::Values values{0.3, -1.25, 2.0, 0, 0, 0, 0, 0.5};
  const auto b = SymbolBinding::create(values);
  EXPECT_NE(b->id(), SymbolBinding::create(values)->id());
  for (const AngleFamily f : {AngleFamily::RZ, AngleFamily::RX, AngleFamily::RY}) {
    for (const SymbolExpr& e : symbol_pool(MAX_SYMBOLS)) {
      const SymbolicAngle a{f, e};
      const ComplexMatrix want = angle_matrix(f, e.value(values.data()));
      const ComplexMatrix& m = b->matrix(a, false);
      const ComplexMatrix& adj = b->matrix(a, true);
      for (std::size_t r = 0; r < 2; ++r) {
        for (std::size_t c = 0; c < 2; ++c) {
          EXPECT_EQ(m.at(r, c), want.at(r, c));
          EXPECT_EQ(adj.at(c, r).re.v, want.at(r, c).re.v);
          EXPECT_EQ(adj.at(c, r).im.v, -want.at(r, c).im.v);
        }
      }
    }
  }
  // rz is the phase gate; rx(θ) at θ = π is -iX.
  const ComplexMatrix rz = angle_matrix(AngleFamily::RZ, 0.7);
  EXPECT_EQ(rz.at(0, 0), (QComplex{1, 0}));
  EXPECT_NEAR(rz.at(1, 1).im.v, std::sin(0.7), 1e-15);
  const ComplexMatrix rx = angle_matrix(AngleFamily::RX, M_PI);
  EXPECT_NEAR(rx.at(0, 1).im.v, -1, 1e-15);
  EXPECT_NEAR(rx.at(0, 0).re.v, 0, 1e-15);
}

}  // namespace
}  // namespace varnok

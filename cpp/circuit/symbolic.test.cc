/*
 * Tests the symbolic parser, the expression pools and the bindings, directly and through Gate16.
 * Accepted spellings are checked field by field. Plain gate names must give empty. Malformed texts
 * go through refusal_of and must yield a fragment of the expected InvalidInput message. Pool tests
 * compare counts with hand counts, check that indices are dense and that display names parse back.
 * Binding tests compare cached matrices and adjoints exactly with freshly computed ones, also with
 * several threads racing on the same gates.
 */
#include "circuit/symbolic.h"

#include <gtest/gtest.h>

#include <bit>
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

// A successful parse, empty or not, gives "<no error>", so a bad text that parsed fails the
// fragment check below.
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
  EXPECT_EQ(rz01->family, SymbolicFamily::RZ);
  EXPECT_EQ(rz01->angles[0], (SymbolExpr{0, 1}));
  EXPECT_EQ(parse_symbolic_display("ry(p7+p7)")->angles[0], (SymbolExpr{7, 7}));
  EXPECT_EQ(parse_symbolic_display("rx(p3)")->angles[0], (SymbolExpr{3, SymbolExpr::NONE}));
  const auto u3 = parse_symbolic_display("u3(p0,p1+p2,p3+p3)");
  ASSERT_TRUE(u3.has_value());
  EXPECT_EQ(u3->family, SymbolicFamily::U3);
  EXPECT_EQ(u3->angles, (std::array<SymbolExpr, MAX_ANGLES>{SymbolExpr{0}, SymbolExpr{1, 2}, SymbolExpr{3, 3}}));
  EXPECT_EQ(u3->display(), "u3(p0,p1+p2,p3+p3)");
  EXPECT_EQ(u3->mask(), 0b1111u);
  EXPECT_EQ(u3->occurrences(3), 2u);
  EXPECT_EQ(u3->halved_mask(), 0b1u) << "only u3's θ goes by half angles";
  EXPECT_EQ(parse_symbolic_display("rxx(p1)")->family, SymbolicFamily::RXX);
  EXPECT_EQ(parse_symbolic_display("cp(p0+p4)")->angles[0], (SymbolExpr{0, 4}));
  // None of these holds an identifier p<digits> after "(", or has no "(" at all, so the parser
  // returns empty instead of refusing.
  for (const char* plain : {"h", "rz(pi/3)", "rz(-pi/5)", "p0", "rz", "u(pi, x)"}) {
    EXPECT_FALSE(parse_symbolic_display(plain).has_value()) << plain;
  }
  const struct {
    const char* text;
    const char* fragment;
  } bad[] = {
      {"rz(p8)", "symbol p8 is out of range"},
      {"rz(p0+p9999)", "symbol p... is out of range"},
      {"h(p0)", "gate h takes no symbolic"},
      {"rz(p2+p1)", "write the lower symbol first, rz(p1+p2)"},
      {"rz(p0+p1+p2)", "written p<i> or p<i>+p<j>"},
      {"rz(p0)x", "written p<i> or p<i>+p<j>"},
      {"rz(+p0)", "written p<i> or p<i>+p<j>"},
      {"rz(p0+)", "written p<i> or p<i>+p<j>"},
      {"u3(p0,p1)", "u3 takes 3 angles, got 2"},
      {"u2(p0,p1,p2)", "u2 takes 2 angles, got 3"},
      {"rz(p0,p1)", "rz takes 1 angle, got 2"},
      {"cp(p0,p1)", "cp takes 1 angle, got 2"},
      {"u3(p0,p0,p1)", "symbol p0 appears in two angles"},
      {"u2(p0+p1,p1)", "symbol p1 appears in two angles"},
      {"u3(p0,p2,p1+p2)", "symbol p2 appears in two angles"},
      {"u3(p0,,p1)", "written p<i> or p<i>+p<j>"},
      {"u2(p0, p1)", "written p<i> or p<i>+p<j>"},
      {"u2(p0,p1,)", "written p<i> or p<i>+p<j>"},
      {"u3(p0,p1,p3+p2)", "write the lower symbol first, p2+p3"},
      {"rzx(p0)", "the symbolic families are rz, rx, ry, u1, u2, u3, rxx, ryy, rzz and cp"},
  };
  for (const auto& c : bad) {
    EXPECT_NE(refusal_of(c.text).find(c.fragment), std::string::npos) << c.text << ": " << refusal_of(c.text);
  }
}

TEST(Symbolic, ExpressionIndicesAreDistinctAndDense) {
  std::set<unsigned> seen;
  // With eight symbols the pool holds 8 singles and 36 sums, and index() must map these 44
  // one-to-one onto 0 ... 43.
  for (const SymbolExpr& e : symbol_pool(MAX_SYMBOLS)) {
    EXPECT_LT(e.index(), SymbolExpr::COUNT);
    EXPECT_TRUE(seen.insert(e.index()).second) << e.to_string();
  }
  EXPECT_EQ(seen.size(), SymbolExpr::COUNT);
  EXPECT_EQ(symbol_pool(2).size(), 5u);
  EXPECT_EQ((SymbolExpr{2, 2}).occurrences(2), 2u);
  // p2+p2 sets only bit 2, so its mask is 4 while it occurs twice.
  EXPECT_EQ((SymbolExpr{2, 2}).mask(), 4u);
  EXPECT_THROW((void)symbol_pool(9), InvalidInput);
}

TEST(Symbolic, GatesAreKeyedByExpressionAndRegisteredOnce) {
  const Gate16 a = *Gate16::from_name("rx(p1+p2)");
  EXPECT_EQ(a, Gate16::create_symbolic(SymbolicAngle{AngleFamily::RX, SymbolExpr{1, 2}}));
  EXPECT_NE(a, *Gate16::from_name("ry(p1+p2)"));
  EXPECT_EQ(a.display(), "rx(p1+p2)");
  // p1+p2 sets bits 1 and 2: 0b110 = 6.
  EXPECT_EQ(a.symbol_mask(), 6u);
  EXPECT_EQ(a.nqargs(), 1u);
  // Without bound values a symbolic gate has no matrix, so both calls are refused.
  EXPECT_THROW((void)a.matrix(), InvalidInput);
  EXPECT_THROW((void)a.adjoint(), InvalidInput);
  // A fixed gate whose parameter names a symbol is refused even when a matrix is given.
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
      const Gate16 a = Gate16::create_symbolic(SymbolicAngle{f, e});
      // Both sides evaluate the same sum of doubles and the same formulas, so exact equality
      // holds; the adjoint's (c, r) is checked against the conjugate of (r, c).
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
  // Entry (0,0) comes from the constant 1, so it compares exactly; rx at π has c = cos(π/2), only
  // near 0 in doubles, hence the tolerance.
  EXPECT_EQ(rz.at(0, 0), (QComplex{1, 0}));
  EXPECT_NEAR(rz.at(1, 1).im.v, std::sin(0.7), 1e-15);
  const ComplexMatrix rx = angle_matrix(AngleFamily::RX, M_PI);
  EXPECT_NEAR(rx.at(0, 1).im.v, -1, 1e-15);
  EXPECT_NEAR(rx.at(0, 0).re.v, 0, 1e-15);
}

}  // namespace
}  // namespace varnok

namespace varnok {
namespace {

TEST(SymbolicFamilies, PoolsGiveEveryAngleChoiceWithoutASharedSymbol) {
  // Counted by hand for 4 symbols (4 singles, 4 doubles p_i+p_i, 6 sums p_i+p_j): u2 takes two
  // expressions with disjoint symbols: 8·6 (one symbol each) + 2·8·3 (one sum) + 6 (two sums).
  const struct {
    SymbolicFamily family;
    std::size_t count;
  } cases[] = {{SymbolicFamily::U1, 14},
               {SymbolicFamily::U2, 48 + 48 + 6},
               {SymbolicFamily::U3, 192 + 144},
               {SymbolicFamily::RXX, 14},
               {SymbolicFamily::CP, 14}};
  // For u3, 192 = 8·6·4 picks of one-symbol expressions over three distinct symbols. 144 = 3·6·4·2
  // puts one of 6 two-symbol sums in one of three angles, with the other two angles using the two
  // symbols left. Two sums would use all four symbols and leave the third angle none.
  for (const auto& c : cases) {
    const std::vector<SymbolicGate> pool = symbolic_pool(c.family, 4);
    EXPECT_EQ(pool.size(), c.count) << family_spec(c.family).name;
    std::set<std::string> names;
    for (const SymbolicGate& g : pool) {
      EXPECT_TRUE(names.insert(g.display()).second) << g.display();
      unsigned used = 0, total = 0;
      for (unsigned a = 0; a < g.nangles(); ++a) {
        EXPECT_EQ(used & g.angles[a].mask(), 0u) << g.display();
        used |= g.angles[a].mask();
        total += static_cast<unsigned>(std::popcount(g.angles[a].mask()));
      }
      // With no symbol shared across angles, the per-angle bit counts add up to the gate's bit
      // count.
      EXPECT_EQ(total, static_cast<unsigned>(std::popcount(g.mask()))) << g.display();
      // Every pool gate must also pass the parser's spelling, order and repeat rules.
      EXPECT_EQ(parse_symbolic_display(g.display()), g) << "display names read back";
    }
  }
  EXPECT_EQ(symbolic_pool(SymbolicFamily::RZ, 2).size(), symbol_pool(2).size());
  // u3 needs three symbols, so two are refused; nine exceed MAX_SYMBOLS whatever the family.
  EXPECT_THROW((void)symbolic_pool(SymbolicFamily::U3, 2), InvalidInput);
  EXPECT_THROW((void)symbolic_pool(SymbolicFamily::U2, 9), InvalidInput);
}

TEST(SymbolicFamilies, GatesCarryTheirQubitsSymbolsAndOnlyRotationsHaveTheRotationView) {
  const Gate16 u3 = *Gate16::from_name("u3(p0,p1+p2,p3)");
  EXPECT_EQ(u3.display(), "u3(p0,p1+p2,p3)");
  EXPECT_EQ(u3.name(), "u3");
  EXPECT_EQ(u3.params(), (std::vector<std::string>{"p0", "p1+p2", "p3"}));
  EXPECT_EQ(u3.nqargs(), 1u);
  EXPECT_EQ(u3.symbol_mask(), 0b1111u);
  EXPECT_TRUE(u3.is_symbolic());
  // Only rz, rx and ry have this view, so u3's is null while rz's below is set.
  EXPECT_EQ(u3.symbolic(), nullptr);
  EXPECT_THROW((void)u3.matrix(), InvalidInput);
  EXPECT_THROW((void)u3.adjoint(), InvalidInput);
  for (const char* two : {"rxx(p0)", "ryy(p1+p2)", "rzz(p3+p3)", "cp(p7)"}) {
    EXPECT_EQ(Gate16::from_name(two)->nqargs(), 2u) << two;
  }
  // u1 and rz share a matrix but are two gates: files name them apart.
  EXPECT_NE(*Gate16::from_name("u1(p0)"), *Gate16::from_name("rz(p0)"));
  EXPECT_NE(Gate16::from_name("rz(p0)")->symbolic(), nullptr);
  SymbolicGate shared;
  shared.family = SymbolicFamily::U2;
  shared.angles = {SymbolExpr{1}, SymbolExpr{1, 3}, SymbolExpr{}};
  // p1 appears in the first angle and again in p1+p3, which create_symbolic refuses just as the
  // parser does.
  EXPECT_THROW((void)Gate16::create_symbolic(shared), InvalidInput);
  EXPECT_THROW((void)Gate16::create("u3", {"p0", "p1", "p2"}, angle_matrix(AngleFamily::RZ, 0)), InvalidInput);
}

TEST(SymbolicFamilies, BindingsHoldEveryFamilyUnitaryWithItsAdjointFromManyThreads) {
  const SymbolBinding::Values values{0.3, -1.25, 2.0, 4.5, 0.1, 5.9, 3.3, 0.5};
  const auto b = SymbolBinding::create(values);
  // Three symbols are enough for every family, u3 included, so all ten families are covered.
  std::vector<Gate16> gates;
  for (unsigned f = 0; f < SYMBOLIC_FAMILIES; ++f) {
    for (const SymbolicGate& g : symbolic_pool(static_cast<SymbolicFamily>(f), 3)) {
      gates.push_back(Gate16::create_symbolic(g));
    }
  }
  // Filled lazily: threads racing for the same gates see one matrix each.
  std::vector<std::vector<const ComplexMatrix*>> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (const Gate16 g : gates) {
        // Even threads read forward matrices and odd ones adjoints, so two threads race on each
        // kind of slot.
        seen[t].push_back(&b->matrix(g, t % 2 == 1));
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // Equal pointer lists show each slot was published once and every racer got the stored Bound.
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_EQ(seen[1], seen[3]);
  for (std::size_t k = 0; k < gates.size(); ++k) {
    const ComplexMatrix want = symbolic_matrix(*gates[k].symbolic_gate(), values.data());
    const ComplexMatrix& m = *seen[0][k];
    const ComplexMatrix& adj = *seen[1][k];
    ASSERT_EQ(m.rows, std::size_t{1} << gates[k].nqargs()) << gates[k].display();
    // Each family's formula must give a unitary matrix at these values, within 1e-12.
    EXPECT_LT(unitarity_deviation(m), 1e-12) << gates[k].display();
    for (std::size_t r = 0; r < m.rows; ++r) {
      for (std::size_t c = 0; c < m.cols; ++c) {
        EXPECT_EQ(m.at(r, c), want.at(r, c));
        EXPECT_EQ(adj.at(c, r).re.v, want.at(r, c).re.v);
        EXPECT_EQ(adj.at(c, r).im.v, -want.at(r, c).im.v);
      }
    }
  }
  // H is a fixed gate, so fill refuses it, and the test expects InternalError, not InvalidInput.
  EXPECT_THROW((void)b->matrix(gates::H, false), InternalError);
}

}  // namespace
}  // namespace varnok

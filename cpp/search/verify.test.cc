#include "search/verify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "state/rng.h"
#include "util/error.h"

namespace varnok {
namespace {

Instr32 one(Gate16 g, std::uint8_t q) { return Instr32{g, QArgs16{{q, QArgs16::UNUSED}}}; }
Instr32 two(Gate16 g, std::uint8_t a, std::uint8_t b) { return Instr32{g, QArgs16{{a, b}}}; }
Permut32 perm(std::initializer_list<std::uint8_t> v) { return Permut32::from_iter(v); }

std::complex<double> at(const Unitary& u, std::size_t r, std::size_t c) { return u.entries[r * u.dim() + c]; }

TEST(CircuitUnitary, QubitQIsBitQAndTheFirstArgumentIsTheHighBit) {
  // x on qubit 1 of 2 flips bit 1: |00> -> |10> (index 2).
  const Unitary x1 = circuit_unitary(std::vector{one(gates::X, 1)}, perm({0, 1}), 2);
  EXPECT_EQ(at(x1, 2, 0), 1.0);
  EXPECT_EQ(at(x1, 0, 0), 0.0);
  // cx(1, 0): control qubit 1. |10> (index 2) -> |11> (index 3); |01> (index 1) stays.
  const Unitary cx10 = circuit_unitary(std::vector{two(gates::CX, 1, 0)}, perm({0, 1}), 2);
  EXPECT_EQ(at(cx10, 3, 2), 1.0);
  EXPECT_EQ(at(cx10, 1, 1), 1.0);
  // The trailing permutation moves qubit 0 to qubit 1: |01> (index 1) -> |10> (index 2).
  const Unitary p = circuit_unitary({}, perm({1, 0}), 2);
  EXPECT_EQ(at(p, 2, 1), 1.0);
  EXPECT_EQ(at(p, 1, 1), 0.0);
  // h then the permutation: amplitudes land on qubit 1.
  const Unitary hp = circuit_unitary(std::vector{one(gates::H, 0)}, perm({1, 0}), 2);
  EXPECT_NEAR(at(hp, 2, 0).real(), 1 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(at(hp, 2, 1).real(), -1 / std::sqrt(2.0), 1e-15);
}

TEST(CircuitUnitary, RefusesWhatDoesNotFit) {
  EXPECT_THROW((void)circuit_unitary(std::vector{one(gates::H, 2)}, perm({0, 1}), 2), InternalError);
  EXPECT_THROW((void)circuit_unitary({}, perm({0, 1, 2}), 2), InternalError);
  EXPECT_THROW((void)circuit_unitary({}, Permut32{}, 9), InternalError);
}

TEST(EqualUpToPhase, IgnoresAGlobalPhaseOnly) {
  const auto p = perm({0});
  const Unitary s = circuit_unitary(std::vector{one(gates::S, 0)}, p, 1);
  const Unitary tt = circuit_unitary(std::vector{one(gates::T, 0), one(gates::T, 0)}, p, 1);
  const Unitary z = circuit_unitary(std::vector{one(gates::Z, 0)}, p, 1);
  // x z x = -z: equal up to phase.
  const Unitary xzx = circuit_unitary(std::vector{one(gates::X, 0), one(gates::Z, 0), one(gates::X, 0)}, p, 1);
  EXPECT_TRUE(equal_up_to_phase(s, tt));
  EXPECT_TRUE(equal_up_to_phase(xzx, z));
  EXPECT_FALSE(equal_up_to_phase(s, z));
  // A perturbation above the tolerance is seen, one below is not.
  Unitary near = s;
  near.entries[3] += 1e-7;
  EXPECT_FALSE(equal_up_to_phase(near, s));
  near.entries[3] = s.entries[3] + 1e-12;
  EXPECT_TRUE(equal_up_to_phase(near, s));
  near.entries[0] = std::nan("");
  EXPECT_FALSE(equal_up_to_phase(near, s));
}

ECCs two_qubit_set(std::vector<ECC> classes) { return ECCs{std::move(classes), 2}; }

TEST(VerifyEccs, PermutationsArePartOfEachMember) {
  // cx(0,1) cx(1,0) cx(0,1) is a swap: equal to the empty circuit followed by the permutation (1 0),
  // not to the empty circuit alone.
  const std::vector<Instr32> three_cx = {two(gates::CX, 0, 1), two(gates::CX, 1, 0), two(gates::CX, 0, 1)};
  const ECC sound{{{{}, perm({1, 0})}, {three_cx, perm({0, 1})}}};
  const ECC unsound{{{{}, perm({0, 1})}, {three_cx, perm({0, 1})}}};
  // Both members permuted the same way: still one operator.
  const ECC relabelled{
      {{{one(gates::H, 0)}, perm({1, 0})}, {{one(gates::H, 0), one(gates::Z, 0), one(gates::Z, 0)}, perm({1, 0})}}};
  const ECCs set = two_qubit_set({sound, unsound, relabelled, ECC{{{{one(gates::X, 1)}, perm({0, 1})}}}});
  const std::vector<UnsoundClass> bad = verify_eccs(set);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0], (UnsoundClass{1, {1}}));
}

TEST(VerifyEccs, ReportsEveryDifferingMemberAndEveryUnsoundClassInOrder) {
  std::vector<ECC> classes;
  for (int k = 0; k < 5000; ++k) {
    ECC e{{{{one(gates::S, 0)}, perm({0, 1})}, {{one(gates::T, 0), one(gates::T, 0)}, perm({0, 1})}}};
    if (k % 1000 == 7) {
      e.members.push_back({{one(gates::T, 1), one(gates::T, 1)}, perm({0, 1})});  // s on the other qubit
      e.members.push_back({{one(gates::S, 0)}, perm({0, 1})});
      e.members.push_back({{one(gates::Z, 0)}, perm({0, 1})});
    }
    classes.push_back(std::move(e));
  }
  const std::vector<UnsoundClass> bad = verify_eccs(two_qubit_set(std::move(classes)));
  ASSERT_EQ(bad.size(), 5u);
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_EQ(bad[i], (UnsoundClass{1000 * i + 7, {2, 4}}));
  }
}

TEST(VerifyEccs, SimplifiedSearchResultsAreSound) {
  Rng64 rng(11);
  const Evaluator ev = Evaluator::from_random(3, rng);
  const std::vector<Gate16> set = {gates::H, gates::T, gates::CX};
  const ECCs eccs = simplify(generate(ev, set, 3).map);
  EXPECT_TRUE(verify_eccs(eccs).empty());
  // The class keys are those of the evaluator, whatever member represents a class.
  const std::vector<std::uint64_t> keys = class_keys(eccs, ev, 2);
  std::size_t multi = 0;
  for (const ECC& e : eccs.to_vector()) {
    if (e.members.size() >= 2) {
      EXPECT_EQ(keys[multi], ev.evaluate(e.members.back().instrs).key.hash_value());
      ++multi;
    }
  }
  EXPECT_EQ(keys.size(), multi);
  EXPECT_EQ(class_keys(eccs, ev, 0).size(), eccs.size());
}

}  // namespace
}  // namespace varnok

namespace varnok {
namespace {

Gate16 named(const char* display) { return *Gate16::from_name(display); }

EccMember member(std::vector<Instr32> instrs, unsigned nqubits) {
  return EccMember{std::move(instrs), Permut32::identity(static_cast<std::uint8_t>(nqubits))};
}

TEST(SymbolicVerification, DecidesForAllAnglesNotAtAFewPoints) {
  const Gate16 rz0 = named("rz(p0)"), rz1 = named("rz(p1)"), rz01 = named("rz(p0+p1)"), rz00 = named("rz(p0+p0)");
  const Gate16 rx0 = named("rx(p0)"), rx1 = named("rx(p1)");
  const struct {
    const char* label;
    std::vector<Instr32> a, b;
    bool equivalent;
  } cases[] = {
      {"rz(a) rz(b) = rz(a+b)", {one(rz0, 0), one(rz1, 0)}, {one(rz01, 0)}, true},
      {"rz(2a) = rz(a+a)", {one(rz00, 0)}, {one(rz0, 0), one(rz0, 0)}, true},
      {"rz on a cx control", {one(rz0, 0), two(gates::CX, 0, 1)}, {two(gates::CX, 0, 1), one(rz0, 0)}, true},
      {"h rz h = rx, up to a phase that depends on the angle",
       {one(gates::H, 0), one(rz0, 0), one(gates::H, 0)},
       {one(rx0, 0)},
       true},
      {"rz on a cx target", {one(rz0, 1), two(gates::CX, 0, 1)}, {two(gates::CX, 0, 1), one(rz0, 1)}, false},
      {"rx and rz do not commute", {one(rx0, 0), one(rz1, 0)}, {one(rz1, 0), one(rx0, 0)}, false},
      {"rz(p0) = rz(p1) only where p0 = p1", {one(rz0, 0)}, {one(rz1, 0)}, false},
      // Equal at θ = 0, 2π/3 and 4π/3: a grid of those three angles would call it sound.
      {"rz(p0)^3 = identity only at three angles", {one(rz0, 0), one(rz0, 0), one(rz0, 0)}, {}, false},
      {"rx(p0) rx(p1) = rx(p1) rx(p0)", {one(rx0, 0), one(rx1, 0)}, {one(rx1, 0), one(rx0, 0)}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equivalent_for_all_angles(member(c.a, 2), member(c.b, 2), 2), c.equivalent) << c.label;
    ECCs set{{ECC{{member(c.a, 2), member(c.b, 2)}}}, 2};
    EXPECT_EQ(verify_eccs(set).empty(), c.equivalent) << c.label;
  }
  // At p0 = 2π/3 the cube of rz(p0) is the identity; the unitary at given values shows it.
  const double third = 2 * std::numbers::pi / 3;
  const Unitary cube =
      circuit_unitary_at(std::vector{one(rz0, 0), one(rz0, 0), one(rz0, 0)}, perm({0}), 1, std::vector{third});
  EXPECT_TRUE(equal_up_to_phase(cube, circuit_unitary({}, perm({0}), 1)));
  EXPECT_THROW((void)circuit_unitary(std::vector{one(rz0, 0)}, perm({0}), 1), InvalidInput);
}

TEST(SymbolicVerification, CoversEveryAngleOfMultiAngleGatesAndTwoQubitRotations) {
  const Gate16 rz0 = named("rz(p0)"), rz1 = named("rz(p1)"), rz2 = named("rz(p2)"), ry0 = named("ry(p0)");
  const Gate16 rzz0 = named("rzz(p0)"), rxx0 = named("rxx(p0)"), ryy0 = named("ryy(p0)"), ryy1 = named("ryy(p1)");
  const Gate16 cp0 = named("cp(p0)"), cp1 = named("cp(p1)"), cp01 = named("cp(p0+p1)");
  const auto cube = [](Instr32 i) { return std::vector<Instr32>{i, i, i}; };
  const struct {
    const char* label;
    std::vector<Instr32> a, b;
    bool equivalent;
  } cases[] = {
      {"u1(p0) = rz(p0)", {one(named("u1(p0)"), 0)}, {one(rz0, 0)}, true},
      // The phase gates around ry make u3 exactly: u3(θ, φ, λ) = rz(φ) ry(θ) rz(λ).
      {"u3(p0,p1,p2) = rz(p1) ry(p0) rz(p2)",
       {one(named("u3(p0,p1,p2)"), 0)},
       {one(rz2, 0), one(ry0, 0), one(rz1, 0)},
       true},
      // A verifier that read only the first angle would see no symbol to vary in these.
      {"u2(p0,p1) = u2(p0,p2) only where p1 = p2", {one(named("u2(p0,p1)"), 0)}, {one(named("u2(p0,p2)"), 0)}, false},
      {"u3(p0,p1,p2) = u3(p0,p1,p3) only where p2 = p3",
       {one(named("u3(p0,p1,p2)"), 0)},
       {one(named("u3(p0,p1,p3)"), 0)},
       false},
      {"u3(p0,p1,p2) = u3(p3,p1,p2) only where p0 = p3",
       {one(named("u3(p0,p1,p2)"), 0)},
       {one(named("u3(p3,p1,p2)"), 0)},
       false},
      {"rzz = cx rz cx, up to a phase that depends on the angle",
       {two(rzz0, 0, 1)},
       {two(gates::CX, 0, 1), one(rz0, 1), two(gates::CX, 0, 1)},
       true},
      {"rxx = (h h) rzz (h h)",
       {two(rxx0, 0, 1)},
       {one(gates::H, 0), one(gates::H, 1), two(rzz0, 0, 1), one(gates::H, 0), one(gates::H, 1)},
       true},
      {"ryy and rxx commute", {two(ryy1, 0, 1), two(rxx0, 0, 1)}, {two(rxx0, 0, 1), two(ryy1, 0, 1)}, true},
      {"ryy is symmetric in its qubits", {two(ryy0, 0, 1)}, {two(ryy0, 1, 0)}, true},
      {"cp(p0+p1) = cp(p0) cp(p1)", {two(cp01, 0, 1)}, {two(cp0, 0, 1), two(cp1, 1, 0)}, true},
      {"rxx and rz on one of its qubits do not commute",
       {two(rxx0, 0, 1), one(rz1, 0)},
       {one(rz1, 0), two(rxx0, 0, 1)},
       false},
      // Equal at θ = 2π·m/3: a grid of three points (D_k + 1) would call it sound.
      {"cp(p0)^3 = identity only at three angles", cube(two(cp0, 0, 1)), {}, false},
      // Equal at θ = 2π·m/3 in [0, 4π), six points: a grid of 2·D_k points would call it sound.
      {"rzz(p0)^3 = identity only at six angles", cube(two(rzz0, 0, 1)), {}, false},
      {"rxx(p0)^3 = identity only at six angles", cube(two(rxx0, 0, 1)), {}, false},
      {"ryy(p0)^3 = identity only at six angles", cube(two(ryy0, 0, 1)), {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equivalent_for_all_angles(member(c.a, 2), member(c.b, 2), 2), c.equivalent) << c.label;
    ECCs set{{ECC{{member(c.a, 2), member(c.b, 2)}}}, 2};
    EXPECT_EQ(verify_eccs(set).empty(), c.equivalent) << c.label;
  }
  // Each planted class does hold at its special angles: the grid, not luck, refuses it.
  const double third = 2 * std::numbers::pi / 3;
  for (const Gate16 g : {cp0, rzz0, rxx0, ryy0}) {
    const Unitary at_third = circuit_unitary_at(cube(two(g, 0, 1)), perm({0, 1}), 2, std::vector{third});
    EXPECT_TRUE(equal_up_to_phase(at_third, circuit_unitary({}, perm({0, 1}), 2))) << g.display();
  }
}

}  // namespace
}  // namespace varnok

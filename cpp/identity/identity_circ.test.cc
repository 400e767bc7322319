#include "identity/identity_circ.h"
#include "util/testing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnok {
namespace {

Instr32 I(Gate16 gate, std::vector<std::uint8_t> qubits) { return Instr32::create(gate, qubits); }
Permut32 P(std::initializer_list<std::uint8_t> v) { return Permut32::from_iter(v); }
using Idx = std::vector<std::size_t>;

Gate16 zero_qubit_gate() {
  ComplexMatrix one{1, 1, {QComplex{1.0, 0.0}}};
  return Gate16::create("global_phase_one", {}, one);
}

TEST(IdentityCirc, EmptyIdentityPassesTheCheck) {
  const IdentityCirc id = IdentityCirc::unchecked(Circ::create_no_perm({}));
  EXPECT_TRUE(id.check());
  EXPECT_EQ(id.nqubits(), 0);
}

TEST(IdentityCirc, UncheckedKeepsTheCircuitAsGiven) {
  const Circ c = Circ::create({I(gates::H, {1}), I(gates::H, {1})}, P({0, 1}));
  const IdentityCirc id = IdentityCirc::unchecked(c);
  EXPECT_EQ(id.inner(), c);
  EXPECT_EQ(id.hash_value(), c.hash_value());
  EXPECT_EQ(id.to_string(), "Identity { h(1) h(1) (0 1) }");
  EXPECT_EQ(id.debug(), "IdentityCirc(Circ { instrs: [h(1), h(1)], perm: (0 1) })");
}

TEST(IdentityCirc, CheckIgnoresGlobalPhaseAndHonoursThePermutation) {
  // X Z X Z = -I.
  EXPECT_TRUE(IdentityCirc::unchecked(
                  Circ::create_no_perm({I(gates::X, {0}), I(gates::Z, {0}), I(gates::X, {0}), I(gates::Z, {0})}))
                  .check());
  // A swap undone by the trailing permutation; odd length puts the swap in the checked second half.
  EXPECT_TRUE(IdentityCirc::unchecked(Circ::create({I(gates::SWAP, {0, 1})}, P({1, 0}))).check());
  EXPECT_TRUE(
      IdentityCirc::unchecked(Circ::create({I(gates::H, {0}), I(gates::SWAP, {0, 1}), I(gates::H, {1})}, P({1, 0})))
          .check());
}

TEST(IdentityCirc, CheckRefusesNonIdentitiesNamingBothStates) {
  const std::string message =
      internal_error_of([] { (void)IdentityCirc::unchecked(Circ::create_no_perm({I(gates::X, {0})})); });
  ASSERT_EQ(message.rfind("IdentityCirc: circuit is not identity [", 0), 0u) << message;
  EXPECT_NE(message.find("] Identity { x(0) (0) }"), std::string::npos) << message;
  // The two states are printed one after the other and differ.
  const std::size_t mid = message.find("] [");
  ASSERT_NE(mid, std::string::npos);
  const std::string s1 = message.substr(message.find('['), mid + 1 - message.find('['));
  const std::string s2 = message.substr(mid + 2, message.find(" Identity") - (mid + 2));
  EXPECT_NE(s1, s2);

  for (const Circ& c : {
           Circ::create_no_perm({I(gates::T, {0}), I(gates::T, {0}), I(gates::TDG, {0})}),
           Circ::create({I(gates::SWAP, {0, 1})}, P({0, 1})),
           Circ::create({I(gates::H, {0}), I(gates::H, {0})}, P({1, 0})),
           Circ::create({I(gates::CX, {0, 1}), I(gates::CX, {1, 0})}, P({0, 1})),
       }) {
    EXPECT_NE(internal_error_of([&] { (void)IdentityCirc::unchecked(c); }).find("circuit is not identity"),
              std::string::npos)
        << c.to_string();
  }
}

TEST(IdentityCirc, NeighboursOfTwoCnots) {
  const IdentityCirc id = IdentityCirc::unchecked(Circ::create_no_perm({I(gates::CX, {0, 1}), I(gates::CX, {0, 1})}));
  EXPECT_EQ(id.qargs_forward(0), (Idx{1, 1}));
  EXPECT_EQ(id.qargs_backward(0), (Idx{1, 1}));
  EXPECT_EQ(id.qargs_forward(1), (Idx{0, 0}));
  EXPECT_EQ(id.qargs_backward(1), (Idx{0, 0}));
}

TEST(IdentityCirc, NeighboursFollowWiresThroughThePermutation) {
  // h(0), then a swap, then h on the wire that now carries qubit 0, then the permutation undoes the swap.
  const IdentityCirc id =
      IdentityCirc::unchecked(Circ::create({I(gates::H, {0}), I(gates::SWAP, {0, 1}), I(gates::H, {1})}, P({1, 0})));
  EXPECT_EQ(id.qargs_forward(0), (Idx{1}));
  EXPECT_EQ(id.qargs_backward(0), (Idx{2}));  // h(1) at the end reaches qubit 0 through the permutation
  EXPECT_EQ(id.qargs_forward(2), (Idx{0}));
  EXPECT_EQ(id.qargs_backward(2), (Idx{1}));
  // The swap's own wires: qubit 0 comes back to the swap itself around the cycle.
  EXPECT_EQ(id.qargs_forward(1), (Idx{1, 2}));
  EXPECT_EQ(id.qargs_backward(1), (Idx{0, 1}));
}

TEST(IdentityCirc, NeighboursOfAGateWithoutQubitsAreEmpty) {
  // Gate kernels take no gate without qubits, so this one is wrapped without the check.
  const IdentityCirc id = IdentityCirc::trusted(
      Circ::create_no_perm({Instr32::create(zero_qubit_gate(), {}), I(gates::H, {0}), I(gates::H, {0})}));
  EXPECT_EQ(id.qargs_forward(0), Idx{});
  EXPECT_EQ(id.qargs_backward(0), Idx{});
  EXPECT_EQ(id.qargs_forward(1), (Idx{2}));
}

TEST(IdentityCirc, NeighbourQueryErrors) {
  const IdentityCirc id = IdentityCirc::unchecked(Circ::create_no_perm({I(gates::H, {0}), I(gates::H, {0})}));
  EXPECT_EQ(internal_error_of([&] { (void)id.qargs_forward(2); }),
            "qargs_forward: gate index 2 is out of range for an identity of 2 instructions");
  EXPECT_NE(internal_error_of([&] { (void)id.qargs_backward(5); }).find("gate index 5"), std::string::npos);
  // Unchecked storage can hold a non-identity whose wire never comes back.
  const IdentityCirc broken = IdentityCirc::trusted(Circ::create({I(gates::H, {0})}, P({1, 0})));
  EXPECT_EQ(internal_error_of([&] { (void)broken.qargs_forward(0); }),
            "Identity { h(0) (1 0) } [18446744073709551615]");
  EXPECT_EQ(internal_error_of([&] { (void)broken.qargs_backward(0); }),
            "a Identity { h(0) (1 0) } Circ { instrs: [h(1)], perm: (1 0) } 0");
}

}  // namespace
}  // namespace varnok

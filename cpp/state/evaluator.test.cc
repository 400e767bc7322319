/*
 * Checks the evaluator's contract: qubit counts over eight are refused with the right message,
 * relabelling a circuit's qubits keeps its key, reusing one `Evaluation` gives what a fresh one
 * does, and an extension evaluated from a prepared prefix matches the whole circuit bit for bit.
 * `ins` builds each instruction from a gate and a qubit list.
 */
#include "state/evaluator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/error.h"
#include "util/testing.h"

namespace varnok {
namespace {

Instr32 ins(Gate16 g, std::initializer_list<std::uint8_t> q) {
  return Instr32::create(g, std::span<const std::uint8_t>(q.begin(), q.size()));
}

// `random` checks the state vector's size limit before its own, so 32 gets the overflow message
// while 9 passes it and meets the evaluator's limit of eight.
TEST(EvaluatorTest, QubitCountsBeyondEightAreRefused) {
  EXPECT_EQ(internal_error_of([] { (void)Evaluator::random(32); }),
            "Number of qubits too large, resulting in overflow for state vector size.");
  EXPECT_EQ(internal_error_of([] { (void)Evaluator::random(9); }), "Evaluator supports at most 8 qubits, got 9");
}

TEST(EvaluatorTest, EightQubitsRelabelledCircuitsShareTheirKey) {
  Rng64 rng(21);
  const Evaluator ev = Evaluator::from_random(8, rng);
  // Touch seven qubits so only one pair of orderings remains possible per tie.
  std::vector<Instr32> a{ins(gates::H, {0}), ins(gates::CX, {0, 1}), ins(gates::T, {1}), ins(gates::CX, {1, 2}),
                         ins(gates::H, {3}), ins(gates::CX, {3, 4}), ins(gates::T, {5}), ins(gates::CX, {4, 6}),
                         ins(gates::S, {6}), ins(gates::H, {7})};
  // `b` is `a` with every qubit renamed through this permutation, so both circuits should land in
  // the same class.
  const Permut32 relabel = Permut32::from_iter({3, 7, 1, 0, 6, 2, 5, 4});
  std::vector<Instr32> b;
  for (const Instr32& i : a) {
    b.push_back(i.apply_permutation(relabel));
  }
  const Evaluation ea = ev.evaluate_multiple(a);
  const Evaluation eb = ev.evaluate_multiple(b);
  EXPECT_EQ(ea.key, eb.key);
  EXPECT_EQ(ea.key.hash_value(), eb.key.hash_value());
  // Renaming qubits may change which pairs reach the key, but not how many.
  EXPECT_EQ(ea.perms.size(), eb.perms.size());
}

TEST(EvaluatorTest, ReusedEvaluationGivesTheSameResultAsAFreshOne) {
  Rng64 rng(4);
  const Evaluator ev = Evaluator::from_random(3, rng);
  Evaluation reused;
  const std::vector<std::vector<Instr32>> circuits{{},
                                                   {ins(gates::H, {0}), ins(gates::CX, {0, 2})},
                                                   {ins(gates::Y, {1})},
                                                   {ins(gates::CX, {2, 1}), ins(gates::T, {1})}};
  // Each circuit is evaluated into the same `reused` value after the previous one, so any stale
  // key, forward state or pair list would show up here.
  for (const auto& c : circuits) {
    ev.evaluate_into(c, reused);
    const Evaluation fresh = ev.evaluate_multiple(c);
    EXPECT_EQ(reused.key, fresh.key);
    EXPECT_EQ(reused.forward, fresh.forward);
    EXPECT_EQ(reused.perms.to_vector(), fresh.perms.to_vector());
  }
  // Every instruction is resolved, and its qubits range-checked, before any gate runs, so qubit 3
  // on three qubits fails at resolution.
  EXPECT_EQ(internal_error_of([&] { (void)ev.evaluate(std::vector<Instr32>{ins(gates::H, {3})}); }),
            "Qubit index 3 is out of range for a state of 3 qubits");
}

TEST(EvaluatorTest, AnExtensionFromItsPrefixIsEvaluatedBitForBitAsAWholeCircuit) {
  // Random circuits over fixed and symbolic gates, with a symmetric start (the empty prefix) and
  // circuits whose qubits tie (several permutation pairs): every extension matches exactly.
  Rng64 rng(77);
  const Evaluator ev = Evaluator::from_random(3, rng);
  // Symbolic gates take their matrices from the evaluator's symbol values, which exercises the
  // resolve cache's binding-dependent entries.
  const Gate16 rz = *Gate16::from_name("rz(p0)");
  const Gate16 rx = *Gate16::from_name("rx(p1+p2)");
  const std::vector<Instr32> pool{ins(gates::H, {0}),     ins(gates::T, {1}),   ins(gates::CX, {0, 1}),
                                  ins(gates::CX, {2, 0}), ins(gates::SDG, {2}), ins(gates::X, {1}),
                                  ins(rz, {0}),           ins(rx, {2})};
  Evaluation whole;
  Evaluation extended;
  EvaluationPrefix prefix;
  std::size_t with_ties = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<Instr32> circuit;
    // Lengths 0 to 6, so the empty prefix, the symmetric initial state, is covered.
    const std::size_t len = rng.next_u64() % 7;
    for (std::size_t i = 0; i < len; ++i) {
      circuit.push_back(pool[rng.next_u64() % pool.size()]);
    }
    ev.prepare_prefix(circuit, prefix);
    // Every pool instruction extends the same prepared prefix; `pop_back` below restores it before
    // the next one.
    for (const Instr32& next : pool) {
      circuit.push_back(next);
      ev.evaluate_into(circuit, whole);
      ev.evaluate_extension_into(prefix, next, extended);
      ASSERT_EQ(extended.key, whole.key) << "round " << round;
      ASSERT_EQ(extended.forward, whole.forward) << "round " << round;
      ASSERT_EQ(extended.perms.to_vector(), whole.perms.to_vector()) << "round " << round;
      with_ties += whole.perms.size() > 1 ? 1 : 0;
      circuit.pop_back();
    }
  }
  // At least one extension must have had several pairs, or the tie path went untested.
  EXPECT_GT(with_ties, 0u);
  // A default prefix's forward state is not the evaluator's length, so the extension is refused.
  EXPECT_EQ(internal_error_of([&] { ev.evaluate_extension_into(EvaluationPrefix{}, pool[0], extended); }),
            "An extension needs its prefix's forward state");
}

}  // namespace
}  // namespace varnok

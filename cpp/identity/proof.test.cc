/*
 * Tests proof export and the proof tracker. A small one-qubit prover is built from Clifford+T
 * equivalence classes. Goals it can derive are exported as proofs, and `expect_sound` checks each
 * proof's graph and steps against the prover. The tracker tests fill its table directly with
 * distinct synthetic identities and drive `wait`, `notify`, `prune` and `export_graph` by hash,
 * with no search involved. Display and ordering of `Proof` are checked last.
 */
#include "identity/proof.h"
#include "util/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace varnok {
namespace {

Instr32 I(Gate16 gate, std::vector<std::uint8_t> qubits) { return Instr32::create(gate, qubits); }
// Rotating to the representative makes goals compare equal to the canonical identities the prover
// stores and searches over.
IdentityCirc canon(std::vector<Instr32> instrs) {
  return Circ::create_no_perm(std::move(instrs)).rotate_representative();
}

// Records every reported line with its descriptor, in order, so tests can check which stream a
// message went to and its exact text.
struct Lines : ProgressReporter {
  std::vector<std::pair<int, std::string>> lines;
  void line(int fd, const std::string& text) override { lines.emplace_back(fd, text); }
};

// Each gate list becomes one member acting on qubit 0 with the one-qubit identity permutation; an
// empty list gives the empty circuit as a member.
ClassMembers one_qubit_class(std::vector<std::vector<Gate16>> members) {
  ClassMembers out;
  for (const auto& gs : members) {
    std::vector<Instr32> instrs;
    for (Gate16 g : gs) {
      instrs.push_back(I(g, {0}));
    }
    out.emplace_back(std::move(instrs), Permut32::identity(1));
  }
  return out;
}

const IdentityProver& clifford_t_prover() {
  using namespace gates;
  // Built once and shared by every test; the first class makes H H, X X, Z Z, S SDG and T TDG each
  // equivalent to the empty circuit.
  static const IdentityProver p = IdentityProver::build({
      one_qubit_class({{}, {H, H}, {X, X}, {Z, Z}, {S, SDG}, {T, TDG}}),
      one_qubit_class({{Z}, {S, S}, {SDG, SDG}, {H, X, H}}),
      one_qubit_class({{X}, {H, Z, H}}),
      one_qubit_class({{S}, {T, T}}),
      one_qubit_class({{SDG}, {TDG, TDG}}),
  });
  return p;
}

/// Distinct stand-in identities for bookkeeping tests (never checked or canonicalised).
IdentityCirc node(std::size_t i) {
  // gate(v) maps v in 0..71 one-to-one onto (gate v%9, qubit v/9); three base-72 digits of i then
  // give distinct circuits for every i below 72^3 = 373248. Example: i = 73 gives gate(1),
  // gate(1), gate(0).
  const auto gate = [](std::size_t v) {
    return I(Gate16{static_cast<std::uint16_t>(v % 9)}, {static_cast<std::uint8_t>(v / 9 % 8)});
  };
  return IdentityCirc::trusted(Circ::unchecked(
      std::vector<Instr32>{gate(i % 72), gate(i / 72 % 72), gate(i / 5184 % 72)}, Permut32::identity(8)));
}

/// Entry 0 is the goal; indices in range; acyclic; leaves are assumptions or the empty identity;
/// every entry an identity; every derivation a transition pair of its conclusion.
void expect_sound(const Proof& proof, const IdentityCirc& goal, const IdentityProver& prover, std::size_t max_size) {
  ASSERT_FALSE(proof.entries.empty());
  EXPECT_EQ(proof.entries[0].identity, goal);
  const std::size_t n = proof.entries.size();
  // Iterative depth-first walk, so a proof chain of any depth cannot overflow the call stack; each
  // stack item is (entry, next premise to visit).
  std::vector<int> state(n, 0);  // 0 new, 1 on the path, 2 done
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
  state[0] = 1;
  while (!stack.empty()) {
    auto& [i, k] = stack.back();
    const auto& p = proof.entries[i].premises;
    // Leaves have no premises; k == 2 means both premises have been walked.
    if (!p || k == 2) {
      state[i] = 2;
      stack.pop_back();
      continue;
    }
    // k is 0 for the first premise and 1 for the second, then advances in place on the stack item.
    const std::size_t j = k++ == 0 ? p->first : p->second;
    ASSERT_LT(j, n);
    // Reaching an entry still on the current path means the premise graph has a cycle.
    ASSERT_NE(state[j], 1) << "cycle through entry " << j;
    if (state[j] == 0) {
      state[j] = 1;
      stack.emplace_back(j, 0);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const ProofEntry& e = proof.entries[i];
    // Every entry must be reachable from entry 0, so a proof carries no unused entries.
    EXPECT_EQ(state[i], 2) << "entry " << i << " is unreachable";
    EXPECT_TRUE(e.identity.check());
    if (!e.premises) {
      EXPECT_TRUE(e.identity.len() == 0 ||
                  std::find(prover.assume.begin(), prover.assume.end(), e.identity) != prover.assume.end())
          << e.identity.to_string();
      continue;
    }
    const IdentityCirc& a = proof.entries[e.premises->first].identity;
    const IdentityCirc& b = proof.entries[e.premises->second].identity;
    // Keeps the absolute length bound fixed: with a goal of 8 and max_size 11, an entry of length
    // 10 is checked with extra 1.
    const std::size_t extra = max_size > e.identity.len() ? max_size - e.identity.len() : 0;
    const auto pairs = prover.par_transition_pairs(e.identity, extra);
    const bool found = std::any_of(pairs.begin(), pairs.end(), [&](const auto& pr) {
      // Premises may appear in either order relative to the (rewrite, rule identity) pair.
      return (pr.first == a && pr.second == b) || (pr.first == b && pr.second == a);
    });
    EXPECT_TRUE(found) << "entry " << i << ": " << e.identity.to_string();
  }
}

TEST(ProofExport, DerivableIdentitiesExportSoundProofs) {
  const IdentityProver& prover = clifford_t_prover();
  std::vector<IdentityCirc> goals = {
      canon(std::vector<Instr32>(8, I(gates::T, {0}))),
      canon(std::vector<Instr32>(4, I(gates::H, {0}))),
      canon({I(gates::H, {0}), I(gates::Z, {0}), I(gates::H, {0}), I(gates::X, {0})}),
      canon({I(gates::S, {0}), I(gates::S, {0}), I(gates::T, {0}), I(gates::T, {0}), I(gates::SDG, {0}),
             I(gates::Z, {0})}),
  };
  std::size_t exported = 0;
  for (const IdentityCirc& goal : goals) {
    // prove_identity returns the goal when it is not derivable; such goals have no proof to
    // export.
    if (prover.prove_identity(goal, 3, 100000)) {
      continue;
    }
    Lines out;
    const auto proof = export_proof(prover, goal, 3, 100000, out);
    ASSERT_TRUE(proof.has_value()) << goal.to_string();
    // goal.len() + 3 matches the additional size passed to export_proof.
    expect_sound(*proof, goal, prover, goal.len() + 3);
    ++exported;
    if (proof->entries.size() == 1) {
      continue;  // an assumed goal is resolved before any search
    }
    ASSERT_FALSE(out.lines.empty());
    // The first progress line of a search goes to descriptor 1 and starts with "Exploring ".
    EXPECT_EQ(out.lines[0].first, 1);
    EXPECT_EQ(out.lines[0].second.rfind("Exploring ", 0), 0u) << out.lines[0].second;
  }
  // At least three of the four goals must be derivable, so most of the export path is exercised.
  EXPECT_GE(exported, 3u);
}

TEST(ProofExport, AssumedAndEmptyGoalsAreOneEntryProofs) {
  const IdentityProver& prover = clifford_t_prover();
  const IdentityCirc& a = prover.assume.front();
  ProofTracker t;
  // A count limit of 0 still succeeds for an assumption, since it is resolved before any search.
  EXPECT_TRUE(t.prove(a, prover, 3, 0, IdentitySet{}));
  const Proof p = t.export_graph(a.hash_value());
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.to_string(), "0: " + a.to_string() + " <- ASSUME\n");

  const IdentityCirc empty = IdentityCirc::unchecked(Circ::create_no_perm({}));
  // The empty identity needs no search and becomes a single leaf, even with zero bounds.
  const auto pe = export_proof(prover, empty, 0, 0);
  ASSERT_TRUE(pe.has_value());
  ASSERT_EQ(pe->entries.size(), 1u);
  EXPECT_FALSE(pe->entries[0].premises.has_value());
}

TEST(ProofExport, CountLimitZeroStopsAtOnce) {
  const IdentityProver& prover = clifford_t_prover();
  const IdentityCirc h4 = canon(std::vector<Instr32>(4, I(gates::H, {0})));
  ProofTracker t;
  Lines out;
  // With a limit of 0 the search fails on its first state and reports exactly one message.
  EXPECT_FALSE(t.prove(h4, prover, 3, 0, IdentitySet{}, out));
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], (std::pair<int, std::string>{1, "Proof search exceeded limit of 0 states.\n"}));
}

TEST(ProofTracker, WaitAndNotifyCascadeThroughDeepChains) {
  // n[i+1] is derived from n[i] and a leaf; resolving n[0] must resolve the whole chain without
  // recursion as deep as the chain.
  constexpr std::size_t DEPTH = 100000;
  ProofTracker t;
  const IdentityCirc leaf_a = node(DEPTH + 1);
  const IdentityCirc leaf_b = node(DEPTH + 2);
  t.table().insert(leaf_a, ProofResult{});
  t.table().insert(leaf_b, ProofResult{});
  std::vector<std::uint64_t> h(DEPTH + 1);
  for (std::size_t i = 0; i <= DEPTH; ++i) {
    h[i] = node(i).hash_value();
  }
  for (std::size_t i = 0; i < DEPTH; ++i) {
    EXPECT_TRUE(t.wait(node(i), {leaf_a.hash_value(), h[i + 1]}));
  }
  // The top of the chain enters the table as waiting, so it is only resolved by the cascade.
  t.table().insert(node(DEPTH), ProofWaiting{});
  EXPECT_FALSE(t.wait(leaf_a, {1, 2}));  // resolved: nothing to wait for
  EXPECT_TRUE(t.prune(h[0], h[DEPTH]));
  EXPECT_FALSE(t.prune(h[DEPTH], h[0]));

  // Both premises must be resolved; h[0] is still waiting, so nothing resolves yet.
  EXPECT_FALSE(t.notify(h[0], leaf_a.hash_value(), h[1]));  // h[0] still waits
  // Resolving h[0] from the two leaves must propagate up all DEPTH links.
  EXPECT_TRUE(t.notify(leaf_a.hash_value(), leaf_b.hash_value(), h[0]));
  EXPECT_FALSE(t.notify(leaf_a.hash_value(), leaf_b.hash_value(), h[0]));  // already resolved
  const auto* top = t.table().address(h[DEPTH]);
  ASSERT_NE(top, nullptr);
  ASSERT_TRUE(std::holds_alternative<ProofResult>(top->second));
  // Cascaded resolutions record (premise resolved last, other premise).
  EXPECT_EQ(std::get<ProofResult>(top->second).premises, (HashPair{h[DEPTH - 1], leaf_a.hash_value()}));

  const Proof proof = t.export_graph(h[DEPTH]);
  // Entries are the DEPTH + 1 chain nodes, top first, followed by the two leaves at DEPTH + 1 and
  // DEPTH + 2.
  ASSERT_EQ(proof.entries.size(), DEPTH + 3);
  for (std::size_t i = 0; i < DEPTH; ++i) {
    ASSERT_EQ(proof.entries[i].premises, (std::pair<std::uint64_t, std::uint64_t>{i + 1, DEPTH + 1}));
  }
  EXPECT_EQ(proof.entries[DEPTH].premises, (std::pair<std::uint64_t, std::uint64_t>{DEPTH + 1, DEPTH + 2}));
  EXPECT_EQ(proof.entries[DEPTH + 1].identity, leaf_a);
  EXPECT_EQ(proof.entries[DEPTH + 2].identity, leaf_b);
}

TEST(ProofTracker, ExportRefusesWaitingNodes) {
  ProofTracker t;
  t.table().insert(node(1), ProofResult{HashPair{node(2).hash_value(), node(3).hash_value()}});
  t.table().insert(node(2), ProofResult{});
  t.table().insert(node(3), ProofWaiting{{{5, 6}}, true});
  // Exporting through an entry that is still waiting raises an internal error naming that entry
  // and its waiting state.
  const std::string message = internal_error_of([&] { (void)t.export_graph(node(1).hash_value()); });
  EXPECT_EQ(message, "(" + node(3).debug() + ", Waiting { notify: [(5, 6)], expanded: true })");
}

TEST(Proof, DisplayAndOrder) {
  const IdentityCirc hh = canon({I(gates::H, {0}), I(gates::H, {0})});
  const IdentityCirc xx = canon({I(gates::X, {0}), I(gates::X, {0})});
  const Proof p{{{hh, std::pair<std::uint64_t, std::uint64_t>{1, 2}}, {xx, std::nullopt}}};
  EXPECT_EQ(p.to_string(), "0: " + hh.to_string() + " <- 1, 2\n1: " + xx.to_string() + " <- ASSUME\n");
  EXPECT_EQ(Proof{}.to_string(), "");
  // Ordering is lexicographic over entries: the empty proof is least, no premises sort before any
  // pair, and pairs compare by their first index first, so (0, 5) < (1, 0).
  EXPECT_LT(Proof{}, p);
  EXPECT_LT((Proof{{{hh, std::nullopt}}}), (Proof{{{hh, std::pair<std::uint64_t, std::uint64_t>{0, 0}}}}));
  EXPECT_LT((Proof{{{hh, std::pair<std::uint64_t, std::uint64_t>{0, 5}}}}),
            (Proof{{{hh, std::pair<std::uint64_t, std::uint64_t>{1, 0}}}}));
}

}  // namespace
}  // namespace varnok

#include "identity/prover.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "identity/proof.h"
#include "util/file_io.h"
#include "util/hash_table64.h"
#include "util/interrupt.h"
#include "util/testing.h"

namespace varnok {
namespace {

Instr32 I(Gate16 gate, std::vector<std::uint8_t> qubits) { return Instr32::create(gate, qubits); }

ClassMembers one_qubit_class(std::vector<std::vector<Gate16>> members) {
  ClassMembers out;
  for (const auto& gates : members) {
    std::vector<Instr32> instrs;
    for (Gate16 g : gates) {
      instrs.push_back(I(g, {0}));
    }
    out.emplace_back(std::move(instrs), Permut32::identity(1));
  }
  return out;
}

// Single-qubit Clifford+T classes, each listing equivalent circuits, shortest first.
std::vector<ClassMembers> clifford_t_classes() {
  using namespace gates;
  return {
      one_qubit_class({{}, {H, H}, {X, X}, {Z, Z}, {S, SDG}, {T, TDG}}),
      one_qubit_class({{Z}, {S, S}, {SDG, SDG}, {H, X, H}}),
      one_qubit_class({{X}, {H, Z, H}}),
      one_qubit_class({{S}, {T, T}}),
      one_qubit_class({{SDG}, {TDG, TDG}}),
  };
}

IdentityCirc canon(std::vector<Instr32> instrs) {
  return Circ::create_no_perm(std::move(instrs)).rotate_representative();
}

struct Built : ::testing::Test {
  static void SetUpTestSuite() { prover = new IdentityProver(IdentityProver::build(clifford_t_classes())); }
  static void TearDownTestSuite() { delete prover; }
  static IdentityProver* prover;
};
IdentityProver* Built::prover = nullptr;

TEST_F(Built, AssumptionsAndProvedAreCanonicalIdentities) {
  ASSERT_FALSE(prover->assume.empty());
  EXPECT_LT(prover->assume.size(), prover->proved.size());
  for (const IdentityCirc& id : prover->assume) {
    EXPECT_TRUE(prover->proved.contains(id)) << id.to_string();
  }
  for (const IdentityCirc& id : prover->proved) {
    EXPECT_TRUE(id.check());
    EXPECT_EQ(id.inner().rotate_representative(), id) << id.to_string();
  }
  // h h is one of the first identities added and nothing shorter can derive it.
  EXPECT_TRUE(prover->proved.contains(canon({I(gates::H, {0}), I(gates::H, {0})})));
  for (const auto& [key, targets] : prover->circ_map) {
    EXPECT_EQ(key.representative(), key);
  }
}

TEST_F(Built, RewritesAreIdentitiesWithinTheBound) {
  const IdentityCirc hzhx = canon({I(gates::H, {0}), I(gates::Z, {0}), I(gates::H, {0}), I(gates::X, {0})});
  for (std::size_t extra : {0u, 1u, 3u}) {
    const auto rewrites = prover->par_apply_rules(hzhx, extra);
    EXPECT_FALSE(rewrites.empty());
    for (const IdentityCirc& r : rewrites) {
      EXPECT_TRUE(r.check());
      EXPECT_LE(r.len(), hzhx.len() + extra);
    }
    const auto pairs = prover->par_transition_pairs(hzhx, extra);
    EXPECT_GE(pairs.size(), rewrites.size());
  }
  // Huge sizes saturate instead of wrapping.
  EXPECT_EQ(prover->par_apply_rules(hzhx, SIZE_MAX), prover->par_apply_rules(hzhx, 1000));
}

TEST_F(Built, ProvesDerivableIdentitiesAndRefusesTheRest) {
  // h h h h: rewriting h h away reaches the empty identity, which holds trivially.
  const IdentityCirc h4 = canon(std::vector<Instr32>(4, I(gates::H, {0})));
  EXPECT_EQ(prover->prove_identity(h4, 2, 1000), std::nullopt);
  // An assumption is not looked up: it is proved only through its rewrites.
  for (const IdentityCirc& a : prover->assume) {
    const auto r = prover->prove_identity(a, 0, 0);
    EXPECT_TRUE(!r || *r == a);
  }
  // count_limit 0: the first enqueue already exceeds it.
  const IdentityCirc t8 = canon(std::vector<Instr32>(8, I(gates::T, {0})));
  const auto [r0, visited0] = prover->prove_identity_with_visited(t8, 3, 0);
  EXPECT_EQ(r0, t8);
  EXPECT_EQ(visited0.size(), 2u);
  EXPECT_EQ(prover->prove_identity(t8, 3, 100000), std::nullopt);
  EXPECT_EQ(prover->prove_identity(IdentityCirc::unchecked(Circ::create_no_perm({})), 0, 0), std::nullopt);
}

TEST_F(Built, AddIdentityPaths) {
  IdentityProver p = *prover;
  const IdentityProver before = p;
  EXPECT_FALSE(p.add_identity(IdentityCirc::unchecked(Circ::create_no_perm({})), 3, 10));
  EXPECT_EQ(p, before);
  EXPECT_FALSE(p.add_identity(*p.proved.begin(), 3, 10));
  EXPECT_EQ(p, before);

  // count_limit 0: the search gives up at its first enqueue. Find an identity whose first rewrite
  // is enqueued (neither shorter nor proved) by taking a proved identity out of `proved`.
  bool found = false;
  std::vector<IdentityCirc> candidates(prover->proved.begin(), prover->proved.end());
  std::sort(candidates.begin(), candidates.end());
  for (const IdentityCirc& a : candidates) {
    IdentityProver r = *prover;
    r.proved.erase(a);
    const auto rewrites = r.par_apply_rules(a, 3);
    if (rewrites.empty() || rewrites[0].len() < a.len() || r.proved.contains(rewrites[0])) {
      continue;
    }
    found = true;
    const auto [result, seen] = r.prove_identity_with_visited(a, 3, 0);
    EXPECT_EQ(result, a);
    EXPECT_EQ(seen.size(), 2u);
    const IdentitySet proved_before = r.proved;
    auto [visited, assumed] = r.add_identity_search(a, 3, 0);
    EXPECT_TRUE(assumed);
    EXPECT_EQ(r.assume.back(), a);
    EXPECT_EQ(visited, seen);
    EXPECT_EQ(r.proved, proved_before);  // only add_identity fills proved
    break;
  }
  EXPECT_TRUE(found);

  const IdentityCirc t8 = canon(std::vector<Instr32>(8, I(gates::T, {0})));
  IdentityProver q = *prover;
  EXPECT_FALSE(q.add_identity(t8, 3, 100000));  // derived
  EXPECT_TRUE(q.proved.contains(t8));
  EXPECT_EQ(q.assume, prover->assume);
}

std::atomic<int> POLLS_LEFT{0};
bool interrupt_when_polls_run_out() { return POLLS_LEFT.fetch_sub(1) <= 0; }

TEST_F(Built, AnInterruptedAdditionLeavesOnlyCompletedAdditions) {
  // t8 is derived through shorter identities, each added (and recorded) on the way. Stop the
  // addition at every poll in turn: what it leaves must be the prover before plus completed inner
  // additions, never t8 itself or a half-recorded search.
  const IdentityCirc t8 = canon(std::vector<Instr32>(8, I(gates::T, {0})));
  const IdentityProver before = *prover;
  IdentityProver full = before;
  ASSERT_FALSE(full.add_identity(t8, 3, 100000));
  set_interrupt_checker(interrupt_when_polls_run_out);
  int interrupted = 0;
  for (int k = 0;; ++k) {
    IdentityProver p = before;
    POLLS_LEFT = k;
    try {
      p.add_identity(t8, 3, 100000);
    } catch (const Interrupted&) {
      ++interrupted;
      EXPECT_FALSE(p.proved.contains(t8)) << "poll " << k;
      EXPECT_EQ(p.circ_map, before.circ_map);
      for (const IdentityCirc& id : before.proved) {
        EXPECT_TRUE(p.proved.contains(id));
      }
      for (const IdentityCirc& id : p.proved) {
        EXPECT_TRUE(full.proved.contains(id)) << "poll " << k;
      }
      ASSERT_LE(p.assume.size(), full.assume.size());
      EXPECT_TRUE(std::equal(p.assume.begin(), p.assume.end(), full.assume.begin()));
      POLLS_LEFT = 1 << 30;
      EXPECT_NO_THROW((void)p.prove_identity(t8, 3, 1000));
      continue;
    }
    EXPECT_EQ(p, full);  // enough polls: the addition completes as without interrupts
    break;
  }
  set_interrupt_checker(nullptr);
  EXPECT_GT(interrupted, 1);
}

TEST_F(Built, EncodingRoundTripsByteForByte) {
  const auto bytes = encode_to_bytes([](PostcardWriter& w) { prover->encode(w); });
  const IdentityProver back = decode_from_bytes(bytes, [](PostcardReader& r) { return IdentityProver::decode(r); });
  EXPECT_EQ(back, *prover);
  EXPECT_EQ(encode_to_bytes([&](PostcardWriter& w) { back.encode(w); }), bytes);
  const IdentityCirc t8 = canon(std::vector<Instr32>(8, I(gates::T, {0})));
  EXPECT_EQ(back.prove_identity_with_visited(t8, 3, 1000), prover->prove_identity_with_visited(t8, 3, 1000));
}

TEST(IdentityProverBuild, SingleMemberClassesGiveRulesOnly) {
  using namespace gates;
  const IdentityProver p = IdentityProver::build({one_qubit_class({{H}}), one_qubit_class({{X}})});
  EXPECT_TRUE(p.assume.empty());
  EXPECT_TRUE(p.proved.empty());
  ASSERT_EQ(p.circ_map.size(), 2u);
  for (const auto& [key, targets] : p.circ_map) {
    EXPECT_TRUE(targets.empty());
  }
}

TEST(IdentityProverBuild, RefusesEmptyClassesAndOverlongIdentities) {
  EXPECT_NE(internal_error_of([] { (void)IdentityProver::build({ClassMembers{}}); }).find("index out of bounds"),
            std::string::npos);
  // h^18 is an identity of 18 gates: its search would reach 21, past the subset table.
  const std::vector<Gate16> h18(18, gates::H);
  const std::string message = internal_error_of([&] { (void)IdentityProver::build({one_qubit_class({{}, h18})}); });
  EXPECT_NE(message.find("past the limit of 19 instructions"), std::string::npos) << message;
}

TEST(IdentityProverBuild, ALaterClassReplacesTheRulesOfAnEqualCircuit) {
  using namespace gates;
  const IdentityProver p = IdentityProver::build({one_qubit_class({{Z}, {S, S}}), one_qubit_class({{Z}, {SDG, SDG}})});
  const Circ z = Circ::create_no_perm({I(Z, {0})}).representative();
  ASSERT_TRUE(p.circ_map.contains(z));
  ASSERT_EQ(p.circ_map.at(z).size(), 1u);
  EXPECT_EQ(p.circ_map.at(z)[0].instrs, (std::vector<Instr32>{I(SDG, {0}), I(SDG, {0})}));
}

// A hand-made rule set on one qubit, x -> z y | y z | x x x, searched from x^18 with two more
// gates allowed: the first step queues zy x^17 and yz x^17 (19 gates) and x^20, which rule
// application refuses (no subset table for 20 gates). A search that ends at yz x^17 never steps
// to x^20, so it must not fail even when x^20 was rewritten ahead of need alongside yz x^17.
TEST(IdentityProverSearch, AnIdentityRewrittenAheadFailsOnlyWhenItsTurnComes) {
  using namespace gates;
  const auto one = [](std::vector<Gate16> gs) {
    std::vector<Instr32> instrs;
    for (Gate16 g : gs) {
      instrs.push_back(I(g, {0}));
    }
    return instrs;
  };
  IdentityProver p;
  const Circ x = Circ::create_no_perm(one({X})).representative();
  p.circ_map[x] = {Circ::create_no_perm(one({Z, Y})), Circ::create_no_perm(one({Y, Z})),
                   Circ::create_no_perm(one({X, X, X}))};
  for (const auto& rule : {one({Z, Y, X}), one({Y, Z, X}), one({X, X, X, X})}) {
    p.proved.insert(canon(rule));
  }
  const IdentityCirc x18 = canon(one(std::vector<Gate16>(18, X)));
  std::vector<Gate16> zy17{Z, Y}, yz17{Y, Z};
  zy17.resize(19, X);
  yz17.resize(19, X);
  const IdentityCirc zy = canon(one(zy17)), yz = canon(one(yz17));
  const IdentityCirc x20 = canon(one(std::vector<Gate16>(20, X)));
  std::vector<IdentityCirc> first_step;
  for (int i = 0; i < 18; ++i) {
    first_step.insert(first_step.end(), {zy, yz, x20});
  }
  ASSERT_EQ(p.par_apply_rules(x18, 2), first_step);

  // Nothing proves x^18: its search steps to x^20 and fails there, as in order.
  EXPECT_NE(internal_error_of([&] { (void)p.prove_identity_with_visited(x18, 2, 100000); }).find("index out of bounds"),
            std::string::npos);

  // A rewrite of yz x^17 (and of nothing before it) proved: the search ends on its third step.
  const std::vector<IdentityCirc> from_zy = p.par_apply_rules(zy, 1);
  IdentityCirc goal;
  for (const IdentityCirc& n : p.par_apply_rules(yz, 1)) {
    if (std::find(from_zy.begin(), from_zy.end(), n) == from_zy.end()) {
      goal = n;
      break;
    }
  }
  ASSERT_EQ(goal.len(), 20u);
  p.proved.insert(goal);
  const auto [result, visited] = p.prove_identity_with_visited(x18, 2, 100000);
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(visited.contains(goal) && visited.contains(x20));
  IdentityProver q = p;
  const auto [added_visited, assumed] = q.add_identity_search(x18, 2, 100000);
  EXPECT_FALSE(assumed);
  EXPECT_EQ(added_visited, visited);
}

struct FixedHashKey {
  int id;
  std::uint64_t h;
  [[nodiscard]] std::uint64_t hash_value() const { return h; }
  friend bool operator==(const FixedHashKey&, const FixedHashKey&) = default;
};

TEST(HashTable64, InsertReplacesAndDetectsCollisions) {
  HashTable64<FixedHashKey, int> t;
  EXPECT_EQ(t.insert({1, 7}, 10), (std::pair<std::uint64_t, std::optional<int>>{7, std::nullopt}));
  EXPECT_EQ(t.insert({1, 7}, 11).second, std::optional<int>(10));
  EXPECT_EQ(t.address(7)->second, 11);
  EXPECT_EQ(t.address(8), nullptr);
  EXPECT_EQ(internal_error_of([&] { t.insert({2, 7}, 12); }), HASH_COLLISION);
  EXPECT_EQ(internal_error_of([&] { t.entry_checked({2, 7}, 0); }), HASH_COLLISION);
  EXPECT_EQ(t.entry_checked({1, 7}, 0).second, 11);
  EXPECT_EQ(t.address_or(9, {{3, 9}, 5}).second, 5);
  EXPECT_EQ(t.size(), 2u);
}

}  // namespace
}  // namespace varnok

namespace varnok {
namespace {

// Hostile prover files: mutated and truncated encodings of a real prover must load or fail with a
// decoding error (or the unknown-gate internal error), never crash; whatever loads must survive
// the queries.
TEST(IdentityProverFile, FuzzedFilesFailCleanly) {
  const IdentityProver p = IdentityProver::build(clifford_t_classes());
  const auto bytes = encode_to_bytes([&](PostcardWriter& w) { p.encode(w); });
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  constexpr std::size_t INPUTS = 20000;
  std::size_t loaded = 0, refused = 0, internal = 0, query_errors = 0;
  for (std::size_t n = 0; n < INPUTS; ++n) {
    std::vector<std::uint8_t> data = bytes;
    const std::uint64_t kind = next() % 4;
    if (kind == 0) {
      data.resize(next() % data.size());
    } else {
      for (std::uint64_t k = 1 + next() % 4; k-- > 0;) {
        const std::size_t at = next() % data.size();
        if (kind == 1) {
          data[at] = static_cast<std::uint8_t>(next());
        } else if (kind == 2) {
          data[at] ^= static_cast<std::uint8_t>(1u << (next() % 8));
        } else {
          data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(next()));
        }
      }
    }
    try {
      const IdentityProver q = decode_from_bytes(data, [](PostcardReader& r) { return IdentityProver::decode(r); });
      ++loaded;
      const auto assumed = q.get_assumed();
      (void)encode_to_bytes([&](PostcardWriter& w) { q.encode(w); });
      try {
        if (!assumed.empty()) {
          (void)q.prove_identity(assumed.back(), 1, 50);
        }
        if (!q.proved.empty()) {
          (void)export_proof(q, *q.proved.begin(), 1, 50);
        }
      } catch (const InternalError&) {
        ++query_errors;
      }
    } catch (const PostcardError&) {
      ++refused;
    } catch (const InternalError&) {
      ++internal;
    }
  }
  std::printf("[ fuzz ] %zu inputs: %zu loaded (%zu query errors), %zu refused, %zu unknown gate\n", INPUTS, loaded,
              query_errors, refused, internal);
  EXPECT_EQ(loaded + refused + internal, INPUTS);
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace varnok

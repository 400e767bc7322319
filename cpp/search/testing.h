// Helpers shared by the search's C++ unit tests; not part of the library.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "search/raw_eccs.h"
#include "search/shard.h"
#include "state/rng.h"

namespace varnok::testing {

inline Instr32 one_qubit(Gate16 g, std::uint8_t q) { return Instr32{g, QArgs16{{q, QArgs16::UNUSED}}}; }

/// A 1-qubit evaluator whose backtrack state has a part at a grid boundary, placed so that h h,
/// equal to the empty circuit, gets another key only through rounding noise: h h's key state
/// lies just across the boundary from the empty circuit's.
inline Evaluator planted_boundary_evaluator() {
  Rng64 rng(3);
  const StateVec initial = StateVec::from_random_symmetric(rng, 1);
  const std::vector<Instr32> hh{one_qubit(gates::H, 0), one_qubit(gates::H, 0)};
  for (int k = 0; k < 4000; ++k) {
    const double boundary = (9000000 + 37 * k + 0.5) * 0x1p-24;
    double v = std::nextafter(boundary, 0.0);
    for (int ulp = 0; ulp < 5; ++ulp, v = std::nextafter(v, 1.0)) {
      const double w = 0.1 + 0.001 * (k % 7);
      const StateVec back = StateVec::create({std::sqrt(1 - v * v - w * w), v}, {0.0, w});
      Evaluator ev = Evaluator::from_states(initial, back);
      const StateVec empty = ev.evaluate({}).key;
      const StateVec other = ev.evaluate(hh).key;
      if (empty.hash_value() != other.hash_value()) {
        // The planted part: within 1e-12 of the boundary in both, on different sides.
        EXPECT_LT(std::fabs(empty.re()[1].v - boundary), 1e-12);
        EXPECT_LT(std::fabs(other.re()[1].v - boundary), 1e-12);
        return ev;
      }
    }
  }
  ADD_FAILURE() << "no backtrack state puts h h across a grid boundary";
  return Evaluator::from_states(initial, initial);
}
/// Everything a map holds, in a comparable form: per key, size, gate sets and members (circuits in order).
using MemberDump = std::tuple<std::uint32_t, std::vector<Instr32>, std::uint32_t>;
using ClassDump = std::tuple<std::uint32_t, std::vector<Instr32>, std::vector<Instr32>, std::vector<MemberDump>>;
inline std::map<std::uint64_t, ClassDump> dump(const RawECCs& map) {
  std::map<std::uint64_t, ClassDump> out;
  map.for_each_class([&](const ClassView& c) {
    std::vector<MemberDump> members;
    for (const CircTriple& t : c.members()) {
      members.emplace_back(t.front_perm.raw, map.arena().in_order(t.circ), t.back_perm.raw);
    }
    out[c.key()] = {c.size(), c.front_gates(), c.back_gates(), members};
  });
  return out;
}

struct Sharded {
  std::map<std::uint64_t, testing::ClassDump> classes;
  std::array<std::uint64_t, 3> counters{};
  std::size_t ambiguous = 0;  ///< candidates that needed another shard's data
  std::vector<RawECCs> maps;  ///< each shard's
};

/// The level loop of a search spread over `nshards` shards, every shard in this process, each level
/// cut into two slices.
inline Sharded run_sharded(const Evaluator& ev, const std::vector<Instr32>& instrs, std::size_t max_size, bool fixed,
                           unsigned nshards) {
  std::vector<std::unique_ptr<ShardSearch>> shards;
  for (unsigned s = 0; s < nshards; ++s) {
    shards.push_back(std::make_unique<ShardSearch>(ev, instrs, max_size, fixed, s, nshards));
  }
  Sharded out;
  for (;;) {
    std::size_t total = 0;
    std::vector<std::string> samples;
    for (const auto& s : shards) {
      total += s->frontier_size();
      for (std::string& w : s->frontier_samples(1)) {
        samples.push_back(std::move(w));
      }
    }
    if (total == 0) {
      break;
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t level = shards[0]->level();
    // An empty `hi` bounds nothing, so the first level (the empty circuit's word) is one slice.
    const std::string mid = samples[samples.size() / 2];
    std::vector<std::pair<std::string, std::string>> slices{{"", mid}, {mid, ""}};
    if (mid.empty()) {
      slices = {{"", ""}};
    }
    for (const auto& [lo, hi] : slices) {
      std::vector<std::vector<std::string>> outs;
      for (const auto& s : shards) {
        outs.push_back(s->evaluate(lo, hi));
      }
      std::vector<std::string> ambiguous;
      for (unsigned s = 0; s < nshards; ++s) {
        ambiguous.push_back(outs[s][nshards]);
      }
      const auto keys = ambiguous_keys(ambiguous, nshards, level);
      std::vector<std::string> probes;
      for (unsigned d = 0; d < nshards; ++d) {
        std::vector<std::string> mine;
        for (unsigned s = 0; s < nshards; ++s) {
          mine.push_back(outs[s][d]);
        }
        shards[d]->stage(std::move(mine));
        probes.push_back(shards[d]->probe(keys[d]));
      }
      const std::vector<std::string> resolved = resolve_ambiguous(ambiguous, keys, probes, nshards, level);
      for (unsigned d = 0; d < nshards; ++d) {
        out.ambiguous += resolved[d].empty() ? 0 : 1;
        shards[d]->admit(resolved[d]);
      }
    }
    for (const auto& s : shards) {
      s->next_level();
    }
  }
  // With symbols, classes live on their group's shard instead of their key's.
  const bool by_key = !GroupAdmission::applies(instrs);
  for (const auto& s : shards) {
    for (int i = 0; i < 3; ++i) {
      out.counters[i] += s->counters()[i];
    }
    const RawECCs map = s->take_map();
    out.maps.push_back(map);
    for (auto& [key, cls] : testing::dump(map)) {
      EXPECT_TRUE(!by_key || ShardSearch::shard_of(key, nshards) == static_cast<unsigned>(&s - &shards[0]));
      EXPECT_TRUE(out.classes.emplace(key, std::move(cls)).second) << "a class in two shards";
    }
  }
  return out;
}

}  // namespace varnok::testing

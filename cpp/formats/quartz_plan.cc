// Planning a Quartz-ready export: the gates a Quartz-ready file may hold, which classes it takes,
// one entry per group of members sharing a permutation (and the exact entries on request), each
// entry's qubit count, and the order Quartz tries them in.
#include "formats/quartz_plan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace varnok {

namespace {

constexpr std::array<Gate16, 12> READY_GATES = {gates::H, gates::X,   gates::Y,  gates::Z,  gates::S,  gates::SDG,
                                                gates::T, gates::TDG, gates::SX, gates::CX, gates::CZ, gates::SWAP};

constexpr std::array<QuartzFamily, 7> QUARTZ_FAMILIES = {{
    {SymbolicFamily::RZ, "rz", 0b1},
    {SymbolicFamily::RX, "rx", 0b1},
    {SymbolicFamily::RY, "ry", 0b1},
    {SymbolicFamily::U1, "u1", 0b0},
    {SymbolicFamily::U2, "u2", 0b00},
    {SymbolicFamily::U3, "u3", 0b001},
    {SymbolicFamily::CP, "cp", 0b0},
}};

}  // namespace

std::optional<QuartzFamily> quartz_family(SymbolicFamily family) {
  for (const QuartzFamily& f : QUARTZ_FAMILIES) {
    if (f.family == family) {
      return f;
    }
  }
  return std::nullopt;
}

std::optional<QuartzFamily> quartz_family_named(std::string_view name) {
  if (name == "p") {  // Quartz's other name of u1
    return quartz_family(SymbolicFamily::U1);
  }
  for (const QuartzFamily& f : QUARTZ_FAMILIES) {
    if (name == f.name) {
      return f;
    }
  }
  return std::nullopt;
}

bool quartz_ready_gate(Gate16 gate) {
  if (const SymbolicGate* g = gate.symbolic_gate()) {
    return quartz_family(g->family).has_value();
  }
  return std::find(READY_GATES.begin(), READY_GATES.end(), gate) != READY_GATES.end();
}

std::optional<Gate16> quartz_gate_named(std::string_view name) {
  for (const Gate16 g : READY_GATES) {
    if (g.display() == name) {
      return g;
    }
  }
  return std::nullopt;
}

namespace quartz_plan {

Plan plan_export(const ECCs& eccs, const QuartzReadyOptions& options) {
  Plan plan;
  QuartzReadySummary& s = plan.summary;
  // The gates that made classes be left out, grouped under their names (a symbolic family's gates
  // under the family's): classes counted once per name, names in the order of their first gate.
  std::vector<QuartzReadySummary::Unsupported> unsupported;
  std::vector<std::uint16_t> unsupported_order;  // per name: its least gate index
  std::vector<std::uint16_t> bad_gates;
  std::vector<bool> counted_gate;  // by gate index: counted in its name's `gates`
  std::vector<std::size_t> bad_names;
  std::vector<std::pair<Permut32, std::vector<std::uint32_t>>> groups;
  const Swaps no_swaps;
  std::vector<MemberView> members;
  const auto number_of = [&](std::size_t k) -> std::uint64_t {
    return options.class_numbers.empty() ? k : options.class_numbers[k];
  };
  for (std::size_t k = 0; k < eccs.size(); ++k) {
    const EccView ecc = eccs[k];
    if (ecc.size() < 2) {
      continue;
    }
    members.assign(ecc.begin(), ecc.end());
    bad_gates.clear();
    for (const MemberView& m : members) {
      for (const Instr32& i : m.instrs) {
        if (!quartz_ready_gate(i.gate) &&
            std::find(bad_gates.begin(), bad_gates.end(), i.gate.idx) == bad_gates.end()) {
          bad_gates.push_back(i.gate.idx);
        }
      }
    }
    if (!bad_gates.empty()) {
      ++s.skipped_classes;
      bad_names.clear();
      for (const std::uint16_t g : bad_gates) {
        const Gate16 gate{g};
        const SymbolicGate* sg = gate.symbolic_gate();
        const std::string name = sg != nullptr ? std::string(family_spec(sg->family).name) : gate.display();
        auto it = std::find_if(unsupported.begin(), unsupported.end(),
                               [&](const QuartzReadySummary::Unsupported& u) { return u.name == name; });
        if (it == unsupported.end()) {
          unsupported.push_back({name, 0, 0, sg != nullptr});
          unsupported_order.push_back(g);
          it = unsupported.end() - 1;
        }
        const auto at = static_cast<std::size_t>(it - unsupported.begin());
        unsupported_order[at] = std::min(unsupported_order[at], g);
        if (g >= counted_gate.size()) {
          counted_gate.resize(std::size_t{g} + 1);
        }
        if (!counted_gate[g]) {
          counted_gate[g] = true;
          ++it->gates;
        }
        if (std::find(bad_names.begin(), bad_names.end(), at) == bad_names.end()) {
          bad_names.push_back(at);
          ++it->classes;
        }
      }
      continue;
    }
    groups.clear();
    for (std::uint32_t j = 0; j < members.size(); ++j) {
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == members[j].perm; });
      if (it == groups.end()) {
        groups.push_back({members[j].perm, {j}});
      } else {
        it->second.push_back(j);
      }
    }
    std::uint64_t number = 0;
    for (const auto& [perm, group] : groups) {
      if (group.size() < 2) {
        continue;
      }
      PlannedEntry e{quartz_key(number_of(k), number++), static_cast<std::uint32_t>(k), false, {}, group, 1};
      for (const std::uint32_t j : group) {
        e.qubits = std::max(e.qubits, quartz_qubit_count(members[j].instrs, no_swaps));
        e.count_gates(members[j].instrs.size());
      }
      s.circuits += group.size();
      plan.entries.push_back(std::move(e));
    }
    if (options.swap_rules && groups.size() >= 2) {
      for (const auto& [perm, group] : groups) {
        PlannedEntry e{quartz_key(number_of(k), number++), static_cast<std::uint32_t>(k), true, perm.inv(), {}, 1};
        for (const MemberView& m : members) {
          const Swaps swaps = (e.relative_inv * m.perm).generate_swaps();
          e.qubits = std::max(e.qubits, quartz_qubit_count(m.instrs, swaps));
          e.count_gates(m.instrs.size() + swaps.size());
        }
        s.circuits += members.size();
        ++s.swap_entries;
        plan.entries.push_back(std::move(e));
      }
    }
    if (number == 0) {
      ++s.swap_only_classes;
    } else {
      ++s.classes;
    }
  }
  s.entries = plan.entries.size();
  std::vector<std::size_t> order(unsupported.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return unsupported_order[a] < unsupported_order[b]; });
  for (const std::size_t u : order) {
    s.unsupported.push_back(std::move(unsupported[u]));
  }
  // std::string compares as unsigned bytes, as the exact form orders its keys.
  std::sort(plan.entries.begin(), plan.entries.end(),
            [](const PlannedEntry& a, const PlannedEntry& b) { return a.key < b.key; });
  // Quartz tries rules in file order, and small rules first serve it best.
  std::stable_sort(plan.entries.begin(), plan.entries.end(), [](const PlannedEntry& a, const PlannedEntry& b) {
    return std::pair(a.min_gates, a.max_gates) < std::pair(b.min_gates, b.max_gates);
  });
  // In file order, so that "an earlier entry" is one the reader meets first.
  finish_symbols(plan, eccs);
  return plan;
}

}  // namespace quartz_plan

QuartzReadySummary quartz_ready_summary(const ECCs& eccs, const QuartzReadyOptions& options) {
  return quartz_plan::plan_export(eccs, options).summary;
}

}  // namespace varnok

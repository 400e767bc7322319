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

ClassPlanner::ClassPlanner(const QuartzReadyOptions& options) : swap_rules_(options.swap_rules) {}

std::size_t ClassPlanner::unsupported_index(Gate16 gate) {
  const SymbolicGate* sg = gate.symbolic_gate();
  const std::string name = sg != nullptr ? std::string(family_spec(sg->family).name) : gate.display();
  auto it = std::find_if(unsupported_.begin(), unsupported_.end(),
                         [&](const QuartzReadySummary::Unsupported& u) { return u.name == name; });
  if (it == unsupported_.end()) {
    unsupported_.push_back({name, 0, 0, sg != nullptr});
    unsupported_order_.push_back(gate.idx);
    it = unsupported_.end() - 1;
  }
  const auto at = static_cast<std::size_t>(it - unsupported_.begin());
  unsupported_order_[at] = std::min(unsupported_order_[at], gate.idx);
  if (gate.idx >= counted_gate_.size()) {
    counted_gate_.resize(std::size_t{gate.idx} + 1);
  }
  if (!counted_gate_[gate.idx]) {
    counted_gate_[gate.idx] = true;
    ++it->gates;
  }
  return at;
}

void ClassPlanner::add(std::span<const MemberView> members, std::uint32_t cls, std::uint64_t number,
                       std::vector<PlannedEntry>& out) {
  if (members.size() < 2) {
    return;
  }
  // A member with a gate Quartz lacks is left out on its own: the rest of its class still holds
  // rules Quartz can use (sx sx = x beside sxdg sxdg). The class goes only when fewer than two remain.
  kept_.clear();
  bad_names_.clear();
  for (std::uint32_t j = 0; j < members.size(); ++j) {
    bad_gates_.clear();
    for (const Instr32& i : members[j].instrs) {
      if (!quartz_ready_gate(i.gate) &&
          std::find(bad_gates_.begin(), bad_gates_.end(), i.gate.idx) == bad_gates_.end()) {
        bad_gates_.push_back(i.gate.idx);
      }
    }
    if (bad_gates_.empty()) {
      kept_.push_back(j);
      continue;
    }
    ++s_.skipped_members;
    member_names_.clear();
    for (const std::uint16_t g : bad_gates_) {
      const std::size_t at = unsupported_index(Gate16{g});
      if (std::find(member_names_.begin(), member_names_.end(), at) == member_names_.end()) {
        member_names_.push_back(at);
        ++unsupported_[at].members;
      }
      if (std::find(bad_names_.begin(), bad_names_.end(), at) == bad_names_.end()) {
        bad_names_.push_back(at);
      }
    }
  }
  if (kept_.size() < 2) {
    if (!bad_names_.empty()) {
      ++s_.skipped_classes;
      for (const std::size_t at : bad_names_) {
        ++unsupported_[at].classes;
      }
    }
    return;
  }
  groups_.clear();
  for (const std::uint32_t j : kept_) {
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g.first == members[j].perm; });
    if (it == groups_.end()) {
      groups_.push_back({members[j].perm, {j}});
    } else {
      it->second.push_back(j);
    }
  }
  const Swaps no_swaps;
  std::uint64_t group_number = 0;
  for (const auto& [perm, group] : groups_) {
    if (group.size() < 2) {
      continue;
    }
    PlannedEntry e{quartz_key(number, group_number++), cls, false, {}, group, 1};
    for (const std::uint32_t j : group) {
      e.qubits = std::max(e.qubits, quartz_qubit_count(members[j].instrs, no_swaps));
      e.count_gates(members[j].instrs.size());
    }
    s_.circuits += group.size();
    ++s_.entries;
    out.push_back(std::move(e));
  }
  if (swap_rules_ && groups_.size() >= 2) {
    for (const auto& [perm, group] : groups_) {
      PlannedEntry e{quartz_key(number, group_number++), cls, true, perm.inv(), kept_, 1};
      for (const std::uint32_t j : kept_) {
        const MemberView& m = members[j];
        const Swaps swaps = (e.relative_inv * m.perm).generate_swaps();
        e.qubits = std::max(e.qubits, quartz_qubit_count(m.instrs, swaps));
        e.count_gates(m.instrs.size() + swaps.size());
      }
      s_.circuits += kept_.size();
      ++s_.swap_entries;
      ++s_.entries;
      out.push_back(std::move(e));
    }
  }
  if (group_number == 0) {
    ++s_.swap_only_classes;
  } else {
    ++s_.classes;
  }
}

QuartzReadySummary ClassPlanner::summary() const {
  QuartzReadySummary s = s_;
  std::vector<std::size_t> order(unsupported_.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return unsupported_order_[a] < unsupported_order_[b]; });
  for (const std::size_t u : order) {
    s.unsupported.push_back(unsupported_[u]);
  }
  return s;
}

bool file_order_less(const PlannedEntry& a, const PlannedEntry& b) {
  // Quartz tries rules in file order, and small rules first serve it best; std::string compares
  // as unsigned bytes, as the exact form orders its keys.
  if (std::pair(a.min_gates, a.max_gates) != std::pair(b.min_gates, b.max_gates)) {
    return std::pair(a.min_gates, a.max_gates) < std::pair(b.min_gates, b.max_gates);
  }
  return a.key < b.key;
}

Plan plan_export(const ECCs& eccs, const QuartzReadyOptions& options) {
  Plan plan;
  ClassPlanner planner(options);
  std::vector<MemberView> members;
  for (std::size_t k = 0; k < eccs.size(); ++k) {
    const EccView ecc = eccs[k];
    members.assign(ecc.begin(), ecc.end());
    planner.add(members, static_cast<std::uint32_t>(k), options.class_numbers.empty() ? k : options.class_numbers[k],
                plan.entries);
  }
  plan.summary = planner.summary();
  // Keys are unique, so this is the order of the key sort followed by a stable sort by sizes.
  std::sort(plan.entries.begin(), plan.entries.end(), file_order_less);
  // In file order, so that "an earlier entry" is one the reader meets first.
  finish_symbols(plan, eccs);
  return plan;
}

}  // namespace quartz_plan

QuartzReadySummary quartz_ready_summary(const ECCs& eccs, const QuartzReadyOptions& options) {
  return quartz_plan::plan_export(eccs, options).summary;
}

}  // namespace varnok

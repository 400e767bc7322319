#include "optimize/optimizer.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "optimize/dag.h"
#include "optimize/passes.h"
#include "optimize/rules.h"
#include "optimize/search.h"
#include "optimize/unitary.h"
#include "util/error.h"

namespace varnok::opt {

namespace {

/// The op whose matrix is the adjoint of `op`'s (a rotation's adjoint is in its own family).
Op adjoint_op(Op op) {
  switch (op) {
    case Op::S:
      return Op::SDG;
    case Op::SDG:
      return Op::S;
    case Op::T:
      return Op::TDG;
    case Op::TDG:
      return Op::T;
    case Op::SX:
      return Op::SXDG;
    case Op::SXDG:
      return Op::SX;
    default:
      return op;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

CircuitCounts count_gates(const Circuit& circuit, const Cost& cost) {
  CircuitCounts c;
  for (const Gate& g : circuit.gates) {
    const OpInfo& info = op_info(g.op);
    if (info.fence) {
      continue;
    }
    ++c.gates;
    ++c.by_op[static_cast<unsigned>(g.op)];
    c.two_qubit += info.qubits == 2;
    c.t_count += g.op == Op::T || g.op == Op::TDG ||
                 ((g.op == Op::RZ || g.op == Op::U1) && Cost::odd_multiple_of_quarter_pi(g.angle[0]));
    c.cost += cost.gate(g.op, g.angle.data());
  }
  return c;
}

RuleIndex rules_for(const ECCs& eccs, const GateSet& set, RuleStats* stats) {
  GateSet allowed = set;
  for (unsigned i = 0; i < OP_COUNT; ++i) {
    if (set.contains(static_cast<Op>(i))) {
      allowed.add(adjoint_op(static_cast<Op>(i)));
    }
  }
  RuleSet all = rules_from_eccs(eccs, stats);
  const std::uint32_t foreign = all.ops_used() & ~allowed.mask();
  if (foreign != 0) {
    throw InvalidInput("the rules are for another gate set: they use " + op_list(foreign) + ", which " +
                       set.to_string() + " lacks");
  }
  if ((all.ops_used() & ~set.mask()) == 0) {
    return RuleIndex(std::move(all));
  }
  // Rules through an adjoint the target lacks could only ever produce gates it cannot run.
  RuleSet kept;
  for (std::size_t i = 0; i < all.size(); ++i) {
    bool inside = true;
    for (const auto side : {all.left(i), all.right(i)}) {
      for (const RuleGate& g : side) {
        inside = inside && set.contains(g.op);
      }
    }
    if (inside) {
      kept.add(all.rule(i), all.left(i), all.walk(i), all.right(i), all.binding(i));
    }
  }
  if (stats != nullptr) {
    stats->rules = kept.size();
  }
  return RuleIndex(std::move(kept));
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

OptimizeResult optimize(const Circuit& circuit, const RuleIndex& rules, const Cost& cost,
                        const OptimizeOptions& options) {
  if (options.coupling.qubits() > circuit.qubits()) {
    refuse("coupling: qubit " + std::to_string(options.coupling.qubits() - 1) + " is not in the circuit, which has " +
           std::to_string(circuit.qubits()) + " qubits");
  }
  const Coupling* coupling = options.coupling.restricts() ? &options.coupling : nullptr;
  const double start = process_cpu_seconds();
  OptimizeResult r;
  r.before = count_gates(circuit, cost);
  // Toffoli polarities are chosen on the whole circuit first, before it is cut.
  Circuit turned;
  const Circuit* source = &circuit;
  if (options.toffoli_polarity && !circuit.toffoli.empty()) {
    turned = circuit;
    r.toffolis_negated = choose_toffoli_polarities(turned);
    source = &turned;
  }
  const auto stop_requested = [&] { return options.stop != nullptr && options.stop->load(); };

  // No rewrite crosses a barrier, so the pieces between barriers on two or more qubits are
  // optimised apart; the graph of one piece then never holds such a barrier, whose per-wire nodes
  // would let a rewrite order gates on different wires against it.
  std::vector<Circuit> pieces;
  std::vector<Gate> cuts;
  Circuit piece;
  piece.qregs = circuit.qregs;
  piece.cregs = circuit.cregs;
  piece.barriers = circuit.barriers;
  for (const Gate& g : source->gates) {
    if (g.op == Op::BARRIER && g.q[0] < circuit.barriers.size() && circuit.barriers[g.q[0]].size() >= 2) {
      pieces.push_back(piece);
      cuts.push_back(g);
      piece.gates.clear();
    } else {
      piece.gates.push_back(g);
    }
  }
  pieces.push_back(std::move(piece));

  std::uint64_t rewrites = 0;
  double last_report = start;
  // The hook runs on this thread after every rewrite: it paces the progress calls, which may set the
  // stop flag (a pending Ctrl-C seen by the caller).
  const RewriteHook hook = [&](const Dag& d) {
    ++rewrites;
    if ((rewrites & 1023) != 0 || !options.progress) {
      return;
    }
    const double now = process_cpu_seconds();
    if (now - last_report < 0.2) {
      return;
    }
    last_report = now;
    options.progress({"greedy", cost.of(d), d.gate_count(), rewrites, now - start});
  };
  // A long one-qubit run collapses to at most three rotations, rotations on one parity merge across
  // cx and x networks, and a long block on two qubits needs at most three entangling gates, which no
  // rule of a few gates sees; what that uncovers goes to the rules again. Every pass rewrite lowers
  // the cost, so the loop ends.
  const auto reduce = [&](Dag& dag) {
    GreedyStats stats;
    const auto run_greedy = [&] {
      greedy(dag, rules, cost, &stats, options.progress ? hook : RewriteHook{}, options.stop, coupling);
      r.greedy.rewrites += stats.rewrites;
      r.greedy.identities += stats.identities;
    };
    run_greedy();
    while (!options.set.empty() && !stop_requested()) {
      std::uint64_t changed = 0;
      if (options.resynthesize) {
        const PassStats pass = resynthesize_one_qubit_runs(dag, options.set, cost);
        r.resynthesized += pass.rewrites;
        changed += pass.rewrites;
      }
      if (options.merge_rotations) {
        const PassStats pass = merge_rotations(dag, options.set, cost);
        r.rotations_merged += pass.rewrites;
        changed += pass.rewrites;
      }
      if (options.resynthesize_two_qubit) {
        const PassStats pass = resynthesize_two_qubit_blocks(dag, options.set, cost);
        r.blocks_resynthesized += pass.rewrites;
        changed += pass.rewrites;
      }
      if (changed == 0) {
        break;
      }
      run_greedy();
    }
  };

  std::size_t total_gates = 0;
  for (Circuit& p : pieces) {
    if (stop_requested()) {
      break;
    }
    Dag dag(p);
    reduce(dag);
    p = dag.to_circuit();
    total_gates += p.gates.size();
  }

  // The search's budget is work, not time: STEPS_PER_SECOND steps per budgeted CPU second (a little
  // below what one core does), so that a seed and thread count give the same circuit on every run and
  // machine; the steps follow from the budget alone, not from the time the phases before took. Time
  // still bounds it: the search ends when the budget is spent in CPU seconds, so a loaded machine
  // keeps to the budget (and gives up reproducibility) rather than run past it.
  constexpr double STEPS_PER_SECOND = 350000;
  const double left = options.budget - (process_cpu_seconds() - start);
  std::uint64_t steps_before = 0;
  for (std::size_t k = 0; k < pieces.size() && options.search && left > 0; ++k) {
    Circuit& p = pieces[k];
    if (stop_requested() || p.gates.size() < 2) {
      continue;
    }
    const double part =
        static_cast<double>(p.gates.size()) / static_cast<double>(std::max<std::size_t>(total_gates, 1));
    RewriteSearchOptions search;
    search.max_steps = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(options.budget * part * STEPS_PER_SECOND));
    search.budget_seconds = 0.95 * left * part + 0.02;  // what follows the search takes the rest
    search.seed = options.seed + 0x9E3779B97F4A7C15ull * k;
    search.threads = options.threads;
    search.stop = options.stop;
    search.set = options.set;
    search.pass_euler = options.resynthesize;
    search.pass_rotations = options.merge_rotations;
    search.pass_kak = options.resynthesize_two_qubit;
    search.coupling = coupling;
    if (options.progress) {
      search.progress = [&, steps_before](const RewriteSearchProgress& p) {
        options.progress({"search", p.best_cost, 0, steps_before + p.steps, process_cpu_seconds() - start});
      };
    }
    Dag dag(p);
    const RewriteSearchResult found = rewrite_search(dag, rules, cost, search);
    r.search_steps += found.steps;
    r.search_accepted += found.accepted + found.descents;
    r.search_rounds += found.rounds;
    r.search_pass_rewrites += found.pass_rewrites;
    steps_before += found.steps;
    // What the search left: one-qubit runs it brought together, and the rules' last reductions.
    if (!stop_requested()) {
      reduce(dag);
    }
    p = dag.to_circuit();
  }
  r.stopped = stop_requested();

  r.circuit.qregs = circuit.qregs;
  r.circuit.cregs = circuit.cregs;
  r.circuit.barriers = circuit.barriers;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    r.circuit.gates.insert(r.circuit.gates.end(), pieces[k].gates.begin(), pieces[k].gates.end());
    if (k < cuts.size()) {
      r.circuit.gates.push_back(cuts[k]);
    }
  }
  r.after = count_gates(r.circuit, cost);
  r.cpu_seconds = process_cpu_seconds() - start;
  return r;
}

bool verify_equal(const Circuit& a, const Circuit& b) {
  const auto gates_only = [](const Circuit& c) {
    return std::none_of(c.gates.begin(), c.gates.end(), [](const Gate& g) { return op_info(g.op).fence; });
  };
  if (a.qubits() == b.qubits() && a.qubits() <= 10 && gates_only(a) && gates_only(b)) {
    return unitaries_equal_up_to_phase(unitary(a), unitary(b), 1e-8);
  }
  return equal_up_to_phase(a, b);
}

OptimizeResult optimize_in_stages(const Circuit& circuit, const RuleIndex& rules, const Cost& cost,
                                  const OptimizeOptions& options) {
  const Circuit translated = to_gate_set(circuit, options.set);
  if (!options.stage || options.stage_rules == nullptr || options.stage_set.empty()) {
    return optimize(translated, rules, cost, options);
  }
  const double start = process_cpu_seconds();
  OptimizeOptions first = options;
  first.set = options.stage_set;
  first.stage_rules = nullptr;
  first.budget = options.budget / 2;
  const OptimizeResult a =
      optimize(to_gate_set(circuit, first.set), *options.stage_rules, Cost::two_qubit_first(), first);
  OptimizeOptions second = options;
  second.stage_rules = nullptr;
  second.toffoli_polarity = false;  // the first stage chose them
  second.budget = std::max(0.0, options.budget - (process_cpu_seconds() - start));
  OptimizeResult r = optimize(to_gate_set(a.circuit, options.set), rules, cost, second);
  r.before = count_gates(translated, cost);
  r.greedy.rewrites += a.greedy.rewrites;
  r.greedy.identities += a.greedy.identities;
  r.resynthesized += a.resynthesized;
  r.rotations_merged += a.rotations_merged;
  r.toffolis_negated += a.toffolis_negated;
  r.search_pass_rewrites += a.search_pass_rewrites;
  r.blocks_resynthesized += a.blocks_resynthesized;
  r.search_steps += a.search_steps;
  r.search_accepted += a.search_accepted;
  r.search_rounds += a.search_rounds;
  r.stopped = r.stopped || a.stopped;
  r.cpu_seconds = process_cpu_seconds() - start;
  return r;
}

void parse_passes(std::string_view text, OptimizeOptions& options) {
  const std::string_view t = trim(text);
  options.resynthesize = options.merge_rotations = options.toffoli_polarity = options.resynthesize_two_qubit =
      options.stage = t == "all";
  if (t == "all" || t == "none") {
    return;
  }
  std::string_view rest = t;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view name = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (name == "toffoli") {
      options.toffoli_polarity = true;
    } else if (name == "euler") {
      options.resynthesize = true;
    } else if (name == "rotations") {
      options.merge_rotations = true;
    } else if (name == "kak") {
      options.resynthesize_two_qubit = true;
    } else if (name == "stage") {
      options.stage = true;
    } else {
      throw InvalidInput("passes: unknown pass '" + std::string(name) +
                         "'; the passes are toffoli, euler, rotations, kak and stage, or all or none");
    }
  }
}

Cost parse_cost(std::string_view text) {
  const std::string_view t = trim(text);
  if (t == "gates") {
    return Cost::gates();
  }
  if (t == "two-qubit") {
    return Cost::two_qubit_first();
  }
  if (t == "t-count") {
    return Cost::t_count();
  }
  if (t.find('=') == std::string_view::npos) {
    throw InvalidInput("cost: expected gates, two-qubit, t-count or weights such as cx=10,rz=1, got '" +
                       std::string(text) + "'");
  }
  std::vector<std::pair<Op, std::int64_t>> weights;
  std::string_view rest = t;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      throw InvalidInput("cost: expected gate=weight, got '" + std::string(item) + "'");
    }
    const std::string_view name = trim(item.substr(0, eq));
    const std::string_view value = trim(item.substr(eq + 1));
    const std::optional<Op> op = op_named(name);
    if (!op || op_info(*op).fence) {
      throw InvalidInput("cost: unknown gate '" + std::string(name) + "'");
    }
    std::int64_t w = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), w);
    if (ec != std::errc{} || end != value.data() + value.size() || w < 0 || w > (std::int64_t{1} << 31)) {
      throw InvalidInput("cost: the weight of " + std::string(name) + " must be a whole number from 0 to 2^31, got '" +
                         std::string(value) + "'");
    }
    weights.emplace_back(*op, w);
  }
  return Cost::weights(weights);
}

}  // namespace varnok::opt

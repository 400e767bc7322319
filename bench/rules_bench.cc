// Rule matching figures: for each rule file given (binary ECC files, or Quartz JSON rule files such
// as `varnok generate --json` writes from the fixed-wire classes), the rules it makes, the trie, the
// cost of one step (every match at every place of one fixed random Nam circuit) with the index and
// without it (every rule tried on its own), and the greedy phase on that circuit. The same circuit is
// used for every file, so the step cost can be read against the rule count.
//
//   rules_bench [--gates N] [--qubits Q] [--seed S] [--unindexed-anchors K] FILE...
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "formats/ecc_files.h"
#include "formats/quartz_rules.h"
#include "optimize/cost.h"
#include "optimize/dag.h"
#include "optimize/greedy.h"
#include "optimize/match.h"
#include "optimize/rules.h"
#include "state/rng.h"

namespace {

using namespace varnok;
using namespace varnok::opt;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

/// Nam's gates: a third cx, the rest h, x and rz (half at multiples of π/4, half arbitrary).
Circuit random_nam(std::uint32_t qubits, std::size_t gates, std::uint64_t seed) {
  Rng64 rng(seed);
  Circuit c;
  c.qregs.push_back({"q", qubits});
  c.gates.reserve(gates);
  for (std::size_t i = 0; i < gates; ++i) {
    const auto q = static_cast<std::uint32_t>(rng.next_u64() % qubits);
    const auto r = static_cast<std::uint32_t>((q + 1 + rng.next_u64() % (qubits - 1)) % qubits);
    const std::uint64_t kind = rng.next_u64() % 12;
    Gate g{Op::H, {q, 0}, {}};
    if (kind < 4) {
      g.op = Op::CX;
      g.q[1] = r;
    } else if (kind < 6) {
      g.op = Op::H;
    } else if (kind < 7) {
      g.op = Op::X;
    } else if (kind < 10) {
      g.op = Op::RZ;
      g.angle[0] = std::numbers::pi / 4 * static_cast<double>(1 + rng.next_u64() % 7);
    } else {
      g.op = Op::RZ;
      g.angle[0] = static_cast<double>(rng.next_u64() % 1000000) * 1e-6 * 2 * std::numbers::pi;
    }
    c.gates.push_back(g);
  }
  return c;
}

ECCs load(const std::string& path) {
  const bool json = path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
  return json ? read_quartz_set(path) : from_postcard(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t ngates = 100000, unindexed_anchors = 2000;
  std::uint32_t nqubits = 16;
  std::uint64_t seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::strtoull(argv[++i], nullptr, 10);
    };
    if (a == "--gates") {
      ngates = value();
    } else if (a == "--qubits") {
      nqubits = static_cast<std::uint32_t>(value());
    } else if (a == "--seed") {
      seed = value();
    } else if (a == "--unindexed-anchors") {
      unindexed_anchors = value();
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() || nqubits < 2 || ngates == 0) {
    std::fprintf(stderr, "usage: rules_bench [--gates N] [--qubits Q>=2] [--seed S] [--unindexed-anchors K] FILE...\n");
    return 2;
  }
  const Circuit circuit = random_nam(nqubits, ngates, seed);
  std::printf("circuit: %zu random Nam gates on %u qubits (seed %llu)\n", ngates, nqubits,
              static_cast<unsigned long long>(seed));
  for (const std::string& path : files) {
    try {
      auto t = Clock::now();
      const ECCs eccs = load(path);
      const double load_s = seconds_since(t);
      t = Clock::now();
      RuleStats stats;
      RuleSet rules = rules_from_eccs(eccs, &stats);
      const double rules_s = seconds_since(t);
      t = Clock::now();
      const RuleIndex index(std::move(rules));
      const double index_s = seconds_since(t);
      std::printf("\n%s: %zu classes, %zu members\n", path.c_str(), stats.classes, stats.members);
      std::printf(
          "  rules loaded: %zu (ops %s; load %.2f s, rules %.2f s, trie %.2f s with %zu nodes; left out: %zu "
          "members with other gates, %zu empty left, %zu disconnected left, %zu underdetermined, %zu extra right "
          "qubits, %zu same sides, %zu duplicates)\n",
          stats.rules, op_list(index.rules().ops_used()).c_str(), load_s, rules_s, index_s, index.trie_nodes(),
          stats.skipped_members, stats.empty_left, stats.disconnected_left, stats.underdetermined,
          stats.extra_right_qubits, stats.same_sides, stats.duplicates);
      const Dag dag(circuit);
      Matcher matcher(index);
      // One step, a few times for a stable figure.
      std::uint64_t matches = 0;
      double best = 1e100;
      for (int rep = 0; rep < 3; ++rep) {
        matches = 0;
        t = Clock::now();
        for (std::uint32_t id = dag.first(); id != Dag::NIL; id = dag.node(id).order_next) {
          matches += matcher.matches_at(dag, id).size();
        }
        best = std::min(best, seconds_since(t));
      }
      std::printf("  step (all matches at all %zu places): %.1f ms, %llu matches, %.2f M matches/s, %.0f ns/place\n",
                  ngates, best * 1e3, static_cast<unsigned long long>(matches),
                  static_cast<double>(matches) / best / 1e6, best / static_cast<double>(ngates) * 1e9);
      // Without the index, on the first anchors only, scaled to the whole circuit.
      std::uint64_t unindexed_matches = 0, indexed_matches = 0;
      std::size_t anchors = 0;
      t = Clock::now();
      for (std::uint32_t id = dag.first(); id != Dag::NIL && anchors < unindexed_anchors;
           id = dag.node(id).order_next, ++anchors) {
        unindexed_matches += matcher.matches_at_unindexed(dag, id).size();
      }
      const double unindexed_s = seconds_since(t);
      anchors = 0;
      for (std::uint32_t id = dag.first(); id != Dag::NIL && anchors < unindexed_anchors;
           id = dag.node(id).order_next, ++anchors) {
        indexed_matches += matcher.matches_at(dag, id).size();
      }
      std::printf(
          "  without the index (each rule tried alone, first %zu places): %.0f ns/place, %.0fx the indexed "
          "step; same matches: %s\n",
          anchors, unindexed_s / static_cast<double>(anchors) * 1e9,
          (unindexed_s / static_cast<double>(anchors)) / (best / static_cast<double>(ngates)),
          unindexed_matches == indexed_matches ? "yes" : "NO");
      for (const auto& [name, cost] :
           {std::pair{"gates", Cost::gates()}, std::pair{"two-qubit first", Cost::two_qubit_first()}}) {
        GreedyStats g;
        Dag work(circuit);
        t = Clock::now();
        greedy(work, index, cost, &g);
        const double greedy_s = seconds_since(t);
        const Circuit out = work.to_circuit();
        std::printf(
            "  greedy (%s): %.2f s, %zu -> %zu gates, %llu rewrites, %llu identities removed, %llu anchors, "
            "%llu sweeps; peak RSS so far %.0f MB\n",
            name, greedy_s, circuit.gates.size(), out.gates.size(), static_cast<unsigned long long>(g.rewrites),
            static_cast<unsigned long long>(g.identities), static_cast<unsigned long long>(g.anchors),
            static_cast<unsigned long long>(g.sweeps), peak_rss_mb());
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), e.what());
      return 1;
    }
  }
  return 0;
}

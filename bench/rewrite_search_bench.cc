// The optimiser's search phase on Nam circuits: gates after the greedy phase, then after the search at
// 1, 5 and 10 CPU-seconds (read from one run's progress reports), steps per second, for a random
// circuit and a Toffoli ladder (each Toffoli in Nam's gates), at about 10^3 and 10^5 gates.
//
//   rewrite_search_bench [--threads T] [--budget S] [--seed S] [--sizes A,B] [--window W]
//                        [--steps-per-gate K] [--temperature X] RULE_FILE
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
#include "optimize/greedy.h"
#include "optimize/match.h"
#include "optimize/rules.h"
#include "optimize/search.h"
#include "state/rng.h"

namespace {

using namespace varnok;
using namespace varnok::opt;
using Clock = std::chrono::steady_clock;

// Gate mix from a draw out of 12: 0 to 3 give CX (a third), 4 and 5 give H, 6 gives X, 7 to 9 give
// RZ at k·π/4 with k from 1 to 7, and 10 and 11 give RZ at an angle in [0, 2π) in steps of
// 2π·1e-6.
Circuit random_nam(std::uint32_t qubits, std::size_t gates, std::uint64_t seed) {
  Rng64 rng(seed);
  Circuit c;
  c.qregs.push_back({"q", qubits});
  for (std::size_t i = 0; i < gates; ++i) {
    const auto q = static_cast<std::uint32_t>(rng.next_u64() % qubits);
    // Adds an offset m from 0..qubits-2 to q+1 modulo qubits, so r is never q. For example, qubits
    // 8, q 7 and m 0 give r 0. qubits must be at least 2.
    const auto r = static_cast<std::uint32_t>((q + 1 + rng.next_u64() % (qubits - 1)) % qubits);
    const std::uint64_t kind = rng.next_u64() % 12;
    // Starts as H on q with the second qubit 0. Only the CX case fills in the second qubit.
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

/// Toffolis on (i, i+1, i+2) up the qubits and back, each in the usual 15 Nam gates.
Circuit toffoli_ladder(std::uint32_t qubits, std::size_t gates) {
  Circuit c;
  c.qregs.push_back({"q", qubits});
  const double t = std::numbers::pi / 4;
  auto h = [&](std::uint32_t q) { c.gates.push_back(Gate{Op::H, {q, 0}, {}}); };
  auto rz = [&](std::uint32_t q, double a) { c.gates.push_back(Gate{Op::RZ, {q, 0}, {a, 0, 0}}); };
  auto cx = [&](std::uint32_t a, std::uint32_t b) { c.gates.push_back(Gate{Op::CX, {a, b}, {}}); };
  std::size_t k = 0;
  // Only whole 15-gate blocks are added, so the result has the largest multiple of 15 not above
  // gates. For example, 1000 gives 66 blocks, which is 990 gates.
  while (c.gates.size() + 15 <= gates) {
    // span counts the starting qubits that leave room for i+1 and i+2, so qubits must be at least
    // 3 for span to be positive.
    const std::uint32_t span = qubits - 2;
    // Within each run of span steps, i climbs 0..span-1 and then falls back. With 8 qubits, span
    // is 6: k 0..5 gives i 0..5, and k 6..11 gives i 5..0.
    const std::uint32_t i = (k / span) % 2 == 0 ? k % span : span - 1 - k % span;
    ++k;
    // a and b are the two controls and d is the target.
    const std::uint32_t a = i, b = i + 1, d = i + 2;
    h(d);
    cx(b, d);
    rz(d, -t);
    cx(a, d);
    rz(d, t);
    cx(b, d);
    rz(d, -t);
    cx(a, d);
    rz(b, t);
    rz(d, t);
    h(d);
    cx(a, b);
    rz(a, t);
    rz(b, -t);
    cx(a, b);
  }
  return c;
}

std::size_t two_qubit(const Circuit& c) {
  std::size_t n = 0;
  for (const Gate& g : c.gates) {
    // Counts gates whose op takes two qubits and is not a fence.
    n += op_info(g.op).qubits == 2 && !op_info(g.op).fence;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults: one thread, a 10-second budget and sizes of 1000 and 100000 gates. Every other field
  // of RewriteSearchOptions keeps its own default.
  RewriteSearchOptions base;
  base.threads = 1;
  double budget = 10;
  std::vector<std::size_t> sizes{1000, 100000};
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the current option and advances i past it. If there is none, it
    // exits with status 2.
    auto value = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::string(argv[++i]);
    };
    if (a == "--threads") {
      base.threads = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--budget") {
      budget = std::stod(value());
    } else if (a == "--seed") {
      base.seed = std::stoull(value());
    } else if (a == "--window") {
      base.window_gates = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--steps-per-gate") {
      base.steps_per_gate = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--temperature") {
      base.temperature = std::stod(value());
    } else if (a == "--radius") {
      base.descent_radius = static_cast<unsigned>(std::stoul(value()));
    } else if (a == "--sizes") {
      sizes.clear();
      const std::string v = value();
      // Splits on commas. For example, "1000,5000" gives p 0 and q 4, which yields 1000, then p 5
      // and q npos, which yields 5000 and ends the loop.
      for (std::size_t p = 0; p < v.size();) {
        const std::size_t q = v.find(',', p);
        sizes.push_back(std::stoull(v.substr(p, q == std::string::npos ? std::string::npos : q - p)));
        p = q == std::string::npos ? v.size() : q + 1;
      }
    } else {
      // Any argument that is not an option is taken as the rule file, and the last one wins.
      file = a;
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: rewrite_search_bench [options] RULE_FILE\n");
    return 2;
  }
  // A .json suffix selects the Quartz JSON reader. Any other name is read as a postcard ECC file.
  const bool json = file.size() >= 5 && file.compare(file.size() - 5, 5, ".json") == 0;
  const RuleIndex index(rules_from_eccs(json ? read_quartz_set(file) : from_postcard(file)));
  std::printf("%s: %zu rules; budget %.0f CPU-s, %u thread(s), windows of %u, %u steps per gate, temperature %g\n",
              file.c_str(), index.rules().size(), budget, base.threads, base.window_gates, base.steps_per_gate,
              base.temperature);
  const Cost cost = Cost::gates();
  for (const std::size_t size : sizes) {
    for (const bool random : {true, false}) {
      // At 10^4 gates and above, the random circuit uses 16 qubits and the ladder 40. The random
      // circuit's seed is fixed at 1, so rows are reproducible.
      const Circuit in =
          random ? random_nam(size >= 10000 ? 16 : 8, size, 1) : toffoli_ladder(size >= 10000 ? 40 : 8, size);
      const auto t0 = Clock::now();
      // The search starts from the greedy result, not from the input circuit.
      const Circuit start = greedy(in, index, cost);
      const double greedy_s = std::chrono::duration<double>(Clock::now() - t0).count();
      // −1 marks a checkpoint not yet reached. If the search ends before 1 or 5 CPU-seconds, that
      // column prints −1.
      std::vector<std::pair<double, std::int64_t>> marks{{1, -1}, {5, -1}};
      RewriteSearchOptions o = base;
      o.budget_seconds = budget;
      // The first report at or past each checkpoint records best_cost there. Later reports leave
      // it unchanged because c is no longer negative.
      o.progress = [&](const RewriteSearchProgress& p) {
        for (auto& [at, c] : marks) {
          if (c < 0 && p.cpu_seconds >= at) {
            c = p.best_cost;
          }
        }
      };
      const RewriteSearchResult r = rewrite_search(start, index, cost, o);
      std::printf(
          "%-15s %6zu gates (%5zu cx) | greedy %6zu (%5zu cx) in %.2f s | search: 1 s %6lld, 5 s %6lld, end %6zu "
          "(%5zu cx) after %.1f CPU-s (%.1f wall-s), %llu rounds, %.0f steps/CPU-s, %llu accepted, %llu descents\n",
          random ? "random Nam" : "Toffoli ladder", in.gates.size(), two_qubit(in), start.gates.size(),
          two_qubit(start), greedy_s, static_cast<long long>(marks[0].second), static_cast<long long>(marks[1].second),
          r.circuit.gates.size(), two_qubit(r.circuit), r.cpu_seconds, r.wall_seconds,
          static_cast<unsigned long long>(r.rounds), static_cast<double>(r.steps) / r.cpu_seconds,
          static_cast<unsigned long long>(r.accepted), static_cast<unsigned long long>(r.descents));
      // Flushing after each row shows results at once, since each size can take the whole budget.
      std::fflush(stdout);
    }
  }
  return 0;
}

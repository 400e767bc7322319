// Raw ECC search figures for one configuration: classes, counters, wall time, evaluation rate,
// peak memory, and the bytes the map spends per cell and per class. Run one configuration per
// process so that the peak resident size belongs to it alone.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "circuit/gate.h"
#include "formats/ecc_files.h"
#include "formats/quartz_rules.h"
#include "search/eccs.h"
#include "search/raw_eccs.h"
#include "state/evaluator.h"
#include "state/rng.h"
#include "util/thread_pool.h"

namespace {

using namespace varnok;

// Treats ru_maxrss as kilobytes. The value is the process's peak resident size so far, so it never
// decreases.
double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

/// Single-thread evaluations per second on the circuits the search itself evaluates: a creator of
/// a queued class followed by one instruction.
double baseline_rate(const Evaluator& ev, const RawECCs& map, const std::vector<Instr32>& instrs,
                     std::size_t max_size) {
  // Rebuilds circuits the way the search extends a class: member 0 of a class, in order, followed
  // by one instruction. The instruction is picked round-robin, and at most 20000 circuits are
  // collected, from classes whose size is below max_size.
  std::vector<std::vector<Instr32>> circuits;
  std::size_t k = 0;
  map.for_each_class([&](const ClassView& c) {
    if (c.size() < max_size && circuits.size() < 20000) {
      std::vector<Instr32> circ = map.arena().in_order(c.member(0).circ);
      circ.push_back(instrs[k++ % instrs.size()]);
      circuits.push_back(std::move(circ));
    }
  });
  Evaluation out;
  std::uint64_t sink = 0, n = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  // Repeats whole passes until at least one second has elapsed. The rate counts every evaluation
  // made.
  do {
    for (const auto& c : circuits) {
      ev.evaluate_into(c, out);
      sink += out.key.hash_value();
      ++n;
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < 1.0);
  // Comparing sink makes the hashes observable, so the evaluations cannot be optimised away.
  if (sink == 42) {
    std::puts("");
  }
  return static_cast<double>(n) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: search_bench NQUBITS GATES(comma-separated) MAX_SIZE\n");
    return 2;
  }
  const unsigned nqubits = static_cast<unsigned>(std::atoi(argv[1]));
  std::vector<Gate16> gs;
  // Consumes gate names from the front of the list. For example, "h,cx" yields "h", then "cx",
  // then an empty string that ends the loop.
  for (std::string names = argv[2]; !names.empty();) {
    const std::size_t comma = names.find(',');
    const std::string name = names.substr(0, comma);
    gs.push_back(*Gate16::from_name(name));
    names = comma == std::string::npos ? "" : names.substr(comma + 1);
  }
  const std::size_t max_size = static_cast<std::size_t>(std::atoi(argv[3]));
  Rng64 rng(2024);
  const Evaluator ev = Evaluator::from_random(nqubits, rng);
  const std::vector<Instr32> instrs = generate_instructions(gs, nqubits);
  // The peak taken before the search is later subtracted from the peak after it, so
  // rss_bytes_per_class reflects only growth during the search.
  const double rss_before = peak_rss_mb();

  const auto start = std::chrono::steady_clock::now();
  const SearchResult r = search(ev, instrs, max_size);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = peak_rss_mb();

  const double classes = static_cast<double>(r.map.size());
  const double cells = static_cast<double>(r.map.arena().cell_count());
  // The map's structural bytes are the class index plus the records plus one AliasCell per arena
  // cell. Dividing by the class count gives map_bytes_per_class.
  const double structure =
      static_cast<double>(r.map.classes().index_bytes() + r.map.classes().record_bytes()) + cells * sizeof(AliasCell);
  std::printf(
      "threads=%zu classes=%.0f counters=[%llu,%llu,%llu] wall_s=%.3f evals_per_s=%.3g peak_mb=%.1f "
      "cells=%.0f bytes_per_cell=%zu map_bytes_per_class=%.1f rss_bytes_per_class=%.1f",
      pool_size(), classes, static_cast<unsigned long long>(r.counters[0]),
      static_cast<unsigned long long>(r.counters[1]), static_cast<unsigned long long>(r.counters[2]), wall,
      static_cast<double>(r.counters[1]) / wall, peak, cells, sizeof(AliasCell), structure / classes,
      (peak - rss_before) * 1024 * 1024 / classes);
  // The single-core baseline is measured only when this variable is set, after the search's
  // figures have been taken.
  if (std::getenv("SEARCH_BENCH_BASELINE") != nullptr) {
    std::printf(" baseline_evals_per_s_1core=%.3g", baseline_rate(ev, r.map, instrs, max_size));
  }
  // The variable names a directory that receives the JSON and postcard dumps. They are timed,
  // measured and then deleted.
  if (const char* dir = std::getenv("SEARCH_BENCH_FILES")) {
    // What follows the search on the way to files: it should stay small next to the search.
    const auto seconds_since = [](std::chrono::steady_clock::time_point t) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    const auto size_of = [](const std::string& path) {
      struct stat st{};
      // A failed stat returns −1, which prints as a negative size.
      return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1LL;
    };
    auto t = std::chrono::steady_clock::now();
    const ECCs eccs = simplify(r.map);
    const double simplify_s = seconds_since(t);
    const std::string json = std::string(dir) + "/search_bench.json", bin = std::string(dir) + "/search_bench.bin";
    t = std::chrono::steady_clock::now();
    dump_quartz(eccs, json);
    const double quartz_s = seconds_since(t);
    t = std::chrono::steady_clock::now();
    dump_postcard(eccs, bin);
    const double postcard_s = seconds_since(t);
    std::printf(" simplify_s=%.3f eccs_mb=%.1f dump_quartz_s=%.3f json_mb=%.1f dump_postcard_s=%.3f postcard_mb=%.1f",
                simplify_s, static_cast<double>(eccs.storage_bytes()) / 1e6, quartz_s,
                static_cast<double>(size_of(json)) / 1e6, postcard_s, static_cast<double>(size_of(bin)) / 1e6);
    // The dumps are removed only after both sizes have been read.
    std::remove(json.c_str());
    std::remove(bin.c_str());
  }
  std::printf("\n");
  return 0;
}

// Evaluation throughput on one core, and heap allocations per evaluation in the steady state
// (counted through a replaced global operator new).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "circuit/gate.h"
#include "circuit/instr.h"
#include "state/evaluator.h"
#include "state/rng.h"

namespace {
// Incremented by the replaced operator new below. Deltas around single evaluate_into calls give
// the per-evaluation allocation counts.
std::uint64_t g_allocations = 0;  // the benchmark is single-threaded
}

void* operator new(std::size_t size) {
  ++g_allocations;
  // A zero-byte request becomes one byte so that malloc's possible null for size 0 is not taken as
  // failure.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// Array forms forward to the counted scalar form, and every delete form frees with free to match
// malloc.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace varnok;

std::vector<std::vector<Instr32>> random_circuits(Rng64& rng, unsigned nqubits, unsigned ngates, std::size_t count) {
  std::vector<std::vector<Instr32>> out(count);
  for (auto& circuit : out) {
    for (unsigned g = 0; g < ngates; ++g) {
      // Kind is uniform over three cases: 0 gives H, 1 gives T, and 2 gives CX on two distinct
      // qubits. So about a third of the gates are CX.
      const unsigned kind = static_cast<unsigned>(rng.next_u64() % 3);
      const auto a = static_cast<std::uint8_t>(rng.next_u64() % nqubits);
      if (kind == 2) {
        auto b = static_cast<std::uint8_t>(rng.next_u64() % (nqubits - 1));
        // b is drawn from nqubits-1 values and shifted past a, so it never equals a. This needs
        // nqubits of at least 2.
        b = static_cast<std::uint8_t>(b >= a ? b + 1 : b);
        const std::uint8_t q[] = {a, b};
        circuit.push_back(Instr32::create(gates::CX, q));
      } else {
        const std::uint8_t q[] = {a};
        circuit.push_back(Instr32::create(kind == 0 ? gates::H : gates::T, q));
      }
    }
  }
  return out;
}

void run(const char* label, unsigned nqubits, unsigned ngates, std::size_t count, double min_seconds) {
  // EVALUATOR_BENCH_ROUNDS=N: a fixed amount of work instead of a fixed time, for instruction counts
  // under callgrind that compare between builds.
  const char* rounds_env = std::getenv("EVALUATOR_BENCH_ROUNDS");
  // strtoull returns 0 for text it cannot parse, and 0, like an unset variable, selects the timed
  // mode.
  const std::uint64_t fixed_rounds = rounds_env != nullptr ? std::strtoull(rounds_env, nullptr, 10) : 0;
  Rng64 rng(12345 + nqubits);
  // The evaluator consumes the generator first, so the circuits drawn afterwards depend on this
  // order as well as on the seed.
  const Evaluator ev = Evaluator::from_random(nqubits, rng);
  const auto circuits = random_circuits(rng, nqubits, ngates, count);
  // A single Evaluation is reused across all calls, so the steady state measures evaluate_into
  // refilling storage that already exists.
  Evaluation out;

  // Warm-up: sizes the reused storage, the per-thread scratch and the shared tables.
  std::uint64_t single = 0, passes = 0;
  for (const auto& c : circuits) {
    ev.evaluate_into(c, out);
    // Counts once how many circuits yield exactly one permutation entry. Later single × rounds
    // serves as the number of such evaluations, which relies on the same circuits and evaluator
    // being replayed each round.
    single += out.perms.size() == 1;
  }

  // Steady state: allocations counted separately for circuits with one permutation pair.
  std::uint64_t allocs_single = 0, allocs_all = 0, evals = 0;
  std::uint64_t checksum = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    for (const auto& c : circuits) {
      // The allocation delta is taken around each call on its own, so it can be credited to the
      // single-pair total when out.perms has one entry.
      const std::uint64_t before = g_allocations;
      ev.evaluate_into(c, out);
      const std::uint64_t used = g_allocations - before;
      allocs_all += used;
      if (out.perms.size() == 1) {
        allocs_single += used;
      }
      passes += out.perms.size();
      checksum += out.key.re()[0].precise_image();
      ++evals;
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (fixed_rounds != 0 ? evals < fixed_rounds * count : elapsed < min_seconds);

  // This division is exact because evals only grows in whole rounds of count.
  const std::uint64_t rounds = evals / count;
  std::printf(
      "%-34s %10.0f evals/s  %8.3f us/eval  allocs/eval: %.3f (single-pair circuits: %.3f)  "
      "single-pair: %4.1f%%  pairs/eval: %.2f  [%llx]\n",
      label, static_cast<double>(evals) / elapsed, elapsed * 1e6 / static_cast<double>(evals),
      static_cast<double>(allocs_all) / static_cast<double>(evals),
      single == 0 ? 0.0 : static_cast<double>(allocs_single) / static_cast<double>(single * rounds),
      100.0 * static_cast<double>(single) / static_cast<double>(count),
      static_cast<double>(passes) / static_cast<double>(evals), static_cast<unsigned long long>(checksum & 0xfff));
}

void run_empty(unsigned nqubits) {
  Rng64 rng(99);
  const Evaluator ev = Evaluator::from_random(nqubits, rng);
  Evaluation out;
  // This untimed call sizes the storage, and the three calls after it are averaged.
  ev.evaluate_into({}, out);
  const auto start = std::chrono::steady_clock::now();
  const int reps = 3;
  for (int i = 0; i < reps; ++i) {
    ev.evaluate_into({}, out);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
  std::printf("empty circuit, %u qubits: %zu backward passes (every ordering ties), %.2f ms per evaluation\n", nqubits,
              out.perms.size(), s * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  // `evaluator_bench N` runs only the configuration of N qubits (for profiling one of them).
  const unsigned only = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
  const auto wanted = [&](unsigned n) { return only == 0 || only == n; };
  std::printf("Evaluator, one core; random circuits of gates from {h, t, cx}\n");
  if (wanted(3))
    run("3 qubits, 4 gates", 3, 4, 4096, 1.0);
  if (wanted(5))
    run("5 qubits, 6 gates", 5, 6, 4096, 1.0);
  if (wanted(8))
    run("8 qubits, 6 gates", 8, 6, 512, 1.0);
  if (wanted(5))
    run_empty(5);
  if (wanted(8))
    run_empty(8);
  return 0;
}

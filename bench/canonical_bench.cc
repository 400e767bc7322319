// Canonicalisation throughput of identity circuits on one core (the prover's innermost step), with
// and without the randomized identity check, and heap allocations per canonicalisation once warm
// (counted through a replaced global operator new).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "identity/circ.h"
#include "identity/identity_circ.h"
#include "state/rng.h"

namespace {
// Every call of the replaced operator new below increments this. measure() only uses the
// difference taken around a pass, never the absolute value.
std::uint64_t g_allocations = 0;  // the benchmark is single-threaded
}

// Replacing the global throwing operator new counts every scalar allocation in the program. A
// zero-byte request is raised to one byte, because malloc(0) may return null, and that would be
// mistaken for failure.
void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// Forwards to the scalar form, so each array allocation is counted once.
void* operator new[](std::size_t size) { return operator new(size); }
// The memory came from malloc, so every delete form, sized or not, must release it with free; the
// size argument is ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace varnok;

/// Identities a + inverse(a) for random a of `half` gates from {h, x, s, t, tdg, cx, cz}, with a
/// random trailing permutation.
std::vector<Circ> random_identities(Rng64& rng, unsigned nqubits, unsigned half, std::size_t count) {
  const Gate16 one[] = {gates::H, gates::X, gates::S, gates::T, gates::TDG};
  const Gate16 two[] = {gates::CX, gates::CZ};
  const auto& perms = Permut32::all(static_cast<std::uint8_t>(nqubits));
  std::vector<Circ> out;
  for (std::size_t k = 0; k < count; ++k) {
    std::vector<Instr32> instrs;
    for (unsigned g = 0; g < half; ++g) {
      // Picks a target qubit uniformly from 0..nqubits-1. In each gate slot a coin flip chooses a
      // two-qubit gate or a one-qubit gate.
      const auto a = static_cast<std::uint8_t>(rng.next_u64() % nqubits);
      if (rng.next_u64() % 2 == 0) {
        // Draws from nqubits-1 values and steps over a, so b never equals a. For example, with
        // nqubits 3 and a 1, the draws 0 and 1 become 0 and 2. nqubits must be at least 2, or the
        // modulus is zero.
        auto b = static_cast<std::uint8_t>(rng.next_u64() % (nqubits - 1));
        b = static_cast<std::uint8_t>(b >= a ? b + 1 : b);
        const std::uint8_t q[] = {a, b};
        instrs.push_back(Instr32::create(two[rng.next_u64() % 2], q));
      } else {
        const std::uint8_t q[] = {a};
        instrs.push_back(Instr32::create(one[rng.next_u64() % 5], q));
      }
    }
    const Circ a = Circ::create(std::move(instrs), perms[rng.next_u64() % perms.size()]);
    // The output circuit has 2*half instructions: a followed by a.inverse().
    out.push_back(a + a.inverse());
  }
  return out;
}

template <class F>
void measure(const char* label, const std::vector<Circ>& inputs, F&& canonicalise) {
  // Folding every hash into a checksum that is printed keeps the canonicalisation calls from being
  // optimised away.
  std::uint64_t checksum = 0;
  // This untimed first pass takes the one-off allocations, so the counted passes show only
  // steady-state allocations.
  for (const Circ& c : inputs) {  // warm-up: per-thread scratch, gate adjoints, tables
    checksum += canonicalise(c);
  }
  std::vector<double> rates;
  std::uint64_t allocs = 0, runs = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const std::uint64_t before = g_allocations;
    const auto start = std::chrono::steady_clock::now();
    for (const Circ& c : inputs) {
      checksum += canonicalise(c);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Allocations are summed over all five passes and divided by runs (5 × inputs.size()), which
    // gives a mean per canonicalisation.
    allocs += g_allocations - before;
    runs += inputs.size();
    rates.push_back(static_cast<double>(inputs.size()) / s);
  }
  // After sorting the five rates, index 2 is the median, 0 the minimum and 4 the maximum.
  std::sort(rates.begin(), rates.end());
  std::printf("%-44s median %9.0f /s  (min %9.0f, max %9.0f)  allocs/canonicalisation: %.2f  [%llx]\n", label, rates[2],
              rates[0], rates[4], static_cast<double>(allocs) / static_cast<double>(runs),
              static_cast<unsigned long long>(checksum & 0xfff));
}

void run(unsigned nqubits, unsigned ngates, std::size_t count) {
  // The seed depends on nqubits, so each configuration is reproducible and gets its own inputs.
  Rng64 rng(4242 + nqubits);
  // ngates/2 is the length of a, so for example 6 gates gives an a of 3 instructions and
  // identities of 6.
  const std::vector<Circ> inputs = random_identities(rng, nqubits, ngates / 2, count);
  char label[96];
  std::snprintf(label, sizeof label, "%u qubits, %u gates, with identity check", nqubits, ngates);
  // Both variants run on the same inputs, so the two rows compare only the identity check.
  measure(label, inputs, [](const Circ& c) { return c.rotate_representative().hash_value(); });
  std::snprintf(label, sizeof label, "%u qubits, %u gates, without identity check", nqubits, ngates);
  measure(label, inputs, [](const Circ& c) { return c.rotate_representative_unchecked().hash_value(); });
}

}  // namespace

int main() {
  std::printf("rotate_representative, one core, median of 5 passes over random identities a + inverse(a)\n");
  run(3, 6, 4000);
  run(4, 8, 1000);
  return 0;
}

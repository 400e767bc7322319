// Micro-benchmarks of the packed core values. Prints nanoseconds per operation.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "circuit/gate.h"
#include "circuit/instr.h"
#include "circuit/permutation.h"
#include "util/qreal.h"
#include "util/siphash.h"

namespace {

template <class F>
double ns_per_op(std::size_t ops, F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  const auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(ops);
}

// Each benchmark stores its accumulator here. The volatile write keeps the loops' results
// observable, so the compiler cannot remove them.
volatile std::uint64_t sink;

}  // namespace

int main() {
  using namespace varnok;
  const auto& perms = Permut32::all(8);
  const std::size_t n = perms.size();

  double t = ns_per_op(n * 64, [&] {
    std::uint64_t acc = 0;
    for (int rep = 0; rep < 64; ++rep) {
      // Starting j at rep changes the partner of each i on every repetition.
      std::size_t j = static_cast<std::size_t>(rep);
      for (std::size_t i = 0; i < n; ++i) {
        acc += (perms[i] * perms[j]).raw;
        // Advances j by 7 modulo n using a subtraction instead of a division, which keeps j below
        // n as long as n exceeds 7.
        j = j + 7 < n ? j + 7 : j + 7 - n;
      }
    }
    sink = acc;
  });
  std::printf("permutation compose (len 8):      %6.2f ns/op\n", t);

  t = ns_per_op(n * 64, [&] {
    std::uint64_t acc = 0;
    for (int rep = 0; rep < 64; ++rep) {
      for (std::size_t i = 0; i < n; ++i) {
        acc += perms[i].inv().raw;
      }
    }
    sink = acc;
  });
  std::printf("permutation inverse (len 8):      %6.2f ns/op\n", t);

  const std::uint8_t q01[] = {0, 1};
  // One fixed CX on qubits 0 and 1 is relabelled by every permutation, and the keys are summed.
  const Instr32 cx = Instr32::create(gates::CX, q01);
  t = ns_per_op(n * 16, [&] {
    std::uint64_t acc = 0;
    for (int rep = 0; rep < 16; ++rep) {
      for (std::size_t i = 0; i < n; ++i) {
        acc += cx.apply_permutation(perms[i]).key();
      }
    }
    sink = acc;
  });
  std::printf("instruction relabel:              %6.2f ns/op\n", t);

  std::vector<Qreal> amps(1 << 12);
  for (std::size_t i = 0; i < amps.size(); ++i) {
    amps[i] = Qreal(0.001 * static_cast<double>(i));
  }
  const std::size_t hash_reps = 2000;
  // ops is hash_reps × 4096, so the figure is per hashed amplitude, not per finished hash.
  t = ns_per_op(hash_reps * amps.size(), [&] {
    std::uint64_t acc = 0;
    for (std::size_t rep = 0; rep < hash_reps; ++rep) {
      // A fresh hasher in each repetition makes every repetition hash the whole vector and finish
      // once.
      SipHasher13 h;
      for (const Qreal& a : amps) {
        a.hash(h);
      }
      acc += h.finish();
    }
    sink = acc;
  });
  std::printf("quantised-real hashing:           %6.2f ns/amplitude\n", t);
  return 0;
}

// A uniform 64-bit random source seeded from operating-system entropy (xoshiro256**).
#pragma once

#include <cstdint>

namespace varnok {

class Rng64 {
 public:
  /// Seeded from the operating system's entropy source.
  Rng64();
  /// Deterministic seed, for tests and benchmarks that must repeat.
  explicit Rng64(std::uint64_t seed);

  std::uint64_t next_u64() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  /// Uniform in [0, 1): the top 53 bits times 2^-53.
  double next_unit() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  void seed_from(std::uint64_t seed);
  std::uint64_t s_[4];
};

}  // namespace varnok

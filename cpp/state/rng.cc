/*
 * Seeds the four 64-bit words of Rng64's xoshiro256** state. The default constructor fills them
 * from getrandom. The seeded constructor expands one word with splitmix64 through seed_from.
 */
#include "state/rng.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "util/error.h"

namespace varnok {

Rng64::Rng64() {
  auto* out = reinterpret_cast<unsigned char*>(s_);
  std::size_t got = 0;
  while (got < sizeof(s_)) {
    // A short read is resumed at offset got, so the loop stops only once all four words are
    // filled.
    const ssize_t n = ::getrandom(out + got, sizeof(s_) - got, 0);
    if (n < 0) {
      // An interruption by a signal is retried; any other error throws.
      if (errno == EINTR) {
        continue;
      }
      fail("Failed to read entropy from the operating system");
    }
    got += static_cast<std::size_t>(n);
  }
  // An all-zero state would stay zero forever.
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) {
    // Seed 0 is the fallback; its splitmix64 expansion replaces the zero state.
    seed_from(0);
  }
}

Rng64::Rng64(std::uint64_t seed) { seed_from(seed); }

void Rng64::seed_from(std::uint64_t seed) {
  // splitmix64 spreads one word over the four state words.
  for (std::uint64_t& word : s_) {
    seed += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    word = z ^ (z >> 31);
  }
}

}  // namespace varnok

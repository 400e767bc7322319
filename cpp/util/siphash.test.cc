#include "util/siphash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnok {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

/// The bytes 0, 1, ..., wrapping at 256.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = static_cast<std::uint8_t>(i);
  }
  return b;
}

struct Vector {
  const char* label;
  Bytes input;
  std::uint64_t digest;
};

// Expected digests come from CPython 3.11, whose `bytes` hash is SipHash-1-3 with an all-zero key
// when hash randomisation is off: `PYTHONHASHSEED=0 python3 -c 'print(hash(b) % 2**64)'`, with
// sys.hash_info reporting algorithm='siphash13', width=64, cutoff=0. The empty string is left out
// because CPython hashes it to 0 without running SipHash.
std::vector<Vector> python_vectors() {
  return {
      {"one byte", text("a"), 0x407448d2b89b1813ULL},
      {"zero byte", Bytes{0x00}, 0x68a914128e01e473ULL},
      {"seven bytes", text("abcdefg"), 0x6db12aae9070f506ULL},
      {"one word", text("abcdefgh"), 0x3f7b849c0b8e35eaULL},
      {"word and one", text("abcdefghi"), 0xf89b34a3d11eb6e5ULL},
      {"high bytes", Bytes{0x80, 0xff, 0x00, 0x7f, 0xfe}, 0x5f59a76ec71fa7edULL},
      {"all ones word", Bytes(8, 0xff), 0x2f205be2fec8e38dULL},
      {"15 bytes", counting(15), 0xf30eb725bb91c9eaULL},
      {"16 bytes", counting(16), 0x8972188433a5c5b7ULL},
      {"17 bytes", counting(17), 0x4883c49a2c009c1dULL},
      // Only the low byte of the length enters the final block, all eight bits of it.
      {"200 bytes", counting(200), 0x7176378efd9e8a23ULL},
      {"255 bytes", counting(255), 0x5dc1f93ea135eb43ULL},
      {"300 bytes", counting(300), 0x4a3ee92cf03a1ab4ULL},
      {"512 bytes", counting(512), 0x5f7fccf65fb272f4ULL},
  };
}

TEST(SipHash13, MatchesCPythonBytesHash) {
  for (const Vector& v : python_vectors()) {
    EXPECT_EQ(siphash13(v.input.data(), v.input.size()), v.digest) << v.label;
  }
}

TEST(SipHash13, IncrementalWritesAtEverySplitMatchOneShot) {
  for (const Vector& v : python_vectors()) {
    const std::size_t n = v.input.size();
    for (std::size_t a = 0; a <= n; ++a) {
      // Two splits cover a partial word being filled from both a short and a long write.
      const std::size_t b = a + (n - a) / 2;
      SipHasher13 h;
      h.write(v.input.data(), a);
      h.write(v.input.data() + a, b - a);
      h.write(v.input.data() + b, n - b);
      ASSERT_EQ(h.finish(), v.digest) << v.label << " split at " << a << " and " << b;
    }
  }
}

TEST(SipHash13, ByteByByteWritesMatchOneShot) {
  const Bytes input = counting(41);
  SipHasher13 h;
  for (std::uint8_t byte : input) {
    h.write_u8(byte);
  }
  EXPECT_EQ(h.finish(), siphash13(input.data(), input.size()));
}

TEST(SipHash13, FinishDoesNotDisturbFurtherWrites) {
  const Bytes input = text("abcdefghi");
  SipHasher13 h;
  h.write(input.data(), 5);
  EXPECT_EQ(h.finish(), siphash13(input.data(), 5));
  h.write(input.data() + 5, 4);
  EXPECT_EQ(h.finish(), 0xf89b34a3d11eb6e5ULL);
}

TEST(SipHash13, IntegersAreWrittenLittleEndian) {
  SipHasher13 h;
  h.write_u16(0x0102);
  h.write_u32(0x03040506);
  h.write_u64(0x0708090a0b0c0d0eULL);
  h.write_i64(-2);
  h.write_usize(0x0f);
  h.write_str("xy");

  Bytes expected = {0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09,
                    0x08, 0x07, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
  // Machine-size integers are written at pointer width.
  expected.insert(expected.end(), sizeof(std::size_t) - 1, 0x00);
  expected.push_back('x');
  expected.push_back('y');
  EXPECT_EQ(h.finish(), siphash13(expected.data(), expected.size()));
}

TEST(SipHash13, NegativeOneAsI64MatchesCPython) {
  // The eight 0xff bytes of the vector table, reached through the typed writer.
  SipHasher13 h;
  h.write_i64(-1);
  EXPECT_EQ(h.finish(), 0x2f205be2fec8e38dULL);
}

}  // namespace
}  // namespace varnok

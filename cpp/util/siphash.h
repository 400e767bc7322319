// SipHash-1-3 with the all-zero key: the one hash of every value the system defines, so hashes are
// equal across runs and processes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace varnok {

/// Incremental SipHash-1-3 (one compression round, three finalisation rounds), key 0.
/// Integers are written little-endian; `write_usize` writes at pointer width.
class SipHasher13 {
 public:
  void write(const void* data, std::size_t len);
  void write_u8(std::uint8_t v) { write(&v, 1); }
  void write_u16(std::uint16_t v) { write_le(v); }
  void write_u32(std::uint32_t v) { write_le(v); }
  void write_u64(std::uint64_t v) {
    // Aligned words (the common case: hashing quantised amplitudes) skip the byte buffer.
    if (ntail_ == 0) {
      length_ += 8;
      compress(v);
    } else {
      write_le(v);
    }
  }
  void write_i64(std::int64_t v) { write_u64(static_cast<std::uint64_t>(v)); }
  void write_usize(std::size_t v) {
    if constexpr (sizeof(std::size_t) == 8) {
      write_u64(v);
    } else {
      write_le(static_cast<std::size_t>(v));
    }
  }
  void write_str(std::string_view s) { write(s.data(), s.size()); }
  /// The digest of everything written so far; the hasher may keep being written.
  [[nodiscard]] std::uint64_t finish() const;

 private:
  // Inline: a state's hash takes eighteen compressions, and the search hashes every state it
  // evaluates.
  static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }
  void push_byte(unsigned char byte);

  template <class T>
  void write_le(T v) {
    unsigned char bytes[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    write(bytes, sizeof(T));
  }

  std::uint64_t v0_ = 0x736f6d6570736575ULL;
  std::uint64_t v1_ = 0x646f72616e646f6dULL;
  std::uint64_t v2_ = 0x6c7967656e657261ULL;
  std::uint64_t v3_ = 0x7465646279746573ULL;
  std::uint64_t tail_ = 0;    ///< bytes not yet compressed, little-endian
  std::size_t ntail_ = 0;     ///< how many bytes `tail_` holds (0 to 7)
  std::uint64_t length_ = 0;  ///< total bytes written
};

/// SipHash-1-3 of one byte string.
[[nodiscard]] std::uint64_t siphash13(const void* data, std::size_t len);

}  // namespace varnok

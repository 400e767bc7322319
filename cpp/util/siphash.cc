/*
 * The out-of-line part of the incremental SipHash-1-3. write fills tail_ little-endian until it
 * holds a whole word, and compresses each complete word. finish runs the final block and three
 * rounds on copies of the state, so the hasher can keep being written.
 */
#include "util/siphash.h"

namespace varnok {

void SipHasher13::write(const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  std::size_t i = 0;
  // Fill a partial word first, then take whole words straight from the input.
  while (ntail_ != 0 && i < len) {
    push_byte(p[i++]);
  }
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      m |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
    }
    compress(m);
  }
  while (i < len) {
    push_byte(p[i++]);
  }
}

void SipHasher13::push_byte(unsigned char byte) {
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * ntail_);
  if (++ntail_ == 8) {
    compress(tail_);
    tail_ = 0;
    ntail_ = 0;
  }
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The final block puts the low byte of the total length in its top byte, above the 0 to 7 bytes
  // still buffered.
  const std::uint64_t b = (length_ & 0xff) << 56 | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(const void* data, std::size_t len) {
  SipHasher13 h;
  h.write(data, len);
  return h.finish();
}

}  // namespace varnok

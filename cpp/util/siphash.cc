#include "util/siphash.h"

#include <bit>

namespace varnok {
namespace {

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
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

}  // namespace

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

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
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
  const std::uint64_t b = (length_ & 0xff) << 56 | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(const void* data, std::size_t len) {
  SipHasher13 h;
  h.write(data, len);
  return h.finish();
}

}  // namespace varnok

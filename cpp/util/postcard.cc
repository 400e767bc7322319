/*
 * Encodes and decodes the postcard format through fixed-size buffers. PostcardWriter gathers bytes
 * and hands a full buffer to its ByteSink; bytes still buffered reach the sink only when flush
 * runs. PostcardReader refills its buffer from a ByteSource and takes values from it. Integers are
 * base-128 varints, zigzagged when signed; doubles are eight bytes, low byte first; text is a
 * length followed by UTF-8, which both sides validate. Sink and source failures surface as
 * PostcardError.
 */
#include "util/postcard.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace varnok {

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80;  // allowed range of the second byte, which rules out overlong forms,
    unsigned hi = 0xbf;  // surrogates and code points above U+10FFFF
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      // For example, e0 80 80 is an overlong form of a one-byte character and is refused here,
      // because 0x80 is below the 0xa0 required after 0xe0.
      lo = c == 0xe0 ? 0xa0 : 0x80;
      hi = c == 0xed ? 0x9f : 0xbf;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      lo = c == 0xf0 ? 0x90 : 0x80;
      hi = c == 0xf4 ? 0x8f : 0xbf;
    } else {
      return false;
    }
    // Comparing n - i with len cannot overflow, unlike i + len; bytes after the second only need
    // the continuation pattern 10xxxxxx.
    if (n - i < len || s[i + 1] < lo || s[i + 1] > hi) {
      return false;
    }
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) {
        return false;
      }
    }
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

PostcardWriter::PostcardWriter(ByteSink& sink) : sink_(sink), buf_(new std::uint8_t[BUFFER_SIZE]) {}

// used_ is reset only after the sink accepts the bytes, so a failed write leaves the buffer as it
// was.
void PostcardWriter::drain() {
  if (used_ == 0) {
    return;
  }
  try {
    sink_.write(buf_.get(), used_);
  } catch (const FileWriteError& e) {
    // The documented text, then the system's reason (a full disk, a file size limit).
    throw PostcardError(std::string(postcard_text::BUFFER_FULL) + ": " + e.what());
  }
  used_ = 0;
}

void PostcardWriter::flush() { drain(); }

void PostcardWriter::write_bytes(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (used_ == BUFFER_SIZE) {
      drain();
    }
    // Copies as much as fits; a full buffer is drained at the top of the next pass, so a large
    // span goes out in BUFFER_SIZE pieces.
    const std::size_t n = std::min(bytes.size(), BUFFER_SIZE - used_);
    std::memcpy(buf_.get() + used_, bytes.data(), n);
    used_ += n;
    bytes = bytes.subspan(n);
  }
}

// Low seven bits first, with the high bit marking that more bytes follow: 300 gives 0xac (0x2c |
// 0x80), then 300 >> 7 = 2 gives 0x02.
void PostcardWriter::write_varint(std::uint64_t v) {
  while (v >= 0x80) {
    write_u8(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  write_u8(static_cast<std::uint8_t>(v));
}

// Zigzag: 0, -1, 1, -2, ... become 0, 1, 2, 3, ...; the shifts run on unsigned values.
void PostcardWriter::write_i16(std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  // For v = -1: u = 0xffff, u << 1 = 0x1fffe after int promotion, XOR 0xffff = 0x10001, and the
  // cast to 16 bits leaves 1.
  write_varint(static_cast<std::uint16_t>((u << 1) ^ (v < 0 ? 0xffffu : 0u)));
}
void PostcardWriter::write_i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  write_varint((u << 1) ^ (v < 0 ? 0xffffffffu : 0u));
}
void PostcardWriter::write_i64(std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  write_varint((u << 1) ^ (v < 0 ? ~std::uint64_t{0} : 0u));
}

void PostcardWriter::write_f64(double v) {
  // bit_cast keeps the exact IEEE bits, written low byte first, so the output does not depend on
  // the host's byte order.
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (unsigned i = 0; i < 8; ++i) {
    write_u8(static_cast<std::uint8_t>(bits >> (8 * i)));
  }
}

void PostcardWriter::write_str(std::string_view text) {
  // Validation runs before anything is written, so rejected text leaves no length in the buffer.
  if (!is_valid_utf8(text)) {
    throw PostcardError("text is not valid UTF-8");
  }
  write_usize(text.size());
  write_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// ---------------------------------------------------------------------------------------------

PostcardReader::PostcardReader(ByteSource& source)
    : source_(source), buf_(new std::uint8_t[BUFFER_SIZE]), scratch_(new char[TEXT_SCRATCH_SIZE]) {}

void PostcardReader::refill() {
  std::size_t n = 0;
  try {
    n = source_.read(buf_.get(), BUFFER_SIZE);
  } catch (const FileReadError&) {
    // A read failure is reported the same way as the end of the data.
    throw PostcardError(postcard_text::END_OF_DATA);
  }
  if (n == 0) {
    throw PostcardError(postcard_text::END_OF_DATA);
  }
  // before_ counts the bytes of all earlier buffers; a refill only happens once the current one is
  // used up, so its len_ is all consumed.
  before_ += len_;
  pos_ = 0;
  len_ = n;
}

// Can consume a refill; both the end of the data and a failed read count as the end.
bool PostcardReader::at_end() {
  if (pos_ < len_) {
    return false;
  }
  try {
    refill();
  } catch (const PostcardError&) {
    return true;
  }
  return false;
}

void PostcardReader::read_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    if (pos_ == len_) {
      refill();
    }
    const std::size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_.get() + pos_, n);
    pos_ += n;
    out = out.subspan(n);
  }
}

std::uint64_t PostcardReader::read_varint(unsigned bits) {
  // For bits = 16: max_bytes = 22 / 7 = 3 and last_max = (1 << (16 - 14)) - 1 = 3. For bits = 64:
  // 10 bytes, and the last may hold only 1.
  const unsigned max_bytes = (bits + 6) / 7;
  // The last allowed byte may carry only the bits that are left of the width.
  const unsigned last_max = (1u << (bits - 7 * (max_bytes - 1))) - 1;
  std::uint64_t out = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    const std::uint8_t b = read_u8();
    out |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // Too large for the width; this falls through to the same error as a tenth byte that still
      // has its continuation bit set.
      if (i == max_bytes - 1 && b > last_max) {
        break;
      }
      return out;
    }
  }
  throw PostcardError(postcard_text::BAD_VARINT);
}

std::size_t PostcardReader::read_usize() {
  const std::uint64_t v = read_varint(64);
  // Only a 32-bit size_t can be narrower than the decoded value.
  if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
    if (v > SIZE_MAX) {
      throw PostcardError(postcard_text::BAD_VARINT);
    }
  }
  return static_cast<std::size_t>(v);
}

std::int16_t PostcardReader::read_i16() {
  const auto u = static_cast<std::uint16_t>(read_varint(16));
  // 0u - (u & 1) is all ones for odd u: u = 3 gives 1 ^ ~0, which is -2, and u = 2 gives 1.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 1) ^ (0u - (u & 1u))));
}
std::int32_t PostcardReader::read_i32() {
  const auto u = static_cast<std::uint32_t>(read_varint(32));
  return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
}
std::int64_t PostcardReader::read_i64() {
  const std::uint64_t u = read_varint(64);
  return static_cast<std::int64_t>((u >> 1) ^ (std::uint64_t{0} - (u & 1u)));
}

double PostcardReader::read_f64() {
  std::uint8_t bytes[8];
  read_bytes(bytes);
  std::uint64_t bits = 0;
  for (unsigned i = 0; i < 8; ++i) {
    bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  }
  return std::bit_cast<double>(bits);
}

bool PostcardReader::read_bool() {
  const std::uint8_t b = read_u8();
  if (b > 1) {
    throw PostcardError(postcard_text::BAD_BOOL);
  }
  return b == 1;
}

bool PostcardReader::read_option_tag() {
  const std::uint8_t b = read_u8();
  if (b > 1) {
    throw PostcardError(postcard_text::BAD_OPTION);
  }
  return b == 1;
}

std::string_view PostcardReader::read_str() {
  const std::size_t len = read_usize();
  // The returned view points into scratch_, so it stays valid only until the next read_str
  // overwrites that area.
  if (len > TEXT_SCRATCH_SIZE) {
    throw PostcardError(postcard_text::END_OF_DATA);  // the scratch area is the text's whole room
  }
  read_bytes(std::span(reinterpret_cast<std::uint8_t*>(scratch_.get()), len));
  const std::string_view text(scratch_.get(), len);
  if (!is_valid_utf8(text)) {
    throw PostcardError(postcard_text::BAD_UTF8);
  }
  return text;
}

std::size_t MemorySource::read(std::uint8_t* data, std::size_t size) {
  const std::size_t n = std::min(size, rest_.size());
  // An exhausted source returns 0, which refill reports as the end of the data.
  if (n == 0) {
    return 0;
  }
  std::memcpy(data, rest_.data(), n);
  rest_ = rest_.subspan(n);
  return n;
}

}  // namespace varnok

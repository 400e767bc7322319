/*
 * Tests the postcard encoding against hand-computed bytes and against independent re-derivations
 * of each rule: varints and their width limits, zigzag integers, float bit patterns, tag bytes,
 * texts and UTF-8 validation. Then it runs streams of random mixed values through the writer and
 * reader, checking buffer chunking, refills inside values, every truncation, list counts and sink
 * or source failures. `write_value` and `read_like` form a pair that must visit values in the same
 * order, since the data carries no types. Random inputs come from fixed seeds, so each run sees
 * the same values.
 */
#include "util/postcard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace varnok {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns the PostcardError text, or "<no error>" when decoding succeeds, so a test can compare
// the message with EXPECT_EQ; any other exception type escapes and fails the test.
template <class F>
std::string decode_error(const Bytes& bytes, F&& body) {
  try {
    // The decoded result is dropped; only whether the body throws matters.
    decode_from_bytes(bytes, body);
  } catch (const PostcardError& e) {
    return e.what();
  }
  return "<no error>";
}

// ---------------------------------------------------------------------------------------------
// Varints

struct VarintCase {
  std::uint64_t value;
  // The exact encoding expected for `value`, compared byte for byte.
  Bytes bytes;
};

class VarintExamples : public testing::TestWithParam<VarintCase> {};

// Each example is checked in both directions. For 300 = 0b1_0010_1100, the low seven bits 0x2c get
// the continuation bit (0xac), then 300 >> 7 = 2 gives 0x02.
TEST_P(VarintExamples, EncodeAndDecodeExactly) {
  const auto& [value, bytes] = GetParam();
  EXPECT_EQ(encode_to_bytes([&](PostcardWriter& w) { w.write_u64(value); }), bytes);
  EXPECT_EQ(decode_from_bytes(bytes, [](PostcardReader& r) { return r.read_u64(); }), value);
  // The u32 encoding must match the u64 one exactly, because every width shares the same varint
  // form; u16 is only checked when decoding.
  if (value <= 0xffffffffu) {
    EXPECT_EQ(encode_to_bytes([&](PostcardWriter& w) { w.write_u32(static_cast<std::uint32_t>(value)); }), bytes);
    EXPECT_EQ(decode_from_bytes(bytes, [](PostcardReader& r) { return r.read_u32(); }), value);
  }
  if (value <= 0xffffu) {
    EXPECT_EQ(decode_from_bytes(bytes, [](PostcardReader& r) { return r.read_u16(); }), value);
  }
}

// 16384 = 2^14 needs three groups of seven bits. The all-ones u64 has 64 bits, so it takes ten
// bytes, and the last byte carries the single remaining bit (0x01).
INSTANTIATE_TEST_SUITE_P(
    Postcard, VarintExamples,
    testing::Values(VarintCase{0, {0x00}}, VarintCase{127, {0x7f}}, VarintCase{128, {0x80, 0x01}},
                    VarintCase{300, {0xac, 0x02}}, VarintCase{16384, {0x80, 0x80, 0x01}},
                    VarintCase{0xffff, {0xff, 0xff, 0x03}}, VarintCase{0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0x0f}},
                    VarintCase{~std::uint64_t{0}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}}));

/// A varint of the given width either decodes to `value` or fails as too long.
struct WidthCase {
  unsigned bits;
  Bytes bytes;
  // Empty means the bytes must fail with BAD_VARINT.
  std::optional<std::uint64_t> value;
};

class VarintWidths : public testing::TestWithParam<WidthCase> {};

TEST_P(VarintWidths, RefuseWhatDoesNotFit) {
  const auto& [bits, bytes, value] = GetParam();
  // Widens every width's result to u64, so one comparison serves all three widths.
  const auto read = [bits = bits](PostcardReader& r) -> std::uint64_t {
    return bits == 16 ? r.read_u16() : bits == 32 ? r.read_u32() : r.read_u64();
  };
  if (value) {
    EXPECT_EQ(decode_from_bytes(bytes, read), *value);
  } else {
    EXPECT_EQ(decode_error(bytes, read), postcard_text::BAD_VARINT);
  }
}

// A 16-bit varint may take ceil(16/7) = 3 bytes, and its third byte holds bits 14–15, so its
// largest value is 0x03. 0x04 would set bit 16, and a fourth byte fails even when it is zero. The
// same holds for 32 bits (fifth byte at most 0x0f) and 64 bits (tenth byte at most 0x01).
INSTANTIATE_TEST_SUITE_P(Postcard, VarintWidths,
                         testing::Values(
                             // The last allowed byte may carry only the bits left of the width.
                             WidthCase{16, {0xff, 0xff, 0x03}, 0xffff}, WidthCase{16, {0xff, 0xff, 0x04}, std::nullopt},
                             WidthCase{16, {0x80, 0x80, 0x80, 0x00}, std::nullopt},
                             WidthCase{32, {0xff, 0xff, 0xff, 0xff, 0x10}, std::nullopt},
                             WidthCase{32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
                             WidthCase{64, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, std::nullopt},
                             WidthCase{
                                 64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
                             // Padded forms within the width are read by value.
                             WidthCase{32, {0x80, 0x00}, 0}, WidthCase{16, {0x81, 0x80, 0x00}, 1}));

TEST(Postcard, VarintLengthFollowsTheValue) {
  // Independent of the encoder: a value needing b significant bits takes ceil(b / 7) bytes, and
  // every byte but the last has bit 7 set.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Shifting by a random amount spreads values across every length; raw 64-bit draws would
    // almost all take ten bytes.
    const std::uint64_t v = rng() >> (rng() % 64);
    const Bytes bytes = encode_to_bytes([&](PostcardWriter& w) { w.write_u64(v); });
    // Zero counts as one significant bit so that it still takes one byte. For example, 300 has 9
    // significant bits, giving (9 + 6) / 7 = 2 bytes.
    const unsigned significant = v == 0 ? 1 : 64 - static_cast<unsigned>(std::countl_zero(v));
    ASSERT_EQ(bytes.size(), (significant + 6) / 7) << v;
    std::uint64_t back = 0;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      // The continuation bit must be set on every byte except the last.
      ASSERT_EQ((bytes[k] & 0x80) != 0, k + 1 < bytes.size());
      // Reassembles the seven-bit groups, least significant group first.
      back |= static_cast<std::uint64_t>(bytes[k] & 0x7f) << (7 * k);
    }
    ASSERT_EQ(back, v);
  }
}

// ---------------------------------------------------------------------------------------------
// Fixed shapes

TEST(Postcard, ZigzagExamples) {
  // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3: n ≥ 0 becomes 2n and n < 0 becomes -2n - 1. So -64 →
  // 127 fits one byte while 64 → 128 needs two.
  const auto i32 = [](std::int32_t v) { return encode_to_bytes([&](PostcardWriter& w) { w.write_i32(v); }); };
  EXPECT_EQ(i32(0), (Bytes{0x00}));
  EXPECT_EQ(i32(-1), (Bytes{0x01}));
  EXPECT_EQ(i32(1), (Bytes{0x02}));
  EXPECT_EQ(i32(-2), (Bytes{0x03}));
  EXPECT_EQ(i32(-64), (Bytes{0x7f}));
  EXPECT_EQ(i32(64), (Bytes{0x80, 0x01}));
  // The extremes map to 2^32 - 2 (max) and 2^32 - 1 (min), the two largest values that fit five
  // bytes.
  EXPECT_EQ(i32(std::numeric_limits<std::int32_t>::max()), (Bytes{0xfe, 0xff, 0xff, 0xff, 0x0f}));
  EXPECT_EQ(i32(std::numeric_limits<std::int32_t>::min()), (Bytes{0xff, 0xff, 0xff, 0xff, 0x0f}));
  EXPECT_EQ(encode_to_bytes([](PostcardWriter& w) { w.write_i16(std::numeric_limits<std::int16_t>::min()); }),
            (Bytes{0xff, 0xff, 0x03}));
  EXPECT_EQ(encode_to_bytes([](PostcardWriter& w) { w.write_i64(std::numeric_limits<std::int64_t>::min()); }),
            (Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
}

TEST(Postcard, FloatsAreLittleEndianBits) {
  // 1.0 has the bit pattern 0x3ff0000000000000, written low byte first.
  EXPECT_EQ(encode_to_bytes([](PostcardWriter& w) { w.write_f64(1.0); }), (Bytes{0, 0, 0, 0, 0, 0, 0xf0, 0x3f}));
  // -0.0 differs from 0.0 only in the sign bit, which lands in the last byte, so the sign must
  // survive encoding.
  EXPECT_EQ(encode_to_bytes([](PostcardWriter& w) { w.write_f64(-0.0); }), (Bytes{0, 0, 0, 0, 0, 0, 0, 0x80}));
  // A NaN keeps its payload.
  const Bytes nan{1, 2, 3, 4, 5, 6, 0xf8, 0x7f};
  const double back = decode_from_bytes(nan, [](PostcardReader& r) { return r.read_f64(); });
  EXPECT_TRUE(std::isnan(back));
  // Re-encoding must reproduce all eight bytes, so the payload must not be replaced by a canonical
  // NaN.
  EXPECT_EQ(encode_to_bytes([&](PostcardWriter& w) { w.write_f64(back); }), nan);
}

// Only 0 and 1 are accepted. Bools and option tags refuse other bytes with different messages.
TEST(Postcard, TagBytesMustBeZeroOrOne) {
  const auto read_bool = [](PostcardReader& r) { return r.read_bool(); };
  const auto read_tag = [](PostcardReader& r) { return r.read_option_tag(); };
  EXPECT_FALSE(decode_from_bytes(Bytes{0}, read_bool));
  EXPECT_TRUE(decode_from_bytes(Bytes{1}, read_bool));
  EXPECT_TRUE(decode_from_bytes(Bytes{1}, read_tag));
  for (std::uint8_t b : {2, 0x80, 0xff}) {
    // The literal text is compared so that a change to BAD_BOOL's wording shows up here.
    EXPECT_EQ(decode_error(Bytes{b}, read_bool), "Found a bool that wasn't 0 or 1");
    EXPECT_EQ(decode_error(Bytes{b}, read_tag), postcard_text::BAD_OPTION);
  }
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST(Postcard, TextIsLengthThenBytes) {
  // The length prefix is itself a varint, so an empty text is the single byte 0.
  EXPECT_EQ(encode_to_bytes([](PostcardWriter& w) { w.write_str("cx"); }), (Bytes{0x02, 0x63, 0x78}));
  EXPECT_EQ(encode_to_bytes([](PostcardWriter& w) { w.write_str(""); }), (Bytes{0x00}));
  const std::string accented = "\xc3\xa9t\xc3\xa9";  // été
  const Bytes bytes = encode_to_bytes([&](PostcardWriter& w) { w.write_str(accented); });
  // The length counts bytes, not characters: two two-byte é plus "t" make 5.
  EXPECT_EQ(bytes.front(), 5);
  EXPECT_EQ(decode_from_bytes(bytes, [](PostcardReader& r) { return std::string(r.read_str()); }), accented);
}

TEST(Postcard, TextMustFitTheScratchArea) {
  const auto read = [](PostcardReader& r) { return std::string(r.read_str()); };
  // A text exactly as long as the scratch area must decode; one byte more must fail.
  const std::string fits(PostcardReader::TEXT_SCRATCH_SIZE, 'a');
  EXPECT_EQ(decode_from_bytes(encode_to_bytes([&](PostcardWriter& w) { w.write_str(fits); }), read), fits);
  const std::string too_long(PostcardReader::TEXT_SCRATCH_SIZE + 1, 'a');
  EXPECT_EQ(decode_error(encode_to_bytes([&](PostcardWriter& w) { w.write_str(too_long); }), read),
            "Hit the end of buffer, expected more data");
  // A huge declared length fails the same way without allocating.
  EXPECT_EQ(decode_error(Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, read),
            postcard_text::END_OF_DATA);
}

// Each invalid string is checked three ways: by the validator, by the reader behind a length
// prefix, and by the writer, which must throw.
TEST(Postcard, InvalidUtf8IsRefusedBothWays) {
  const std::vector<std::string> invalid = {
      "\x80",              // lone continuation byte
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong
      "\xe0\x80\x80",      // overlong three-byte form
      "\xed\xa0\x80",      // surrogate U+D800
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // lead byte out of range
      "\xe2\x82",          // truncated
      "a\xff",             //
      "\xf0\x8f\xbf\xbf",  // overlong four-byte form
  };
  for (const std::string& text : invalid) {
    EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(text);
    // Every string here is shorter than 128 bytes, so a single byte is a valid length varint.
    Bytes bytes{static_cast<std::uint8_t>(text.size())};
    bytes.insert(bytes.end(), text.begin(), text.end());
    EXPECT_EQ(decode_error(bytes, [](PostcardReader& r) { return r.read_str(); }), "Tried to parse invalid utf-8");
    EXPECT_THROW(encode_to_bytes([&](PostcardWriter& w) { w.write_str(text); }), PostcardError);
  }
  // Valid edge forms near the ranges refused above, so the validator is not too strict either.
  for (const std::string text : {"", "abc", "\xe2\x82\xac", "\xed\x9f\xbf", "\xee\x80\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(is_valid_utf8(text)) << testing::PrintToString(text);
  }
}

/// The UTF-8 form of a code point, straight from the definition.
std::string utf8_of(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xc0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xe0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    s += static_cast<char>(0xf0 | cp >> 18);
    s += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    s += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return s;
}

TEST(Postcard, Utf8ValidatorAgreesWithTheDefinition) {
  // Every code point up to U+10FFFF, surrogates included; only the surrogates must be refused.
  for (std::uint32_t cp = 0; cp <= 0x10ffff; ++cp) {
    const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    ASSERT_EQ(is_valid_utf8(utf8_of(cp)), !surrogate) << cp;
  }
  // Every two-byte string: valid exactly when it is two ASCII bytes or one two-byte code point.
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      const std::string s{static_cast<char>(a), static_cast<char>(b)};
      // Leads 0xc0 and 0xc1 could only form overlong encodings, so valid two-byte leads run from
      // 0xc2 to 0xdf, each followed by one continuation byte 0x80–0xbf.
      const bool expected = (a < 0x80 && b < 0x80) || (a >= 0xc2 && a <= 0xdf && b >= 0x80 && b <= 0xbf);
      ASSERT_EQ(is_valid_utf8(s), expected) << a << " " << b;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Streams

/// A sequence of mixed values, written and read in the same order.
using Value = std::variant<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, std::int16_t, std::int32_t,
                           std::int64_t, double, bool, std::string>;

// Chooses one of ten types per value from the same draw. Texts are one repeated letter, 0 to 39
// bytes long.
std::vector<Value> random_values(std::mt19937_64& rng, std::size_t count) {
  std::vector<Value> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t x = rng() >> (rng() % 64);
    switch (rng() % 10) {
      case 0:
        out.emplace_back(static_cast<std::uint8_t>(x));
        break;
      case 1:
        out.emplace_back(static_cast<std::uint16_t>(x));
        break;
      case 2:
        out.emplace_back(static_cast<std::uint32_t>(x));
        break;
      case 3:
        out.emplace_back(x);
        break;
      case 4:
        out.emplace_back(static_cast<std::int16_t>(x));
        break;
      case 5:
        out.emplace_back(static_cast<std::int32_t>(x));
        break;
      case 6:
        out.emplace_back(static_cast<std::int64_t>(x));
        break;
      case 7:
        // Scales by 2^-100 to 2^99; the values stay finite, so no NaN appears.
        out.emplace_back(std::ldexp(static_cast<double>(x), static_cast<int>(rng() % 200) - 100));
        break;
      case 8:
        out.emplace_back((x & 1) != 0);
        break;
      default:
        out.emplace_back(std::string(rng() % 40, static_cast<char>('a' + rng() % 26)));
        break;
    }
  }
  return out;
}

// Calls the writer that matches the alternative held; exactly one `if constexpr` branch applies to
// each type.
void write_value(PostcardWriter& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::uint8_t>)
          w.write_u8(x);
        if constexpr (std::is_same_v<T, std::uint16_t>)
          w.write_u16(x);
        if constexpr (std::is_same_v<T, std::uint32_t>)
          w.write_u32(x);
        if constexpr (std::is_same_v<T, std::uint64_t>)
          w.write_u64(x);
        if constexpr (std::is_same_v<T, std::int16_t>)
          w.write_i16(x);
        if constexpr (std::is_same_v<T, std::int32_t>)
          w.write_i32(x);
        if constexpr (std::is_same_v<T, std::int64_t>)
          w.write_i64(x);
        if constexpr (std::is_same_v<T, double>)
          w.write_f64(x);
        if constexpr (std::is_same_v<T, bool>)
          w.write_bool(x);
        if constexpr (std::is_same_v<T, std::string>)
          w.write_str(x);
      },
      v);
}

// Uses `v` only for its type: it reads the next value as that type, and the caller compares the
// result.
Value read_like(PostcardReader& r, const Value& v) {
  return std::visit(
      [&](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::uint8_t>)
          return r.read_u8();
        if constexpr (std::is_same_v<T, std::uint16_t>)
          return r.read_u16();
        if constexpr (std::is_same_v<T, std::uint32_t>)
          return r.read_u32();
        if constexpr (std::is_same_v<T, std::uint64_t>)
          return r.read_u64();
        if constexpr (std::is_same_v<T, std::int16_t>)
          return r.read_i16();
        if constexpr (std::is_same_v<T, std::int32_t>)
          return r.read_i32();
        if constexpr (std::is_same_v<T, std::int64_t>)
          return r.read_i64();
        if constexpr (std::is_same_v<T, double>)
          return r.read_f64();
        if constexpr (std::is_same_v<T, bool>)
          return r.read_bool();
        if constexpr (std::is_same_v<T, std::string>)
          return std::string(r.read_str());
      },
      v);
}

/// Records the size of every chunk the writer hands over.
class ChunkSink final : public ByteSink {
 public:
  // Keeps each chunk size so the test can check how the writer divides its output.
  void write(const std::uint8_t* data, std::size_t size) override {
    chunks.push_back(size);
    bytes.insert(bytes.end(), data, data + size);
  }
  std::vector<std::size_t> chunks;
  Bytes bytes;
};

/// Hands out at most `step` bytes per read, to cross buffer refills inside values.
class DribbleSource final : public ByteSource {
 public:
  // Keeps a reference, so `bytes` must outlive the source.
  DribbleSource(const Bytes& bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  std::size_t read(std::uint8_t* data, std::size_t size) override {
    // Hands over the smallest of the request, the step and what is left, so it returns 0 once the
    // bytes are used up.
    const std::size_t n = std::min({size, step_, bytes_.size() - pos_});
    std::memcpy(data, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const Bytes& bytes_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

TEST(Postcard, MixedValuesRoundTripAcrossBufferBoundaries) {
  std::mt19937_64 rng(11);
  // 6000 values produce more than two write buffers of bytes, which the assertion below requires.
  const std::vector<Value> values = random_values(rng, 6000);  // several write buffers' worth
  ChunkSink sink;
  {
    PostcardWriter w(sink);
    for (const Value& v : values) {
      write_value(w, v);
    }
    w.flush();
  }
  ASSERT_GT(sink.bytes.size(), 2 * PostcardWriter::BUFFER_SIZE);
  for (std::size_t chunk : sink.chunks) {
    EXPECT_LE(chunk, PostcardWriter::BUFFER_SIZE);
  }
  // The first chunk must be a full buffer, so the writer hands bytes over only when the buffer is
  // full or flushed.
  EXPECT_EQ(sink.chunks.front(), PostcardWriter::BUFFER_SIZE);
  // Step 1 forces a refill at every byte, so each multi-byte value crosses a refill. Step 7 cuts
  // at uneven points, and 100000 lets each refill fill the whole read buffer.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
    DribbleSource source(sink.bytes, step);
    PostcardReader r(source);
    for (std::size_t i = 0; i < values.size(); ++i) {
      const Value back = read_like(r, values[i]);
      // Doubles are compared by their bits, because == would treat -0.0 and 0.0 as equal.
      if (std::holds_alternative<double>(back)) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(back)),
                  std::bit_cast<std::uint64_t>(std::get<double>(values[i])));
      } else {
        ASSERT_EQ(back, values[i]) << "value " << i << " step " << step;
      }
    }
    // Reading past the last value must fail as well.
    EXPECT_THROW(r.read_u8(), PostcardError);  // nothing after the last value
  }
}

TEST(Postcard, EveryTruncationFailsAsEndOfData) {
  std::mt19937_64 rng(3);
  const std::vector<Value> values = random_values(rng, 60);
  const Bytes full = encode_to_bytes([&](PostcardWriter& w) {
    for (const Value& v : values) {
      write_value(w, v);
    }
  });
  // Every proper prefix, the empty one included, must fail with END_OF_DATA, whether the cut falls
  // inside a varint, a float or a text.
  for (std::size_t len = 0; len < full.size(); ++len) {
    const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_EQ(decode_error(prefix,
                           [&](PostcardReader& r) {
                             for (const Value& v : values) {
                               read_like(r, v);
                             }
                             return 0;
                           }),
              postcard_text::END_OF_DATA)
        << len;
  }
}

TEST(Postcard, ListsGrowPerElementNotFromTheCount) {
  const auto read = [](PostcardReader& r) {
    return read_list<std::uint64_t>(r, [](PostcardReader& x) { return x.read_u64(); });
  };
  const Bytes list = encode_to_bytes([](PostcardWriter& w) {
    write_list(w, std::vector<std::uint64_t>{5, 300, 0}, [](PostcardWriter& x, std::uint64_t v) { x.write_u64(v); });
  });
  // The count 3 comes first, then each element; 300 takes its two bytes 0xac 0x02.
  EXPECT_EQ(list, (Bytes{3, 5, 0xac, 0x02, 0}));
  EXPECT_EQ(decode_from_bytes(list, read), (std::vector<std::uint64_t>{5, 300, 0}));
  // A count of 2^62 with two elements behind it: a reservation would exhaust memory first.
  EXPECT_EQ(decode_error(Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 1, 2}, read),
            postcard_text::END_OF_DATA);
}

class FailingSink final : public ByteSink {
 public:
  // Its message must reappear after the writer's "The serialize buffer is full: " prefix.
  void write(const std::uint8_t*, std::size_t) override { throw FileWriteError("No space left on device", 28); }
};

class FailingSource final : public ByteSource {
 public:
  // The reader reports this as END_OF_DATA, so the system's reason does not appear in its message.
  std::size_t read(std::uint8_t*, std::size_t) override { throw FileReadError("Is a directory (os error 21)"); }
};

TEST(Postcard, StreamFailuresBecomeEncodingFailures) {
  FailingSink sink;
  PostcardWriter w(sink);
  // A single buffered byte means the failure can only surface at `flush`.
  w.write_u64(1);  // buffered: nothing reaches the sink yet
  try {
    w.flush();
    ADD_FAILURE() << "flush should fail";
  } catch (const PostcardError& e) {
    EXPECT_STREQ(e.what(), "The serialize buffer is full: No space left on device");
  }
  FailingSource source;
  PostcardReader r(source);
  try {
    (void)r.read_u8();
    ADD_FAILURE() << "read should fail";
  } catch (const PostcardError& e) {
    EXPECT_STREQ(e.what(), postcard_text::END_OF_DATA);
  }
}

}  // namespace
}  // namespace varnok

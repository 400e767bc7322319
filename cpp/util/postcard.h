// The compact binary encoding of stored values ("postcard"): LEB128 varints, zigzag signed integers,
// little-endian doubles, length-prefixed UTF-8 texts, presence-tagged optionals and counted lists.
// Nothing in the data describes its shape: reader and writer agree on the type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/file_io.h"

namespace varnok {

namespace postcard_text {
inline constexpr const char* END_OF_DATA = "Hit the end of buffer, expected more data";
inline constexpr const char* BAD_VARINT = "Found a varint that did not terminate within its width";
inline constexpr const char* BAD_BOOL = "Found a bool that wasn't 0 or 1";
inline constexpr const char* BAD_UTF8 = "Tried to parse invalid utf-8";
inline constexpr const char* BAD_OPTION = "Found an optional value whose presence byte wasn't 0 or 1";
inline constexpr const char* BUFFER_FULL = "The serialize buffer is full";
}  // namespace postcard_text

/// An encoding or decoding failure; `what()` is the short description (one of `postcard_text` or a
/// value's own refusal), which the file functions put after their "Failed to ... postcard data: ".
class PostcardError : public std::exception {
 public:
  explicit PostcardError(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

/// Encodes values into a buffer of `BUFFER_SIZE` bytes that is passed to the sink when full and on
/// `flush`. A sink failure becomes PostcardError "The serialize buffer is full: {the system's reason}".
class PostcardWriter {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;

  explicit PostcardWriter(ByteSink& sink);
  PostcardWriter(const PostcardWriter&) = delete;
  PostcardWriter& operator=(const PostcardWriter&) = delete;

  void write_u8(std::uint8_t v) {
    if (used_ == BUFFER_SIZE) {
      drain();
    }
    buf_[used_++] = v;
  }
  void write_bytes(std::span<const std::uint8_t> bytes);
  void write_u16(std::uint16_t v) { write_varint(v); }
  void write_u32(std::uint32_t v) { write_varint(v); }
  void write_u64(std::uint64_t v) { write_varint(v); }
  /// Counts and sizes travel as 64-bit values.
  void write_usize(std::size_t v) { write_varint(static_cast<std::uint64_t>(v)); }
  void write_i16(std::int16_t v);
  void write_i32(std::int32_t v);
  void write_i64(std::int64_t v);
  void write_f64(double v);
  void write_bool(bool v) { write_u8(v ? 1 : 0); }
  /// Byte length, then the bytes. The text must be UTF-8; anything else is refused.
  void write_str(std::string_view text);
  /// 0 for an absent optional value, 1 before a present one.
  void write_option_tag(bool present) { write_u8(present ? 1 : 0); }

  /// Passes the buffered bytes to the sink.
  void flush();

 private:
  void write_varint(std::uint64_t v);
  void drain();

  ByteSink& sink_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t used_ = 0;
};

/// Decodes values from a source through a buffer of `BUFFER_SIZE` bytes. Texts are read into a
/// fixed scratch of `TEXT_SCRATCH_SIZE` bytes; a longer text fails as the end of the data. A source
/// read failure also counts as the end of the data.
class PostcardReader {
 public:
  static constexpr std::size_t BUFFER_SIZE = 8192;
  static constexpr std::size_t TEXT_SCRATCH_SIZE = 8192;

  explicit PostcardReader(ByteSource& source);
  PostcardReader(const PostcardReader&) = delete;
  PostcardReader& operator=(const PostcardReader&) = delete;

  std::uint8_t read_u8() {
    if (pos_ == len_) {
      refill();
    }
    return buf_[pos_++];
  }
  void read_bytes(std::span<std::uint8_t> out);
  std::uint16_t read_u16() { return static_cast<std::uint16_t>(read_varint(16)); }
  std::uint32_t read_u32() { return static_cast<std::uint32_t>(read_varint(32)); }
  std::uint64_t read_u64() { return read_varint(64); }
  /// A 64-bit count. Never reserve memory from it: grow per decoded element, so that a few bytes
  /// of a hostile file cannot demand a huge allocation.
  std::size_t read_usize();
  std::int16_t read_i16();
  std::int32_t read_i32();
  std::int64_t read_i64();
  double read_f64();
  bool read_bool();
  /// The text, valid until the next `read_str`.
  std::string_view read_str();
  /// True when an optional value follows.
  bool read_option_tag();

  /// True when the source holds no byte after those read (a read failure counts as the end).
  [[nodiscard]] bool at_end();
  /// Bytes read so far.
  [[nodiscard]] std::uint64_t offset() const { return before_ + pos_; }

 private:
  std::uint64_t read_varint(unsigned bits);
  void refill();

  ByteSource& source_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::unique_ptr<char[]> scratch_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t before_ = 0;  ///< bytes of the source before the buffer
};

/// Collects written bytes in memory.
class VectorSink final : public ByteSink {
 public:
  void write(const std::uint8_t* data, std::size_t size) override { bytes.insert(bytes.end(), data, data + size); }
  std::vector<std::uint8_t> bytes;
};

/// Reads from bytes in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  std::size_t read(std::uint8_t* data, std::size_t size) override;

 private:
  std::span<const std::uint8_t> rest_;
};

/// A counted list: the count, then each element through `write_element(writer, element)`.
template <class Range, class F>
void write_list(PostcardWriter& w, const Range& elements, F&& write_element) {
  w.write_usize(std::size(elements));
  for (const auto& e : elements) {
    write_element(w, e);
  }
}

/// A counted list, grown one decoded element at a time (the count is untrusted).
template <class T, class F>
std::vector<T> read_list(PostcardReader& r, F&& read_element) {
  const std::size_t count = r.read_usize();
  std::vector<T> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(read_element(r));
  }
  return out;
}

/// The bytes that `body(writer)` writes.
template <class F>
std::vector<std::uint8_t> encode_to_bytes(F&& body) {
  VectorSink sink;
  PostcardWriter w(sink);
  body(w);
  w.flush();
  return std::move(sink.bytes);
}

/// Runs `body(reader)` over `bytes`; trailing bytes are left unread.
template <class F>
auto decode_from_bytes(std::span<const std::uint8_t> bytes, F&& body) {
  MemorySource source(bytes);
  PostcardReader r(source);
  return body(r);
}

/// Runs `body()`, turning a failure to encode (PostcardError) or to write (FileWriteError) into
/// DataError "Failed to write postcard data: {text}".
template <class F>
decltype(auto) writing_postcard(F&& body) {
  try {
    return body();
  } catch (const PostcardError& e) {
    throw DataError(std::string("Failed to write postcard data: ") + e.what());
  } catch (const FileWriteError& e) {
    throw DataError(std::string("Failed to write postcard data: ") + postcard_text::BUFFER_FULL + ": " + e.what());
  }
}

/// Writes a file through `body(writer)`, replacing the target only when everything succeeded.
/// Throws FileError "Failed to create file: {reason}" when the target cannot be created, and
/// DataError "Failed to write postcard data: {text}" when encoding or writing fails.
template <class F>
void write_postcard_file(const std::string& path, F&& body) {
  AtomicFileWriter file(path);
  writing_postcard([&] {
    PostcardWriter w(file);
    body(w);
    w.flush();
    file.commit();
  });
}

/// Reads a file through `body(reader)`; bytes after what `body` reads are ignored, or with
/// `whole` refused. Throws FileError "Failed to open file: {reason}" and DataError "Failed to read
/// postcard data: {text}".
template <class F>
auto read_postcard_file(const std::string& path, F&& body, bool whole = false) {
  FileReader file(path);
  try {
    PostcardReader r(file);
    auto out = body(r);
    if (whole && !r.at_end()) {
      throw PostcardError("bytes after the end of the data, from byte " + std::to_string(r.offset()));
    }
    return out;
  } catch (const PostcardError& e) {
    throw DataError(std::string("Failed to read postcard data: ") + e.what());
  }
}

}  // namespace varnok

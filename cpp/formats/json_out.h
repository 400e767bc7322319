// Compact JSON text written through a buffer to a byte sink, for the JSON files the system writes.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/file_io.h"

namespace varnok {

/// Compact JSON text, buffered towards a sink.
class JsonOut {
 public:
  static constexpr std::size_t BUFFER_SIZE = 1 << 16;

  explicit JsonOut(ByteSink& sink) : sink_(sink) { buf_.reserve(BUFFER_SIZE + 256); }

  void raw(std::string_view text) {
    buf_ += text;
    if (buf_.size() >= BUFFER_SIZE) {
      flush();
    }
  }
  void ch(char c) { buf_ += c; }
  void number(std::uint64_t v) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    buf_.append(digits, end);
  }
  /// A JSON string: quotes, backslashes and control characters escaped, everything else (UTF-8
  /// included) as it is.
  void string(std::string_view text) {
    buf_ += '"';
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"':
          buf_ += "\\\"";
          break;
        case '\\':
          buf_ += "\\\\";
          break;
        case '\n':
          buf_ += "\\n";
          break;
        case '\r':
          buf_ += "\\r";
          break;
        case '\t':
          buf_ += "\\t";
          break;
        case '\b':
          buf_ += "\\b";
          break;
        case '\f':
          buf_ += "\\f";
          break;
        default:
          if (u < 0x20) {
            static constexpr char HEX[] = "0123456789abcdef";
            buf_ += "\\u00";
            buf_ += HEX[u >> 4];
            buf_ += HEX[u & 15];
          } else {
            buf_ += c;
          }
      }
    }
    buf_ += '"';
  }
  void flush() {
    sink_.write(reinterpret_cast<const std::uint8_t*>(buf_.data()), buf_.size());
    buf_.clear();
  }

 private:
  ByteSink& sink_;
  std::string buf_;
};

/// The two qubit lists that end a Quartz gate, then its closing bracket.
inline void write_quartz_gate_qubits(JsonOut& out, const std::uint8_t* qubits, unsigned n) {
  for (int twice = 0; twice < 2; ++twice) {
    out.raw(",[");
    for (unsigned k = 0; k < n; ++k) {
      if (k != 0) {
        out.ch(',');
      }
      out.raw("\"Q");
      out.number(qubits[k]);
      out.ch('"');
    }
    out.ch(']');
  }
  out.ch(']');
}

/// One gate of a Quartz circuit: [name, qubits, qubits], both lists of "Q{k}" strings.
inline void write_quartz_gate(JsonOut& out, std::string_view name, const std::uint8_t* qubits, unsigned n) {
  out.ch('[');
  out.string(name);
  write_quartz_gate_qubits(out, qubits, n);
}

/// `write_quartz_gate` with the name already written as a JSON string (`json_string`).
inline void write_quartz_gate_encoded(JsonOut& out, std::string_view encoded_name, const std::uint8_t* qubits,
                                      unsigned n) {
  out.ch('[');
  out.raw(encoded_name);
  write_quartz_gate_qubits(out, qubits, n);
}

/// A JSON string as `JsonOut::string` writes it.
inline std::string json_string(std::string_view text) {
  struct Collect final : ByteSink {
    std::string text;
    void write(const std::uint8_t* data, std::size_t size) override {
      text.append(reinterpret_cast<const char*>(data), size);
    }
  } sink;
  JsonOut out(sink);
  out.string(text);
  out.flush();
  return std::move(sink.text);
}

}  // namespace varnok

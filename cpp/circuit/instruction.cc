/*
 * Gives register-level arguments and instructions their text form, debug form and hash. The debug
 * form quotes and escapes register names through `quote_escaped`. The hash feeds the gate, then
 * the quantum and classical argument lists, each prefixed with its size.
 */
#include "circuit/instruction.h"

#include <cstdio>

namespace varnok {
namespace {

void hash_arguments(SipHasher13& h, const std::vector<Argument>& args) {
  // The size prefix keeps list boundaries apart, so qargs [a] with cargs [b] hash differently from
  // qargs [a, b] with no cargs.
  h.write_usize(args.size());
  for (const Argument& a : args) {
    a.hash(h);
  }
}

void append_hex_escape(std::string& out, unsigned code_point) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "\\u{%x}", code_point);
  out += buf;
}

}  // namespace

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Converting to unsigned char makes bytes from 0x80 up compare as 128 to 255 rather than as
    // negative values.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          append_hex_escape(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          // C1 control characters (U+0080 to U+009F) are two bytes in UTF-8.
          append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          // Other bytes, including the parts of other multi-byte UTF-8 sequences, are copied
          // unchanged.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string Argument::to_string() const { return regid + "[" + std::to_string(index) + "]"; }

std::string Argument::debug() const {
  return "Argument { regid: " + quote_escaped(regid) + ", index: " + std::to_string(index) + " }";
}

std::string Instruction::to_string() const {
  std::string s = gate.display();
  s += ' ';
  bool first = true;
  // Quantum arguments come first, then classical ones, in one comma-separated list; with no
  // arguments the result is the gate name followed by " ;".
  for (const auto* list : {&qargs, &cargs}) {
    for (const Argument& a : *list) {
      if (!first) {
        s += ", ";
      }
      first = false;
      s += a.to_string();
    }
  }
  s += ';';
  return s;
}

std::string Instruction::debug() const {
  const auto list = [](const std::vector<Argument>& args) {
    std::string s = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i != 0) {
        s += ", ";
      }
      s += args[i].debug();
    }
    return s + "]";
  };
  return "Instruction { gate: " + gate.debug() + ", qargs: " + list(qargs) + ", cargs: " + list(cargs) + " }";
}

// Gate first, then qargs, then cargs; the size prefix on each list keeps the split between them
// unambiguous.
void Instruction::hash(SipHasher13& h) const {
  gate.hash(h);
  hash_arguments(h, qargs);
  hash_arguments(h, cargs);
}

}  // namespace varnok

// Register-level instructions: a gate applied to named register positions such as q[0], with optional
// classical arguments. They exist for Python callers; nothing in the search consumes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/gate.h"
#include "util/siphash.h"

namespace varnok {

/// A register name and a position in it.
struct Argument {
  std::string regid;      ///< register name, e.g. "q"
  std::size_t index = 0;  ///< position in the register

  /// "q[0]".
  [[nodiscard]] std::string to_string() const;
  /// `Argument { regid: "q", index: 0 }`, with the name quoted and escaped.
  [[nodiscard]] std::string debug() const;
  void hash(SipHasher13& h) const {
    h.write_str(regid);
    h.write_u8(0xFF);  // a byte UTF-8 never uses, so the name ends unambiguously
    h.write_usize(index);
  }
  friend bool operator==(const Argument&, const Argument&) = default;
};

/// A gate with its quantum and classical arguments. No check relates the arguments to the gate.
struct Instruction {
  Gate16 gate;
  std::vector<Argument> qargs;
  std::vector<Argument> cargs;

  /// "cx q[0], q[1];".
  [[nodiscard]] std::string to_string() const;
  /// `Instruction { gate: Gate(9 -> cx), qargs: [...], cargs: [...] }`.
  [[nodiscard]] std::string debug() const;
  void hash(SipHasher13& h) const;
  friend bool operator==(const Instruction&, const Instruction&) = default;
};

/// `text` in double quotes with `"` and `\` escaped and control characters written as escapes.
[[nodiscard]] std::string quote_escaped(std::string_view text);

}  // namespace varnok

// Reading Quartz ECC files: a cursor over the JSON text, from memory or streamed, and the file's
// shape read through it (parameter header, entries, circuits, gates).
#include "formats/quartz_rules.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/file_io.h"

namespace varnok {

namespace {

/// A reading failure; the message is completed with where it happened.
struct QuartzSyntax {
  explicit QuartzSyntax(std::string reason) : why(std::move(reason)) {}
  std::string why;
  std::optional<std::size_t> at;  ///< where the faulty value starts; unset: where reading stopped
};

/// Text for a message: printable ASCII as it is, anything else as \xNN, at most 40 bytes.
std::string shown(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 40) {
      out += "...";
      break;
    }
    const auto u = static_cast<unsigned char>(text[i]);
    if (u >= 0x20 && u < 0x7f && u != '"' && u != '\\') {
      out += static_cast<char>(u);
    } else {
      out += "\\x";
      out += HEX[u >> 4];
      out += HEX[u & 15];
    }
  }
  return out + "\"";
}

/// A cursor over JSON text that reads the values the shape asks for, one at a time. Text comes
/// from memory or streams from a source through a small window, so a file is read only as far as
/// its shape holds: the first byte that cannot continue it stops the reading.
class JsonCursor {
 public:
  static constexpr unsigned MAX_DEPTH = 64;
  /// Longest string kept (keys, gate names, qubits are a few bytes); longer ones are refused.
  static constexpr std::size_t MAX_STRING = 1 << 16;
  static constexpr std::size_t WINDOW = 1 << 16;

  explicit JsonCursor(std::string_view text) : data_(text.data()), len_(text.size()) {}
  explicit JsonCursor(ByteSource& source) : source_(&source), storage_(WINDOW) { data_ = storage_.data(); }

  [[nodiscard]] std::size_t offset() const { return pos_; }
  /// Keeps the text from the next value on readable, for a `seek` back to the offset returned;
  /// `release` lets the window move on again.
  [[nodiscard]] std::size_t hold() {
    held_ = next_offset();
    return held_;
  }
  void release() { held_ = NOT_HELD; }
  /// Goes back to the offset of the current `hold`.
  void seek(std::size_t offset) {
    check(held_ != NOT_HELD && offset >= held_, "JsonCursor::seek: the offset is not held");
    pos_ = offset;
  }
  /// Where the next value starts.
  [[nodiscard]] std::size_t next_offset() {
    skip_ws();
    return pos_;
  }

  /// True (and consumed) when the next character, after whitespace, is `c`.
  bool accept(char c) {
    skip_ws();
    if (peek() == static_cast<unsigned char>(c)) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c, const char* what) {
    if (!accept(c)) {
      fail(std::string("expected ") + what);
    }
  }
  void expect_end() {
    skip_ws();
    if (peek() != END) {
      fail("unexpected text after the end of the value");
    }
  }

  /// A JSON string, escapes resolved (\u escapes to UTF-8); with `keep` false only checked.
  std::string string(const char* what, bool keep = true) {
    skip_ws();
    if (peek() != '"') {
      fail(std::string("expected ") + what);
    }
    ++pos_;
    std::string out;
    while (true) {
      if (keep && out.size() > MAX_STRING) {
        fail("a string longer than " + std::to_string(MAX_STRING) + " bytes");
      }
      const int c = take();
      if (c == END) {
        fail("unterminated string");
      }
      if (c == '"') {
        return out;
      }
      if (c < 0x20) {
        fail("control character in a string");
      }
      if (c != '\\') {
        if (keep) {
          out += static_cast<char>(c);
        }
        continue;
      }
      const int e = take();
      switch (e) {
        case END:
          fail("unterminated string");
        case '"':
        case '\\':
        case '/':
          out += static_cast<char>(e);
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = hex4();
          // A high surrogate pairs with a low one right after it; anything else stays unread.
          if (cp >= 0xd800 && cp < 0xdc00 && peek() == '\\' && peek(1) == 'u') {
            const std::optional<std::uint32_t> low = hex4_at(2);
            if (low && *low >= 0xdc00 && *low < 0xe000) {
              pos_ += 6;
              cp = 0x10000 + ((cp - 0xd800) << 10) + (*low - 0xdc00);
            }
          }
          append_utf8(out, cp);
          break;
        }
        default:
          fail("invalid escape in a string");
      }
      if (!keep) {
        out.clear();
      }
    }
  }

  /// A non-negative integer without fraction or exponent, below 2^63.
  std::uint64_t count(const char* what) {
    skip_ws();
    const std::size_t start = pos_;
    if (peek() == '-') {
      fail(std::string(what) + " must not be negative");
    }
    std::uint64_t v = 0;
    bool digits = false;
    for (int c; (c = peek()) >= '0' && c <= '9'; ++pos_) {
      if (v > (std::uint64_t{1} << 62) / 5) {  // v * 10 would reach 2^63
        fail(std::string(what) + " is too large");
      }
      if (digits && v == 0) {
        QuartzSyntax e(std::string(what) + " has a leading zero");
        e.at = start;
        throw e;
      }
      v = v * 10 + static_cast<unsigned>(c - '0');
      digits = true;
    }
    if (!digits) {
      fail(std::string("expected ") + what + " (a number)");
    }
    if (const int c = peek(); c == '.' || c == 'e' || c == 'E') {
      fail(std::string(what) + " must be a whole number");
    }
    return v;
  }

  /// Any JSON value, checked and skipped.
  void skip_value(unsigned depth = 0) {
    if (depth >= MAX_DEPTH) {
      fail("values nested too deeply");
    }
    skip_ws();
    const int c = peek();
    if (c == END) {
      fail("unexpected end of the file");
    }
    if (c == '"') {
      (void)string("a string", false);
    } else if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      ++pos_;
      if (accept(close)) {
        return;
      }
      do {
        if (c == '{') {
          (void)string("a key", false);
          expect(':', "':'");
        }
        skip_value(depth + 1);
      } while (accept(','));
      expect(close, close == ']' ? "',' or ']'" : "',' or '}'");
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      skip_number();
    } else if (!word("true") && !word("false") && !word("null")) {
      fail("expected a value");
    }
  }

  [[noreturn]] void fail(const std::string& why) const { throw QuartzSyntax(why); }

 private:
  static constexpr int END = -1;

  /// The byte `ahead` places after the cursor, or END past the text.
  int peek(std::size_t ahead = 0) {
    if (pos_ - base_ + ahead >= len_ && !fill(ahead + 1)) {
      return END;
    }
    return static_cast<unsigned char>(data_[pos_ - base_ + ahead]);
  }
  int take() {
    const int c = peek();
    if (c != END) {
      ++pos_;
    }
    return c;
  }
  /// Makes `n` bytes from the cursor on available when the source has them.
  bool fill(std::size_t n) {
    if (source_ == nullptr) {
      return false;
    }
    // Bytes before the cursor (or before a held offset) are dropped; the window grows only while a
    // hold spans more than it.
    const std::size_t from = std::min(pos_, held_);
    const std::size_t keep = len_ - (from - base_);
    std::memmove(storage_.data(), storage_.data() + (from - base_), keep);
    base_ = from;
    len_ = keep;
    const std::size_t need = (pos_ - base_) + n;
    if (need > storage_.size()) {
      storage_.resize(std::max(need, 2 * storage_.size()));
      data_ = storage_.data();
    }
    while (len_ < need && !ended_) {
      std::size_t got = 0;
      try {
        got = source_->read(reinterpret_cast<std::uint8_t*>(storage_.data()) + len_, storage_.size() - len_);
      } catch (const FileReadError& e) {
        throw FileError(std::string("Failed to read file: ") + e.what(), 0);
      }
      ended_ = got == 0;
      len_ += got;
    }
    return len_ >= need;
  }
  void skip_ws() {
    for (int c; (c = peek()) == ' ' || c == '\n' || c == '\r' || c == '\t';) {
      ++pos_;
    }
  }
  bool word(std::string_view w) {
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (peek(i) != static_cast<unsigned char>(w[i])) {
        return false;
      }
    }
    pos_ += w.size();
    return true;
  }
  void skip_number() {
    const auto digit = [&] {
      const int c = peek();
      return c >= '0' && c <= '9';
    };
    const auto digits = [&] {
      if (!digit()) {
        fail("malformed number");
      }
      while (digit()) {
        ++pos_;
      }
    };
    if (peek() == '-') {
      ++pos_;
    }
    digits();
    if (peek() == '.') {
      ++pos_;
      digits();
    }
    if (const int c = peek(); c == 'e' || c == 'E') {
      ++pos_;
      if (const int sign = peek(); sign == '+' || sign == '-') {
        ++pos_;
      }
      digits();
    }
  }
  static int hex_digit(int c) {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  }
  /// Four hex digits `ahead` bytes on, without consuming them.
  std::optional<std::uint32_t> hex4_at(std::size_t ahead) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = hex_digit(peek(ahead + k));
      if (d < 0) {
        return std::nullopt;
      }
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
  }
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = take();
      if (c == END) {
        fail("unterminated string");
      }
      const int d = hex_digit(c);
      if (d < 0) {
        fail("invalid \\u escape in a string");
      }
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return v;
  }
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  ByteSource* source_ = nullptr;
  std::vector<char> storage_;  ///< the window over a source
  const char* data_ = nullptr;
  std::size_t len_ = 0;   ///< bytes available at `data_`
  std::size_t base_ = 0;  ///< offset of `data_[0]` in the text
  std::size_t pos_ = 0;   ///< offset of the cursor in the text
  bool ended_ = false;
  static constexpr std::size_t NOT_HELD = SIZE_MAX;
  std::size_t held_ = NOT_HELD;  ///< offset kept readable for a `seek`
};

/// Quartz's names of gates with parameters that have no counterpart here.
constexpr std::array<std::string_view, 3> PARAMETER_GATES = {"pdg", "cu1", "cu3"};
/// Gates Quartz knows on three qubits; our instructions have at most two.
constexpr std::array<std::string_view, 3> THREE_QUBIT_GATES = {"ccx", "ccz", "cswap"};

Gate16 gate_for(const std::string& name) {
  if (auto g = quartz_gate_named(name)) {
    return *g;
  }
  if (std::find(PARAMETER_GATES.begin(), PARAMETER_GATES.end(), name) != PARAMETER_GATES.end()) {
    throw QuartzSyntax("gate " + shown(name) + " has no counterpart here");
  }
  if (std::find(THREE_QUBIT_GATES.begin(), THREE_QUBIT_GATES.end(), name) != THREE_QUBIT_GATES.end()) {
    throw QuartzSyntax("gate " + shown(name) + " acts on three qubits; at most two can be represented");
  }
  throw QuartzSyntax("unknown gate " + shown(name) +
                     " (known: h, x, y, z, s, sdg, t, tdg, sx, cx, cz, swap, and with parameters rz, rx, ry, u1, p, "
                     "u2, u3, cp)");
}

/// "Q{k}" with k a decimal below 8; a "P{k}" is a parameter.
std::uint8_t qubit_of(const std::string& input) {
  if (!input.empty() && input[0] == 'P') {
    throw QuartzSyntax("parameter input " + shown(input) + " on a gate that takes no parameter");
  }
  const bool digits = input.size() >= 2 && input[0] == 'Q' &&
                      std::all_of(input.begin() + 1, input.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || (input.size() > 2 && input[1] == '0')) {
    throw QuartzSyntax("input " + shown(input) + " is not a qubit Q<k>");
  }
  if (input.size() > 4) {
    throw QuartzSyntax("qubit " + shown(input) + " is past the 8 qubits that can be represented");
  }
  const unsigned k = static_cast<unsigned>(std::stoul(input.substr(1)));
  if (k >= Permut32::MAX_LEN) {
    throw QuartzSyntax("qubit " + shown(input) + " is past the 8 qubits that can be represented");
  }
  return static_cast<std::uint8_t>(k);
}

bool valid_key(std::string_view key) {
  const std::size_t us = key.find('_');
  if (us == std::string_view::npos || us == 0 || us + 1 == key.size()) {
    return false;
  }
  const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return std::all_of(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(us), is_hex) &&
         std::all_of(key.begin() + static_cast<std::ptrdiff_t>(us) + 1, key.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

/// Runs `f`, placing its refusal at `offset`.
template <class F>
auto at_offset(std::size_t offset, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (QuartzSyntax& e) {
    e.at = offset;
    throw;
  }
}

/// "P{k}" with k a decimal below `limit`.
unsigned param_of(const std::string& input, std::size_t limit) {
  const bool digits = input.size() >= 2 && input[0] == 'P' && input.size() <= 6 &&
                      std::all_of(input.begin() + 1, input.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || (input.size() > 2 && input[1] == '0')) {
    throw QuartzSyntax("input " + shown(input) + " is not a parameter P<k>");
  }
  const unsigned k = static_cast<unsigned>(std::stoul(input.substr(1)));
  if (k >= limit) {
    throw QuartzSyntax("parameter " + input + " is not declared (the header declares " + std::to_string(limit) + ")");
  }
  return k;
}

/// A parameter of the header: an expression over the free symbols, or why it cannot be one (which
/// matters only if a gate uses it).
struct ParamDecl {
  SymbolExpr expr;
  std::string unrepresentable;  ///< empty when `expr` holds
};

/// One declaration of the parameter header: "" (a free symbol) or ["add", ["P{k}"], ["P{i}", "P{j}"]]
/// over two free symbols declared before it.
SymbolExpr read_param(JsonCursor& in, const std::vector<ParamDecl>& earlier, unsigned& symbols) {
  const std::string name = "parameter P" + std::to_string(earlier.size());
  const std::size_t at = in.next_offset();
  if (!in.accept('[')) {
    const std::string text = at_offset(at, [&] { return in.string("a parameter: \"\" or [\"add\", ...]"); });
    if (!text.empty()) {
      in.fail(name + ": " + shown(text) + " is neither a free symbol \"\" nor a sum");
    }
    if (symbols == MAX_SYMBOLS) {
      in.fail(name + ": more than " + std::to_string(MAX_SYMBOLS) + " free symbols cannot be represented");
    }
    return SymbolExpr{static_cast<std::uint8_t>(symbols++), SymbolExpr::NONE};
  }
  const std::string op = in.string("the operation of a parameter");
  if (op != "add") {
    in.fail(name + ": operation " + shown(op) + " cannot be represented (only \"add\" of two symbols)");
  }
  in.expect(',', "',' and the parameter's outputs");
  in.expect('[', "'[' opening the parameter's outputs");
  const std::string out = in.string("the parameter's output");
  if (out != "P" + std::to_string(earlier.size())) {
    in.fail(name + " declares itself as " + shown(out));
  }
  in.expect(']', "']' closing the parameter's outputs");
  in.expect(',', "',' and the parameter's inputs");
  in.expect('[', "'[' opening the parameter's inputs");
  std::uint8_t operands[2];
  for (int k = 0; k < 2; ++k) {
    if (k == 1) {
      in.expect(',', "',' and the second input of a sum");
    }
    const std::size_t input_at = in.next_offset();
    const std::string input = in.string("an input of a sum");
    const ParamDecl& d = earlier[at_offset(input_at, [&] { return param_of(input, earlier.size()); })];
    if (!d.unrepresentable.empty()) {
      in.fail(name + " adds " + input + ", which cannot be represented");
    }
    const SymbolExpr e = d.expr;
    if (e.is_sum()) {
      in.fail(name + " adds the sum " + input + ": sums of more than two symbols cannot be represented");
    }
    operands[k] = e.first;
  }
  in.expect(']', "']' closing the parameter's inputs (a sum of two)");
  in.expect(']', "']' closing the parameter");
  return SymbolExpr{std::min(operands[0], operands[1]), std::max(operands[0], operands[1])};
}

/// The parameter header: [[n, e1..en], [m, r1..rm]], each count matching its items. Returns the
/// first vector's parameters as expressions over the free symbols, numbered in order.
std::vector<ParamDecl> read_header(JsonCursor& in) {
  std::vector<ParamDecl> params;
  unsigned symbols = 0;
  in.expect('[', "'[' opening the parameter header");
  for (int vec = 0; vec < 2; ++vec) {
    if (vec == 1) {
      in.expect(',', "',' and the second vector of the parameter header");
    }
    in.expect('[', "'[' opening a vector of the parameter header");
    const std::uint64_t n = in.count("the vector's item count");
    std::uint64_t items = 0;
    while (in.accept(',')) {
      if (vec == 0) {
        // A declaration this reader cannot represent only matters where a gate uses it.
        const std::size_t at = in.hold();
        try {
          params.push_back(ParamDecl{read_param(in, params, symbols), {}});
        } catch (const QuartzSyntax& e) {
          in.seek(at);
          in.skip_value(2);
          params.push_back(ParamDecl{{}, e.why});
        }
        in.release();
      } else {
        in.skip_value(2);  // sample values: Quartz's fingerprints only
      }
      ++items;
    }
    in.expect(']', "',' or ']' in a vector of the parameter header");
    if (items != n) {
      in.fail("a vector of the parameter header declares " + std::to_string(n) + " items but holds " +
              std::to_string(items));
    }
  }
  in.expect(']', "']' closing the parameter header");
  return params;
}

/// A gate of a symbolic family as read: its angles become symbols once the whole entry is read,
/// since how a stored value reads depends on every slot its symbols fill in the entry.
struct PendingGate {
  std::size_t circuit = 0;  ///< position in the entry
  std::size_t instr = 0;    ///< position in the circuit
  std::size_t at = 0;       ///< offset of the gate's name
  QuartzFamily family{};
  std::array<unsigned, MAX_ANGLES> params{};  ///< header indices, one per angle
};

/// One circuit: [[q, g], [[name, [outputs], [inputs]], ...]]. Returns its instructions and `q`;
/// the gates of symbolic families are placeholders, listed in `pending`.
std::pair<std::vector<Instr32>, unsigned> read_circuit(JsonCursor& in, std::string& where,
                                                       const std::vector<ParamDecl>& params, std::size_t circuit,
                                                       std::vector<PendingGate>& pending) {
  const std::size_t where_len = where.size();
  in.expect('[', "'[' opening a circuit");
  in.expect('[', "'[' opening the circuit header [qubits, gates]");
  const std::uint64_t q = in.count("the qubit count");
  in.expect(',', "',' in the circuit header");
  (void)in.count("the gate count");  // Quartz does not check it either
  in.expect(']', "']' closing the circuit header");
  if (q > Permut32::MAX_LEN) {
    in.fail("a circuit of " + std::to_string(q) + " qubits: at most 8 can be represented");
  }
  in.expect(',', "',' and the circuit's gates");
  in.expect('[', "'[' opening the circuit's gates");
  std::vector<Instr32> instrs;
  if (!in.accept(']')) {
    do {
      where.resize(where_len);
      where += ", gate " + std::to_string(instrs.size());
      in.expect('[', "'[' opening a gate [name, outputs, inputs]");
      const std::size_t name_at = in.next_offset();
      const std::string name = in.string("the gate name");
      const std::optional<QuartzFamily> family = quartz_family_named(name);
      const std::optional<Gate16> fixed =
          family ? std::nullopt : std::optional(at_offset(name_at, [&] { return gate_for(name); }));
      in.expect(',', "',' and the gate's outputs");
      in.skip_value(4);  // outputs: Quartz only reads the inputs
      in.expect(',', "',' and the gate's inputs");
      in.expect('[', "'[' opening the gate's inputs");
      std::vector<std::uint8_t> qubits;
      std::vector<unsigned> angles;
      if (!in.accept(']')) {
        do {
          const std::size_t input_at = in.next_offset();
          const std::string input = in.string("an input string");
          if (family && !input.empty() && input[0] == 'P') {
            angles.push_back(at_offset(input_at, [&] { return param_of(input, params.size()); }));
            continue;
          }
          if (!angles.empty()) {
            in.fail("qubit input " + shown(input) + " after a parameter");
          }
          const std::uint8_t k = at_offset(input_at, [&] { return qubit_of(input); });
          if (k >= q) {
            in.fail("qubit Q" + std::to_string(k) + " is past the circuit's " + std::to_string(q) + " qubits");
          }
          if (std::find(qubits.begin(), qubits.end(), k) != qubits.end()) {
            in.fail("qubit Q" + std::to_string(k) + " appears twice");
          }
          if (qubits.size() == 2) {
            in.fail("more than two inputs");
          }
          qubits.push_back(k);
        } while (in.accept(','));
        in.expect(']', "',' or ']' in the gate's inputs");
      }
      const unsigned nqubits = family ? family_spec(family->family).nqubits : fixed->nqargs();
      if (qubits.size() != nqubits) {
        in.fail("gate " + shown(name) + " takes " + std::to_string(nqubits) + " qubits, not " +
                std::to_string(qubits.size()));
      }
      if (family) {
        const unsigned nangles = family_spec(family->family).nangles;
        if (angles.size() != nangles) {
          in.fail("gate " + shown(name) + " takes " +
                  (nangles == 1 ? std::string("one parameter") : std::to_string(nangles) + " parameters") + ", not " +
                  std::to_string(angles.size()));
        }
        PendingGate p{circuit, instrs.size(), name_at, *family, {}};
        std::uint8_t used = 0;
        for (unsigned a = 0; a < nangles; ++a) {
          const ParamDecl& d = params[angles[a]];
          if (!d.unrepresentable.empty()) {
            in.fail("gate " + shown(name) + " uses " + d.unrepresentable);
          }
          if ((used & d.expr.mask()) != 0) {
            in.fail("gate " + shown(name) + " uses a symbol in two of its parameters, which cannot be represented");
          }
          used |= d.expr.mask();
          p.params[a] = angles[a];
        }
        pending.push_back(p);
        instrs.push_back(Instr32{Gate16{}, QArgs16::from_values(qubits)});
      } else {
        instrs.push_back(Instr32::create(*fixed, qubits));
      }
      in.expect(']', "']' closing the gate");
    } while (in.accept(','));
    where.resize(where_len);
    in.expect(']', "',' or ']' after a gate");
  }
  in.expect(']', "']' closing the circuit");
  return {std::move(instrs), static_cast<unsigned>(q)};
}

/// Our angle for header parameter `param` in a slot Quartz halves or not, with the free symbols in
/// `scale` read as half an angle (P = p/2) and the others as an angle (P = p); empty unless that
/// is one symbol or a sum of two.
std::optional<SymbolExpr> angle_of(const SymbolExpr& stored, bool halved, std::uint8_t scale) {
  // Twice each symbol's coefficient: a halved slot doubles the stored value, a halved symbol halves it.
  std::array<unsigned, MAX_SYMBOLS> twice{};
  for (const std::uint8_t k : {stored.first, stored.second}) {
    if (k != SymbolExpr::NONE) {
      twice[k] += (halved ? 2u : 1u) * ((scale >> k & 1u) != 0 ? 1u : 2u);
    }
  }
  std::vector<std::uint8_t> terms;  // each symbol as often as its coefficient
  for (std::uint8_t k = 0; k < MAX_SYMBOLS; ++k) {
    if (twice[k] % 2 != 0) {
      return std::nullopt;
    }
    terms.insert(terms.end(), twice[k] / 2, k);
  }
  if (terms.empty() || terms.size() > 2) {
    return std::nullopt;
  }
  return SymbolExpr{terms[0], terms.size() == 2 ? terms[1] : SymbolExpr::NONE};
}

/// Turns the entry's pending gates into symbolic gates, reading each free symbol the entry uses as
/// half an angle where it fills a halved slot and as an angle elsewhere; where that leaves an angle
/// that is not one symbol or a sum of two, the first other reading of the symbols that gives every
/// angle one. Any reading is faithful: a rule holds for every value of its symbols or for none.
void resolve_entry(ECC& ecc, const std::vector<PendingGate>& pending, const std::vector<ParamDecl>& params,
                   const std::string& entry) {
  std::uint8_t used = 0, halved = 0;
  for (const PendingGate& p : pending) {
    for (unsigned a = 0; a < family_spec(p.family.family).nangles; ++a) {
      const std::uint8_t mask = params[p.params[a]].expr.mask();
      used |= mask;
      halved |= (p.family.halved >> a & 1u) != 0 ? mask : 0;
    }
  }
  const auto resolve = [&](std::uint8_t scale, bool apply) -> const PendingGate* {
    for (const PendingGate& p : pending) {
      SymbolicGate g{p.family.family, {}};
      for (unsigned a = 0; a < g.nangles(); ++a) {
        const std::optional<SymbolExpr> e = angle_of(params[p.params[a]].expr, (p.family.halved >> a & 1u) != 0, scale);
        if (!e) {
          return &p;
        }
        g.angles[a] = *e;
      }
      if (apply) {
        ecc.members[p.circuit].instrs[p.instr].gate = Gate16::create_symbolic(g);
      }
    }
    return nullptr;
  };
  const PendingGate* failed = resolve(halved, false);
  if (failed == nullptr) {
    (void)resolve(halved, true);
    return;
  }
  // Every other subset of the used symbols, read as half angles.
  for (unsigned scale = used;; scale = (scale - 1) & used) {
    if (scale != halved && resolve(static_cast<std::uint8_t>(scale), false) == nullptr) {
      (void)resolve(static_cast<std::uint8_t>(scale), true);
      return;
    }
    if (scale == 0) {
      break;
    }
  }
  QuartzSyntax e(entry + ", circuit " + std::to_string(failed->circuit) + ", gate " + std::to_string(failed->instr) +
                 ": no reading of the entry's symbols as angles or half angles makes every angle of " +
                 failed->family.name + " one symbol or a sum of two");
  e.at = failed->at;
  throw e;
}

}  // namespace

namespace {

ECCs parse_quartz(JsonCursor& in) {
  std::string where;
  ECCs out;  // permutations wait for the qubit count, known only at the end
  ECC ecc;
  std::vector<PendingGate> pending;
  unsigned nqubits = 1;
  try {
    in.expect('[', "'[' opening the file");
    where = "parameter header";
    const std::vector<ParamDecl> params = read_header(in);
    where.clear();
    in.expect(',', "',' and the object of entries");
    in.expect('{', "'{' opening the object of entries");
    if (!in.accept('}')) {
      do {
        where = "entry " + std::to_string(out.size());
        const std::string key = in.string("an entry key");
        where = "entry " + shown(key);
        if (!valid_key(key)) {
          in.fail("the key is not of the form <hex>_<decimal>");
        }
        in.expect(':', "':' after the key");
        in.expect('[', "'[' opening the entry's circuits");
        ecc.members.clear();
        pending.clear();
        const std::string entry = where;
        if (in.accept(']')) {
          in.fail("the entry has no circuits");
        }
        do {
          where = entry + ", circuit " + std::to_string(ecc.members.size());
          auto [instrs, q] = read_circuit(in, where, params, ecc.members.size(), pending);
          nqubits = std::max(nqubits, q);
          ecc.members.push_back(EccMember{std::move(instrs), Permut32{}});
        } while (in.accept(','));
        where = entry;
        in.expect(']', "',' or ']' after a circuit");
        where.clear();  // the message names the entry, circuit and gate itself
        resolve_entry(ecc, pending, params, entry);
        out.push_back(ecc);
      } while (in.accept(','));
      where.clear();
      in.expect('}', "',' or '}' after an entry");
    }
    in.expect(']', "']' closing the file");
    in.expect_end();
  } catch (const QuartzSyntax& e) {
    std::string message = "Failed to read Quartz JSON: ";
    if (!where.empty()) {
      message += where + ": ";
    }
    throw DataError(message + e.why + " (at byte " + std::to_string(e.at.value_or(in.offset())) + ")");
  } catch (const InternalError& e) {
    // Checked above; a gate or qubit refusal here would be a fault of this reader.
    throw DataError("Failed to read Quartz JSON: " + where + ": " + e.what());
  }
  const Permut32 identity = Permut32::identity(static_cast<std::uint8_t>(nqubits));
  out.set_all_permutations(identity);
  out.nqubits = nqubits;
  return out;
}

}  // namespace

ECCs parse_quartz_set(std::string_view text) {
  JsonCursor in(text);
  return parse_quartz(in);
}

ECCs read_quartz_set(const std::string& path) {
  FileReader file(path);
  return read_quartz_set(file);
}

ECCs read_quartz_set(ByteSource& source) {
  JsonCursor in(source);
  return parse_quartz(in);
}

}  // namespace varnok

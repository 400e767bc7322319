// libFuzzer target: parameter expressions. Any text must either evaluate or fail with a
// NumericError; never crash, hang, overflow the stack or read out of bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "circuit/param_expr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = varnok::evaluate_with_pi(text);
  const auto tree = varnok::parse_expr(text);
  // Parsing alone decides syntax: text that does not parse never evaluates.
  if (std::holds_alternative<varnok::NumericError>(tree)) {
    const auto* error = std::get_if<varnok::NumericError>(&value);
    if (error == nullptr || error->kind != varnok::NumericError::Kind::ParseError) {
      __builtin_trap();
    }
  }
  return 0;
}

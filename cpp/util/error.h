// The one exception type of the core: a failed internal check, carrying its message.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace varnok {

/// A failed internal check. The Python layer raises it as `InternalError` with the same text.
class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// Stops the current operation with an internal error.
[[noreturn]] inline void fail(std::string message) { throw InternalError(std::move(message)); }

/// Checks an invariant; the message is built only on failure.
inline void check(bool condition, const char* message) {
  if (!condition) [[unlikely]] {
    fail(message);
  }
}

}  // namespace varnok

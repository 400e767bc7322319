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

/// Input a caller can get wrong in the ordinary way (a malformed symbolic gate name, a symbolic gate
/// where a fixed matrix is needed). The Python layer raises it as ValueError with the same text.
class InvalidInput : public std::exception {
 public:
  explicit InvalidInput(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

/// Refuses bad input before any work is done.
[[noreturn]] inline void refuse(std::string message) { throw InvalidInput(std::move(message)); }

/// Stops the current operation with an internal error.
[[noreturn]] inline void fail(std::string message) { throw InternalError(std::move(message)); }

/// Checks an invariant; the message is built only on failure.
inline void check(bool condition, const char* message) {
  if (!condition) [[unlikely]] {
    fail(message);
  }
}

}  // namespace varnok

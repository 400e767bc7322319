// Where long operations report progress. The core only describes what happened; the host decides
// how it is shown (the Python binding writes lines to the process's streams and draws a bar on a
// terminal). The default sink shows nothing.
#pragma once

#include <cstdint>
#include <string>

namespace varnok {

class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  /// A complete line (newline included) for standard output (fd 1) or standard error (fd 2).
  virtual void line(int /*fd*/, const std::string& /*text*/) {}
  /// A bar of `total` steps starts.
  virtual void bar_start(std::uint64_t /*total*/) {}
  /// One more step of the current bar is done.
  virtual void bar_advance() {}
  /// The current bar is complete.
  virtual void bar_finish() {}
};

/// A sink that shows nothing.
inline ProgressReporter& silent_progress() {
  static ProgressReporter sink;
  return sink;
}

}  // namespace varnok

// Cooperative interruption of long operations. The core has no idea what an interrupt is; the host
// (the Python binding) installs a checker, and long loops call `poll_interrupt()` on the calling
// thread at least every ~100 ms of work. When the checker reports a pending interrupt the operation
// stops by throwing `Interrupted`, unwinding like any other failure, so nothing half-built survives.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace varnok {

/// The current operation was interrupted; the host has already recorded why (for Python, the
/// pending KeyboardInterrupt).
class Interrupted : public std::exception {
 public:
  [[nodiscard]] const char* what() const noexcept override { return "interrupted"; }
};

/// Returns true when the current operation must stop. Called only from the thread that runs the
/// operation; it must itself be safe to call from any thread (returning false where it cannot tell).
using InterruptChecker = bool (*)();

/// Installs the process-wide checker (nullptr: never interrupted).
void set_interrupt_checker(InterruptChecker checker);

/// Throws `Interrupted` when the installed checker asks to stop, or when the thread works for an
/// `InterruptLink` that was interrupted on another thread.
void poll_interrupt();

/// Ties together the threads working on one operation. The checker can only see an interrupt on the
/// host's own thread; once it does there, the polls of every other thread in the link throw too.
class InterruptLink {
 public:
  [[nodiscard]] bool raised() const { return raised_.load(std::memory_order_relaxed); }
  void raise() { raised_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> raised_{false};
};

/// Makes the calling thread work for `link` until the scope ends.
class InterruptLinkScope {
 public:
  explicit InterruptLinkScope(InterruptLink& link);
  ~InterruptLinkScope();
  InterruptLinkScope(const InterruptLinkScope&) = delete;
  InterruptLinkScope& operator=(const InterruptLinkScope&) = delete;

 private:
  InterruptLink* previous_;
};

/// Polls once per `STEP` units of work, for loops whose steps differ widely in size (a permutation
/// of a circuit of 3 or of 3,000 instructions): short work pays one addition per step.
class InterruptPacer {
 public:
  static constexpr std::uint64_t STEP = std::uint64_t{1} << 16;
  void add(std::uint64_t units) {
    work_ += units;
    if (work_ >= STEP) {
      work_ = 0;
      poll_interrupt();
    }
  }

 private:
  std::uint64_t work_ = 0;
};

}  // namespace varnok

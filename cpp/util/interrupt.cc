/*
 * Keeps one process-wide checker in an atomic and one link per thread. poll_interrupt consults the
 * thread's link first, then the checker; when the checker fires it also raises the link, so the
 * operation's other threads throw at their next poll.
 */
#include "util/interrupt.h"

#include <atomic>
#include <utility>

namespace varnok {
namespace {
std::atomic<InterruptChecker> CHECKER{nullptr};
thread_local InterruptLink* LINK = nullptr;
}  // namespace

void set_interrupt_checker(InterruptChecker checker) { CHECKER.store(checker, std::memory_order_release); }

void poll_interrupt() {
  InterruptLink* const link = LINK;
  if (link != nullptr && link->raised()) {
    throw Interrupted();
  }
  const InterruptChecker checker = CHECKER.load(std::memory_order_acquire);
  if (checker != nullptr && checker()) {
    if (link != nullptr) {
      link->raise();
    }
    throw Interrupted();
  }
}

// The previous link is saved, so nested scopes restore the outer one when they end.
InterruptLinkScope::InterruptLinkScope(InterruptLink& link) : previous_(std::exchange(LINK, &link)) {}

InterruptLinkScope::~InterruptLinkScope() { LINK = previous_; }

}  // namespace varnok

#include "util/interrupt.h"

#include <atomic>

namespace varnok {
namespace {
std::atomic<InterruptChecker> CHECKER{nullptr};
}

void set_interrupt_checker(InterruptChecker checker) { CHECKER.store(checker, std::memory_order_release); }

void poll_interrupt() {
  const InterruptChecker checker = CHECKER.load(std::memory_order_acquire);
  if (checker != nullptr && checker()) {
    throw Interrupted();
  }
}

}  // namespace varnok

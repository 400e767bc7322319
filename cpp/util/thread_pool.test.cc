#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/interrupt.h"

namespace varnok {
namespace {

TEST(ThreadPool, HasAtLeastOneWorker) { EXPECT_GE(pool_size(), 1u); }

TEST(ThreadPool, RunsEveryIndexExactlyOnce) {
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}, std::size_t{100000}}) {
    auto hits = std::make_unique<std::atomic<int>[]>(n + 1);
    parallel_for(n, [&](std::size_t i) {
      ASSERT_LT(i, n);
      hits[i].fetch_add(1, std::memory_order_relaxed);
    });
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(hits[i].load(), 1) << "index " << i << " of " << n;
    }
  }
}

TEST(ThreadPool, BodiesRunConcurrently) {
  if (pool_size() < 2) {
    GTEST_SKIP() << "one thread runs loops in order on the caller";
  }
  // Body 0 waits for body 1; the loop finishes only if another thread takes index 1 meanwhile.
  std::atomic<int> entered{0};
  std::atomic<bool> overlapped{false};
  parallel_for(2, [&](std::size_t) {
    entered.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (entered.load() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (entered.load() == 2) {
      overlapped = true;
    }
  });
  EXPECT_TRUE(overlapped.load());
}

TEST(ThreadPool, WorkerExceptionReachesTheCallerWithItsTypeAndMessage) {
  try {
    parallel_for(64, [](std::size_t i) {
      if (i == 37) {
        fail("worker failed at 37");
      }
    });
    ADD_FAILURE() << "parallel_for did not rethrow";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "worker failed at 37");
  }
  // The pool stays usable after a failed loop.
  std::atomic<std::size_t> sum{0};
  parallel_for(100, [&](std::size_t i) { sum += i; });
  EXPECT_EQ(sum.load(), 4950u);
}

/// Runs loops in which every index from `first` on fails and returns a description of the first
/// loop that reported another index than `first`, or nothing when all reported it. Whichever thread
/// fails first, the caller must see the exception it would have met running the loop in order.
std::string first_wrong_failure(int rounds) {
  for (std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{50}}) {
    for (int round = 0; round < rounds; ++round) {
      try {
        parallel_for(100, [&](std::size_t i) {
          if (i >= first) {
            throw std::runtime_error(std::to_string(i));
          }
        });
        return "no exception with failures from " + std::to_string(first);
      } catch (const std::runtime_error& e) {
        if (e.what() != std::to_string(first)) {
          return std::string("index ") + e.what() + " reported for failures from " + std::to_string(first);
        }
      }
    }
  }
  return "";
}

TEST(ThreadPool, TheLowestFailingIndexWins) { EXPECT_EQ(first_wrong_failure(200), ""); }

TEST(ThreadPoolDeathTest, TheLowestFailingIndexWinsWithMoreWorkersThanProcessors) {
  // A worker preempted between taking an index and running it must not lose that index to a
  // higher failure. Oversubscribing the processors makes such preemption common; the pool size is
  // fixed per process, so the loops run in a fresh child process with a larger pool.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* old = std::getenv("VARNOK_NUM_THREADS");
  const std::string saved = old != nullptr ? old : "";
  const unsigned workers = 16 * std::max(1u, std::thread::hardware_concurrency());
  setenv("VARNOK_NUM_THREADS", std::to_string(workers).c_str(), 1);
  EXPECT_EXIT(
      {
        const std::string wrong = first_wrong_failure(1000);
        std::fputs(wrong.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  if (old != nullptr) {
    setenv("VARNOK_NUM_THREADS", saved.c_str(), 1);
  } else {
    unsetenv("VARNOK_NUM_THREADS");
  }
}

TEST(ThreadPool, FailureWaitsForEveryStartedBody) {
  // Bodies may reference the caller's stack, so none may still run when the exception arrives.
  std::atomic<int> running{0};
  try {
    parallel_for(32, [&](std::size_t i) {
      running.fetch_add(1);
      if (i == 0) {
        running.fetch_sub(1);
        throw std::runtime_error("first");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      running.fetch_sub(1);
    });
    ADD_FAILURE() << "parallel_for did not rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(running.load(), 0);
}

TEST(ThreadPool, NestedLoopsComplete) {
  constexpr std::size_t OUTER = 8, MIDDLE = 6, INNER = 50;
  std::atomic<std::size_t> count{0};
  parallel_for(OUTER, [&](std::size_t) {
    parallel_for(MIDDLE, [&](std::size_t) {
      parallel_for(INNER, [&](std::size_t) { count.fetch_add(1, std::memory_order_relaxed); });
    });
  });
  EXPECT_EQ(count.load(), OUTER * MIDDLE * INNER);
}

TEST(ThreadPool, NestedFailureSurfacesInTheOuterCaller) {
  try {
    parallel_for(4, [](std::size_t outer) {
      parallel_for(10, [outer](std::size_t inner) {
        if (outer == 2 && inner == 5) {
          fail("inner 2.5");
        }
      });
    });
    ADD_FAILURE() << "parallel_for did not rethrow";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "inner 2.5");
  }
}

// Side by side: the tasks of one operation (two file writers) on the pool.

TEST(SideBySide, RunsTheTasksAtTheSameTime) {
  if (pool_size() < 2) {
    GTEST_SKIP() << "one thread runs the tasks in order on the caller";
  }
  // Each task waits for the other to start: only tasks that truly overlap both finish in time.
  std::atomic<int> started{0};
  std::atomic<int> met{0};
  const auto task = [&] {
    started.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    met.fetch_add(started.load() == 2 ? 1 : 0);
  };
  std::thread::id first_ran_on;
  const std::function<void()> tasks[] = {[&] {
                                           first_ran_on = std::this_thread::get_id();
                                           task();
                                         },
                                         task};
  run_side_by_side(tasks);
  EXPECT_EQ(met.load(), 2);
  EXPECT_EQ(first_ran_on, std::this_thread::get_id());  // the first task allocates from the caller's memory
}

TEST(SideBySide, TheFirstFailedTaskInOrderWins) {
  // The second task fails at once, the first later: the first one's error is reported, as when
  // the tasks run in turn.
  std::atomic<bool> second_failed{false};
  const std::function<void()> tasks[] = {
      [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!second_failed.load() && pool_size() > 1 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        throw std::runtime_error("first");
      },
      [&] {
        second_failed.store(true);
        throw std::runtime_error("second");
      },
  };
  try {
    run_side_by_side(tasks);
    ADD_FAILURE() << "run_side_by_side did not rethrow";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

std::atomic<bool> INTERRUPT_PENDING{false};
std::thread::id HOST_THREAD;

/// Like the Python host's checker: only the host's own thread can see the interrupt.
bool host_checker() { return std::this_thread::get_id() == HOST_THREAD && INTERRUPT_PENDING.load(); }

/// Polls until interrupted (or ten seconds, a failure).
void poll_until_interrupted(std::atomic<int>& stopped) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  try {
    while (std::chrono::steady_clock::now() < deadline) {
      poll_interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (const Interrupted&) {
    stopped.fetch_add(1);
    throw;
  }
}

TEST(SideBySide, AnInterruptSeenByTheCallerStopsEveryTask) {
  HOST_THREAD = std::this_thread::get_id();
  set_interrupt_checker(host_checker);
  // Whichever thread takes the polling task, and whether the caller is still busy with the quick
  // one or already waiting, the interrupt reaches it.
  for (const bool quick_first : {true, false}) {
    INTERRUPT_PENDING.store(false);
    std::atomic<int> stopped{0};
    const std::function<void()> quick = [] {};
    const std::function<void()> polling = [&] { poll_until_interrupted(stopped); };
    const std::function<void()> tasks[] = {quick_first ? quick : polling, quick_first ? polling : quick};
    std::thread interrupter([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      INTERRUPT_PENDING.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run_side_by_side(tasks), Interrupted);
    interrupter.join();
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // Two polling tasks: each one started stops (the second one may be skipped).
  INTERRUPT_PENDING.store(true);
  std::atomic<int> stopped{0};
  std::atomic<int> started{0};
  const std::function<void()> both[] = {[&] {
                                          started.fetch_add(1);
                                          poll_until_interrupted(stopped);
                                        },
                                        [&] {
                                          started.fetch_add(1);
                                          poll_until_interrupted(stopped);
                                        }};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(run_side_by_side(both), Interrupted);
  EXPECT_GE(stopped.load(), 1);
  EXPECT_EQ(stopped.load(), started.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  set_interrupt_checker(nullptr);
  INTERRUPT_PENDING.store(false);
}

TEST(SideBySide, AnInterruptWinsOverAnotherTasksError) {
  HOST_THREAD = std::this_thread::get_id();
  set_interrupt_checker(host_checker);
  INTERRUPT_PENDING.store(true);
  std::atomic<int> stopped{0};
  const std::function<void()> tasks[] = {[&] { poll_until_interrupted(stopped); },
                                         [] { throw std::runtime_error("second"); }};
  EXPECT_THROW(run_side_by_side(tasks), Interrupted);
  set_interrupt_checker(nullptr);
  INTERRUPT_PENDING.store(false);
}

}  // namespace
}  // namespace varnok

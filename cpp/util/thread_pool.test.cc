#include "util/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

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

}  // namespace
}  // namespace varnok

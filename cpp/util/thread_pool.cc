#include "util/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "util/error.h"
#include "util/interrupt.h"

namespace varnok {
namespace {

/// One parallel loop: indices are handed out one at a time through an atomic counter.
struct Job {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> lowest_failure{SIZE_MAX};  ///< copy of `error_index` readable without the lock
  std::mutex done_lock;
  std::condition_variable done_cv;
  std::size_t finished = 0;            ///< indices run or skipped, guarded by `done_lock`
  std::size_t error_index = SIZE_MAX;  ///< lowest failing index, guarded by `done_lock`
  std::exception_ptr error;            ///< its exception, guarded by `done_lock`

  /// Takes and runs indices until none is left.
  void work() {
    std::size_t ran = 0;
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n; ++ran) {
      // Only indices above a known failure are skipped: a lower one may still fail, and its
      // exception is the one an in-order loop would have raised.
      if (i > lowest_failure.load(std::memory_order_relaxed)) {
        continue;
      }
      try {
        (*body)(i);
      } catch (...) {
        std::lock_guard g(done_lock);
        if (i < error_index) {
          error_index = i;
          error = std::current_exception();
          lowest_failure.store(i, std::memory_order_relaxed);
        }
      }
    }
    if (ran != 0) {
      std::lock_guard g(done_lock);
      finished += ran;
      if (finished == n) {
        done_cv.notify_all();
      }
    }
  }
};

/// Touched to allocate this library's thread-local block.
thread_local volatile unsigned char TLS_ANCHOR = 0;

/// A warning on standard error, straight to the descriptor: the pool may start before any stream.
void warn(const std::string& text) {
  const std::string line = "varnok: warning: " + text + "\n";
  [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
}

class ThreadPool {
 public:
  /// Starts up to `size` workers. A thread the system refuses ends the starting, never the
  /// process: the workers already started wait on this pool, so it must not unwind.
  explicit ThreadPool(std::size_t size) {
    for (; started_ < size; ++started_) {
      try {
        std::thread([this] { run_worker(); }).detach();  // the pool lives as long as the process
      } catch (const std::exception& e) {
        warn("the system refused worker threads (" + std::string(e.what()) + "); parallel loops run on " +
             std::to_string(started_ + 1) + " threads instead of " + std::to_string(size + 1));
        break;
      }
    }
  }

  [[nodiscard]] std::size_t workers() const { return started_; }

  void run(std::size_t n, const std::function<void(std::size_t)>& body) {
    auto job = std::make_shared<Job>();
    job->n = n;
    job->body = &body;
    {
      std::lock_guard g(lock_);
      jobs_.push_back(job);
    }
    cv_.notify_all();
    job->work();
    {
      std::unique_lock g(job->done_lock);
      job->done_cv.wait(g, [&] { return job->finished == job->n; });
    }
    {
      std::lock_guard g(lock_);
      std::erase(jobs_, job);
    }
    if (job->error) {
      std::rethrow_exception(job->error);
    }
  }

 private:
  void run_worker() {
    prepare_thread();
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock g(lock_);
        // Keep the job the wait saw: indices are taken without `lock_`, so a second search could
        // find nothing left.
        cv_.wait(g, [&] { return (job = find_open_job()) != nullptr; });
      }
      job->work();
    }
  }

  /// A job with indices left to take; caller holds `lock_`.
  std::shared_ptr<Job> find_open_job() {
    for (auto& j : jobs_) {
      if (j->next.load(std::memory_order_relaxed) < j->n) {
        return j;
      }
    }
    return nullptr;
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::size_t started_ = 0;
};

ThreadPool& pool() {
  // The caller takes part in every loop, so it is one of the pool's threads. Never freed: workers
  // outlive static teardown.
  static ThreadPool* p = new ThreadPool(pool_size() - 1);
  return *p;
}

}  // namespace

std::size_t pool_size() {
  static const std::size_t size = [] {
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    const char* env = std::getenv("VARNOK_NUM_THREADS");
    if (env == nullptr) {
      return processors;
    }
    // Digits only: "2x", "-1", "1e3" or "" are mistakes to report, not values to guess at.
    const std::string_view text(env);
    std::uint64_t v = 0;
    bool saturated = false;
    for (const char c : text) {
      if (c < '0' || c > '9') {
        v = 0;
        saturated = false;
        break;
      }
      saturated = saturated || v > (UINT64_MAX - 9) / 10;
      v = saturated ? UINT64_MAX : v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0) {
      std::string shown(text.substr(0, 40));
      refuse("VARNOK_NUM_THREADS must be a positive whole number of worker threads, got '" + shown + "'");
    }
    const std::size_t cap = MAX_WORKERS_PER_PROCESSOR * processors;
    if (v > cap) {
      warn("VARNOK_NUM_THREADS=" + std::string(text.substr(0, 40)) + " is more than " +
           std::to_string(MAX_WORKERS_PER_PROCESSOR) + " per processor; using " + std::to_string(cap) +
           " worker threads");
      return cap;
    }
    return static_cast<std::size_t>(v);
  }();
  return size;
}

std::size_t pool_workers() { return pool_size() == 1 ? 1 : pool().workers() + 1; }

void prepare_thread() {
  // The C++ runtime's per-thread exception globals; the call is pure, so its result is kept.
  TLS_ANCHOR = static_cast<unsigned char>(1 + std::uncaught_exceptions());
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
  if (n == 0) {
    return;
  }
  if (n == 1 || pool_size() == 1) {
    // In order on the caller, stopping at the first failure: what the pool does with one thread.
    for (std::size_t i = 0; i < n; ++i) {
      body(i);
    }
    return;
  }
  pool().run(n, body);
}

void run_side_by_side(std::span<const std::function<void()>> tasks) {
  const std::size_t n = tasks.size();
  std::vector<std::exception_ptr> errors(n);
  // The caller takes tasks from the front, the workers from the back.
  std::mutex lock;
  std::size_t front = 0;
  std::size_t back = n;
  std::size_t failed_at = n;  // tasks after the first failure in order are skipped
  std::atomic<std::size_t> running{0};
  const auto claim = [&](bool from_front) -> std::optional<std::size_t> {
    std::lock_guard g(lock);
    while (front != back) {
      const std::size_t t = from_front ? front++ : --back;
      if (t < failed_at) {
        running.fetch_add(1);
        return t;
      }
    }
    return std::nullopt;
  };
  InterruptLink link;
  const std::thread::id caller = std::this_thread::get_id();
  try {
    parallel_for(n, [&](std::size_t) {
      const InterruptLinkScope scope(link);
      const bool on_caller = std::this_thread::get_id() == caller;
      while (const std::optional<std::size_t> t = claim(on_caller)) {
        try {
          tasks[*t]();
        } catch (...) {
          errors[*t] = std::current_exception();
          std::lock_guard g(lock);
          failed_at = std::min(failed_at, *t);
        }
        running.fetch_sub(1);
      }
      if (on_caller) {
        // Tasks still running elsewhere cannot see an interrupt: watch for it on their behalf.
        while (running.load() != 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          poll_interrupt();
        }
      }
    });
  } catch (const Interrupted&) {
    // The link is raised; the other tasks have stopped.
  }
  if (link.raised()) {
    throw Interrupted();
  }
  for (const std::exception_ptr& e : errors) {
    if (e) {
      std::rethrow_exception(e);
    }
  }
}

}  // namespace varnok

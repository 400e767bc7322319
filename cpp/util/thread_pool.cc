#include "util/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      std::thread([this] { run_worker(); }).detach();  // the pool lives as long as the process
    }
  }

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
    if (const char* env = std::getenv("VARNOK_NUM_THREADS")) {
      char* end = nullptr;
      const long v = std::strtol(env, &end, 10);
      if (end != env && *end == '\0' && v > 0) {
        return static_cast<std::size_t>(std::min(v, 1024L));
      }
    }
    return static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return size;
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

}  // namespace varnok

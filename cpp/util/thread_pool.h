// The process-wide pool of worker threads for data-parallel loops.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace varnok {

/// Most threads per processor that `VARNOK_NUM_THREADS` may ask for; more only thrash.
inline constexpr std::size_t MAX_WORKERS_PER_PROCESSOR = 4;

/// Number of threads that run a parallel loop, the calling thread included: `VARNOK_NUM_THREADS`
/// when set, else the processor count. With one, loops run on the caller. A value that is not a
/// positive decimal integer throws InvalidInput naming it; one above `MAX_WORKERS_PER_PROCESSOR`
/// per processor is capped there, with a warning on standard error.
[[nodiscard]] std::size_t pool_size();

/// Starts the pool and returns the threads that actually run parallel loops, the caller included:
/// `pool_size()`, or fewer when the system refused some threads (a process limit, no memory for
/// their stacks), which is warned about on standard error.
[[nodiscard]] std::size_t pool_workers();

/// Allocates the calling thread's thread-local storage now. In a module loaded at run time it is
/// otherwise allocated on first use, and glibc ends the process when that allocation fails, which
/// under a memory cap happens exactly when a std::bad_alloc is thrown (the C++ runtime's
/// exception globals are thread-local too). Called for the loading thread and for every worker.
void prepare_thread();

/// Runs `body(i)` for every i in [0, n) on the pool and waits for all of them. The calling thread
/// takes part, so a nested call from a worker cannot deadlock. If bodies throw, the exception of the
/// lowest failing index is rethrown in the caller after every started body has finished; indices not
/// yet started and above a failed one are skipped.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

/// Runs the tasks side by side on the pool (in order on the caller with one thread) and waits for
/// all of them. The calling thread takes tasks from the front, the workers from the back, so the
/// first task runs on the caller (and allocates from its memory). The calling thread, the only one
/// that sees interrupts, keeps polling for them until every task is done; an interrupt stops the
/// other tasks at their next `poll_interrupt`. After a task fails, the tasks after it in order that
/// have not started are skipped. Rethrows `Interrupted` when the operation was interrupted, else the
/// exception of the first failed task in order.
void run_side_by_side(std::span<const std::function<void()>> tasks);

}  // namespace varnok

// The process-wide pool of worker threads for data-parallel loops.
#pragma once

#include <cstddef>
#include <functional>

namespace varnok {

/// Number of threads that run a parallel loop, the calling thread included: `VARNOK_NUM_THREADS`
/// when set to a positive integer, else the processor count. With one, loops run on the caller.
[[nodiscard]] std::size_t pool_size();

/// Runs `body(i)` for every i in [0, n) on the pool and waits for all of them. The calling thread
/// takes part, so a nested call from a worker cannot deadlock. If bodies throw, the exception of the
/// lowest failing index is rethrown in the caller after every started body has finished; indices not
/// yet started and above a failed one are skipped.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

}  // namespace varnok

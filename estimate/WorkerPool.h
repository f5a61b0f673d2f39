#pragma once
// Runs fn(index, worker) for every index below count on up to `threads`
// threads (the caller's among them); worker numbers the thread, 0 to
// threads-1, so each can keep its own compression state. Returns once every
// index has run. Work is handed out one index at a time, so long and short
// jobs mix well.
#include <cstddef>
#include <functional>

namespace densora::estimate {

[[nodiscard]] unsigned PoolSize(unsigned wanted) noexcept;

void ParallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t, unsigned)>& fn);

} // namespace densora::estimate

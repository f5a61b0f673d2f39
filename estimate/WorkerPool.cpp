#include "estimate/WorkerPool.h"

#include "platform/UsableCores.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace densora::estimate {

unsigned PoolSize(unsigned wanted) noexcept
{
    if (wanted > 0)
        return wanted;
    // The processors this process may run on: pinned or in a cpuset, more
    // threads than that only take turns, each holding its buffers.
    return static_cast<unsigned>(std::max<std::size_t>(1, platform::UsableCores()));
}

void ParallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t, unsigned)>& fn)
{
    std::atomic<std::size_t> next{0};
    const auto work = [&](unsigned worker) {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            fn(i, worker);
    };
    const unsigned n =
        static_cast<unsigned>(std::min<std::size_t>(std::max(1u, threads), std::max<std::size_t>(count, 1)));
    std::vector<std::jthread> pool;
    pool.reserve(n - 1);
    for (unsigned w = 1; w < n; ++w)
        pool.emplace_back(work, w);
    work(0);
}

} // namespace densora::estimate

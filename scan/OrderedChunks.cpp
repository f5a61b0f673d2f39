#include "scan/OrderedChunks.h"

#include "platform/AltSignalStack.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace densora::scan {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct Shared {
    std::mutex m;
    std::condition_variable useCv;  // the calling thread waits for its next chunk
    std::condition_variable lookCv; // the helper waits for a free slot
    std::vector<std::size_t> ready; // per slot: the chunk looked at in it, or kNone
    std::vector<char> failed;       // per slot: its look threw
    std::size_t nextLook = 0;       // chunks are claimed in order
    std::size_t inUse = 0;          // chunks before it are used and their slots free
    // Each side wakes the other only when it sleeps: a wake-up costs a
    // thread switch.
    bool userWaits = false;
    bool helperWaits = false;
    bool quit = false;
};

} // namespace

void RunOrderedChunks(std::size_t chunks, std::size_t slots,
                      const std::function<void(std::size_t chunk, std::size_t slot)>& look,
                      const std::function<void(std::size_t chunk, std::size_t slot, bool looked)>& use,
                      const std::atomic<bool>& stop)
{
    if (chunks == 0 || stop.load(std::memory_order_relaxed))
        return;
    if (chunks == 1) {
        look(0, 0);
        use(0, 0, true);
        return;
    }
    slots = std::max<std::size_t>(slots, 2);
    Shared s;
    s.ready.assign(slots, kNone);
    s.failed.assign(slots, 0);
    // Under s.m: the next chunk either thread may look at, or kNone.
    const auto claim = [&]() -> std::size_t {
        if (s.quit || stop.load(std::memory_order_relaxed) || s.nextLook >= chunks || s.nextLook >= s.inUse + slots)
            return kNone;
        return s.nextLook++;
    };

    std::thread helper;
    try {
        helper = std::thread([&] {
            const platform::AltSignalStack altStack;
            std::unique_lock lock(s.m);
            for (;;) {
                const std::size_t c = claim();
                if (c == kNone) {
                    if (s.quit || stop.load(std::memory_order_relaxed) || s.nextLook >= chunks)
                        break;
                    s.helperWaits = true;
                    s.lookCv.wait(lock);
                    s.helperWaits = false;
                    continue;
                }
                lock.unlock();
                bool looked = true;
                try {
                    look(c, c % slots);
                } catch (...) {
                    looked = false; // said to the calling thread, which counts it
                }
                lock.lock();
                s.ready[c % slots] = c;
                s.failed[c % slots] = looked ? 0 : 1;
                if (s.userWaits)
                    s.useCv.notify_one();
            }
        });
    } catch (const std::system_error&) {
        // No second thread to be had: the calling thread looks at every chunk.
        helper = std::thread();
    }
    // However the loop below ends (done, stopped, or a look or use throwing),
    // the helper finishes the chunk it holds and is joined before s goes.
    struct Ender {
        Shared& s;
        std::thread& helper;
        ~Ender()
        {
            {
                std::lock_guard lock(s.m);
                s.quit = true;
            }
            s.lookCv.notify_one();
            if (helper.joinable())
                helper.join();
        }
    } ender{s, helper};

    for (std::size_t c = 0; c < chunks; ++c) {
        std::unique_lock lock(s.m);
        while (s.ready[c % slots] != c) {
            if (stop.load(std::memory_order_relaxed))
                return;
            // Rather than wait, look at the next chunk nobody has taken yet.
            const std::size_t mine = claim();
            if (mine != kNone) {
                lock.unlock();
                look(mine, mine % slots);
                lock.lock();
                s.ready[mine % slots] = mine;
                s.failed[mine % slots] = 0;
                continue;
            }
            // Chunk c is the helper's, in progress: it wakes us when done.
            s.userWaits = true;
            s.useCv.wait(lock);
            s.userWaits = false;
        }
        const bool looked = s.failed[c % slots] == 0;
        lock.unlock();
        if (stop.load(std::memory_order_relaxed))
            return;
        use(c, c % slots, looked);
        lock.lock();
        s.ready[c % slots] = kNone;
        s.inUse = c + 1;
        if (s.helperWaits)
            s.lookCv.notify_one();
    }
}

} // namespace densora::scan

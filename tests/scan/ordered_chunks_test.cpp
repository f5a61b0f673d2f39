// Chunks of one folder looked at on two threads and used in order.
#include "scan/OrderedChunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using densora::scan::RunOrderedChunks;

namespace {

// What each slot holds: the chunk last looked at in it.
struct Recorder {
    explicit Recorder(std::size_t slots) : inSlot(slots, kEmpty) {}
    static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
    std::mutex m;
    std::vector<std::size_t> inSlot;
    std::vector<std::size_t> looked; // chunks, in the order their looks ended
    std::vector<std::size_t> used;
    std::vector<bool> usedLooked;
    std::thread::id caller = std::this_thread::get_id();
    bool lookedElsewhere = false;
};

} // namespace

TEST(OrderedChunks, EveryChunkIsLookedAtOnceAndUsedInOrderFromItsOwnSlot)
{
    struct Case {
        std::size_t chunks;
        std::size_t slots;
    } const cases[] = {{0, 4}, {1, 4}, {2, 2}, {7, 1}, {7, 3}, {500, 4}, {500, 2}};
    for (const Case& c : cases) {
        const std::size_t slots = std::max<std::size_t>(c.slots, 2); // fewer than two are taken as two
        Recorder r(slots);
        std::atomic<bool> stop{false};
        RunOrderedChunks(
            c.chunks, c.slots,
            [&](std::size_t chunk, std::size_t slot) {
                std::lock_guard lock(r.m);
                ASSERT_LT(slot, slots);
                r.inSlot[slot] = chunk;
                r.looked.push_back(chunk);
                if (std::this_thread::get_id() != r.caller)
                    r.lookedElsewhere = true;
            },
            [&](std::size_t chunk, std::size_t slot, bool looked) {
                std::lock_guard lock(r.m);
                // The slot still holds this chunk: nobody looked at a later one in it meanwhile.
                EXPECT_EQ(r.inSlot[slot], chunk) << c.chunks << "/" << c.slots;
                r.used.push_back(chunk);
                r.usedLooked.push_back(looked);
            },
            stop);
        std::vector<std::size_t> want(c.chunks);
        for (std::size_t i = 0; i < c.chunks; ++i)
            want[i] = i;
        EXPECT_EQ(r.used, want) << c.chunks << "/" << c.slots;
        std::sort(r.looked.begin(), r.looked.end());
        EXPECT_EQ(r.looked, want) << c.chunks << "/" << c.slots;
        for (const bool looked : r.usedLooked)
            EXPECT_TRUE(looked);
        if (c.chunks <= 1) {
            EXPECT_FALSE(r.lookedElsewhere) << "no thread for a single chunk";
        }
    }
}

TEST(OrderedChunks, TheHelperLooksAheadWhileAChunkIsInUse)
{
    // The first use holds on until some chunk has been looked at on another
    // thread: without a working helper it would give up after a minute.
    Recorder r(4);
    std::condition_variable cv;
    bool gaveUp = false;
    std::atomic<bool> stop{false};
    RunOrderedChunks(
        50, 4,
        [&](std::size_t chunk, std::size_t slot) {
            std::lock_guard lock(r.m);
            r.inSlot[slot] = chunk;
            if (std::this_thread::get_id() != r.caller)
                r.lookedElsewhere = true;
            cv.notify_all();
        },
        [&](std::size_t chunk, std::size_t, bool) {
            std::unique_lock lock(r.m);
            if (chunk == 0)
                gaveUp = !cv.wait_for(lock, std::chrono::minutes(1), [&] { return r.lookedElsewhere; });
            r.used.push_back(chunk);
        },
        stop);
    EXPECT_FALSE(gaveUp);
    EXPECT_TRUE(r.lookedElsewhere);
    EXPECT_EQ(r.used.size(), 50u);
}

TEST(OrderedChunks, StopEndsTheRunWithNoFurtherUseAndFewLooks)
{
    Recorder r(4);
    std::atomic<bool> stop{false};
    RunOrderedChunks(
        1000, 4,
        [&](std::size_t chunk, std::size_t) {
            std::lock_guard lock(r.m);
            r.looked.push_back(chunk);
        },
        [&](std::size_t chunk, std::size_t, bool) {
            std::lock_guard lock(r.m);
            r.used.push_back(chunk);
            if (chunk == 3)
                stop = true;
        },
        stop);
    EXPECT_EQ(r.used, (std::vector<std::size_t>{0, 1, 2, 3}));
    // Looks never run more than the slots ahead of the chunk in use.
    EXPECT_LE(r.looked.size(), 4u + 4u);
}

TEST(OrderedChunks, ALookThatFailsIsSaidAndNoChunkIsLost)
{
    // Chunk 5 fails wherever it is looked at: on the helper, its use says
    // so; on the calling thread, the failure ends the run and goes on.
    for (int round = 0; round < 20; ++round) {
        Recorder r(4);
        std::atomic<bool> stop{false};
        bool thrown = false;
        try {
            RunOrderedChunks(
                40, 4,
                [&](std::size_t chunk, std::size_t) {
                    if (chunk == 5)
                        throw std::runtime_error("no memory");
                },
                [&](std::size_t chunk, std::size_t, bool looked) {
                    r.used.push_back(chunk);
                    r.usedLooked.push_back(looked);
                },
                stop);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        if (thrown) {
            ASSERT_LE(r.used.size(), 5u);
            continue;
        }
        ASSERT_EQ(r.used.size(), 40u);
        for (std::size_t i = 0; i < r.used.size(); ++i) {
            EXPECT_EQ(r.used[i], i);
            EXPECT_EQ(r.usedLooked[i], i != 5) << "chunk " << i;
        }
    }
}

/* The call lock: callers enter in the order they arrived, the holder may
 * enter again, and no wake-up is lost however the callers interleave. */
#include "qx5_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

/* Waits until `n` callers hold or wait for the lock; false after a bound
 * far beyond any scheduling delay (only a hang hits it). */
bool queueReaches(unsigned long n)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (qx5CallQueueLength() != n) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(CallLock, WaitersEnterInTheOrderTheyArrived)
{
    constexpr int WAITERS = 6;
    std::vector<int> entered; /* written only under the lock */
    std::vector<std::thread> threads;
    qx5CallLock();
    for (int k = 0; k < WAITERS; ++k) {
        threads.emplace_back([k, &entered] {
            QX5_ONE_CALLER_AT_A_TIME;
            entered.push_back(k);
        });
        /* the next one starts only once this one has queued */
        ASSERT_TRUE(queueReaches(static_cast<unsigned long>(k) + 2)) << "waiter " << k;
    }
    EXPECT_TRUE(entered.empty());
    qx5CallUnlock();
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(entered, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(qx5CallQueueLength(), 0u);
}

TEST(CallLock, HolderEntersAgainAndOthersWaitForItsLastRelease)
{
    bool otherEntered = false;
    qx5CallLock();
    qx5CallLock(); /* an entry point calling the plain function it wraps */
    EXPECT_EQ(qx5CallQueueLength(), 1u);
    std::thread other([&otherEntered] {
        QX5_ONE_CALLER_AT_A_TIME;
        otherEntered = true;
    });
    ASSERT_TRUE(queueReaches(2));
    qx5CallUnlock(); /* inner release: still held */
    EXPECT_EQ(qx5CallQueueLength(), 2u);
    EXPECT_FALSE(otherEntered);
    qx5CallUnlock();
    other.join();
    EXPECT_TRUE(otherEntered);
    EXPECT_EQ(qx5CallQueueLength(), 0u);
}

/* Many short calls from several threads, some entering twice: a lost
 * wake-up hangs the test (the test's time-out fails it), a broken
 * exclusion loses increments. */
TEST(CallLock, ManyShortCallsNeitherHangNorOverlap)
{
    constexpr int THREADS = 4, CALLS = 20000;
    long counter = 0; /* guarded by the call lock alone */
    int inside = 0, overlaps = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < CALLS; ++i) {
                QX5_ONE_CALLER_AT_A_TIME;
                if (++inside != 1)
                    ++overlaps;
                if ((i + t) % 3 == 0) {
                    QX5_ONE_CALLER_AT_A_TIME;
                    ++counter;
                } else {
                    ++counter;
                }
                --inside;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(counter, long(THREADS) * CALLS);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(qx5CallQueueLength(), 0u);
}

} // namespace

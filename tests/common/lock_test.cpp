/* The call lock: callers enter in the order they arrived, the holder may
 * enter again, and no wake-up is lost however the callers interleave. A
 * cancelled caller never leaves the lock behind, and a child forked while
 * other threads hold or want the lock can take it. An unload's last call
 * comes in its turn. */
#include "qx5_lock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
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

/* Whether child `pid` exited with status 0 within `boundSeconds`; a child
 * still running then is killed (a hang fails the test instead of hanging it). */
bool childExitsCleanly(pid_t pid, int boundSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* `scenario` in a child process of its own; true when it returned 0 in time. */
bool inChild(const std::function<int()>& scenario, int boundSeconds = 20)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(scenario());
    return pid > 0 && childExitsCleanly(pid, boundSeconds);
}

/* The lock is free: a call on another thread gets in and out in time. */
bool lockFree()
{
    std::atomic<bool> done{false};
    std::thread t([&done] {
        QX5_ONE_CALLER_AT_A_TIME;
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done) {
        t.detach(); /* hung for good: the child's exit ends it */
        return false;
    }
    t.join();
    return qx5CallQueueLength() == 0;
}

/* A thread cancelled while it waits for the lock, or while it holds it at a
 * cancellation point, finishes its call and is cancelled at its first
 * cancellation point after it; the lock stays usable. */
struct CancelCase {
    const char* name;
    bool cancelWhileWaiting; /* else: inside the call, at a cancellation point */
};

void PrintTo(const CancelCase& c, std::ostream* os)
{
    *os << c.name;
}

class CancelledCaller : public ::testing::TestWithParam<CancelCase> {};

struct CallerRecord {
    std::atomic<bool> inside{false}, release{false}, callEnded{false}, pastCall{false};
};

void* cancellableCaller(void* arg)
{
    CallerRecord& r = *static_cast<CallerRecord*>(arg);
    {
        QX5_ONE_CALLER_AT_A_TIME;
        r.inside = true;
        while (!r.release)
            usleep(1000); /* a cancellation point inside the call */
        r.callEnded = true;
    }
    pthread_testcancel();
    r.pastCall = true;
    return nullptr;
}

TEST_P(CancelledCaller, EndsItsCallAndLeavesTheLockUsable)
{
    const bool whileWaiting = GetParam().cancelWhileWaiting;
    EXPECT_TRUE(inChild([whileWaiting] {
        CallerRecord r;
        if (whileWaiting)
            qx5CallLock();
        pthread_t caller;
        if (pthread_create(&caller, nullptr, cancellableCaller, &r) != 0)
            return 1;
        if (whileWaiting ? !queueReaches(2) : false)
            return 2;
        while (!whileWaiting && !r.inside)
            usleep(1000);
        pthread_cancel(caller);
        usleep(20000); /* time for a cancel that would act at once */
        r.release = true;
        if (whileWaiting)
            qx5CallUnlock();
        void* result = nullptr;
        pthread_join(caller, &result);
        if (!r.callEnded || r.pastCall || result != PTHREAD_CANCELED)
            return 3;
        return lockFree() ? 0 : 4;
    }));
}

INSTANTIATE_TEST_SUITE_P(Moments, CancelledCaller,
                         ::testing::Values(CancelCase{"waiting", true},
                                           CancelCase{"inside", false}),
                         [](const auto& info) { return std::string(info.param.name); });

/* An unload's last call runs after every call made or waiting before it
 * and before every later one; from inside a call (the holder unloading) it
 * runs at once instead of waiting for its own thread. */
std::vector<int> lastCallOrder; /* written only under the lock */

TEST(LastCall, RunsAfterEveryEarlierCallAndBeforeEveryLaterOne)
{
    lastCallOrder.clear();
    std::vector<std::thread> threads;
    qx5CallLock();
    auto caller = [](int k) {
        QX5_ONE_CALLER_AT_A_TIME;
        lastCallOrder.push_back(k);
    };
    threads.emplace_back(caller, 1);
    ASSERT_TRUE(queueReaches(2));
    threads.emplace_back(caller, 2);
    ASSERT_TRUE(queueReaches(3));
    threads.emplace_back([] { qx5LastCall([] { lastCallOrder.push_back(0); }); });
    ASSERT_TRUE(queueReaches(4));
    threads.emplace_back(caller, 3);
    ASSERT_TRUE(queueReaches(5));
    qx5CallUnlock();
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(lastCallOrder, (std::vector<int>{1, 2, 0, 3}));
    EXPECT_EQ(qx5CallQueueLength(), 0u);

    EXPECT_TRUE(inChild(
        [] {
            QX5_ONE_CALLER_AT_A_TIME;
            bool ran = false;
            static bool* flag;
            flag = &ran;
            qx5LastCall([] { *flag = true; });
            return ran ? 0 : 1;
        },
        10))
        << "from inside a call";
}

/* A call on the forked child's only thread (a child of a process with
 * threads starts none of its own), then the unload's last call, as at the
 * child's exit: neither waits for the parent's threads. A hang is the
 * parent's bound to end. */
int callInChild()
{
    {
        QX5_ONE_CALLER_AT_A_TIME;
    }
    qx5LastCall([] {});
    return qx5CallQueueLength() == 0 ? 0 : 1;
}

/* fork() while other threads hold the lock, wait for it, or take and leave
 * it as fast as they can (the guard itself held at the fork): the child's
 * first call gets in at once. */
TEST(ForkedChild, TakesTheLockWhateverOtherThreadsWereDoing)
{
    std::atomic<bool> stop{false};
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        QX5_ONE_CALLER_AT_A_TIME;
        holding = true;
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding)
        std::this_thread::yield();
    std::thread waiter([] { QX5_ONE_CALLER_AT_A_TIME; });
    ASSERT_TRUE(queueReaches(2));
    EXPECT_TRUE(inChild(callInChild, 10)) << "held and waited for";
    stop = true;
    holder.join();
    waiter.join();

    stop = false;
    std::vector<std::thread> busy;
    for (int t = 0; t < 3; ++t)
        busy.emplace_back([&] {
            while (!stop) {
                QX5_ONE_CALLER_AT_A_TIME;
            }
        });
    int clean = 0;
    const int FORKS = 100;
    for (int k = 0; k < FORKS; ++k)
        clean += inChild(callInChild, 10);
    stop = true;
    for (std::thread& t : busy)
        t.join();
    EXPECT_EQ(clean, FORKS) << "taken and left at every moment";
}

} // namespace

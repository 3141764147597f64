/* Runs a library call on a thread of its own and waits for it no longer
 * than a loose bound, optionally hitting that thread with a signal every
 * few milliseconds, as a sampling profiler in a JVM does. A call that
 * overruns is freed by hanging up the virtual devices it may block on, so
 * a fault shows as a failed assertion, not as a test that never ends. */
#ifndef QX52_BOUNDED_CALL_H
#define QX52_BOUNDED_CALL_H

#include "vserial.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

struct BoundedCall {
    bool finished = false; /* returned within the bound */
    double seconds = 0;    /* how long it ran */
    long signals = 0;      /* signals delivered to it */
};

inline void countSignal(int) {}

/* `signalEveryMs` 0: no signals. `handlerFlags`: the sigaction flags of the
 * handler (SA_RESTART restarts interrupted reads, as a JVM installs it). */
inline BoundedCall runBounded(const std::function<void()>& call, double boundSeconds,
                              const std::vector<vserial::Device*>& devices, int signalEveryMs = 0,
                              int handlerFlags = SA_RESTART)
{
    struct sigaction action = {}, previous = {};
    action.sa_handler = countSignal;
    action.sa_flags = handlerFlags;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);

    using Clock = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    std::atomic<bool> started{false};
    pthread_t target{};
    Clock::time_point begin, end;
    std::thread worker([&] {
        target = pthread_self();
        started = true;
        begin = Clock::now();
        call();
        end = Clock::now();
        done = true;
    });
    while (!started)
        std::this_thread::yield();

    BoundedCall result;
    const Clock::time_point limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(boundSeconds));
    const auto period = std::chrono::milliseconds(signalEveryMs > 0 ? signalEveryMs : 5);
    while (!done && Clock::now() < limit) {
        std::this_thread::sleep_for(period);
        if (signalEveryMs > 0 && !done) {
            pthread_kill(target, SIGUSR1);
            ++result.signals;
        }
    }
    result.finished = done;
    if (!done)
        for (vserial::Device* device : devices)
            vserial::hangUp(device);
    worker.join();
    sigaction(SIGUSR1, &previous, nullptr);
    result.seconds = std::chrono::duration<double>(end - begin).count();
    return result;
}

#endif

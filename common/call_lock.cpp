/* The call lock: a ticket lock under the platform's guard, so waiters enter
 * in the order they arrived, recursive on the thread that holds it. The
 * thread cannot be cancelled from the moment it asks for the lock until it
 * has let it go, so a cancel takes effect after the call. */
#include "lock_platform.h"
#include "qx5_lock.h"

#include <atomic>

namespace {

unsigned long nextTicket = 0;    /* under the guard */
unsigned long nowServing = 0;    /* under the guard */
thread_local int depth = 0;      /* calls this thread holds the lock for */
thread_local int cancelHeld = 0; /* the thread's cancel state before its call */

/* Calls that have let the lock go and touch nothing of the library's any
 * more: the last thing an outermost unlock does is count itself here. A
 * call is served only after every earlier one has let the lock go, so
 * while a thread holds the lock as ticket t, the count reaches t once
 * every earlier call is on its way out of the library (and no later call
 * can count itself meanwhile). */
std::atomic<unsigned long> callsGone{0};

} // namespace

void qx5CallLock()
{
    if (depth++ > 0)
        return;
    cancelHeld = qx5CancelHold();
    qx5GuardWatchForks();
    qx5GuardAcquire();
    const unsigned long ticket = nextTicket++;
    while (ticket != nowServing)
        qx5GuardWait();
    qx5GuardRelease();
}

void qx5CallUnlock()
{
    if (--depth > 0)
        return;
    qx5GuardAcquire();
    ++nowServing;
    qx5GuardWakeAll();
    qx5GuardRelease();
    qx5CancelRestore(cancelHeld);
    /* the last access to the library's data; only the return follows */
    callsGone.fetch_add(1, std::memory_order_release);
}

void qx5LastCall(void (*closing)())
{
    const bool nested = depth > 0; /* an unload from inside a call: nothing to wait for */
    qx5CallLock();
    closing();
    if (!nested) {
        qx5GuardAcquire();
        const unsigned long earlier = nowServing; /* this call's ticket */
        qx5GuardRelease();
        /* Each earlier call has let the lock go; it may still be between
         * the release and its count (a thread of low priority, put off the
         * processor by the wake-up it just sent). Waiting without being
         * woken keeps the way out of the library free of system calls. */
        while (callsGone.load(std::memory_order_acquire) != earlier)
            qx5PauseBriefly();
    }
    qx5CallUnlock();
}

unsigned long qx5CallQueueLength()
{
    qx5GuardAcquire();
    const unsigned long n = nextTicket - nowServing;
    qx5GuardRelease();
    return n;
}

void qx5CallLockForked()
{
    nowServing = nextTicket;
    callsGone.store(nextTicket, std::memory_order_relaxed);
}

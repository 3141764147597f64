/* The call lock: a ticket lock under the platform's guard, so waiters enter
 * in the order they arrived, recursive on the thread that holds it. The
 * thread cannot be cancelled from the moment it asks for the lock until it
 * has let it go, so a cancel takes effect after the call. */
#include "lock_platform.h"
#include "qx5_lock.h"

namespace {

unsigned long nextTicket = 0;    /* under the guard */
unsigned long nowServing = 0;    /* under the guard */
thread_local int depth = 0;      /* calls this thread holds the lock for */
thread_local int cancelHeld = 0; /* the thread's cancel state before its call */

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
}

/* The call lock on Windows: a ticket lock under a slim reader/writer lock
 * and a condition variable, both statically initialised (DllMain does
 * nothing), so waiters enter in the order they arrived. */
#include "qx5_lock.h"

#include <windows.h>

namespace {

SRWLOCK guard = SRWLOCK_INIT;
CONDITION_VARIABLE turnChanged = CONDITION_VARIABLE_INIT;
unsigned long nextTicket = 0; /* under guard */
unsigned long nowServing = 0; /* under guard */
thread_local int depth = 0;   /* calls this thread holds the lock for */

} // namespace

void qx5CallLock()
{
    if (depth++ > 0)
        return;
    AcquireSRWLockExclusive(&guard);
    const unsigned long ticket = nextTicket++;
    while (ticket != nowServing)
        SleepConditionVariableSRW(&turnChanged, &guard, INFINITE, 0);
    ReleaseSRWLockExclusive(&guard);
}

void qx5CallUnlock()
{
    if (--depth > 0)
        return;
    AcquireSRWLockExclusive(&guard);
    ++nowServing;
    WakeAllConditionVariable(&turnChanged);
    ReleaseSRWLockExclusive(&guard);
}

unsigned long qx5CallQueueLength()
{
    AcquireSRWLockExclusive(&guard);
    const unsigned long n = nextTicket - nowServing;
    ReleaseSRWLockExclusive(&guard);
    return n;
}

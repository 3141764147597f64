/* The call lock's guard on Windows: a slim reader/writer lock and a
 * condition variable, both statically initialised (DllMain does nothing).
 * Windows threads are not cancelled from outside and processes do not fork. */
#include "lock_platform.h"

#include <windows.h>

namespace {

SRWLOCK guard = SRWLOCK_INIT;
CONDITION_VARIABLE turnChanged = CONDITION_VARIABLE_INIT;

} // namespace

void qx5GuardAcquire()
{
    AcquireSRWLockExclusive(&guard);
}

void qx5GuardRelease()
{
    ReleaseSRWLockExclusive(&guard);
}

void qx5GuardWait()
{
    SleepConditionVariableSRW(&turnChanged, &guard, INFINITE, 0);
}

void qx5GuardWakeAll()
{
    WakeAllConditionVariable(&turnChanged);
}

void qx5PauseBriefly()
{
    Sleep(1);
}

int qx5CancelHold()
{
    return 0;
}

void qx5CancelRestore(int) {}

void qx5GuardWatchForks() {}

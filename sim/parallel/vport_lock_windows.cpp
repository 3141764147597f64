/* The virtual port's lock on Windows (mingw's win32 thread model has no
 * std::mutex): a slim reader/writer lock, taken exclusively. */
#include <windows.h>

#include "vport_lock.h"

namespace vport {
namespace {

SRWLOCK modelLock = SRWLOCK_INIT;

} // namespace

void lockModel()
{
    AcquireSRWLockExclusive(&modelLock);
}

void unlockModel()
{
    ReleaseSRWLockExclusive(&modelLock);
}

} // namespace vport

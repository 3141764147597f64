/* The virtual port's lock on the standard library's mutex. */
#include <mutex>

#include "vport_lock.h"

namespace vport {
namespace {

std::mutex modelMutex;

} // namespace

void lockModel()
{
    modelMutex.lock();
}

void unlockModel()
{
    modelMutex.unlock();
}

} // namespace vport

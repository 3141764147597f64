/* The shared library's unload (dlclose, or the end of the process) with a
 * remote still open: it is closed as closeRemote closes it (the remote back
 * in its normal mode, the settings restored, the exclusive hold given up,
 * the descriptor closed), so nothing of the session outlives the library.
 * A call still running on another thread is waited for, as any call is,
 * and then until its thread has left the library's code: the unmap that
 * follows the destructor cannot pull the code from under its return. */
#include "qx5_lock.h"
#include "qx5_remote.h"

namespace {

void closeTheRemote()
{
    closeRemote();
}

__attribute__((destructor)) void closeAtUnload()
{
    qx5LastCall(closeTheRemote);
}

} // namespace

/* DLL entry point of the serial library on Windows. Nothing is set up at
 * load: the module state has its initial values. At unload a remote still
 * open is closed:
 *  - FreeLibrary (lpReserved null): as closeRemote closes it (the remote back
 *    in its normal mode, the settings restored, the handle closed). The host
 *    goes on running, so a call still running on another thread is waited
 *    for, as any call is, and then until its thread has left the DLL's
 *    code; none of that work, nor a caller's way out, takes the loader
 *    lock, which DllMain runs under.
 *  - The end of the process (lpReserved not null): the other threads are
 *    already gone, perhaps inside a call and holding the call lock, so no
 *    lock is taken and nothing is sent to the remote; only the port's
 *    settings are put back and its handle closed (kernel calls only). */
#include "line.h"
#include "qx5_lock.h"
#include "qx5_remote.h"
#include "serial_state.h"

#include <windows.h>

namespace {

void releaseAtExit()
{
    const int fd = hSerial;
    if (fd == -1)
        return;
    RestoreSettings(fd);
    qx52ForgetPort();
    CloseHandle(fd);
}

void closeTheRemote()
{
    closeRemote();
}

} // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH) {
        if (reserved == nullptr)
            qx5LastCall(closeTheRemote);
        else
            releaseAtExit();
    }
    return TRUE;
}

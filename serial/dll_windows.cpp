/* DLL entry point of the serial library on Windows. Nothing is set up at
 * load: the module state has its initial values, and DllMain takes no lock
 * (it runs under the system's loader lock). */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

/* The in-process line's clock, sleep, environment and file replacement on
 * Windows: the performance counter, as the shipped DLL times its reads, and
 * whole system sleeps (which may end a clock tick early) until the end. */
#include "virtual_line.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace inproc {

int64_t clockNs()
{
    static LARGE_INTEGER frequency = {};
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t seconds = now.QuadPart / frequency.QuadPart;
    const int64_t rest = now.QuadPart % frequency.QuadPart;
    return seconds * 1000000000 + rest * 1000000000 / frequency.QuadPart;
}

void sleepUntilNs(int64_t endNs)
{
    for (int64_t left = endNs - clockNs(); left > 0; left = endNs - clockNs())
        ::Sleep(static_cast<DWORD>((left + 999999) / 1000000));
}

/* The C runtime's copy (getenv) and the process's block
 * (GetEnvironmentVariable) both: _putenv sets the two. */
void setEnvironment(const char* name, const char* value)
{
    const std::string setting = std::string(name) + "=" + value;
    _putenv(setting.c_str());
}

bool replaceFile(const char* from, const char* to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

} // namespace inproc

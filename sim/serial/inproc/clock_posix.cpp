/* The in-process line's clock, sleep, environment and file replacement on
 * POSIX (Linux, macOS): the monotonic clock, sleeps resumed after signals. */
#include "virtual_line.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

namespace inproc {

int64_t clockNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleepUntilNs(int64_t endNs)
{
    for (int64_t left = endNs - clockNs(); left > 0; left = endNs - clockNs()) {
        struct timespec pause = {static_cast<time_t>(left / 1000000000),
                                 static_cast<long>(left % 1000000000)};
        nanosleep(&pause, nullptr);
    }
}

void setEnvironment(const char* name, const char* value)
{
    setenv(name, value, 1);
}

bool replaceFile(const char* from, const char* to)
{
    return rename(from, to) == 0;
}

} // namespace inproc

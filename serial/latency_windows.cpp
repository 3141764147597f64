/* Windows: the communications API has no receive-latency setting (a USB
 * adapter's driver keeps its latency timer in the device's own settings),
 * so there is nothing to change at open and nothing to put back. */
#include "latency.h"

#include "serial_state.h"

void qx52LowLatencyOn(int)
{
    latencyChanged = false;
}

void qx52LowLatencyRestore(int)
{
    latencyChanged = false;
}

void qx52LowLatencyForget()
{
    latencyChanged = false;
}

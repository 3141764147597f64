/* The line layer's functions that are the same on every platform: the
 * protocol test of the connection code, the tail kept by ReadUntilTail and
 * the trace hooks. */
#include "line.h"

#include "serial_state.h"

#include <string.h>

namespace {

const double TIMEOUT_MAX_SECONDS = 3600.0;

} // namespace

int64_t qx52TimeoutEndNs(int64_t startNs, double timeoutSeconds)
{
    if (!(timeoutSeconds > 0))
        timeoutSeconds = 0;
    if (timeoutSeconds > TIMEOUT_MAX_SECONDS)
        timeoutSeconds = TIMEOUT_MAX_SECONDS;
    return startNs + static_cast<int64_t>(timeoutSeconds * 1e9);
}

void qx52KeepTail(unsigned char* tail, int tailLength, int* held, const unsigned char* bytes,
                  int count)
{
    if (count >= tailLength) {
        memcpy(tail, bytes + (count - tailLength), static_cast<size_t>(tailLength));
        *held = tailLength;
        return;
    }
    const int keep = *held + count > tailLength ? tailLength - count : *held;
    memmove(tail, tail + (*held - keep), static_cast<size_t>(keep));
    memcpy(tail + keep, bytes, static_cast<size_t>(count));
    *held = keep + count;
}

bool ConnIsQX6()
{
    switch (Connection) {
    case QX52_CONN_QX6_SIG:
    case QX52_CONN_QX6_SIG_A4:
    case QX52_CONN_QX6_SIZEBLOCK:
    case QX52_CONN_QX6_LEN:
    case QX52_CONN_QX6_LEN_A4: return true;
    default: return false;
    }
}

/* Trace hooks: the library keeps no trace. */
void OpenTrace() {}
void CloseTrace() {}

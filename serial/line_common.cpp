/* The line layer's functions that are the same on every platform: the
 * protocol test of the connection code, the tail kept by ReadUntilTail, the
 * trace hooks, and the drain to a quiet line after a failure, over each
 * platform's clock and timed read. */
#include "line.h"

#include "serial_state.h"

#include <string.h>

namespace {

const double TIMEOUT_MAX_SECONDS = 3600.0;

const int64_t NS_PER_MS = 1000000;
/* Before a failure is returned, the line must have been quiet this long: a
 * reply that comes after its read gave up, or the rest of a frame that was
 * cut short, is drained, and the remote drops a request that stopped halfway
 * (it waits 50 ms for the next byte) before the next request begins. */
const int64_t SETTLE_QUIET_NS = 300 * NS_PER_MS;
/* A line that keeps sending is flushed after this long all the same. */
const int64_t SETTLE_LIMIT_NS = 2000 * NS_PER_MS;
/* A remote answers within 5 s (a packet remote's first reply may take that
 * long): a line quiet that long after a session owes nothing more. */
const int64_t LATE_REPLY_QUIET_NS = 5000 * NS_PER_MS;
const int64_t LATE_REPLY_LIMIT_NS = 7000 * NS_PER_MS;

/* Reads and drops input until the line has been quiet for `quietNs`
 * (`limitNs` at most), then flushes the input; 1 when the quiet came. */
int discardUntilQuiet(int fd, int64_t quietNs, int64_t limitNs)
{
    if (fd < 0)
        return 0;
    const int64_t start = qx52NowNs();
    const int64_t limit = start + limitNs;
    int64_t lastData = start;
    unsigned char scrap[64];
    bool quiet = false;
    for (;;) {
        const int64_t quietEnd = lastData + quietNs;
        const int64_t deadline = quietEnd < limit ? quietEnd : limit;
        const int got = qx52ReadBefore(fd, scrap, sizeof scrap, deadline);
        if (got < 0)
            break; /* the port failed or hung up: nothing more will come */
        if (got > 0) {
            lastData = qx52NowNs();
        } else if (qx52NowNs() >= deadline) {
            quiet = qx52NowNs() >= quietEnd;
            break;
        }
    }
    return FlushInput(fd) == 1 && quiet ? 1 : 0;
}

} // namespace

int DiscardStaleInput(int fd)
{
    return discardUntilQuiet(fd, SETTLE_QUIET_NS, SETTLE_LIMIT_NS);
}

int DiscardLateReplies(int fd)
{
    return discardUntilQuiet(fd, LATE_REPLY_QUIET_NS, LATE_REPLY_LIMIT_NS);
}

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

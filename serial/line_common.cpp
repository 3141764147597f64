/* The line layer's functions that are the same on every platform: the timed
 * reads (ReadSerial, ReadUntilTail), the drain to a quiet line after a
 * failure, the bounded wait for the output to go out, the protocol test of
 * the connection code and the trace hooks. They are written once here over
 * each platform's primitives (line.cpp, line_windows.cpp): its clock, its
 * one timed read, its look at the output queue and its pause. */
#include "line.h"

#include "serial_state.h"

#include <errno.h>
#include <string.h>

namespace {

const double TIMEOUT_MAX_SECONDS = 3600.0;

const int64_t NS_PER_MS = QX52_NS_PER_MS;
const int64_t NS_PER_SECOND = QX52_NS_PER_SECOND;
/* One character on the line: 11 bits at 38400 baud (8N2). */
const int64_t BYTE_NS = 11 * NS_PER_SECOND / 38400;
/* A read ends at the first tenth of a second without data (the VTIME rule),
 * once its time-out has passed. */
const int64_t QUIET_WINDOW_NS = 100 * NS_PER_MS;
/* However its bytes come, a read of N bytes is given up this long after its
 * time-out (and its first quiet window) has passed: four times the line's
 * own time for the N bytes, plus half a second for a remote's pause and the
 * adapter's packets. A remote that trickles its reply just inside the quiet
 * window (a byte every 90 ms) would otherwise stretch a 128-byte read to
 * 12 s and a whole memory to hours. */
const int64_t READ_BOUND_NS_PER_BYTE = 4 * BYTE_NS;
const int64_t READ_BOUND_MARGIN_NS = 500 * NS_PER_MS;
/* ReadUntilTail gives up a line that keeps sending this long after its
 * time-out. */
const int64_t TAIL_BOUND_AFTER_TIMEOUT_NS = 1000 * NS_PER_MS;
/* A read still short of bytes lets the rest gather until all but this much
 * of it could have come, at most half a quiet window: bytes come no faster
 * than the line carries them, so the caller wakes a few times a reply
 * instead of once a byte, and the last bytes are still taken as they come. */
const int64_t BATCH_MARGIN_NS = 2 * NS_PER_MS;
/* Before a break, what is queued for output is given twice its own line
 * time to go out, and a tenth of a second more. */
const int64_t DRAIN_MARGIN_NS = 100 * NS_PER_MS;
const int DRAIN_POLL_MS = 1;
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

int64_t qx52ReadBoundNs(int64_t startNs, double timeoutSeconds, int length)
{
    const int64_t timeoutEnd = qx52TimeoutEndNs(startNs, timeoutSeconds);
    const int64_t firstQuiet = startNs + QUIET_WINDOW_NS;
    return (timeoutEnd > firstQuiet ? timeoutEnd : firstQuiet) +
           static_cast<int64_t>(length > 0 ? length : 0) * READ_BOUND_NS_PER_BYTE +
           READ_BOUND_MARGIN_NS;
}

int ReadSerial(int fd, unsigned char* buffer, int length, int* received, double timeoutSeconds)
{
    *received = 0;
    if (!qx52LineUsable(fd))
        return 0;
    if (length <= 0)
        return 1;
    const int64_t start = qx52NowNs();
    const int64_t timeoutEnd = qx52TimeoutEndNs(start, timeoutSeconds);
    const int64_t bound = qx52ReadBoundNs(start, timeoutSeconds, length);
    int64_t lastData = start;
    while (*received < length) {
        /* ends once the time-out has passed and a tenth of a second went by
         * without data; a remote that keeps sending is read to the bound */
        const int64_t quietEnd = lastData + QUIET_WINDOW_NS;
        int64_t deadline = quietEnd > timeoutEnd ? quietEnd : timeoutEnd;
        if (deadline > bound)
            deadline = bound;
        const int got = qx52ReadBefore(fd, buffer + *received, length - *received, deadline);
        if (got < 0)
            return 0;
        if (got == 0) {
            if (qx52NowNs() < deadline)
                continue; /* the system's wait ended early */
            break;
        }
        *received += got;
        lastData = qx52NowNs();
        if (lastData >= bound)
            break;
        const int64_t rest = static_cast<int64_t>(length - *received) * BYTE_NS - BATCH_MARGIN_NS;
        if (rest > 0)
            qx52LetBytesGather(rest < QUIET_WINDOW_NS / 2 ? rest : QUIET_WINDOW_NS / 2);
    }
    /* at the bound: what has arrived by then still counts (a caller that
     * was not scheduled for a while finds its bytes waiting) */
    if (*received < length && qx52NowNs() >= bound)
        *received += TakeWaiting(fd, buffer + *received, length - *received);
    return *received == length ? 1 : 0;
}

int ReadUntilTail(int fd, unsigned char* tail, int tailLength,
                  bool (*accept)(const unsigned char* tail, int held, int context), int context,
                  double timeoutSeconds)
{
    if (!qx52LineUsable(fd) || tailLength <= 0)
        return 0;
    const int64_t start = qx52NowNs();
    const int64_t end = qx52TimeoutEndNs(start, timeoutSeconds);
    const int64_t hardEnd = end + TAIL_BOUND_AFTER_TIMEOUT_NS;
    int held = 0;
    int64_t lastData = start;
    bool judged = false; /* the tail has been looked at since the last data */
    unsigned char chunk[256];
    for (;;) {
        const int64_t wakeAt = judged ? end : lastData + QUIET_WINDOW_NS;
        const int64_t deadline = wakeAt < hardEnd ? wakeAt : hardEnd;
        const int got = qx52ReadBefore(fd, chunk, sizeof chunk, deadline);
        if (got < 0)
            return 0; /* failed, or hung up */
        if (got == 0) {
            if (qx52NowNs() < deadline)
                continue; /* the system's wait ended early */
            /* quiet */
            if (!judged && held > 0 && accept(tail, held, context))
                return 1;
            judged = true;
            if (qx52NowNs() >= end)
                return 0;
            continue;
        }
        qx52KeepTail(tail, tailLength, &held, chunk, got);
        lastData = qx52NowNs();
        judged = false;
        if (lastData >= hardEnd)
            return 0;
    }
}

int qx52WaitOutputSent(int fd)
{
    int queued = qx52OutputQueued(fd);
    if (queued < 0)
        return 1; /* no count to wait on: the line call that follows reports a failure */
    const int64_t end = qx52NowNs() + 2 * queued * BYTE_NS + DRAIN_MARGIN_NS;
    while (queued > 0) {
        if (qx52NowNs() >= end) {
            errno = ETIMEDOUT;
            return 0;
        }
        Sleep(DRAIN_POLL_MS);
        queued = qx52OutputQueued(fd);
        if (queued < 0)
            return 1;
    }
    return 1;
}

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

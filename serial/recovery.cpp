/* The out-of-step recovery (recovery.h).
 *
 * Keeping in step: the remotes answer requests in order, one reply each
 * (none for a request they never heard), but a reply may come after its
 * read gave up, and a stalled adapter, a remote that pauses, repeats or
 * babbles, or a request cut short may all leave a reply owed or bytes
 * unasked for. After any failed exchange, or when bytes are waiting that no
 * request asked for, the line is out of step, and before the next block
 * exchange can succeed it is brought back: a read whose count no request
 * still unanswered used, whose reply must be the last thing the remote
 * sends. Only that reply, recognised by its length and check bytes, makes
 * replies trustworthy again. */
#include "recovery.h"

#include "command.h"
#include "line.h"
#include "packet.h"
#include "resync.h"
#include "serial_state.h"

#include <string.h>

namespace {

bool mayStillBeAnswered(int count)
{
    return count > 0 && count <= QX52_RESYNC_COUNT_MAX &&
           (unansweredCounts[count / 32] & (1u << (count % 32))) != 0;
}

void noteUnanswered(int count)
{
    if (count > 0 && count <= QX52_RESYNC_COUNT_MAX)
        unansweredCounts[count / 32] |= 1u << (count % 32);
}

void forgetUnanswered()
{
    memset(unansweredCounts, 0, sizeof unansweredCounts);
}

/* The highest count up to `limit` that starts `span` free consecutive counts
 * (downwards); 0 when there is none. */
int freeCount(int limit, int span)
{
    for (int k = limit < QX52_RESYNC_COUNT_MAX ? limit : QX52_RESYNC_COUNT_MAX; k - span >= 0;
         --k) {
        bool free = true;
        for (int j = 0; j < span && free; ++j)
            free = !mayStillBeAnswered(k - j);
        if (free)
            return k;
    }
    return 0;
}

/* A count for the next resynchronising read. When every count has been
 * used since the line went out of step (many minutes of failed tries, each
 * given 5 s), the oldest requests are long past answering and the counts
 * are used again. */
int resyncCount(int limit, int span)
{
    const int count = freeCount(limit, span);
    if (count != 0)
        return count;
    forgetUnanswered();
    return freeCount(limit, span);
}

/* After a failed exchange: nothing still queued for a stalled adapter goes
 * out later, and the line stays quiet long enough for the remote to drop a
 * request cut halfway (DiscardStaleInput). */
void drain()
{
    if (hSerial != -1)
        FlushOutput(hSerial);
    DiscardStaleInput(hSerial);
    lineDrainOwed = false;
}

void recordPort(const char* path)
{
    strncpy(outOfStepPort, path, sizeof outOfStepPort - 1);
    outOfStepPort[sizeof outOfStepPort - 1] = '\0';
}

} // namespace

void qx52ExchangeFailed(int count)
{
    lineOutOfStep = true;
    lineDrainOwed = true;
    noteUnanswered(count);
}

int lineInStep()
{
    if (hSerial == -1)
        return 0;
    if (!lineOutOfStep && !InputWaiting(hSerial))
        return 1;
    lineOutOfStep = true;
    if (lineDrainOwed)
        drain(); /* the resynchronising read must not end a request cut halfway */
    const bool packet = ConnIsQX6();
    /* a read inside the memory the remote reported (a packet remote's
     * transfers may reach the end of its first page) */
    int limit = eepromSize;
    if (packet && pageSize > limit)
        limit = pageSize;
    const int span = packet ? 1 : QX52_RESYNC_READS;
    const int count = resyncCount(limit, span);
    if (count == 0)
        return 0;
    for (int j = 0; j < span; ++j)
        noteUnanswered(count - j);
    FlushOutput(hSerial);
    FlushInput(hSerial);
    const bool back = packet ? qx6_14Resync(eepromAddress, count, QX52_RESYNC_TIMEOUT_SECONDS)
                             : qx52Resync(eepromAddress, count, QX52_RESYNC_TIMEOUT_SECONDS);
    if (!back)
        return 0;
    lineOutOfStep = false;
    forgetUnanswered();
    return 1;
}

void qx52TransferFailed()
{
    drain();
}

bool qx52SessionStart(const char* path)
{
    lineOutOfStep = false;
    lineDrainOwed = false;
    forgetUnanswered();
    if (outOfStepPort[0] == '\0' || strcmp(outOfStepPort, path) != 0)
        return true;
    if (DiscardLateReplies(hSerial) != 1)
        return false;
    outOfStepPort[0] = '\0';
    return true;
}

void qx52SessionEndedOutOfStep(const char* path)
{
    recordPort(path);
}

void qx52SessionEnd(const char* path)
{
    /* replies still owed must not meet the stop exchange or the next open */
    if (lineOutOfStep && Connection != QX52_CONN_NONE)
        lineInStep();
    if (lineOutOfStep)
        recordPort(path);
    lineOutOfStep = false;
    lineDrainOwed = false;
    forgetUnanswered();
}

/* Protocol dispatch of the block operations: memory access calls these,
 * these call one protocol, the protocols call the line layer.
 *
 * Keeping in step: the remotes answer requests in order, one reply each (none
 * for a request they never heard), but a reply may come after its read gave
 * up, and a stalled adapter, a remote that pauses, repeats or babbles, or a
 * request cut short may all leave a reply owed or bytes unasked for. After
 * any failed exchange, or when bytes are waiting that no request asked for,
 * the line is out of step, and before the next block exchange can succeed it
 * is brought back: a read whose count no request still unanswered used, whose
 * reply must be the last thing the remote sends. Only that reply, recognised
 * by its length and check bytes, makes replies trustworthy again. */
#include "blocks.h"

#include "command.h"
#include "line.h"
#include "packet.h"
#include "serial_state.h"

#include <string.h>

namespace {

/* Resynchronising reads count fewer bytes than a whole read chunk (128), so
 * they differ from every chunk but the last of a transfer; the counts of the
 * requests left unanswered are skipped as well. */
enum { RESYNC_COUNT_MAX = 127 };
/* The remote's reply to a resynchronising read is given as long as a packet
 * remote's first reply of the discovery: late replies before it are passed
 * over as they come. */
const double RESYNC_TIMEOUT_SECONDS = 5.0;

bool mayStillBeAnswered(int count)
{
    for (int slot : unansweredCounts)
        if (slot == count)
            return true;
    return false;
}

void noteUnanswered(int count)
{
    unansweredCounts[unansweredNext] = count;
    unansweredNext = (unansweredNext + 1) % QX52_UNANSWERED_SLOTS;
}

/* The highest count up to `limit` that starts `span` free consecutive counts
 * (downwards); 0 when there is none. */
int resyncCount(int limit, int span)
{
    for (int k = limit < RESYNC_COUNT_MAX ? limit : RESYNC_COUNT_MAX; k - span >= 0; --k) {
        bool free = true;
        for (int j = 0; j < span && free; ++j)
            free = !mayStillBeAnswered(k - j);
        if (free)
            return k;
    }
    return 0;
}

/* An exchange failed: its reply (or `count` bytes of it) may still come. */
int failed(int count)
{
    lineOutOfStep = true;
    if (count > 0)
        noteUnanswered(count);
    return 0;
}

} // namespace

int lineInStep()
{
    if (hSerial == -1)
        return 0;
    if (!lineOutOfStep && !InputWaiting(hSerial))
        return 1;
    lineOutOfStep = true;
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
    const bool back = packet ? qx6_14Resync(eepromAddress, count, RESYNC_TIMEOUT_SECONDS)
                             : qx52Resync(eepromAddress, count, RESYNC_TIMEOUT_SECONDS);
    if (!back)
        return 0;
    lineOutOfStep = false;
    memset(unansweredCounts, 0, sizeof unansweredCounts);
    return 1;
}

int readMemoryBlock(int address, int count, unsigned char* destination)
{
    if (lineInStep() == 0)
        return 0;
    const int ok = ConnIsQX6() ? readQX6_14Block(address, count, destination)
                               : (readBlock(address, count, destination) != 0 ? 1 : 0);
    return ok ? 1 : failed(count);
}

int erasePages(int address)
{
    if (lineInStep() == 0)
        return 0;
    const int ok = ConnIsQX6() ? qx6_14ErasePage(address) : qx52ErasePage(address);
    return ok ? 1 : failed(0);
}

int writeBlock(int address, const unsigned char* data, int count)
{
    if (lineInStep() == 0)
        return 0;
    const int ok =
        ConnIsQX6() ? qx6_14WriteBlock(address, data, count) : qx52WriteBlock(address, data, count);
    return ok ? 1 : failed(0);
}

/* Protocol dispatch of the block operations: memory access calls these,
 * these call one protocol, the protocols call the line layer. Every
 * operation first asks the out-of-step recovery whether replies can be
 * trusted, and tells it of a failed exchange (recovery.h). */
#include "blocks.h"

#include "command.h"
#include "line.h"
#include "packet.h"
#include "recovery.h"
#include "serial_state.h"

namespace {

/* An exchange failed: its reply (or `count` bytes of it) may still come. */
int failed(int count)
{
    qx52ExchangeFailed(count);
    return 0;
}

} // namespace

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

/* Protocol dispatch of the block operations: memory access calls these,
 * these call one protocol, the protocols call the line layer. */
#include "blocks.h"

#include "command.h"
#include "line.h"
#include "packet.h"

int readMemoryBlock(int address, int count, unsigned char* destination)
{
    if (ConnIsQX6())
        return readQX6_14Block(address, count, destination);
    return readBlock(address, count, destination) != 0 ? 1 : 0;
}

int erasePages(int address)
{
    return ConnIsQX6() ? qx6_14ErasePage(address) : qx52ErasePage(address);
}

int writeBlock(int address, const unsigned char* data, int count)
{
    return ConnIsQX6() ? qx6_14WriteBlock(address, data, count)
                       : qx52WriteBlock(address, data, count);
}

/* Linux port enumeration: a fixed table of device names, the on-board
 * UARTs before the USB adapters. The listing opens and closes each entry;
 * the scan tries each entry but the system consoles with scanPort. */
#include "ports_linux.h"
#include "ports.h"

#include "connect.h"
#include "consoles.h"
#include "line.h"
#include "serial_state.h"

#include "qx5_lock.h"
#include "qx5_remote.h"

#include <fcntl.h>
#include <string.h>

const char* const portNames[QX52_PORT_TABLE_SLOTS] = {QX52_LINUX_SCAN_ORDER, nullptr};
const char* orderedPortNames[QX52_PORT_TABLE_SLOTS] = {};

namespace {

/* The entries that opened in the count pass, and the second pass's place. */
unsigned listedMask = 0;
int listCursor = 0;

} // namespace

bool serialScanPorts(const char* triedAlready)
{
    memcpy(orderedPortNames, portNames, sizeof orderedPortNames);
    /* a system console is never probed: no setting, line or byte of the
     * scan may reach it (a port named by the host may still be opened) */
    char consoles[QX52_CONSOLES_SIZE];
    qx52ReadConsoles(consoles, sizeof consoles);
    for (int k = 0; orderedPortNames[k] != nullptr; ++k) {
        if (strcmp(orderedPortNames[k], triedAlready) == 0 ||
            qx52ConsoleListed(consoles, orderedPortNames[k]))
            continue;
        strcpy(activePort, orderedPortNames[k]);
        if (scanPort(activePort))
            return true;
    }
    return false;
}

unsigned serialProbePorts(int* count)
{
    unsigned mask = 0;
    *count = 0;
    for (int k = 0; portNames[k] != nullptr; ++k) {
        if (hSerial != -1)
            continue; /* a remote is open: nothing is probed or listed */
        hSerial = open(portNames[k], O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (hSerial == -1)
            continue;
        CloseHandle(hSerial);
        hSerial = -1;
        mask |= 1u << k;
        ++*count;
    }
    return mask;
}

bool serialScanMayTry(const char* path)
{
    return !qx52IsSystemConsole(path);
}

int serialListCount()
{
    int count;
    listedMask = serialProbePorts(&count);
    return count;
}

bool serialListBegin()
{
    listCursor = 0;
    return true;
}

bool serialListNext(char (&name)[QX52_PORT_NAME_SIZE])
{
    for (; portNames[listCursor] != nullptr; ++listCursor) {
        if ((listedMask & (1u << listCursor)) == 0)
            continue;
        memset(name, 0, sizeof name);
        strncpy(name, portNames[listCursor++], sizeof name - 1);
        return true;
    }
    return false;
}

void serialListEnd() {}

bool serialPortLike(const char* name)
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (name == nullptr)
        return false;
    return strncmp(name, "/dev/tty", 8) == 0 || strncmp(name, "/dev/cua", 8) == 0;
}

/* Port enumeration (serial/ports.h) on the in-process virtual line: the
 * ports that QX5SIM_SERIAL configures, in its order, listed whether or not
 * a remote is open (nothing is opened to list them) and scanned in the same
 * order with scanPort. Which names look like serial ports is the platform's
 * rule (names_*.cpp). */
#include "ports.h"

#include "connect.h"
#include "serial_state.h"
#include "virtual_line.h"

#include <string.h>

namespace {

int listCursor = 0;

} // namespace

bool serialScanPorts(const char* triedAlready)
{
    for (int k = 0; k < inproc::portCount(); ++k) {
        const char* name = inproc::portName(inproc::portAt(k));
        if (strcmp(name, triedAlready) == 0 || strlen(name) >= QX52_PORT_NAME_SIZE)
            continue;
        strcpy(activePort, name);
        if (scanPort(activePort))
            return true;
    }
    return false;
}

bool serialScanMayTry(const char* path)
{
    return path[0] != '\0';
}

int serialListCount()
{
    return inproc::portCount();
}

bool serialListBegin()
{
    listCursor = 0;
    return true;
}

bool serialListNext(char (&name)[QX52_PORT_NAME_SIZE])
{
    inproc::Port* port = inproc::portAt(listCursor++);
    if (port == nullptr)
        return false;
    memset(name, 0, sizeof name);
    strncpy(name, inproc::portName(port), sizeof name - 1);
    return true;
}

void serialListEnd() {}

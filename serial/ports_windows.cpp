/* Windows port enumeration: the COM ports that the system's serial device
 * map (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM) lists, one value per port whose
 * data is the port's name ("COM3"), in the order of their numbers. The
 * listing shows them as the map holds them, without opening any; the scan
 * tries each with openPort. */
#include "ports.h"

#include "connect.h"
#include "serial_state.h"

#include "qx5_lock.h"
#include "qx5_remote.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

namespace {

/* COM1 to COM256: as many ports as the system numbers. */
enum { PORT_LIMIT = 256 };

char mapped[PORT_LIMIT][QX52_PORT_NAME_SIZE];
int mappedCount = 0;
int listCursor = 0;

bool comName(const char* name, const char** digits)
{
    if (_strnicmp(name, "COM", 3) != 0 || name[3] < '0' || name[3] > '9')
        return false;
    for (const char* p = name + 3; *p != '\0'; ++p)
        if (*p < '0' || *p > '9')
            return false;
    *digits = name + 3;
    return true;
}

/* COM ports by number; any other name after them, by its text. */
int byPortNumber(const void* a, const void* b)
{
    const char* left = static_cast<const char*>(a);
    const char* right = static_cast<const char*>(b);
    const char *leftDigits, *rightDigits;
    const bool leftCom = comName(left, &leftDigits);
    const bool rightCom = comName(right, &rightDigits);
    if (leftCom != rightCom)
        return leftCom ? -1 : 1;
    if (leftCom) {
        const long l = strtol(leftDigits, nullptr, 10), r = strtol(rightDigits, nullptr, 10);
        if (l != r)
            return l < r ? -1 : 1;
    }
    return strcmp(left, right);
}

/* Reads the device map into `mapped`, sorted; empty when it is missing. */
void readDeviceMap()
{
    mappedCount = 0;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return;
    for (DWORD index = 0; mappedCount < PORT_LIMIT; ++index) {
        char valueName[256];
        DWORD nameLength = sizeof valueName;
        BYTE data[QX52_PORT_NAME_SIZE] = {};
        DWORD dataLength = sizeof data - 1; /* room for the end the data may lack */
        DWORD type = 0;
        const LONG status =
            RegEnumValueA(key, index, valueName, &nameLength, nullptr, &type, data, &dataLength);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS || type != REG_SZ)
            continue; /* too long for a port name, or not a name */
        if (data[0] == '\0')
            continue;
        memcpy(mapped[mappedCount++], data, sizeof data); /* zero-filled behind the name */
    }
    RegCloseKey(key);
    qsort(mapped, static_cast<size_t>(mappedCount), sizeof mapped[0], byPortNumber);
}

} // namespace

bool serialScanPorts(const char* triedAlready)
{
    readDeviceMap();
    for (int k = 0; k < mappedCount; ++k) {
        if (strcmp(mapped[k], triedAlready) == 0)
            continue;
        strcpy(activePort, mapped[k]);
        if (scanPort(activePort))
            return true;
    }
    return false;
}

bool serialScanMayTry(const char* path)
{
    return path[0] != '\0'; /* a COM port is no system console */
}

int serialListCount()
{
    readDeviceMap();
    return mappedCount;
}

bool serialListBegin()
{
    listCursor = 0;
    return true;
}

bool serialListNext(char (&name)[QX52_PORT_NAME_SIZE])
{
    if (listCursor >= mappedCount)
        return false;
    memcpy(name, mapped[listCursor++], sizeof name);
    return true;
}

void serialListEnd() {}

bool serialPortLike(const char* name)
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (name == nullptr)
        return false;
    if (strncmp(name, "/dev/tty", 8) == 0)
        return true;
    /* "COM3", or its device name "\\.\COM3" */
    const char* digits;
    if (strncmp(name, "\\\\.\\", 4) == 0)
        name += 4;
    return comName(name, &digits);
}

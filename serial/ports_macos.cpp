/* macOS port enumeration: the USB-serial call-out devices, the entries of
 * /dev whose names begin with "cu.usbserial", in the directory's order.
 * Nothing is opened to list them. */
#include "ports_macos.h"
#include "ports.h"

#include "connect.h"
#include "serial_state.h"

#include "qx5_lock.h"
#include "qx5_remote.h"

#include <string.h>

namespace {

const char DEV_DIR[] = "/dev";
const char DEV_PREFIX[] = "/dev/";
const char CANDIDATE[] = "cu.usbserial";

DIR* listDir = nullptr; /* the second pass of a listing */

} // namespace

DIR* serialDevOpen()
{
    return opendir(DEV_DIR);
}

bool serialDevNext(DIR* dir, char (&path)[QX52_PORT_NAME_SIZE])
{
    const size_t prefix = sizeof DEV_PREFIX - 1;
    while (const struct dirent* entry = readdir(dir)) {
        if (strncmp(entry->d_name, CANDIDATE, sizeof CANDIDATE - 1) != 0)
            continue;
        const size_t length = strlen(entry->d_name);
        if (prefix + length >= sizeof path)
            continue; /* no room for the whole path: not a usable name */
        memset(path, 0, sizeof path);
        memcpy(path, DEV_PREFIX, prefix);
        memcpy(path + prefix, entry->d_name, length);
        return true;
    }
    return false;
}

void serialDevClose(DIR* dir)
{
    closedir(dir);
}

bool serialScanPorts(const char* triedAlready)
{
    DIR* dir = serialDevOpen();
    if (dir == nullptr)
        return false; /* no /dev: no candidates */
    char path[QX52_PORT_NAME_SIZE];
    bool found = false;
    while (!found && serialDevNext(dir, path)) {
        if (strcmp(path, triedAlready) == 0)
            continue;
        strcpy(activePort, path);
        found = scanPort(activePort);
    }
    serialDevClose(dir);
    return found;
}

bool serialScanMayTry(const char* path)
{
    return path[0] != '\0'; /* the USB-serial call-out devices are no consoles */
}

int serialListCount()
{
    char path[QX52_PORT_NAME_SIZE];
    int count = 0;
    if (DIR* dir = serialDevOpen()) {
        while (serialDevNext(dir, path))
            ++count;
        serialDevClose(dir);
    }
    return count;
}

bool serialListBegin()
{
    listDir = serialDevOpen();
    return listDir != nullptr;
}

bool serialListNext(char (&name)[QX52_PORT_NAME_SIZE])
{
    return serialDevNext(listDir, name);
}

void serialListEnd()
{
    serialDevClose(listDir);
    listDir = nullptr;
}

bool serialPortLike(const char* name)
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (name == nullptr)
        return false;
    return strncmp(name, "/dev/tty", 8) == 0 || strncmp(name, "/dev/cu", 7) == 0;
}

/* Port names of the Windows build on the in-process line: COM ports, named
 * as the system names them, in any case and with or without the device
 * prefix "\\.\" ("com3" and "\\.\COM3" are the port configured as "COM3");
 * serialPortLike is the shipped Windows rule. */
#include "virtual_line.h"

#include "qx5_lock.h"
#include "qx5_remote.h"

#include <string.h>

namespace {

const char* withoutDevicePrefix(const char* name)
{
    return strncmp(name, "\\\\.\\", 4) == 0 ? name + 4 : name;
}

bool comName(const char* name)
{
    if (_strnicmp(name, "COM", 3) != 0 || name[3] < '0' || name[3] > '9')
        return false;
    for (const char* p = name + 3; *p != '\0'; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

} // namespace

bool inproc::namesMatch(const char* configured, const char* asked)
{
    return _stricmp(withoutDevicePrefix(configured), withoutDevicePrefix(asked)) == 0;
}

bool serialPortLike(const char* name)
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (name == nullptr)
        return false;
    if (strncmp(name, "/dev/tty", 8) == 0)
        return true;
    return comName(withoutDevicePrefix(name));
}

/* Port names of the Linux build on the in-process line: device paths,
 * compared as given; serialPortLike is the shipped Linux rule. */
#include "virtual_line.h"

#include "qx5_lock.h"
#include "qx5_remote.h"

#include <string.h>

bool inproc::namesMatch(const char* configured, const char* asked)
{
    return strcmp(configured, asked) == 0;
}

bool serialPortLike(const char* name)
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (name == nullptr)
        return false;
    return strncmp(name, "/dev/tty", 8) == 0 || strncmp(name, "/dev/cua", 8) == 0;
}

namespace {

/* After everything else of the unload, the remote's close at unload and the
 * static destructors included (a destructor of the lowest priority number
 * runs last): a host that loads and unloads the library again and again
 * gets the ports' memory back each time. */
__attribute__((destructor(101))) void releaseAtUnload()
{
    inproc::releasePorts();
}

} // namespace

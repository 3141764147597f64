/* Name and version of the serial interface, the same on every platform. */
#include "qx5_lock.h"
#include "qx5_remote.h"

const char* getInterfaceName()
{
    QX5_ONE_CALLER_AT_A_TIME;
    return "QX5.X Serial";
}

const char* getInterfaceVersion()
{
    QX5_ONE_CALLER_AT_A_TIME;
    return "0.23";
}

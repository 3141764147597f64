/* Name and version of the serial interface, the same on every platform. */
#include "qx5_remote.h"

const char* getInterfaceName()
{
    return "QX5.X Serial";
}

const char* getInterfaceVersion()
{
    return "0.23";
}

/* Linux: the upper-case mapping bits, and CRTSCTS for hardware flow control. */
#include "termios_flags.h"

const Qx52PlatformFlags qx52PlatformFlags = {
    IUCLC,   /* input */
    OLCUC,   /* output */
    CRTSCTS, /* control */
    XCASE,   /* local */
};

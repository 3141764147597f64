/* macOS: tab expansion, and hardware flow control as its two bits. */
#include "termios_flags.h"

const Qx52PlatformFlags qx52PlatformFlags = {
    0,                       /* input */
    OXTABS,                  /* output */
    CCTS_OFLOW | CRTS_IFLOW, /* control */
    0,                       /* local */
};

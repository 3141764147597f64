/* The termios bits in which the Linux and macOS line settings differ,
 * one small table per platform (termios_linux.cpp, termios_macos.cpp). */
#ifndef QX52_TERMIOS_FLAGS_H
#define QX52_TERMIOS_FLAGS_H

#include <termios.h>

struct Qx52PlatformFlags {
    tcflag_t inputClear;
    tcflag_t outputClear;
    tcflag_t controlClear; /* includes the platform's hardware flow-control bits */
    tcflag_t localClear;
};

extern const Qx52PlatformFlags qx52PlatformFlags;

#endif

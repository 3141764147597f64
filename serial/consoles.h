/* The system's consoles, which a scan leaves alone: a console tty carries
 * the kernel's messages (and often a login), so no probe may change its
 * settings, its modem lines or write to it. Linux lists them in
 * /proc/consoles, one line each, the tty's name first
 * ("ttyS0                -W- (EC p a)    4:64"). The functions use nothing
 * but the C library, so a tool can build this file into itself. */
#ifndef QX52_CONSOLES_H
#define QX52_CONSOLES_H

#include <stddef.h>

enum { QX52_CONSOLES_SIZE = 4096 }; /* room for the list of any system */

/* Reads the consoles list into `list` (`size` bytes, NUL-terminated): the
 * empty text where there is none (not Linux, /proc not mounted). */
void qx52ReadConsoles(char* list, size_t size);

/* True when `path` is "/dev/" followed by a tty the list names. */
bool qx52ConsoleListed(const char* list, const char* path);

/* qx52ConsoleListed on the system's list as it is now. */
bool qx52IsSystemConsole(const char* path);

#endif

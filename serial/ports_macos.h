/* Port enumeration, macOS build: the walk over /dev that lists and scans the
 * USB-serial call-out devices, the entries whose names begin with
 * "cu.usbserial", in the directory's order. Nothing is opened to list them. */
#ifndef QX52_PORTS_MACOS_H
#define QX52_PORTS_MACOS_H

#include "serial_state.h"

#include <dirent.h>

/* Null when /dev cannot be opened. */
DIR* serialDevOpen();
/* Puts the next candidate's path ("/dev/" and the entry, zero-filled;
 * entries too long for the buffer skipped) into `path`; false at the end. */
bool serialDevNext(DIR* dir, char (&path)[QX52_PORT_NAME_SIZE]);
void serialDevClose(DIR* dir);

#endif

/* Port enumeration, one implementation per platform: ports_linux.cpp (the
 * fixed device table) and ports_macos.cpp (the USB-serial call-out entries
 * of /dev). */
#ifndef QX52_PORTS_H
#define QX52_PORTS_H

#include <dirent.h>

/* openRemote's scan: each candidate in turn is copied into activePort and
 * tried with openPort; true at the first success. */
bool serialScanPorts();

/* Linux: the candidate table, 20 names and a null slot. */
enum { QX52_PORT_TABLE_SLOTS = 21 };
extern const char* const portNames[QX52_PORT_TABLE_SLOTS];
extern const char* orderedPortNames[QX52_PORT_TABLE_SLOTS];

/* Linux: opens and closes each table entry (none while a port is open);
 * bit k of the result is set when entry k opened. `count` gets the number
 * of set bits. */
unsigned serialProbePorts(int* count);

/* macOS: the walk over /dev. serialDevOpen gives null when /dev cannot be
 * opened; serialDevNext puts the next candidate's path ("/dev/" and an entry
 * beginning with "cu.usbserial", zero-filled, entries too long for the
 * buffer skipped) into `path` and returns false at the end. */
DIR* serialDevOpen();
bool serialDevNext(DIR* dir, char (&path)[128]);
void serialDevClose(DIR* dir);

#endif

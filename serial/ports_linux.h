/* Port enumeration, Linux build: the candidate table and its working copy,
 * 20 device names and a null slot, the on-board UARTs before the USB
 * adapters. A listing opens and closes each entry; none while a port is
 * open. */
#ifndef QX52_PORTS_LINUX_H
#define QX52_PORTS_LINUX_H

#include "qx52_protocol.h"

enum { QX52_PORT_TABLE_SLOTS = QX52_LINUX_SCAN_PORTS + 1 };
extern const char* const portNames[QX52_PORT_TABLE_SLOTS];
extern const char* orderedPortNames[QX52_PORT_TABLE_SLOTS];

/* Opens and closes each table entry (none while a port is open); bit k of
 * the result is set when entry k opened. `count` gets the number of set
 * bits. */
unsigned serialProbePorts(int* count);

#endif

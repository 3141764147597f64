/* Port enumeration, the seam shared by both builds: the candidates that
 * openRemote scans and getPortNames lists. One implementation per platform:
 * ports_linux.cpp (the fixed device table, ports_linux.h) and
 * ports_macos.cpp (the USB-serial call-out entries of /dev, ports_macos.h). */
#ifndef QX52_PORTS_H
#define QX52_PORTS_H

#include "serial_state.h"

/* openRemote's scan: each candidate in turn, except `triedAlready` (the
 * remembered port, tried before the scan; "" for none), is copied into
 * activePort and tried once with scanPort; true at the first success. */
bool serialScanPorts(const char* triedAlready);

/* False for a port no scan may touch (on Linux a system console, which
 * serialScanPorts leaves out): the remembered port is tried first only
 * when this is true. */
bool serialScanMayTry(const char* path);

/* The listing, in two passes. serialListCount finds the candidates to list
 * now and returns how many there are. serialListBegin starts the second
 * pass, false when there is nothing to walk; serialListNext puts the next
 * listed name into `name` (zero-filled) and returns false at the end;
 * serialListEnd closes the walk after a true serialListBegin. A candidate
 * that vanished since the count is missing from the second pass. */
int serialListCount();
bool serialListBegin();
bool serialListNext(char (&name)[QX52_PORT_NAME_SIZE]);
void serialListEnd();

#endif

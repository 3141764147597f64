/* Connection management: choosing the port, probing the remote's protocol
 * generation, and returning it to its normal mode. */
#ifndef QX52_CONNECT_H
#define QX52_CONNECT_H

/* Opens `portName` and probes it: the packet discovery first, then the four
 * wake sequences each followed by the test command. True when a remote was
 * found and identified; a failed attempt leaves no port open that it opened. */
bool openPort(const char* portName);

/* openPort for a scan: a port whose probes meet bytes they did not ask for
 * gets no further round (it fails, and is recorded as out of step). */
bool scanPort(const char* portName);

/* The wake sequences; 1 when every line step succeeded. */
int qx53Connect();
int qx52Connect();
int qx51Connect();
int qx52OriginalConnect();

#endif

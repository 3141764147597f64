/* Module state of the serial library: one remote at a time, unguarded,
 * alive until the library is unloaded. Every layer reads and writes it
 * through this header; the variables and their initial values are in
 * serial_state.cpp. */
#ifndef QX52_SERIAL_STATE_H
#define QX52_SERIAL_STATE_H

#include "qx52_protocol.h"

#include <termios.h>

enum {
    QX52_PORT_NAME_SIZE = 128, /* activePort and every working name buffer */
    QX52_CMD_BUFF_SIZE = 32,
    QX52_UNANSWERED_WORDS = 4, /* one bit for each resync count, 0 to 127 */
};

extern int hSerial;                  /* open device, -1 when none */
extern struct termios termios_saved; /* the device's settings before qx52Init */
extern int Connection;
extern char activePort[QX52_PORT_NAME_SIZE];
extern unsigned char cmdBuff[QX52_CMD_BUFF_SIZE];
extern bool flagAbort; /* a packet remote answered: give up the other probes */
extern int pageSize;   /* erase page in bytes, 0 = none reported */
extern int blockSize;  /* write block in bytes, 0 = none reported */
extern int adrLen;     /* packet-protocol address bytes: 2 or 4 */
extern int eepromSize;
extern int eepromAddress;
extern char signature[QX52_SIGNATURE_SIZE];
extern unsigned char qx6info[QX52_INFO_SIZE];
/* The open saw the driver's receive latency lowered (latency.h): the close
 * puts it back. */
extern bool latencyChanged;

/* The out-of-step recovery's state (recovery.h: only recovery.cpp uses it).
 * The exchange with the remote is out of step: an exchange failed, or
 * bytes came that no request asked for, so a reply still on its way may
 * meet the next request. Starts clear at every open. */
extern bool lineOutOfStep;
/* A block exchange failed and the line has not been drained since: the
 * remote may still hold half a request, which the next bytes would end. */
extern bool lineDrainOwed;
/* The counts up to 127 of the requests that may still be answered while out
 * of step, one bit each: a resynchronising read never uses one of them. */
extern unsigned unansweredCounts[QX52_UNANSWERED_WORDS];
/* The port whose session ended out of step: replies may still be on their
 * way on its line, so its next open lets them come and go first ("" when no
 * session ended so). Outlives the close. */
extern char outOfStepPort[QX52_PORT_NAME_SIZE];

/* Puts every variable above back to its value at load time. An open port
 * is not closed: hSerial only forgets it. */
void qx52ResetState();

#endif

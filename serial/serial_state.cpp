/* The serial library's module variables with their values at load time,
 * and the reset to those values. The Linux candidate table and its working
 * copy live with the Linux port enumeration (ports_linux.*), the only build
 * that has them. */
#include "serial_state.h"

#include <string.h>

int hSerial = -1;
struct termios termios_saved = {};
int Connection = QX52_CONN_NONE;
char activePort[QX52_PORT_NAME_SIZE] = "";
unsigned char cmdBuff[QX52_CMD_BUFF_SIZE] = {};
bool flagAbort = false;
int pageSize = 0;
int blockSize = 0;
int adrLen = 2;
int eepromSize = 0;
int eepromAddress = 0;
char signature[QX52_SIGNATURE_SIZE] = {};
unsigned char qx6info[QX52_INFO_SIZE] = {};
bool lineOutOfStep = false;
bool lineDrainOwed = false;
unsigned unansweredCounts[QX52_UNANSWERED_WORDS] = {};
char outOfStepPort[QX52_PORT_NAME_SIZE] = "";
bool latencyChanged = false;

/* The values above, in the same order. */
void qx52ResetState()
{
    hSerial = -1;
    termios_saved = {};
    Connection = QX52_CONN_NONE;
    memset(activePort, 0, sizeof activePort);
    memset(cmdBuff, 0, sizeof cmdBuff);
    flagAbort = false;
    pageSize = 0;
    blockSize = 0;
    adrLen = 2;
    eepromSize = 0;
    eepromAddress = 0;
    memset(signature, 0, sizeof signature);
    memset(qx6info, 0, sizeof qx6info);
    lineOutOfStep = false;
    lineDrainOwed = false;
    memset(unansweredCounts, 0, sizeof unansweredCounts);
    memset(outOfStepPort, 0, sizeof outOfStepPort);
    latencyChanged = false;
}

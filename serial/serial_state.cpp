/* The serial library's module variables with their values at load time.
 * The Linux candidate table and its working copy live with the Linux port
 * enumeration (ports_linux.cpp), the only build that has them. */
#include "serial_state.h"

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

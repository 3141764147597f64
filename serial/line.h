/* The serial line layer: opens and configures the device, timed reads,
 * writes, input flush, the RTS/DTR/break actions and the error text.
 * Every function works on the one port in hSerial. */
#ifndef QX52_LINE_H
#define QX52_LINE_H

/* Line codes of qx52EscapeComm. */
enum {
    QX52_RTS_ON = 0,
    QX52_RTS_OFF = 1,
    QX52_DTR_ON = 2,
    QX52_DTR_OFF = 3,
    QX52_BREAK_ON = 4,
    QX52_BREAK_OFF = 5,
};

/* Opens `path` at 38400 8N2 raw and saves its settings in termios_saved;
 * 1 on success, 0 when a port is open already or the device fails. */
int qx52Init(char* path);

/* Reads until `length` bytes are in, a read fails, or a tenth of a second
 * without data comes after more than `timeoutSeconds` since the call began.
 * 1 when all `length` bytes arrived and the last read did not fail. */
int ReadSerial(int fd, unsigned char* buffer, int length, int* received, double timeoutSeconds);

/* One write; 1 when all `length` bytes went out. */
int WriteSerial(int fd, const unsigned char* data, int length, int* written);

int FlushInput(int fd);
int CloseHandle(int fd);
void Sleep(int milliseconds);

/* One line action (the codes above) on the open port; 1 on success. */
int qx52EscapeComm(int code);
void qx52PrintLastError();

/* True for the five packet-protocol connection codes. */
bool ConnIsQX6();

void OpenTrace();
void CloseTrace();

#endif

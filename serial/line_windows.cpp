/* The serial line layer on the Win32 communications API. The port runs at
 * 38400 baud, 8 data bits, no parity, two stop bits, binary, no flow
 * control. `hSerial` holds the port's handle as a 32-bit value (Windows
 * keeps handles within 32 bits so that 32- and 64-bit code can share them;
 * -1 is INVALID_HANDLE_VALUE, "no port"). Reads and writes wait through the
 * port's time-outs, set for each wait from its own deadline on the
 * performance counter, so no call outlasts the bounds of the POSIX build.
 * The timed reads and the drains built on this file's primitives (line.h)
 * are in line_common.cpp, the same for both. */
#include "line.h"

#include "latency.h"
#include "qx52_protocol.h"

#include "serial_state.h"

#include <windows.h>

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static_assert(sizeof(DCB) == sizeof(termios_saved.dcb), "DCB record size");
static_assert(sizeof(COMMTIMEOUTS) == sizeof(termios_saved.timeouts), "time-out record size");

namespace {

const int64_t NS_PER_MS = QX52_NS_PER_MS;
/* Longest wait for the port to take a write. */
const DWORD WRITE_LIMIT_MS = QX52_WRITE_STALL_MS;
/* On top of it, the time the bytes themselves take at 38400 8N2 (0.29 ms
 * each), rounded up to a whole millisecond per byte. */
const DWORD WRITE_MS_PER_BYTE = 1;

HANDLE portHandle(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

int handleValue(HANDLE handle)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

int64_t nowNs()
{
    static LARGE_INTEGER frequency = {};
    if (frequency.QuadPart == 0)
        QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const int64_t seconds = now.QuadPart / frequency.QuadPart;
    const int64_t rest = now.QuadPart % frequency.QuadPart;
    return seconds * QX52_NS_PER_SECOND + rest * QX52_NS_PER_SECOND / frequency.QuadPart;
}

/* errno for a system error, as the shared code reads it: the errors of a
 * port whose device has gone (an unplugged USB adapter) become ENODEV. */
int errnoFor(DWORD error)
{
    switch (error) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY: /* wine's word for a device that answers EIO */
    case ERROR_FILE_NOT_FOUND:
    case ERROR_OPERATION_ABORTED: return ENODEV;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT: return ETIMEDOUT;
    default: return EINVAL;
    }
}

/* errno for a failed open of the port. Windows opens a COM port for one
 * handle only: the system refuses every other open with ERROR_ACCESS_DENIED
 * (wine's server, which checks the sharing itself, with
 * ERROR_SHARING_VIOLATION), which is EBUSY, a port someone else holds, as
 * on the POSIX builds. */
int openErrno(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EBUSY;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    default: return errnoFor(error);
    }
}

/* Sets errno from the thread's last system error; returns 0 for the
 * caller's failure result. */
int failed()
{
    errno = errnoFor(GetLastError());
    return 0;
}

/* The system's text for `error`, without its line end. */
void printSystemText(DWORD error)
{
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             error, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
        text[--n] = '\0';
    if (n == 0)
        snprintf(text, sizeof text, "Error %lu", static_cast<unsigned long>(error));
    printf("%s", text);
}

/* Read time-outs for one wait of `waitMs`: a read returns at once with
 * what is waiting, else with the first byte that comes, else with nothing
 * after `waitMs`. Only set again when the wait differs from the last one. */
DWORD readWaitSetMs = 0;

bool setReadWait(HANDLE port, DWORD waitMs)
{
    if (waitMs == readWaitSetMs)
        return true;
    COMMTIMEOUTS t = {};
    if (!GetCommTimeouts(port, &t))
        return false;
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = waitMs;
    if (!SetCommTimeouts(port, &t))
        return false;
    readWaitSetMs = waitMs;
    return true;
}

enum { READ_FAILED = -1 };

/* One read of what arrives before `deadlineNs` (nothing once it has come);
 * the count read, 0 when nothing came in time, READ_FAILED on an error. */
int readUntil(HANDLE port, unsigned char* buffer, int length, int64_t deadlineNs)
{
    const int64_t left = deadlineNs - nowNs();
    if (left <= 0)
        return 0;
    const int64_t waitMs = (left + NS_PER_MS - 1) / NS_PER_MS;
    if (!setReadWait(port, static_cast<DWORD>(waitMs < MAXDWORD - 1 ? waitMs : MAXDWORD - 1)))
        return READ_FAILED;
    DWORD got = 0;
    if (!ReadFile(port, buffer, static_cast<DWORD>(length), &got, nullptr))
        return READ_FAILED;
    return static_cast<int>(got);
}

/* Line codes 0 to 3 as EscapeCommFunction's functions; the break (4, 5)
 * has calls of its own. */
const DWORD modemFunctions[] = {SETRTS, CLRRTS, SETDTR, CLRDTR};

void printEscapeFailure(int code)
{
    const DWORD error = GetLastError();
    printf(QX52_TEXT_LINE_STEP_FAILED "( %i ) failed: ", code);
    printSystemText(error);
    printf("\n");
}

/* "COM3" names the port's device "\\.\COM3"; a name that already has a
 * device prefix is kept as given. */
void devicePath(const char* name, char (&path)[QX52_PORT_NAME_SIZE + 4])
{
    if (strncmp(name, "\\\\", 2) == 0)
        snprintf(path, sizeof path, "%s", name);
    else
        snprintf(path, sizeof path, "\\\\.\\%s", name);
}

void applyLineSettings(DCB& dcb)
{
    dcb.BaudRate = CBR_38400;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE; /* raised at open, as a POSIX open does */
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
}

} // namespace

int qx52Init(char* path)
{
    if (hSerial != -1)
        return 0;
    char device[QX52_PORT_NAME_SIZE + 4];
    devicePath(path, device);
    HANDLE port = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        errno = openErrno(GetLastError());
        return 0;
    }
    hSerial = handleValue(port);

    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    COMMTIMEOUTS timeouts = {};
    if (!GetCommState(port, &dcb) || !GetCommTimeouts(port, &timeouts)) {
        const DWORD error = GetLastError();
        printf("Error ('");
        printSystemText(error);
        printf("') reading comm port '%s' " QX52_TEXT_NO_ATTRIBUTES "!\n", path);
        ::CloseHandle(port);
        hSerial = -1;
        errno = errnoFor(error);
        return 0;
    }
    memcpy(termios_saved.dcb, &dcb, sizeof dcb);
    memcpy(termios_saved.timeouts, &timeouts, sizeof timeouts);

    applyLineSettings(dcb);
    SetCommState(port, &dcb);
    /* writes bounded by their own length plus the stall limit; reads get
     * their time-outs for each wait */
    COMMTIMEOUTS t = {};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = 100;
    t.WriteTotalTimeoutMultiplier = WRITE_MS_PER_BYTE;
    t.WriteTotalTimeoutConstant = WRITE_LIMIT_MS;
    readWaitSetMs = SetCommTimeouts(port, &t) ? t.ReadTotalTimeoutConstant : 0;
    OpenTrace();
    return 1;
}

int WriteSerial(int fd, const unsigned char* data, int length, int* written)
{
    DWORD sent = 0;
    if (!WriteFile(portHandle(fd), data, static_cast<DWORD>(length), &sent, nullptr)) {
        *written = -1;
        return failed();
    }
    if (sent == 0 && length > 0) {
        /* the write's time-out passed with nothing taken: a stalled port */
        errno = ETIMEDOUT;
        *written = -1;
        return 0;
    }
    *written = static_cast<int>(sent);
    return *written == length ? 1 : 0;
}

int FlushInput(int fd)
{
    return PurgeComm(portHandle(fd), PURGE_RXCLEAR) ? 1 : failed();
}

int64_t qx52NowNs()
{
    return nowNs();
}

int qx52ReadBefore(int fd, unsigned char* buffer, int length, int64_t deadlineNs)
{
    if (fd == -1) {
        errno = EBADF;
        return -1;
    }
    const int got = readUntil(portHandle(fd), buffer, length, deadlineNs);
    return got == READ_FAILED ? (failed(), -1) : got;
}

/* The port is opened without sharing, so its handle is the port's as long
 * as the library holds it. */
bool qx52LineUsable(int fd)
{
    if (fd == -1) {
        errno = EBADF;
        return false;
    }
    return true;
}

/* Nothing: a system sleep runs to the next clock tick (up to 16 ms), longer
 * than the reply it would wait for; the port's read time-outs wait instead. */
void qx52LetBytesGather(int64_t) {}

int qx52OutputQueued(int fd)
{
    DWORD errors = 0;
    COMSTAT status = {};
    if (fd == -1 || !ClearCommError(portHandle(fd), &errors, &status))
        return -1;
    return static_cast<int>(status.cbOutQue);
}

int FlushOutput(int fd)
{
    return PurgeComm(portHandle(fd), PURGE_TXCLEAR) ? 1 : failed();
}

bool InputWaiting(int fd)
{
    DWORD errors = 0;
    COMSTAT status = {};
    return ClearCommError(portHandle(fd), &errors, &status) && status.cbInQue > 0;
}

int TakeWaiting(int fd, unsigned char* buffer, int length)
{
    if (fd == -1 || length <= 0 || !InputWaiting(fd))
        return 0;
    /* what is waiting comes back at once */
    const int got = readUntil(portHandle(fd), buffer, length, nowNs() + NS_PER_MS);
    return got > 0 ? got : 0;
}

int CloseHandle(int fd)
{
    readWaitSetMs = 0;
    return ::CloseHandle(portHandle(fd)) ? 1 : failed();
}

/* The port is opened without sharing, so no other open reaches it; a handle
 * closed behind the library's back is not detected here. */
bool qx52FoundSessionSettings()
{
    DCB found;
    memcpy(&found, termios_saved.dcb, sizeof found);
    DCB session = found;
    applyLineSettings(session);
    return memcmp(&found, &session, sizeof found) == 0;
}

bool qx52PortStillOpen()
{
    return hSerial != -1;
}

int qx52ClosePort()
{
    const int fd = hSerial;
    if (fd == -1)
        return 0;
    /* output still queued for a port that stopped sending is dropped, so
     * the close does not wait for it */
    PurgeComm(portHandle(fd), PURGE_TXCLEAR);
    qx52LowLatencyRestore(fd);
    qx52ForgetPort();
    return CloseHandle(fd);
}

void qx52ForgetPort()
{
    hSerial = -1;
    qx52LowLatencyForget();
}

int RestoreSettings(int fd)
{
    DCB dcb;
    COMMTIMEOUTS timeouts;
    memcpy(&dcb, termios_saved.dcb, sizeof dcb);
    memcpy(&timeouts, termios_saved.timeouts, sizeof timeouts);
    if (!SetCommState(portHandle(fd), &dcb) || !SetCommTimeouts(portHandle(fd), &timeouts))
        return failed();
    readWaitSetMs = 0;
    return 1;
}

bool qx52DeviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV;
}

bool qx52PortGone()
{
    DWORD modem = 0;
    return hSerial != -1 && !GetCommModemStatus(portHandle(hSerial), &modem) &&
           (failed(), qx52DeviceGone(errno));
}

void Sleep(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    /* the whole time: a system sleep may end up to a clock tick early */
    const int64_t end = nowNs() + static_cast<int64_t>(milliseconds) * NS_PER_MS;
    for (int64_t left = end - nowNs(); left > 0; left = end - nowNs())
        ::Sleep(static_cast<DWORD>((left + NS_PER_MS - 1) / NS_PER_MS));
}

int qx52EscapeComm(int code)
{
    if (hSerial == -1)
        return 0;
    if (code < QX52_RTS_ON || code > QX52_BREAK_OFF) {
        printf("Unknown function %i\n", code);
        SetLastError(ERROR_INVALID_PARAMETER);
        printEscapeFailure(code);
        return 0;
    }
    HANDLE port = portHandle(hSerial);
    BOOL done;
    if (code == QX52_BREAK_ON && qx52WaitOutputSent(hSerial) != 1) {
        SetLastError(ERROR_TIMEOUT); /* the output never went out: a stalled port */
        printEscapeFailure(code);
        errno = ETIMEDOUT;
        return 0;
    }
    if (code == QX52_BREAK_ON)
        done = SetCommBreak(port); /* transmit line held at space */
    else if (code == QX52_BREAK_OFF)
        done = ClearCommBreak(port);
    else
        done = EscapeCommFunction(port, modemFunctions[code]);
    if (!done) {
        printEscapeFailure(code);
        return 0;
    }
    return 1;
}

void qx52PrintLastError()
{
    const DWORD error = GetLastError();
    printSystemText(error);
    printf("\n");
}

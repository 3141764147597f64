/* The serial line layer's primitives (serial/line.h) on the in-process
 * virtual line (virtual_line.h): what line.cpp does with a terminal device
 * and line_windows.cpp with a COM port, done on a virtual port. `hSerial`
 * holds the port's handle (portHandle). The timed reads and drains built on
 * these primitives are line_common.cpp's, as in the shipped builds. The
 * port is the library's alone while it holds it (a second open fails with
 * EBUSY), and it cannot vanish. */
#include "line.h"

#include "latency.h"
#include "qx52_protocol.h"
#include "serial_state.h"
#include "virtual_line.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

const int64_t NS_PER_MS = QX52_NS_PER_MS;

/* The settings the library sets, as found on the port by the next open. */
bool foundSessionSettings = false;

inproc::Port* portOf(int fd)
{
    if (fd == -1 || fd != hSerial)
        return nullptr;
    return inproc::portOfHandle(fd);
}

void printEscapeFailure(int code)
{
    printf(QX52_TEXT_LINE_STEP_FAILED "( %i ) failed: ", code);
    qx52PrintLastError();
}

} // namespace

int qx52Init(char* path)
{
    if (hSerial != -1)
        return 0;
    inproc::Port* port = inproc::portNamed(path);
    if (port == nullptr) {
        errno = ENOENT;
        return 0;
    }
    if (!inproc::openPort(port)) {
        if (errno != ENOTTY)
            return 0;
        /* the name opens, but it is no terminal */
        printf("Error ('%s') reading comm port '%s' " QX52_TEXT_NO_ATTRIBUTES "!\n",
               strerror(errno), path);
        return 0;
    }
    hSerial = inproc::portHandle(port);
    memset(&termios_saved, 0, sizeof termios_saved);
    foundSessionSettings = inproc::sessionSettings(port);
    inproc::setSessionSettings(port, true); /* 38400 8N2 raw */
    qx52LowLatencyOn(hSerial);
    OpenTrace();
    return 1;
}

bool qx52FoundSessionSettings()
{
    return foundSessionSettings;
}

bool qx52PortStillOpen()
{
    if (hSerial == -1 || portOf(hSerial) == nullptr) {
        errno = EBADF;
        return false;
    }
    return true;
}

int qx52ClosePort()
{
    const int fd = hSerial;
    if (fd == -1)
        return 0;
    FlushOutput(fd); /* output still queued is dropped, so the close does not wait */
    qx52LowLatencyRestore(fd);
    qx52ForgetPort();
    return CloseHandle(fd);
}

void qx52ForgetPort()
{
    hSerial = -1;
    qx52LowLatencyForget();
}

int CloseHandle(int fd)
{
    inproc::Port* port = inproc::portOfHandle(fd);
    if (port == nullptr) {
        errno = EBADF;
        return 0;
    }
    inproc::closePort(port);
    return 1;
}

int RestoreSettings(int fd)
{
    inproc::Port* port = inproc::portOfHandle(fd);
    if (port == nullptr) {
        errno = EBADF;
        return 0;
    }
    inproc::setSessionSettings(port, false);
    return 1;
}

int WriteSerial(int fd, const unsigned char* data, int length, int* written)
{
    *written = -1;
    inproc::Port* port = portOf(fd);
    if (port == nullptr) {
        errno = EBADF;
        return 0;
    }
    inproc::write(port, data, length);
    *written = length;
    return 1;
}

int FlushInput(int fd)
{
    inproc::Port* port = portOf(fd);
    if (port == nullptr) {
        errno = EBADF;
        return 0;
    }
    inproc::dropInput(port);
    return 1;
}

int FlushOutput(int fd)
{
    inproc::Port* port = portOf(fd);
    if (port == nullptr) {
        errno = EBADF;
        return 0;
    }
    inproc::dropOutput(port);
    return 1;
}

int64_t qx52NowNs()
{
    return inproc::clockNs();
}

int qx52ReadBefore(int fd, unsigned char* buffer, int length, int64_t deadlineNs)
{
    inproc::Port* port = portOf(fd);
    if (port == nullptr) {
        errno = EBADF;
        return -1;
    }
    return inproc::readBefore(port, buffer, length, deadlineNs);
}

bool qx52LineUsable(int fd)
{
    if (portOf(fd) == nullptr) {
        errno = EBADF;
        return false;
    }
    return true;
}

void qx52LetBytesGather(int64_t ns)
{
    if (ns > 0)
        inproc::sleepUntilNs(inproc::clockNs() + ns);
}

int qx52OutputQueued(int fd)
{
    inproc::Port* port = portOf(fd);
    return port == nullptr ? -1 : inproc::outputQueued(port);
}

bool InputWaiting(int fd)
{
    inproc::Port* port = portOf(fd);
    return port != nullptr && inproc::inputArrived(port);
}

int TakeWaiting(int fd, unsigned char* buffer, int length)
{
    inproc::Port* port = portOf(fd);
    if (port == nullptr || length <= 0)
        return 0;
    return inproc::takeArrived(port, buffer, length);
}

bool qx52DeviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV;
}

bool qx52PortGone()
{
    return false; /* a virtual port is never unplugged */
}

void Sleep(int milliseconds)
{
    if (milliseconds > 0)
        inproc::sleepUntilNs(inproc::clockNs() + static_cast<int64_t>(milliseconds) * NS_PER_MS);
}

int qx52EscapeComm(int code)
{
    inproc::Port* port = portOf(hSerial);
    if (port == nullptr)
        return 0;
    if (code < QX52_RTS_ON || code > QX52_BREAK_OFF) {
        printf("Unknown function %i\n", code);
        errno = EINVAL;
        printEscapeFailure(code);
        return 0;
    }
    if (code == QX52_BREAK_ON && qx52WaitOutputSent(hSerial) != 1) {
        errno = ETIMEDOUT; /* the output never went out */
        printEscapeFailure(code);
        return 0;
    }
    bool rts, dtr, brk;
    inproc::lines(port, &rts, &dtr, &brk);
    switch (code) {
    case QX52_RTS_ON: rts = true; break;
    case QX52_RTS_OFF: rts = false; break;
    case QX52_DTR_ON: dtr = true; break;
    case QX52_DTR_OFF: dtr = false; break;
    case QX52_BREAK_ON: brk = true; break;
    case QX52_BREAK_OFF: brk = false; break;
    }
    inproc::setLines(port, rts, dtr, brk);
    return 1;
}

void qx52PrintLastError()
{
    printf("%s\n", strerror(errno));
}

/* No driver, no receive latency to lower. */
void qx52LowLatencyOn(int)
{
    latencyChanged = false;
}

void qx52LowLatencyRestore(int)
{
    latencyChanged = false;
}

void qx52LowLatencyForget()
{
    latencyChanged = false;
}

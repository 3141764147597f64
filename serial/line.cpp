/* The serial line layer on the POSIX terminal interface. The port runs at
 * 38400 baud, 8 data bits, no parity, two stop bits, raw; a read returns
 * with what has arrived, or with nothing after a tenth of a second of silence
 * (VMIN 0, VTIME 1). */
#include "line.h"

#include "serial_state.h"
#include "termios_flags.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

double secondsNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void applyLineSettings(struct termios& t)
{
    t.c_iflag |= IGNBRK;
    t.c_iflag &= ~(tcflag_t)(BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                             IXON | IXOFF | IXANY | IMAXBEL | IUTF8);
    t.c_iflag &= ~qx52PlatformFlags.inputClear;

    t.c_oflag |= ONLCR;
    t.c_oflag &= ~(tcflag_t)(OPOST | OCRNL | ONOCR | ONLRET | OFILL | OFDEL);
    t.c_oflag &= ~qx52PlatformFlags.outputClear;

    t.c_cflag &= ~(tcflag_t)CSIZE;
    t.c_cflag |= CS8 | CSTOPB | CREAD | CLOCAL;
    t.c_cflag &= ~(tcflag_t)(PARENB | PARODD | HUPCL);
    t.c_cflag &= ~qx52PlatformFlags.controlClear;

    t.c_lflag |= ECHOE | ECHOK | ECHOCTL | ECHOKE | NOFLSH;
    t.c_lflag &= ~(tcflag_t)(ISIG | ICANON | ECHO | ECHONL | ECHOPRT | TOSTOP | IEXTEN);
    t.c_lflag &= ~qx52PlatformFlags.localClear;

    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1; /* tenths of a second */
}

/* Line codes 0 to 3: one modem-control bit set or cleared. */
struct ModemChange {
    int bit;
    bool on;
};
const ModemChange modemChanges[] = {
    {TIOCM_RTS, true},  /* QX52_RTS_ON */
    {TIOCM_RTS, false}, /* QX52_RTS_OFF */
    {TIOCM_DTR, true},  /* QX52_DTR_ON */
    {TIOCM_DTR, false}, /* QX52_DTR_OFF */
};

void printEscapeFailure(int code)
{
    printf("EscapeCommFunction( %i ) failed: ", code);
    qx52PrintLastError();
}

} // namespace

int qx52Init(char* path)
{
    if (hSerial != -1)
        return 0;
    /* O_NOCTTY: a host that leads a session must not acquire the port as its
     * terminal (an unplugged adapter would hang it up and signal the host). */
    hSerial = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (hSerial == -1)
        return 0;

    struct termios settings;
    if (tcgetattr(hSerial, &settings) != 0) {
        printf("Error ('%s') reading comm port '%s' attributes!\n", strerror(errno), path);
        close(hSerial);
        hSerial = -1;
        return 0;
    }
    termios_saved = settings;

    applyLineSettings(settings);
    cfsetispeed(&settings, B38400);
    cfsetospeed(&settings, B38400);
    tcsetattr(hSerial, TCSANOW, &settings);
    /* blocking from here on: reads wait as VMIN and VTIME say */
    fcntl(hSerial, F_SETFL, 0);
    OpenTrace();
    return 1;
}

int ReadSerial(int fd, unsigned char* buffer, int length, int* received, double timeoutSeconds)
{
    *received = 0;
    const double start = secondsNow();
    ssize_t got;
    for (;;) {
        got = read(fd, buffer + *received, static_cast<size_t>(length - *received));
        if (got < 0)
            break;
        *received += static_cast<int>(got);
        if (*received >= length)
            break;
        if (got > 0)
            continue;
        /* a tenth of a second went by without data */
        if (secondsNow() - start > timeoutSeconds)
            break;
    }
    return (*received == length && got >= 0) ? 1 : 0;
}

int WriteSerial(int fd, const unsigned char* data, int length, int* written)
{
    *written = static_cast<int>(write(fd, data, static_cast<size_t>(length)));
    return *written == length ? 1 : 0;
}

int FlushInput(int fd)
{
    return tcflush(fd, TCIFLUSH) == 0 ? 1 : 0;
}

int CloseHandle(int fd)
{
    return close(fd) == 0 ? 1 : 0;
}

void Sleep(int milliseconds)
{
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

int qx52EscapeComm(int code)
{
    if (hSerial == -1)
        return 0;
    int bits = 0;
    if (ioctl(hSerial, TIOCMGET, &bits) == -1) {
        printEscapeFailure(code);
        return 0;
    }
    int result;
    if (code >= QX52_RTS_ON && code <= QX52_DTR_OFF) {
        const ModemChange& change = modemChanges[code];
        bits = change.on ? (bits | change.bit) : (bits & ~change.bit);
        result = ioctl(hSerial, TIOCMSET, &bits);
    } else if (code == QX52_BREAK_ON) {
        result = ioctl(hSerial, TIOCSBRK); /* transmit line held at space */
    } else if (code == QX52_BREAK_OFF) {
        result = ioctl(hSerial, TIOCCBRK);
    } else {
        printf("Unknown function %i\n", code);
        printEscapeFailure(code);
        return 0;
    }
    if (result == -1) {
        printEscapeFailure(code);
        return 0;
    }
    return 1;
}

void qx52PrintLastError()
{
    printf("%s\n", strerror(errno));
}

bool ConnIsQX6()
{
    switch (Connection) {
    case QX52_CONN_QX6_SIG:
    case QX52_CONN_QX6_SIG_A4:
    case QX52_CONN_QX6_SIZEBLOCK:
    case QX52_CONN_QX6_LEN:
    case QX52_CONN_QX6_LEN_A4: return true;
    default: return false;
    }
}

/* Trace hooks: the library keeps no trace. */
void OpenTrace() {}
void CloseTrace() {}

/* The serial line layer on the POSIX terminal interface. The port runs at
 * 38400 baud, 8 data bits, no parity, two stop bits, raw (VMIN 0, VTIME 1).
 * Every wait is measured here on the monotonic clock against a deadline of
 * its own, so signals, a line left in other settings or an adapter that has
 * gone never stretch a call; every call of the system for the device and for
 * time is made in this file. The port is held exclusively while it is open
 * (the terminal's exclusive mode and an exclusive flock), and every use of
 * its descriptor first checks that the number still names the device it
 * was opened on. The timed reads and the drains built on this file's
 * primitives (line.h) are in line_common.cpp. */
#include "line.h"

#include "latency.h"
#include "lockfile.h"
#include "qx52_protocol.h"
#include "serial_state.h"
#include "termios_flags.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

const int64_t NS_PER_MS = QX52_NS_PER_MS;
const int64_t NS_PER_SECOND = QX52_NS_PER_SECOND;
/* Longest wait for room in the output before a write gives up. */
const int64_t WRITE_ROOM_LIMIT_NS = QX52_WRITE_STALL_MS * NS_PER_MS;

int64_t nowNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * NS_PER_SECOND + now.tv_nsec;
}

/* What identifies the open port's device: a descriptor whose number the
 * host closed and reused names another file (or none). */
struct PortIdentity {
    dev_t device;
    ino_t inode;
    dev_t special;
};
PortIdentity portIdentity = {};

/* select's set for a port descriptor at or beyond FD_SETSIZE (a host with
 * many files open): as many words as the descriptor needs, made at open
 * and freed at close. Null for a descriptor a plain fd_set holds. */
fd_mask* wideSet = nullptr;
size_t wideSetWords = 0;

bool sameIdentity(const struct stat& st)
{
    return st.st_dev == portIdentity.device && st.st_ino == portIdentity.inode &&
           st.st_rdev == portIdentity.special;
}

void dropWideSet()
{
    free(wideSet);
    wideSet = nullptr;
    wideSetWords = 0;
}

/* Notes the new port's identity and, for a descriptor beyond a plain
 * fd_set, makes its select set. False (errno set) when either fails. */
bool adoptPort(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    portIdentity = {st.st_dev, st.st_ino, st.st_rdev};
    dropWideSet(); /* a port forgotten without qx52ForgetPort (a state reset) */
    if (fd < FD_SETSIZE)
        return true;
    const size_t words = static_cast<size_t>(fd) / NFDBITS + 1;
    wideSet = static_cast<fd_mask*>(calloc(words, sizeof(fd_mask)));
    if (wideSet == nullptr) {
        errno = ENOMEM;
        return false;
    }
    wideSetWords = words;
    return true;
}

/* In a child of fork(): the port, its exclusive mode and its lock are the
 * parent's. The child's copy of the descriptor is closed (that changes
 * nothing on the line and leaves the parent's lock in place), unless the
 * number no longer names the port (the host's own file now), and the port
 * forgotten, so the child starts with nothing open. */
void forgetPortInChild()
{
    if (qx52PortStillOpen())
        close(hSerial);
    latencyChanged = false; /* the parent's change, and its record */
    qx52ForgetPort();
}

pthread_once_t childWatch = PTHREAD_ONCE_INIT;

void watchChildren()
{
    pthread_atfork(nullptr, nullptr, forgetPortInChild);
}

/* The port for this process alone: an exclusive lock on the device (the
 * convention of serial programs, which holds for root too), and the
 * terminal's exclusive mode, which refuses every further open of the
 * device by a process without CAP_SYS_ADMIN while the port is open. False
 * when another open of the device holds the lock. */
bool holdExclusively(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return false;
    ioctl(fd, TIOCEXCL); /* not a terminal: tcgetattr says so next */
    return true;
}

/* What the port's own open takes, in reverse: exclusive mode and lock. */
void giveUpExclusive(int fd)
{
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
}

/* The port's descriptor is used only while it still names the port; any
 * other descriptor a caller passes is taken as it is. */
bool usable(int fd)
{
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    return fd != hSerial || qx52PortStillOpen();
}

enum { WAIT_TIMED_OUT = 0, WAIT_READY = 1, WAIT_FAILED = -1 };

/* select, for a descriptor that poll cannot wait on: some systems' poll
 * does not support terminal devices and answers POLLNVAL for them.
 * `output`: wait for room to write instead of for input. A descriptor at
 * or beyond FD_SETSIZE waits in the port's wide set (the system's select
 * takes a set of any length, as long as the first argument says it). */
int selectFor(int fd, bool output, int64_t deadlineNs)
{
    fd_set small;
    fd_mask* bits = reinterpret_cast<fd_mask*>(&small);
    size_t words = sizeof small / sizeof(fd_mask);
    if (fd >= FD_SETSIZE) {
        if (fd != hSerial || wideSet == nullptr ||
            static_cast<size_t>(fd) / NFDBITS >= wideSetWords) {
            errno = EBADF;
            return WAIT_FAILED;
        }
        bits = wideSet;
        words = wideSetWords;
    }
    const size_t word = static_cast<size_t>(fd) / NFDBITS;
    const fd_mask bit = static_cast<fd_mask>(1) << (static_cast<size_t>(fd) % NFDBITS);
    for (;;) {
        const int64_t left = deadlineNs - nowNs();
        if (left <= 0)
            return WAIT_TIMED_OUT;
        memset(bits, 0, words * sizeof(fd_mask));
        bits[word] = bit;
        fd_set* ready = reinterpret_cast<fd_set*>(bits);
        /* whole microseconds first, so the fraction stays below a second
         * (macOS refuses a timeval of 1000000 microseconds) */
        const int64_t leftUs = (left + 999) / 1000;
        struct timeval wait = {static_cast<time_t>(leftUs / 1000000),
                               static_cast<suseconds_t>(leftUs % 1000000)};
        const int n = output ? select(fd + 1, nullptr, ready, nullptr, &wait)
                             : select(fd + 1, ready, nullptr, nullptr, &wait);
        if (n > 0)
            return WAIT_READY;
        if (n < 0 && errno != EINTR)
            return WAIT_FAILED;
    }
}

/* Waits until `fd` is ready for `events` (POLLIN or POLLOUT), has a hang-up
 * or an error, or `deadlineNs` has come. A signal that interrupts the wait
 * only makes it wait again for the time left. */
int waitFor(int fd, short events, int64_t deadlineNs)
{
    for (;;) {
        const int64_t left = deadlineNs - nowNs();
        if (left <= 0)
            return WAIT_TIMED_OUT;
        struct pollfd p = {fd, events, 0};
        const int ready = poll(&p, 1, static_cast<int>((left + NS_PER_MS - 1) / NS_PER_MS));
        if (ready > 0)
            return (p.revents & POLLNVAL) ? selectFor(fd, events == POLLOUT, deadlineNs)
                                          : WAIT_READY;
        if (ready < 0 && errno != EINTR)
            return WAIT_FAILED;
    }
}

int waitForInput(int fd, int64_t deadlineNs)
{
    return waitFor(fd, POLLIN, deadlineNs);
}

/* Sleeps `ns` on the monotonic clock, resumed after signals. */
void sleepNs(int64_t ns)
{
    const int64_t end = nowNs() + ns;
    for (int64_t left = ns; left > 0; left = end - nowNs()) {
        const struct timespec wait = {static_cast<time_t>(left / NS_PER_SECOND),
                                      static_cast<long>(left % NS_PER_SECOND)};
        nanosleep(&wait, nullptr);
    }
}

/* One read of what is waiting, retried when a signal interrupts it. */
ssize_t readWaiting(int fd, unsigned char* buffer, int length)
{
    ssize_t got;
    do
        got = read(fd, buffer, static_cast<size_t>(length));
    while (got < 0 && errno == EINTR);
    return got;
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
    printf(QX52_TEXT_LINE_STEP_FAILED "( %i ) failed: ", code);
    qx52PrintLastError();
}

} // namespace

int qx52Init(char* path)
{
    if (hSerial != -1)
        return 0;
    if (qx52LockedByAnotherProcess(path)) {
        errno = EBUSY; /* another program's UUCP lock file names the port */
        return 0;
    }
    pthread_once(&childWatch, watchChildren);
    /* O_NOCTTY: a host that leads a session must not acquire the port as its
     * terminal (an unplugged adapter would hang it up and signal the host). */
    const int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
        return 0; /* EBUSY: another process holds the terminal exclusively */
    if (!holdExclusively(fd)) {
        close(fd);
        errno = EBUSY; /* another open of the device holds its lock */
        return 0;
    }
    if (!adoptPort(fd)) {
        const int error = errno;
        giveUpExclusive(fd);
        close(fd);
        errno = error;
        return 0;
    }
    hSerial = fd;

    struct termios settings;
    if (tcgetattr(hSerial, &settings) != 0) {
        const int error = errno;
        printf("Error ('%s') reading comm port '%s' " QX52_TEXT_NO_ATTRIBUTES "!\n",
               strerror(error), path);
        qx52ClosePort();
        errno = error;
        return 0;
    }
    termios_saved = settings;

    applyLineSettings(settings);
    cfsetispeed(&settings, B38400);
    cfsetospeed(&settings, B38400);
    tcsetattr(hSerial, TCSANOW, &settings);
    /* blocking from here on: reads wait as VMIN and VTIME say */
    fcntl(hSerial, F_SETFL, 0);
    qx52LowLatencyOn(hSerial);
    OpenTrace();
    return 1;
}

bool qx52FoundSessionSettings()
{
    struct termios session = termios_saved;
    applyLineSettings(session);
    cfsetispeed(&session, B38400);
    cfsetospeed(&session, B38400);
    const struct termios& found = termios_saved;
    return found.c_iflag == session.c_iflag && found.c_oflag == session.c_oflag &&
           found.c_cflag == session.c_cflag && found.c_lflag == session.c_lflag &&
           found.c_cc[VMIN] == session.c_cc[VMIN] && found.c_cc[VTIME] == session.c_cc[VTIME] &&
           cfgetispeed(&found) == cfgetispeed(&session) &&
           cfgetospeed(&found) == cfgetospeed(&session);
}

bool qx52PortStillOpen()
{
    if (hSerial == -1)
        return false;
    struct stat st;
    if (fstat(hSerial, &st) == 0 && sameIdentity(st))
        return true;
    qx52ForgetPort();
    errno = EBADF;
    return false;
}

int qx52ClosePort()
{
    const int fd = hSerial;
    if (fd == -1)
        return 0;
    /* The kernel's close waits up to the port's closing wait (30 s unless
     * root set another) for output still queued: on an adapter that has
     * stopped draining, what the last exchanges left is dropped first.
     * Every exchange has had its reply by now, so nothing else is queued.
     * (The descriptor is the port's, as for the close itself: the callers
     * have just used it.) */
    tcflush(fd, TCOFLUSH);
    qx52LowLatencyRestore(fd);
    giveUpExclusive(fd);
    qx52ForgetPort();
    return CloseHandle(fd);
}

void qx52ForgetPort()
{
    hSerial = -1;
    qx52LowLatencyForget(); /* nothing to put back on a port that is not ours */
    portIdentity = {};
    dropWideSet();
}

int WriteSerial(int fd, const unsigned char* data, int length, int* written)
{
    *written = -1;
    if (!usable(fd))
        return 0;
    /* A line that stopped draining has no room: fail before writing rather
     * than block in the write. Room for a request of ours is there at once on
     * a working line, and a hang-up or error shows as ready, so the write
     * reports it. */
    const int room = waitFor(fd, POLLOUT, nowNs() + WRITE_ROOM_LIMIT_NS);
    if (room == WAIT_TIMED_OUT || room == WAIT_FAILED) {
        if (room == WAIT_TIMED_OUT)
            errno = ETIMEDOUT;
        return 0;
    }
    ssize_t sent;
    do /* a signal before the first byte went out: nothing was written yet */
        sent = write(fd, data, static_cast<size_t>(length));
    while (sent < 0 && errno == EINTR);
    *written = static_cast<int>(sent);
    return *written == length ? 1 : 0;
}

int FlushInput(int fd)
{
    if (!usable(fd))
        return 0;
    return tcflush(fd, TCIFLUSH) == 0 ? 1 : 0;
}

int64_t qx52NowNs()
{
    return nowNs();
}

int qx52ReadBefore(int fd, unsigned char* buffer, int length, int64_t deadlineNs)
{
    if (!usable(fd))
        return -1;
    const int ready = waitForInput(fd, deadlineNs);
    if (ready == WAIT_TIMED_OUT)
        return 0;
    if (ready == WAIT_FAILED)
        return -1;
    const ssize_t got = readWaiting(fd, buffer, length);
    return got > 0 ? static_cast<int>(got) : -1; /* ready and nothing: hung up */
}

bool qx52LineUsable(int fd)
{
    return usable(fd);
}

void qx52LetBytesGather(int64_t ns)
{
    sleepNs(ns);
}

int qx52OutputQueued(int fd)
{
    if (!usable(fd))
        return -1;
    int queued = 0;
    return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

int FlushOutput(int fd)
{
    if (!usable(fd))
        return 0;
    return tcflush(fd, TCOFLUSH) == 0 ? 1 : 0;
}

bool InputWaiting(int fd)
{
    if (!usable(fd))
        return false;
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

int TakeWaiting(int fd, unsigned char* buffer, int length)
{
    if (!usable(fd))
        return 0;
    int taken = 0;
    /* only after a wait that said ready, as every read here (a line whose
     * settings did not apply may be in canonical mode, where bytes that are
     * there do not make a read return) */
    while (taken < length && InputWaiting(fd) &&
           waitForInput(fd, nowNs() + NS_PER_MS) == WAIT_READY) {
        const ssize_t got = readWaiting(fd, buffer + taken, length - taken);
        if (got <= 0)
            break;
        taken += static_cast<int>(got);
    }
    return taken;
}

int CloseHandle(int fd)
{
    return close(fd) == 0 ? 1 : 0;
}

int RestoreSettings(int fd)
{
    if (!usable(fd))
        return 0;
    return tcsetattr(fd, TCSANOW, &termios_saved) == 0 ? 1 : 0;
}

bool qx52DeviceGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF || error == ENOTTY;
}

bool qx52PortGone()
{
    if (hSerial == -1)
        return false;
    if (!qx52PortStillOpen())
        return true;
    /* A hung-up terminal answers every ioctl with EIO. Two looks: one
     * failed request to an adapter that is still there does not count. */
    for (int look = 0; look < 2; ++look) {
        int bits = 0;
        if (ioctl(hSerial, TIOCMGET, &bits) == 0 || !qx52DeviceGone(errno))
            return false;
    }
    return true;
}

void Sleep(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    sleepNs(static_cast<int64_t>(milliseconds) *
            NS_PER_MS); /* the whole time, also under signals */
}

int qx52EscapeComm(int code)
{
    if (!qx52PortStillOpen())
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
        /* transmit line held at space. The kernel first waits, without a
         * time limit, until everything written has gone out, and gives up
         * with EINTR when a signal arrives meanwhile. An adapter that has
         * stopped draining would hold the call there for good, so the
         * output must have gone out before the break is asked for; the
         * kernel's own wait is then only the UART's last bytes (asked again
         * after a signal, for at most a second). */
        if (qx52WaitOutputSent(hSerial) != 1) {
            printEscapeFailure(code);
            return 0;
        }
        const int64_t end = nowNs() + NS_PER_SECOND;
        while ((result = ioctl(hSerial, TIOCSBRK)) == -1 && errno == EINTR && nowNs() < end) {}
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

/* The serial line layer: opens and configures the device, timed reads,
 * writes, flushes, the RTS/DTR/break actions and the error text. The
 * library holds one port at a time, in hSerial; the functions that take a
 * descriptor `fd` are given hSerial by every caller, and check that it still
 * names the port (POSIX: qx52PortStillOpen) before they touch it. The open,
 * the close and the line actions work on hSerial itself.
 *
 * Each platform has its own file of primitives (line.cpp for POSIX,
 * line_windows.cpp for Win32); what is built on them, the same everywhere,
 * is in line_common.cpp. */
#ifndef QX52_LINE_H
#define QX52_LINE_H

#include <stdint.h>

/* The line layer's clock counts nanoseconds. */
constexpr int64_t QX52_NS_PER_MS = 1000000;
constexpr int64_t QX52_NS_PER_SECOND = 1000000000;

/* Longest wait for the port to take a write before it gives up. A healthy
 * line drains 3840 bytes a second at 38400 8N2, so even a kernel output
 * buffer full to its 4 KB drains below the terminal's wake-up mark (where
 * it reports room for more than any request of ours, 128 data bytes at
 * most) in about one second. A port that takes nothing for twice that long
 * has stopped draining: hardware flow control held off, or a USB adapter
 * that no longer accepts data. */
constexpr int QX52_WRITE_STALL_MS = 2000;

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
 * 1 on success, 0 when a port is open already or the device fails. The
 * port is held exclusively until qx52ClosePort: a device that another
 * process (or another open in this one) holds fails with errno EBUSY. */
int qx52Init(char* path);

/* True when the settings qx52Init found on the port (termios_saved) were
 * already the ones it sets: a session that ended without closeRemote (its
 * host killed) left them, and perhaps its remote awake. */
bool qx52FoundSessionSettings();

/* True while hSerial still names the device qx52Init opened. A descriptor
 * the host closed (or closed and reused for another file) is forgotten,
 * never closed or written to, and errno is EBADF. Every line function below
 * makes this check before it touches the port. */
bool qx52PortStillOpen();

/* Drops any output still queued (a close waits for it otherwise: up to
 * 30 s on an adapter that stopped draining), gives up the port's exclusive
 * hold, closes it and forgets it; 1 when the close succeeded, 0 when it
 * failed or nothing was open. */
int qx52ClosePort();

/* Forgets the port without touching its descriptor. */
void qx52ForgetPort();

/* Reads until `length` bytes are in, a read fails, or a tenth of a second
 * without data comes once `timeoutSeconds` have passed since the call began
 * (monotonic clock; signals and the line's settings do not stretch it), and
 * ends at qx52ReadBoundNs however the bytes trickle in. 1 when all `length`
 * bytes arrived and no read failed; a length of 0 is 1 on a usable port. */
int ReadSerial(int fd, unsigned char* buffer, int length, int* received, double timeoutSeconds);

/* The end of every ReadSerial of `length` bytes begun at `startNs`: its
 * time-out (or its first tenth of a second, whichever is later), then four
 * times the line time of the bytes (1.15 ms each), then half a second. */
int64_t qx52ReadBoundNs(int64_t startNs, double timeoutSeconds, int length);

/* One write, once the line has room for it; 1 when all `length` bytes went
 * out. A line that has taken nothing for 2 s (an adapter that stopped
 * draining) fails without writing: count written -1, errno ETIMEDOUT. */
int WriteSerial(int fd, const unsigned char* data, int length, int* written);

int FlushInput(int fd);

/* The primitives each platform's line gives the functions common to all
 * of them:
 * - the monotonic clock, in nanoseconds;
 * - one read of what arrives before `deadlineNs`: the bytes read, 0 when
 *   none came by then (Windows may also answer 0 a little early), -1 with
 *   errno set when the port failed or hung up: nothing more will come;
 * - whether `fd` may be used (the port's identity still holds; errno EBADF
 *   otherwise);
 * - a pause while a reply's further bytes come (POSIX sleeps; Windows does
 *   not, its sleeps run to the system's clock tick);
 * - the count of bytes written but not yet sent, -1 when the driver does
 *   not say. */
int64_t qx52NowNs();
int qx52ReadBefore(int fd, unsigned char* buffer, int length, int64_t deadlineNs);
bool qx52LineUsable(int fd);
void qx52LetBytesGather(int64_t ns);
int qx52OutputQueued(int fd);

/* Waits until what was written has left the driver's queue, at most twice
 * its line time and a tenth of a second; 1 when it has (or the driver keeps
 * no count), 0 with errno ETIMEDOUT when it has not: an adapter that
 * stopped draining. */
int qx52WaitOutputSent(int fd);

/* After a failed exchange: reads and drops whatever still arrives until the
 * line has been quiet for 300 ms (2 s at most), then flushes the input, so
 * the next request starts on a quiet line. 1 when the line fell quiet and
 * the flush succeeded; 0 when it kept sending to the end, or failed. */
int DiscardStaleInput(int fd);

/* At the open of a port whose last session ended out of step: reads and
 * drops whatever arrives until the line has been quiet for 5 s, as long as
 * a remote may take to answer (7 s at most), then flushes the input, so a
 * reply to the old session cannot meet the new session's probes. 1 when
 * the line fell quiet and the flush succeeded, as DiscardStaleInput. */
int DiscardLateReplies(int fd);

/* Discards data written but not yet sent (tcflush with TCOFLUSH): a request
 * still queued for a stalled adapter must not go out after its exchange
 * failed. 1 on success. */
int FlushOutput(int fd);

/* True when received bytes are waiting unread (FIONREAD). Between exchanges
 * a healthy line has none: any are bytes no request asked for. */
bool InputWaiting(int fd);

/* Reads into `buffer` what has already arrived, up to `length` bytes,
 * without waiting for more; the number of bytes taken (0 on failure). */
int TakeWaiting(int fd, unsigned char* buffer, int length);

/* Reads everything that arrives, keeping the last `tailLength` bytes in
 * `tail`, until the line has been quiet for a tenth of a second after bytes
 * whose tail `accept` approves (1), or `timeoutSeconds` pass without that,
 * or a read fails (0). A line that keeps sending is given up 1 s after the
 * time-out. `accept` sees the held bytes, the newest last. */
int ReadUntilTail(int fd, unsigned char* tail, int tailLength,
                  bool (*accept)(const unsigned char* tail, int held, int context), int context,
                  double timeoutSeconds);

/* The end, in nanoseconds on the line layer's clock, of a time-out of
 * `timeoutSeconds` from `startNs`: a time-out that is not positive (or not
 * a number) ends at once, and none lasts longer than an hour, so the
 * deadline arithmetic cannot overflow. */
int64_t qx52TimeoutEndNs(int64_t startNs, double timeoutSeconds);

/* ReadUntilTail's store: appends `count` bytes to the `*held` bytes of
 * `tail`, keeping the newest `tailLength`. */
void qx52KeepTail(unsigned char* tail, int tailLength, int* held, const unsigned char* bytes,
                  int count);

int CloseHandle(int fd);

/* Writes termios_saved back to the device at once; 1 on success, errno set
 * on failure. */
int RestoreSettings(int fd);

/* True for an error number that says the device itself has gone (an
 * unplugged USB adapter: EIO, ENXIO, ENODEV; on Windows the system errors of
 * a removed device, which the line layer turns into ENODEV) and, on POSIX,
 * that the descriptor no longer names it (EBADF, ENOTTY). */
bool qx52DeviceGone(int error);

/* True when a port is held and its device has gone: the descriptor no
 * longer names it (then it is forgotten, as qx52PortStillOpen does), or two
 * looks in a row at its modem lines fail as qx52DeviceGone says (one look
 * on Windows). Changes nothing on a healthy port. */
bool qx52PortGone();

/* Waits `milliseconds` on the monotonic clock, resumed after signals. */
void Sleep(int milliseconds);

/* One line action (the codes above) on the open port; 1 on success. A
 * break first waits, as qx52WaitOutputSent, for the output to have gone out
 * and fails (errno ETIMEDOUT) when it has not. */
int qx52EscapeComm(int code);
void qx52PrintLastError();

/* True for the five packet-protocol connection codes. */
bool ConnIsQX6();

void OpenTrace();
void CloseTrace();

#endif

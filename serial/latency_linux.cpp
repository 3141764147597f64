/* Linux: the driver's low-latency flag, ASYNC_LOW_LATENCY of TIOCSSERIAL.
 * The USB serial driver of the common adapters (ftdi_sio) turns it into a
 * latency timer of 1 ms; any user may change it, as it is one of the flags
 * that TIOCSSERIAL lets an unprivileged caller change. Drivers without the
 * calls (ptys, some adapters) refuse with ENOTTY or EINVAL. Only the one
 * flag is touched, on the settings the driver reports at that moment. */
#include "latency.h"

#include "serial_state.h"

#include <errno.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

void qx52LowLatencyOn(int fd)
{
    const int saved = errno;
    latencyChanged = false;
    struct serial_struct info = {};
    if (ioctl(fd, TIOCGSERIAL, &info) == 0 && (info.flags & ASYNC_LOW_LATENCY) == 0) {
        info.flags |= ASYNC_LOW_LATENCY;
        latencyChanged = ioctl(fd, TIOCSSERIAL, &info) == 0;
    }
    errno = saved;
}

void qx52LowLatencyRestore(int fd)
{
    if (!latencyChanged)
        return;
    latencyChanged = false;
    const int saved = errno;
    struct serial_struct info = {};
    if (ioctl(fd, TIOCGSERIAL, &info) == 0 && (info.flags & ASYNC_LOW_LATENCY) != 0) {
        info.flags &= ~ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &info);
    }
    errno = saved;
}

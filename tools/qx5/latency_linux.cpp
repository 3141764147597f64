/*
 * Looks for the latency timer first, since without one the check ends before the port is opened.
 * With one, a single descriptor serves reading the flags, the optional trial and putting them
 * back, and each return after a successful open closes it.
 */
#include "latency.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>

namespace qx5 {

namespace {

std::optional<int> readTimer(const std::string& attribute)
{
    std::ifstream in(attribute);
    int ms = -1;
    if (!(in >> ms) || ms < 0)
        return std::nullopt;
    return ms;
}

} // namespace

std::string latencyAttribute(const std::string& device)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare "ttyUSB0" is kept
    // whole.
    return "/sys/bus/usb-serial/devices/" + device.substr(device.rfind('/') + 1) + "/latency_timer";
}

LatencyFacts latencyOf(const std::string& device, bool trySet)
{
    LatencyFacts f;
    const std::string attribute = latencyAttribute(device);
    f.timerMs = readTimer(attribute);
    if (!f.timerMs)
        return f;
    // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the port from becoming
    // the controlling terminal.
    const int fd = open(device.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        f.readErrno = errno;
        return f;
    }
    struct serial_struct info = {};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0) {
        f.readErrno = errno;
        if (trySet) {
            // Without the current settings there is nothing to alter and write back, so the trial
            // counts as failed with the same errno.
            f.settable = false;
            f.setErrno = f.readErrno;
        }
        close(fd);
        return f;
    }
    f.lowLatency = (info.flags & ASYNC_LOW_LATENCY) != 0;
    if (trySet && *f.lowLatency) {
        f.settable = true;
        f.timerWhenLowMs = f.timerMs;
    } else if (trySet) {
        info.flags |= ASYNC_LOW_LATENCY;
        f.settable = ioctl(fd, TIOCSSERIAL, &info) == 0;
        f.setErrno = *f.settable ? 0 : errno;
        if (*f.settable) {
            f.timerWhenLowMs = readTimer(attribute);
            info.flags &= ~ASYNC_LOW_LATENCY;
            ioctl(fd, TIOCSSERIAL, &info);
        }
    }
    close(fd);
    return f;
}

} // namespace qx5

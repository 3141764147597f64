// The receive latency of a USB serial adapter: the latency timer its driver
// shows (ftdi_sio: /sys/bus/usb-serial/devices/<name>/latency_timer, in ms)
// and the driver's low-latency flag (ASYNC_LOW_LATENCY of TIOCGSERIAL),
// which the serial library sets while it holds the port.
#pragma once

#include <optional>
#include <string>

namespace qx5 {

struct LatencyFacts {
    std::optional<int> timerMs;     // none: no latency timer (not such an adapter)
    std::optional<bool> lowLatency; // the flag now; none: not read (no timer, or no TIOCGSERIAL)
    int readErrno = 0;              // why the flag could not be read
    // From trySet only: whether the flag could be set as the library sets
    // it, why not, and the timer while it was on.
    std::optional<bool> settable;
    int setErrno = 0;
    std::optional<int> timerWhenLowMs;
};

// The sysfs attribute of `device`'s adapter, e.g. for "/dev/ttyUSB0"
// "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer".
std::string latencyAttribute(const std::string& device);

// Reads the timer; only where there is one, opens the port (non-blocking,
// as the library's listing does) to read the flag. With `trySet` and the
// flag off, sets it as the library's open does, reads the timer again, and
// puts the flag back before closing.
LatencyFacts latencyOf(const std::string& device, bool trySet);

} // namespace qx5

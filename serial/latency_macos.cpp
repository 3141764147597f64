/* macOS: the receive latency of the serial driver (IOSSDATALAT), in
 * microseconds: how long the driver may hold received bytes before it hands
 * them on. The request is the serial family's own, _IOW('T', 0, unsigned
 * long) in the BSD encoding, spelt out here as the number itself. Devices
 * outside the serial family refuse it (ENOTTY). The system has no call that
 * reads the latency back, so the close asks for 0 again. */
#include "latency.h"

#include "serial_state.h"

#include <errno.h>
#include <sys/ioctl.h>

namespace {

/* IOC_IN | sizeof(unsigned long) << 16 | 'T' << 8 | 0 */
const unsigned long IOSSDATALAT_REQUEST = 0x80000000UL | (8UL << 16) | ('T' << 8) | 0;
const unsigned long LOW_LATENCY_US = 1;
const unsigned long DEFAULT_LATENCY_US = 0;

} // namespace

void qx52LowLatencyOn(int fd)
{
    const int saved = errno;
    unsigned long latency = LOW_LATENCY_US;
    latencyChanged = ioctl(fd, IOSSDATALAT_REQUEST, &latency) == 0;
    errno = saved;
}

void qx52LowLatencyRestore(int fd)
{
    if (!latencyChanged)
        return;
    latencyChanged = false;
    const int saved = errno;
    unsigned long latency = DEFAULT_LATENCY_US;
    ioctl(fd, IOSSDATALAT_REQUEST, &latency);
    errno = saved;
}

void qx52LowLatencyForget()
{
    latencyChanged = false;
}

/* The virtual port's grant, settling wait and clock on a POSIX system: the
 * grant is the model's, as ioperm would give it; the wait is a real one,
 * noted on the wire transcript. */
#include <time.h>

#include <cerrno>
#include <string>

#include "port_io.h"
#include "vport.h"

namespace {

enum { REGISTERS = 2 };

} // namespace

bool port_grant(int base)
{
    return vport::grant(static_cast<uint16_t>(base), REGISTERS, true);
}

void port_release(int base)
{
    vport::grant(static_cast<uint16_t>(base), REGISTERS, false);
}

void port_wait_ms(unsigned int milliseconds)
{
    vport::note("W" + std::to_string(milliseconds));
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

uint32_t port_clock_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
}

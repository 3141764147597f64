/* Back end of the parallel library's port-access seam on the virtual port:
 * the same core as the shipped library, with the port instructions and the
 * grant served by the model. Settling waits are real, and noted on the
 * wire transcript; the debug trace is kept as a Windows build would write it. */
#include <time.h>

#include <cerrno>
#include <string>

#include "hexword.h"
#include "port_io.h"
#include "vport.h"

namespace {

enum { REGISTERS = 2 };

} // namespace

int inportb(int port)
{
    return vport::vportIn(static_cast<uint16_t>(port));
}

void outportb(int port, int value)
{
    vport::vportOut(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
}

bool port_grant(int base)
{
    return vport::grant(static_cast<uint16_t>(base), REGISTERS, true);
}

void port_release(int base)
{
    vport::grant(static_cast<uint16_t>(base), REGISTERS, false);
}

/* The grant holds the model's port for the session. */
bool port_claim(int)
{
    return true;
}

void port_unclaim(int) {}

/* The model's port never goes away. */
bool port_faulted(int)
{
    return false;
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

void trace_text(const char* text)
{
    vport::addTrace(text);
}

void trace_word(int value)
{
    vport::addTrace(hexWord(value));
}

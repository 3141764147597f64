/* The parallel library's port seam for the fuzz build: the virtual port's
 * AT24Cxx model behind the cable, with the data line the host reads back
 * forced high or low at points the fuzz input chooses (an acknowledge that
 * never was, a data bit flipped), and a clock that moves by every settling
 * wait and by ACCESS_US per port access (a port behind a PCI bridge), so
 * time costs nothing real. */
#include "fuzz_port.h"

#include "port_io.h"
#include "vport.h"

namespace fuzzport {

namespace {

enum : uint8_t { STATUS_LINE_LOW = 0x80 }; /* BUSY reads back inverted */
enum { ACCESS_US = 2 };

struct State {
    uint64_t nowUs = 0;
    uint64_t statusReads = 0;
    std::vector<Force> forces;
    size_t next = 0;
    int left = 0; /* reads still forced by the current entry */
    bool low = false;
    int fired = 0;
};

State s;

} // namespace

void reset(std::vector<Force> forces)
{
    const uint64_t now = s.nowUs;
    s = State{};
    s.nowUs = now + 1000000; /* the clock never goes back */
    s.forces = std::move(forces);
}

uint64_t nowUs()
{
    return s.nowUs;
}

int fired()
{
    return s.fired;
}

} // namespace fuzzport

using fuzzport::s;
using fuzzport::STATUS_LINE_LOW;

int inportb(int port)
{
    s.nowUs += fuzzport::ACCESS_US;
    uint8_t value = vport::vportIn(static_cast<uint16_t>(port));
    if (port != vport::config().base + 1)
        return value;
    ++s.statusReads;
    if (s.left == 0 && s.next < s.forces.size() && s.statusReads >= s.forces[s.next].afterReads) {
        s.left = s.forces[s.next].reads;
        s.low = s.forces[s.next].low;
        s.statusReads = 0;
        ++s.next;
    }
    if (s.left > 0) {
        --s.left;
        ++s.fired;
        value = static_cast<uint8_t>(s.low ? value | STATUS_LINE_LOW : value & ~STATUS_LINE_LOW);
    }
    return value;
}

void outportb(int port, int value)
{
    s.nowUs += fuzzport::ACCESS_US;
    vport::vportOut(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
}

bool port_grant(int base)
{
    return vport::grant(static_cast<uint16_t>(base), 2, true);
}

void port_release(int base)
{
    vport::grant(static_cast<uint16_t>(base), 2, false);
}

bool port_claim(int)
{
    return true;
}

void port_unclaim(int) {}

/* The model's port never goes away; a failing bus is the input's to make. */
bool port_faulted(int)
{
    return false;
}

void port_wait_ms(unsigned int milliseconds)
{
    s.nowUs += static_cast<uint64_t>(milliseconds) * 1000;
}

uint32_t port_clock_ms()
{
    return static_cast<uint32_t>(s.nowUs / 1000);
}

void trace_text(const char* text)
{
    (void)__builtin_strlen(text);
}

void trace_word(int) {}

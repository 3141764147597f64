/* Two-wire EEPROM bus master on the parallel port's data and status
 * registers. Each bus step is one data-register write followed by a wait
 * counted in status reads; a bit cycle costs 3 writes and 10 reads. */
#include "at24cxx.h"

#include "parallel_state.h"
#include "port_io.h"

namespace {

enum {
    DATA_ENABLE_IDLE = 3, // clock high, data released, interface on
    DATA_DISABLE = 7,     // clock high, data released, interface off
    STATUS_SDA_INVERTED = 0x80,
};

/* Header 1010 bbb r: the device type, address bits 10-8, read flag. */
int header(int address, int rw)
{
    return 0xA0 | (((address >> 8) & 7) << 1) | (rw & 1);
}

/* Address `start` moved on by `count`, wrapping like a 32-bit register. */
int advanced(int start, int count)
{
    return static_cast<int>(static_cast<unsigned>(start) + static_cast<unsigned>(count));
}

/* After the stop the EEPROM programs its page and refuses its header until
 * done. Poll for up to WRITE_POLL_LIMIT_MS from the end of the page; the time
 * is taken before each try, so a try that was slow still gets one more. */
bool pollWriteCycle()
{
    const uint32_t pageEnd = port_clock_ms();
    at24Cxx_start(1);
    for (;;) {
        const uint32_t tried = port_clock_ms();
        if (at24Cxx_sendhead(0, 0) == 0)
            return true;
        if (tried - pageEnd >= WRITE_POLL_LIMIT_MS)
            return false;
        at24Cxx_start(0);
    }
}

} // namespace

void remoteif_enable()
{
    outportb(lp_baseport, DATA_ENABLE_IDLE);
}

void remoteif_disable()
{
    outportb(lp_baseport, DATA_DISABLE);
}

/* Bit 2 stays 0: every bus step keeps the interface enabled. */
void at24Cxx_set(int clock, int data)
{
    outportb(lp_baseport, ((clock & 1) << 1) | (data & 1));
}

int at24Cxx_get()
{
    return inportb(lp_baseport + 1) ^ STATUS_SDA_INVERTED;
}

int at24Cxx_delay(int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i)
        value = at24Cxx_get();
    return value;
}

/* SDA falls while SCL is high. Flag 0 first raises both lines from a
 * clock-low state, which makes a repeated start. */
void at24Cxx_start(int flag)
{
    if (flag == 0) {
        at24Cxx_set(0, 1); /* clock low, data released */
        at24Cxx_delay(3);
        at24Cxx_set(1, 1); /* bus idle */
        at24Cxx_delay(4);
    }
    at24Cxx_set(1, 0); /* start: data falls under a high clock */
    at24Cxx_delay(4);
    at24Cxx_set(0, 0);
    at24Cxx_delay(6);
}

/* SDA rises while SCL is high; the long wait lets a page write begin. */
void at24Cxx_stop()
{
    at24Cxx_set(0, 0);
    at24Cxx_delay(3);
    at24Cxx_set(1, 0);
    at24Cxx_delay(4);
    at24Cxx_set(1, 1); /* stop: data rises under a high clock */
    at24Cxx_delay(12);
}

/* Drives `bit` for one clock pulse and samples the line while the clock is
 * high: the device's bit (or acknowledge) when `bit` is 1. */
int at24Cxx_cycle(int bit)
{
    at24Cxx_set(0, bit);
    at24Cxx_delay(3);
    at24Cxx_set(1, bit);
    at24Cxx_delay(3);
    const int sampled = (at24Cxx_get() >> 7) & 1;
    at24Cxx_set(0, bit);
    at24Cxx_delay(3);
    return sampled;
}

/* Most significant bit first, then the acknowledge clock with the line
 * released: 0 when the device pulled it low. */
int at24Cxx_sendword(int bits, int value)
{
    for (int k = bits - 1; k >= 0; --k)
        at24Cxx_cycle((value >> k) & 1);
    return at24Cxx_cycle(1);
}

/* `ack` 0 pulls the line low after the word to ask for more, 1 ends. */
int at24Cxx_getword(int bits, int ack)
{
    int value = 0;
    for (int k = 0; k < bits; ++k)
        value = (value << 1) | at24Cxx_cycle(1);
    at24Cxx_cycle(ack);
    return value;
}

int at24Cxx_sendhead(int address, int rw)
{
    return at24Cxx_sendword(8, header(address, rw));
}

/* Random-address sequential read: a dummy write sets the address, a
 * repeated start turns the bus round. A length of 0 or less puts nothing on
 * the bus: once the read header is acknowledged the EEPROM drives the line
 * and no stop could be made. */
int at24Cxx_read(unsigned char* buffer, int length, int* address)
{
    if (length <= 0)
        return length;
    const int a = *address;
    at24Cxx_start(1);
    if (at24Cxx_sendhead(a, 0) != 0)
        return AT24_FAILURE;
    if (at24Cxx_sendword(8, a & 0xFF) != 0)
        return AT24_FAILURE;
    at24Cxx_start(0);
    if (at24Cxx_sendhead(a, 1) != 0)
        return AT24_FAILURE;
    for (int i = 0; i < length; ++i)
        buffer[i] = static_cast<unsigned char>(at24Cxx_getword(8, i == length - 1 ? 1 : 0));
    at24Cxx_stop();
    *address = advanced(a, length);
    return length;
}

/* Paged write: no page crosses a 16-byte boundary, and each is followed by
 * acknowledge polling until the EEPROM has programmed it. */
int at24Cxx_write(const unsigned char* data, int count, int* address)
{
    int pos = *address;
    int done = 0;
    while (done < count) {
        at24Cxx_start(1);
        if (at24Cxx_sendhead(pos, 0) != 0)
            return AT24_FAILURE;
        if (at24Cxx_sendword(8, pos & 0xFF) != 0)
            return AT24_FAILURE;
        do {
            if (at24Cxx_sendword(8, data[done]) != 0)
                return AT24_FAILURE;
            ++done;
            pos = advanced(pos, 1);
        } while ((pos & (AT24_PAGE_SIZE - 1)) != 0 && done < count);
        at24Cxx_stop();
        if (!pollWriteCycle())
            return AT24_FAILURE;
        at24Cxx_stop();
    }
    *address = advanced(*address, count > 0 ? count : 0);
    return count;
}

/* Clock high, data at `level`: 0 when the line reads back as driven. */
int check_sda(int level)
{
    at24Cxx_set(1, level);
    at24Cxx_delay(1);
    return ((at24Cxx_get() >> 7) & 1) != (level & 1) ? 1 : 0;
}

/* The line must follow the port high, low and high again: then a cable
 * with a working interface is attached. Leaves the interface off. */
int remoteif_check()
{
    /* one after the other: the operands of | have no order of their own */
    int result = check_sda(1);
    result |= check_sda(0);
    result |= check_sda(1);
    remoteif_disable();
    trace_text("RemoteIf_check returns:");
    trace_word(result);
    return result;
}

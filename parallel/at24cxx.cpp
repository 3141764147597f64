/* Two-wire EEPROM bus master on the parallel port's data and status
 * registers. Each bus step is one data-register write followed by a wait
 * counted in status reads; a bit cycle costs 3 writes and 10 reads. A
 * status read is one slow I/O cycle of the port, so the waits follow the
 * port's own speed: they give the cable's interface and the pulled-up data
 * line time to follow the port, and the EEPROM its set-up and hold times.
 * No step moves both lines: on the cable the order of two edges of one
 * write is a race. */
#include "at24cxx.h"

#include <cstddef>

#include "parallel_state.h"
#include "port_io.h"

namespace {

/* The cable as the port sees it: which data-register bit drives which line,
 * and where the data line comes back. Every register value below is built
 * from these. */
struct Cable {
    int sdaBit;       // data register: SDA, 1 releases the line, 0 pulls it low
    int sclBit;       // data register: SCL, 1 high, 0 low
    int disableBit;   // data register: interface enable, active low
    int sdaReadBit;   // status register: SDA read back (BUSY, inverted by the port)
    int statusOffset; // status register's distance from the data register
};

constexpr Cable CABLE = {0, 1, 2, 7, 1};

constexpr int DATA_SDA = 1 << CABLE.sdaBit;
constexpr int DATA_SCL = 1 << CABLE.sclBit;
constexpr int DATA_INTERFACE_OFF = 1 << CABLE.disableBit;
constexpr int STATUS_SDA = 1 << CABLE.sdaReadBit;

/* Both lines released under a high clock: the idle bus. */
constexpr int DATA_BUS_IDLE = DATA_SCL | DATA_SDA;

/* Header 1010 bbb r: the AT24Cxx device code, address bits 10-8 as the
 * 256-byte block, and the read flag. */
enum {
    HEADER_DEVICE_CODE = 0xA0,
    HEADER_BLOCK_SHIFT = 1,
    HEADER_READ = 1,
    BLOCK_MASK = 7,
    BLOCK_ADDRESS_SHIFT = 8,
    WORD_ADDRESS_MASK = 0xFF,
    WORD_BITS = 8,
};

int header(int address, int rw)
{
    return HEADER_DEVICE_CODE |
           (((address >> BLOCK_ADDRESS_SHIFT) & BLOCK_MASK) << HEADER_BLOCK_SHIFT) |
           (rw & HEADER_READ);
}

/* The data line's level in a status byte as at24Cxx_get returns it. */
int sdaLevel(int status)
{
    return (status & STATUS_SDA) != 0 ? 1 : 0;
}

/* One bus step: the lines driven, then a wait in status reads. */
struct BusStep {
    int clock;
    int data;
    int waitReads;
};

/* Start: data falls while the clock is high. From the idle bus (both lines
 * high) only the last two steps are made; after a clock-low state the first
 * two raise data, then the clock, which makes a repeated start without a
 * stop on the way. */
const BusStep START[] = {
    {0, 1, 3}, /* clock low, data released: data may move while the clock is low */
    {1, 1, 4}, /* both high: the set-up time of a repeated start */
    {1, 0, 4}, /* data falls under the high clock: the start; held before the clock falls */
    {0, 0, 6}, /* clock low, data low: the clock's low time before the first bit */
};
enum { START_FROM_IDLE = 2 };

/* Stop: data rises while the clock is high. */
const BusStep STOP[] = {
    {0, 0, 3},  /* clock low, data pulled low, so that it can rise under a high clock */
    {1, 0, 4},  /* clock high, data low: the stop's set-up time */
    {1, 1, 12}, /* data rises under the high clock: the stop; the long wait is the bus's
                 * free time before the next start, and lets a page write begin */
};

template <std::size_t N>
void walk(const BusStep (&steps)[N], std::size_t first)
{
    for (std::size_t i = first; i < N; ++i) {
        at24Cxx_set(steps[i].clock, steps[i].data);
        at24Cxx_delay(steps[i].waitReads);
    }
}

/* Address `start` moved on by `count`, wrapping like a 32-bit register. */
int advanced(int start, int count)
{
    return static_cast<int>(static_cast<unsigned>(start) + static_cast<unsigned>(count));
}

/* After the stop the EEPROM programs its page and refuses its header until
 * done. Poll for up to WRITE_POLL_LIMIT_MS from the end of the page; the time
 * is taken before each try, so a try that was slow still gets one more.
 * In: bus idle. Out: clock low, data released; on success the EEPROM has
 * taken a write header and waits for a word address. */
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

/* Interface on, bus idle: 3. */
void remoteif_enable()
{
    outportb(lp_baseport, DATA_BUS_IDLE);
}

/* Interface off, both lines left high: 7. */
void remoteif_disable()
{
    outportb(lp_baseport, DATA_INTERFACE_OFF | DATA_BUS_IDLE);
}

/* The enable bit stays 0: every bus step keeps the interface enabled. */
void at24Cxx_set(int clock, int data)
{
    outportb(lp_baseport, ((clock & 1) << CABLE.sclBit) | ((data & 1) << CABLE.sdaBit));
}

/* The status byte with the port's inversion undone: STATUS_SDA set when the
 * data line is high. */
int at24Cxx_get()
{
    return inportb(lp_baseport + CABLE.statusOffset) ^ STATUS_SDA;
}

int at24Cxx_delay(int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i)
        value = at24Cxx_get();
    return value;
}

/* In: flag non-zero, bus idle (clock and data high); flag 0, clock low.
 * Out: clock low, data low, the EEPROM listening for a header. */
void at24Cxx_start(int flag)
{
    walk(START, flag == 0 ? 0 : START_FROM_IDLE);
}

/* In: clock low. Out: clock high, data released: the bus idle. */
void at24Cxx_stop()
{
    walk(STOP, 0);
}

/* Drives `bit` for one clock pulse and samples the line at the end of the
 * high half: the device's bit (or acknowledge) when `bit` is 1, which
 * releases the line. In: clock low. Out: clock low, data still at `bit`. */
int at24Cxx_cycle(int bit)
{
    at24Cxx_set(0, bit); /* data moves while the clock is low; its set-up time */
    at24Cxx_delay(3);
    at24Cxx_set(1, bit); /* clock high: the line rises through its pull-up */
    at24Cxx_delay(3);
    const int sampled = sdaLevel(at24Cxx_get());
    at24Cxx_set(0, bit); /* clock low: hold time; the EEPROM moves its drive now */
    at24Cxx_delay(3);
    return sampled;
}

/* Most significant bit first, then the acknowledge clock with the line
 * released: 0 when the device pulled it low. In: clock low. Out: clock
 * low, data released (after a read header the EEPROM drives its first bit). */
int at24Cxx_sendword(int bits, int value)
{
    for (int k = bits - 1; k >= 0; --k)
        at24Cxx_cycle((value >> k) & 1);
    return at24Cxx_cycle(1);
}

/* `ack` 0 pulls the line low after the word to ask for more, 1 ends.
 * In: clock low, data released, the EEPROM driving its first bit. Out:
 * clock low, data at `ack` (held low to ask for more). */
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
    return at24Cxx_sendword(WORD_BITS, header(address, rw));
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
    if (at24Cxx_sendword(WORD_BITS, a & WORD_ADDRESS_MASK) != 0)
        return AT24_FAILURE;
    at24Cxx_start(0);
    if (at24Cxx_sendhead(a, 1) != 0)
        return AT24_FAILURE;
    for (int i = 0; i < length; ++i)
        buffer[i] = static_cast<unsigned char>(at24Cxx_getword(WORD_BITS, i == length - 1 ? 1 : 0));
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
        if (at24Cxx_sendword(WORD_BITS, pos & WORD_ADDRESS_MASK) != 0)
            return AT24_FAILURE;
        do {
            if (at24Cxx_sendword(WORD_BITS, data[done]) != 0)
                return AT24_FAILURE;
            ++done;
            pos = advanced(pos, 1);
        } while ((pos & (AT24_PAGE_SIZE - 1)) != 0 && done < count);
        at24Cxx_stop(); /* the EEPROM programs the page now */
        if (!pollWriteCycle())
            return AT24_FAILURE;
        /* The poll ended on an acknowledged write header. This stop ends that
         * empty transaction: with no data byte the EEPROM starts no write
         * cycle, and the next page starts from the idle bus. */
        at24Cxx_stop();
    }
    *address = advanced(*address, count > 0 ? count : 0);
    return count;
}

/* Clock high, data at `level`: 0 when the line reads back as driven. To the
 * EEPROM the check's high, low, high under a high clock is a start and a
 * stop: it stays idle. */
int check_sda(int level)
{
    at24Cxx_set(1, level);
    at24Cxx_delay(1);
    return sdaLevel(at24Cxx_get()) != (level & 1) ? 1 : 0;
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

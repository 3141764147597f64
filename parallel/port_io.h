/* Port-access seam of the parallel library. The core (bus master and remote
 * operations) calls only these; each platform's back end, and the virtual
 * port, implements them in a file of its own chosen at link time. */
#ifndef QX5_PORT_IO_H
#define QX5_PORT_IO_H

#include <cstdint>

/* One byte from the 16-bit I/O address `port` (0-255). */
int inportb(int port);
/* The low 8 bits of `value` to the 16-bit I/O address `port`. */
void outportb(int port, int value);

/* Makes the data and status register at `base` usable; false when the
 * system refuses, in which case no port may be touched. */
bool port_grant(int base);
/* Gives back what port_grant gave. */
void port_release(int base);
/* Holds the granted port at `base` for one call that drives the bus, from
 * before its first access to after its last; false when the port cannot be
 * had now, in which case the call touches no port. Calls nest: only the
 * outermost pair takes and gives back. Back ends whose grant already
 * holds the port take nothing here. */
bool port_claim(int base);
/* Ends what the matching port_claim began. */
void port_unclaim(int base);
/* True when an access to the port at `base` has failed since it was granted
 * (a port device that went away): a transfer that saw one has failed,
 * whatever the bus seemed to answer. */
bool port_faulted(int base);

/* Waits `milliseconds` (the interface's settling time). */
void port_wait_ms(unsigned int milliseconds);
/* A millisecond clock for bounding polls; wraps, so compare differences. */
uint32_t port_clock_ms();

/* Debug trace: one text per call; a 16-bit value as four hex digits.
 * Back ends without a trace make these do nothing. */
void trace_text(const char* text);
void trace_word(int value);

#endif

// The virtual lines of one process reached from others: the owner
// (line_owner.cpp, the virtual line linked in, its lines linked into /dev)
// serves a socket; a process without the lines (each wine process of a
// rig, whose server opens the links and passes the pty over) preloads the
// relay (line_relay.cpp), which sends the owner each descriptor of a pty it
// makes a line call on and from then on each such call (modem lines, break,
// termios, flush, output queue). The bytes go through the pty itself, as
// between any two processes on one port. Fixed-size messages on a
// SOCK_SEQPACKET socket, the same for 32- and 64-bit peers.
#pragma once

#include <stdint.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace linerelay {

// The environment variable that names the owner's socket.
constexpr const char SOCKET_VARIABLE[] = "QX5_LINE_OWNER";

enum Op : uint32_t {
    HELLO = 1,     // carries the descriptor (SCM_RIGHTS); result 1: one of the owner's lines
    IOCTL = 2,     // request, value: see the table in line_relay.cpp
    TCSETATTR = 3, // value: the action; tio
    TCFLUSH = 4,   // value: the queue
};

// glibc's struct termios has one layout on i386 and x86_64.
constexpr unsigned TERMIOS_BYTES = 60;
static_assert(sizeof(struct termios) == TERMIOS_BYTES, "termios differs between the peers");

struct Request {
    uint32_t op;
    uint32_t request;
    int32_t value;
    uint32_t reserved;
    unsigned char tio[TERMIOS_BYTES];
};

struct Reply {
    int32_t result;
    int32_t error; // errno when result < 0
    int32_t value; // what the call gave back (TIOCMGET, TIOCOUTQ)
};

// How an ioctl's argument travels: an int it points to (in or out), the
// argument itself as a number, or nothing. Requests not listed are not the
// line's: they go to the pty where they are made.
enum class Argument { None, IntIn, IntOut, Value, NotForwarded };

inline Argument argumentOf(unsigned long request)
{
    switch (request) {
    case TIOCSBRK:
    case TIOCCBRK: return Argument::None;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: return Argument::IntIn;
    case TIOCMGET:
    case TIOCOUTQ: return Argument::IntOut;
    case TCSBRK:  // 0: a break; any other: drain
    case TCSBRKP: // a break of this many tenths of a second
    case TCFLSH: return Argument::Value;
    default: return Argument::NotForwarded;
    }
}

} // namespace linerelay

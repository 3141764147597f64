/* Linux back end of the port-access seam: the two registers are granted
 * with ioperm and reached with the x86 port instructions, one instruction
 * per access and no system call. The kernel grants ioperm to the calling
 * thread only (threads created later inherit it, threads that already exist
 * do not), so each call that drives the bus first grants its own thread
 * when that thread holds no grant for the open base yet. When ioperm is refused
 * (no privilege, or direct port access switched off in the kernel), the
 * kernel's parallel-port device serves the port instead, one ioctl per
 * access, claimed for each call that drives the bus; a refused ioperm never
 * leads to a port instruction. Linux keeps no trace. */
#include <time.h>

#include <cerrno>

#include "parallel_state.h"
#include "port_io.h"
#include "port_ppdev.h"
#include "qx5_lock.h"

#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
#else
namespace {

/* Port instructions are x86's alone: elsewhere the direct path is refused
 * as an ioperm without privilege is, and the kernel's device serves every
 * port (inb and outb are then never reached). */
int ioperm(unsigned long, unsigned long, int)
{
    errno = ENOSYS;
    return -1;
}
unsigned char inb(unsigned short)
{
    return 0xFF;
}
void outb(unsigned char, unsigned short) {}

} // namespace
#endif

namespace {

enum { REGISTERS = 2 }; // data and status

/* The base this thread holds ioperm for, or -1. */
thread_local int grantedHere = -1;

/* Gives this thread the registers at `base`, dropping a grant it holds
 * for another base. */
bool grantThisThread(int base)
{
    if (grantedHere == base)
        return true;
    if (grantedHere >= 0)
        ioperm(static_cast<unsigned long>(grantedHere), REGISTERS, 0);
    grantedHere = -1;
    if (ioperm(static_cast<unsigned long>(base), REGISTERS, 1) != 0)
        return false;
    grantedHere = base;
    return true;
}

} // namespace

/* The settling wait, on nanosleep; an interrupted sleep sleeps the rest. */
void Sleep(unsigned int milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

int inportb(int port)
{
    if (ppdev_serves(port))
        return ppdev_inportb(port);
    return inb(static_cast<unsigned short>(port));
}

void outportb(int port, int value)
{
    if (ppdev_serves(port))
        return ppdev_outportb(port, value);
    outb(static_cast<unsigned char>(value), static_cast<unsigned short>(port));
}

bool port_grant(int base)
{
    return grantThisThread(base) || ppdev_grant(base);
}

/* Drops the grant of the calling thread. Another thread that drove the bus
 * keeps its grant of the two registers until its next call (which drops a
 * grant for a base no longer open) or its end: the kernel offers no way to
 * take it from here. */
void port_release(int base)
{
    if (ppdev_serves(base)) {
        ppdev_release(base);
    } else if (grantedHere >= 0) {
        ioperm(static_cast<unsigned long>(grantedHere), REGISTERS, 0);
        grantedHere = -1;
    }
}

/* A port on the direct path is held by its grant, made for this thread
 * here if it has none yet; one on the kernel's device is claimed here for
 * the call. */
bool port_claim(int base)
{
    return ppdev_serves(base) ? ppdev_claim(base) : grantThisThread(base);
}

void port_unclaim(int base)
{
    if (ppdev_serves(base))
        ppdev_unclaim(base);
}

bool port_faulted(int base)
{
    return ppdev_faulted(base);
}

void port_wait_ms(unsigned int milliseconds)
{
    Sleep(milliseconds);
}

uint32_t port_clock_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(now.tv_sec) * 1000u + static_cast<uint32_t>(now.tv_nsec / 1000000);
}

void trace_text(const char*) {}

void trace_word(int) {}

namespace {

/* A host that unloads the library with a remote open gets the remote closed
 * as closeRemote would close it. A call still running on another thread is
 * waited for, as any call is, and then until its thread has left the
 * library's code, so the unmap that follows cannot pull the code from
 * under it. */
void releaseTheGrant()
{
    if (portGranted) {
        port_release(lp_baseport);
        portGranted = false;
    }
}

__attribute__((destructor)) void closeAtUnload()
{
    qx5LastCall(releaseTheGrant);
}

} // namespace

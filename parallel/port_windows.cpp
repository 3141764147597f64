/* Windows back end of the port-access seam: every access is one call into
 * the InpOut driver library. The driver has to be open; there is no grant
 * to give back. Settling uses the system's Sleep. */
#include <windows.h>

#include "inpout.h"
#include "port_io.h"
#include "qx5_lock.h"
#include "qx5_remote.h"

int inportb(int port)
{
    return Inp32(static_cast<short>(port)) & 0xFF;
}

void outportb(int port, int value)
{
    Out32(static_cast<short>(port), static_cast<short>(value & 0xFF));
}

/* The Windows form of the probe's first step: the driver must be open. */
bool port_grant(int)
{
    if (IsInpOutDriverOpen() == 0) {
        trace_text("InpOut driver not open");
        return false;
    }
    trace_text("InpOut driver is open");
    return true;
}

void port_release(int) {}

/* The driver needs no claim: the grant is the whole of it. */
bool port_claim(int)
{
    return true;
}

void port_unclaim(int) {}

/* The driver reports no failed access. */
bool port_faulted(int)
{
    return false;
}

void port_wait_ms(unsigned int milliseconds)
{
    Sleep(milliseconds);
}

uint32_t port_clock_ms()
{
    return static_cast<uint32_t>(GetTickCount());
}

/* Exported under its C++ name (through the .def file): whether the driver
 * library has its driver open. Changes nothing. */
bool testIsInpOutDriverOpen()
{
    QX5_ONE_CALLER_AT_A_TIME;
    return IsInpOutDriverOpen() != 0;
}

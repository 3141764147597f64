/* The virtual port's grant, settling wait and clock on Windows, as the
 * shipped DLL has them: the grant is the port driver's open test (the
 * model's driver=0 closes it, with the DLL's trace texts), then the model's
 * own grant (grant=0 refuses it); Sleep and GetTickCount. The driver test
 * the DLL exports answers from the model too. */
#include <windows.h>

#include <string>

#include "port_io.h"
#include "qx5_lock.h"
#include "qx5_remote.h"
#include "vport.h"

namespace {

enum { REGISTERS = 2 };

} // namespace

bool port_grant(int base)
{
    if (!vport::config().driverOpen) {
        trace_text("InpOut driver not open");
        return false;
    }
    trace_text("InpOut driver is open");
    return vport::grant(static_cast<uint16_t>(base), REGISTERS, true);
}

void port_release(int base)
{
    vport::grant(static_cast<uint16_t>(base), REGISTERS, false);
}

void port_wait_ms(unsigned int milliseconds)
{
    vport::note("W" + std::to_string(milliseconds));
    Sleep(milliseconds);
}

uint32_t port_clock_ms()
{
    return static_cast<uint32_t>(GetTickCount());
}

bool testIsInpOutDriverOpen()
{
    QX5_ONE_CALLER_AT_A_TIME;
    return vport::config().driverOpen;
}

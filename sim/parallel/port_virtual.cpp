/* Back end of the parallel library's port-access seam on the virtual port:
 * the same core as the shipped library, with the port instructions served
 * by the model; the debug trace is kept as a Windows build would write it.
 * The grant, the settling wait and the clock are the system's part
 * (port_virtual_posix.cpp, port_virtual_windows.cpp). */
#include <string>

#include "hexword.h"
#include "port_io.h"
#include "vport.h"

int inportb(int port)
{
    return vport::vportIn(static_cast<uint16_t>(port));
}

void outportb(int port, int value)
{
    vport::vportOut(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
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

void trace_text(const char* text)
{
    vport::addTrace(text);
}

void trace_word(int value)
{
    vport::addTrace(hexWord(value));
}

/* A stand-in for the InpOut port driver library, for tests only: ordinals
 * 1, 2 and 3 (read a port byte, write one, driver-open test) served by the
 * virtual port and its AT24Cxx model. The test program sets it up through
 * the standin* functions; "driver=0" in the configuration text closes the
 * driver. Windows has no port grant, so the model does not ask for one. */
#include <windows.h>

#include <cstdint>
#include <string>

#include "vport.h"
#include "vport_lock.h"

/* The model's lock on this system: a slim reader/writer lock, taken
 * exclusively (the model never takes it twice on one thread). */
namespace vport {
namespace {

SRWLOCK modelLock = SRWLOCK_INIT;

} // namespace

void lockModel()
{
    AcquireSRWLockExclusive(&modelLock);
}

void unlockModel()
{
    ReleaseSRWLockExclusive(&modelLock);
}

} // namespace vport

extern "C" {

short __stdcall Inp32(short port)
{
    return vport::vportIn(static_cast<uint16_t>(port));
}

void __stdcall Out32(short port, short value)
{
    vport::vportOut(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
}

int __stdcall IsInpOutDriverOpen()
{
    return vport::config().driverOpen ? 1 : 0;
}

/* Resets the model to the configuration text (see vport::parse), a blank
 * memory and the given signature at 2-9; 0 with the reason in `error`
 * (at least 128 bytes) when the text is refused. */
int standinConfigure(const char* text, char* error)
{
    vport::Config config;
    std::string signature, why;
    bool demo = false;
    if (!vport::parse(text, config, signature, demo, why)) {
        lstrcpynA(error, why.c_str(), 128);
        return 0;
    }
    config.requireGrant = false;
    vport::reset(config);
    if (demo)
        vport::loadDemoImage("TSR-4A02");
    if (!signature.empty())
        vport::load(2, signature.data(), static_cast<int>(signature.size()));
    return 1;
}

unsigned char* standinMemory(int* size)
{
    *size = vport::memorySize();
    return vport::memory();
}

/* Ports in the order of their first access since the last configure,
 * at most `max` of them; the result is how many there were. */
int standinFirstTouch(unsigned short* ports, int max)
{
    const std::vector<uint16_t>& touched = vport::firstTouch();
    const int n = static_cast<int>(touched.size());
    for (int i = 0; i < n && i < max; ++i)
        ports[i] = touched[i];
    return n;
}

unsigned long standinAccesses()
{
    return vport::accesses();
}

/* The model's wire transcript since the last clear (see vport::wire). */
const char* standinWire()
{
    return vport::wire().c_str();
}

void standinClear()
{
    vport::clearWire();
    vport::clearCounters();
}

} // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

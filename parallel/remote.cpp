/* Remote operations of the parallel library: find the port a remote is on
 * (a named port or the three standard ones), prove it by the interface check
 * and the signature read, and wrap every transfer in enabling the interface,
 * a settling wait and disabling it again. */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "at24cxx.h"
#include "parallel_state.h"
#include "port_io.h"
#include "qx5_lock.h"
#include "qx5_remote.h"

namespace {

enum {
    SETTLE_MS = 10, // the interface's lines settle after enabling
    SIGNATURE_ADDRESS = 2,
    SIGNATURE_LENGTH = 8,
    LOWEST_BASE = 0x0001, // a base with its status register in 16 bits
    HIGHEST_BASE = 0xFFFE,
};

/* Probes the port at lp_baseport. Holds the grant only on success, so a
 * failed probe leaves nothing granted and later transfers are refused. */
bool checkPort()
{
    if (!port_grant(lp_baseport)) {
        portGranted = false; /* an earlier grant was for another base */
        return false;
    }
    portGranted = true;
    bool found = false;
    if (port_claim(lp_baseport)) {
        found = remoteif_check() == 0 && getRemoteSignature() != nullptr;
        port_unclaim(lp_baseport);
    }
    if (!found) {
        port_release(lp_baseport);
        portGranted = false;
        return false;
    }
    trace_text("Port opened successfully");
    return true;
}

/* The hexadecimal base address a name gives, as "%x" reads it (blanks, an
 * optional sign and 0x prefix, digits up to the first other character);
 * false when it holds no number or no usable base address. */
bool parseBase(const char* name, int& base)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(name, &end, 16);
    if (end == name || errno == ERANGE || value < LOWEST_BASE || value > HIGHEST_BASE)
        return false;
    base = static_cast<int>(value);
    return true;
}

/* A transfer may touch the port: the port is granted, a buffer is given
 * for a positive length (a length of 0 or less moves no byte), and the port
 * is held for this call (port_claim; the caller then gives it back with
 * port_unclaim). */
bool transferAllowed(const unsigned char* buffer, int length)
{
    return portGranted && (buffer != nullptr || length <= 0) && port_claim(lp_baseport);
}

} // namespace

const char* getInterfaceName()
{
    QX5_ONE_CALLER_AT_A_TIME;
    return "QX5 Parallel";
}

const char* getInterfaceVersion()
{
    QX5_ONE_CALLER_AT_A_TIME;
    return interfaceVersion;
}

const char* openRemote(const char* name)
{
    QX5_ONE_CALLER_AT_A_TIME;
    trace_text("Attempting to open remote on parallel port");
    if (name == nullptr) {
        for (int i = 0; i < PORT_COUNT; ++i) {
            trace_text("Scanning port:");
            trace_word(portAddress[i]);
            lp_baseport = portAddress[i];
            if (checkPort())
                return portNames[i];
        }
        return nullptr;
    }
    /* The name is copied first, as far as portName could hold it: the trace
     * shows that copy, a longer name is refused after it, and the copy is
     * what portName takes, so the caller may pass portName itself. */
    const size_t length = strnlen(name, PORT_NAME_SIZE);
    char given[PORT_NAME_SIZE] = {};
    std::memcpy(given, name, length < PORT_NAME_SIZE ? length : PORT_NAME_SIZE - 1);
    trace_text("Specified port:");
    trace_text(given);
    if (length >= PORT_NAME_SIZE)
        return nullptr;
    int base = 0;
    if (!parseBase(given, base))
        return nullptr;
    lp_baseport = base;
    if (!checkPort())
        return nullptr;
    std::memcpy(portName, given, length + 1);
    return portName;
}

/* Releases the port's grant; the interface is already off after every
 * probe and transfer, so no port is touched. */
int closeRemote()
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (portGranted) {
        port_release(lp_baseport);
        portGranted = false;
    }
    return 1;
}

const char* getRemoteSignature()
{
    QX5_ONE_CALLER_AT_A_TIME;
    trace_text("Attempting to read remote signature");
    if (readRemote(SIGNATURE_ADDRESS, reinterpret_cast<unsigned char*>(signature),
                   SIGNATURE_LENGTH) != SIGNATURE_LENGTH)
        return nullptr;
    signature[SIGNATURE_LENGTH] = '\0';
    trace_text("Signature is:");
    trace_text(signature);
    return signature;
}

int getRemoteEepromAddress()
{
    QX5_ONE_CALLER_AT_A_TIME;
    return eepromAddress;
}

int getRemoteEepromSize()
{
    QX5_ONE_CALLER_AT_A_TIME;
    return eepromSize;
}

/* A refused read touches no port and waits for nothing, but traces what
 * every read traces, with -5 as its result. */
int readRemote(int address, unsigned char* buffer, int length)
{
    QX5_ONE_CALLER_AT_A_TIME;
    const bool allowed = transferAllowed(buffer, length);
    if (allowed) {
        remoteif_enable(); /* bus idle, interface on */
        port_wait_ms(SETTLE_MS);
    }
    trace_text("Reading remote, address and length:");
    trace_word(address);
    trace_word(length);
    int result = AT24_FAILURE;
    if (allowed) {
        int at = address;
        result = at24Cxx_read(buffer, length, &at);
        if (port_faulted(lp_baseport))
            result = AT24_FAILURE;
    }
    trace_text("Number of chars returned:");
    trace_word(result);
    if (allowed) {
        remoteif_disable();
        port_unclaim(lp_baseport);
    }
    return result;
}

int writeRemote(int address, const unsigned char* buffer, int length)
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (!transferAllowed(buffer, length))
        return AT24_FAILURE;
    remoteif_enable();
    port_wait_ms(SETTLE_MS);
    int at = address;
    int result = at24Cxx_write(buffer, length, &at);
    if (port_faulted(lp_baseport))
        result = AT24_FAILURE;
    remoteif_disable();
    port_unclaim(lp_baseport);
    return result;
}

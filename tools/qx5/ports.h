// What the system knows of each candidate port, opening a real one only to
// read a USB serial adapter's low-latency flag (latency.h): serial ports
// from the serial library's own listing and from libserialport, with USB
// identity, driver, access and holders (from /proc); parallel ports
// from the standard bases and /proc/sys/dev/parport.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "remote_lib.h"

namespace qx5 {

struct Holder {
    int pid = 0;
    std::string name;
};

struct SerialPortFacts {
    std::string name;
    bool byLibrary = false;       // listed by the serial library
    bool byLibserialport = false; // listed by libserialport
    bool simulated = false;       // a virtual line of --simulate
    std::string description, transport, usbVendor, usbProduct, serialNumber, driver;
    std::optional<bool> mayOpen; // unknown on a virtual line
    std::string accessGroup;     // the device's group, when it would give access
    std::vector<Holder> holders;
    std::optional<int> latencyTimerMs; // a USB serial adapter's latency timer (latency.h)
    std::optional<bool> lowLatency;    // its driver's low-latency flag now
    int openErrno = 0;   // the library's listing could not open it (EBUSY: held elsewhere)
    std::string leftOut; // why the scans leave it out ("the system console ...")
};

// The kernel's parallel-port device for one base: /dev/parportN, whose
// /proc/sys/dev/parport/parportN/base-addr lists the base.
struct KernelParport {
    std::string name; // "parport0"
    std::string node; // "/dev/parport0"
    bool nodeExists = false;
    std::string group; // the node's group, when known
    std::optional<bool> mayOpen;
    std::string accessGroup; // the group that would give access
    std::string active;      // the kernel client that holds the port now; "" when none
    std::vector<Holder> holders;
};

struct ParallelPortFacts {
    std::string name; // "378"
    unsigned base = 0;
    bool standard = false;             // one of the three bases the library scans
    std::string system;                // "parport0" when the system lists it
    std::optional<bool> accessGranted; // direct port access (ioperm)
    std::optional<KernelParport> device;
    bool simulated = false;
};

// The system's words where the listing and the diagnosis name its facts:
// one table per system, beside its port facts.
struct PlatformTexts {
    const char* systemList;     // the other list of serial ports ("libserialport")
    const char* noSerialPort;   // no candidate of the scan exists
    const char* scanTable;      // "The library scans only ..." (advice)
    const char* examplePort;    // "/dev/ttyUSB0"
    const char* directStep;     // the doctor's step for the parallel library's port access
    const char* directRefused;  // that step's result when it fails
    const char* listedGranted;  // `ports`: access given
    const char* listedRefused;  // `ports`: access refused, and why
    const char* parallelAdvice; // what gives the parallel cable its ports
    bool kernelDevices;         // a kernel parallel-port device may stand in for direct access
    const char* directNeeds;    // why a port has no direct way in ("... needs root ...")
};
extern const PlatformTexts PLATFORM_TEXTS;

// The serial port a user names: "ttyUSB0" is /dev/ttyUSB0 on Linux; "COM3"
// stays as it is on Windows.
std::string serialDeviceNamed(const std::string& name);

// The kernel device that lists `base`, if any (nothing is opened but its
// /proc listing).
std::optional<KernelParport> kernelParportOf(unsigned base);
// "parallel port 378 (/dev/parport0) is in use: claimed by lp0, held open by cupsd (pid 1)",
// or "" when the port is free as far as the system tells.
std::string parallelInUse(const std::string& name, unsigned base);
// "/dev/ttyS1 is in use by minicom (pid 12)" when the system tells who holds it, or
// when `busyErrno` says it is held; "" otherwise.
std::string serialInUse(const std::string& port, int busyErrno, bool simulated);
// "/tmp is a folder, not a serial port", "/dev/null is not a serial port (a mem
// device, not a terminal)"; "" for a terminal, or whatever cannot be told
// without opening it (nothing is opened).
std::string notASerialPort(const std::string& port, bool simulated);
// A name the virtual line of --simulate serves or hides (/dev/ttyS*, ...).
bool virtualLineName(const std::string& port, bool simulated);

// Under `simulated` only the virtual lines are looked at (the library's
// listing on the virtual line); libserialport and /proc are not consulted.
std::vector<SerialPortFacts> serialPortFacts(const RemoteApi& serial, bool simulated);
std::vector<ParallelPortFacts> parallelPortFacts(bool simulated);

// The names libserialport lists (it reads the system's device tables and
// opens nothing).
std::vector<std::string> libserialportNames();

// A device the system shows that should give the serial cable a port and
// does not (Windows: a USB serial adapter without its driver, or one the
// Device Manager marks with a problem). Nothing is opened.
struct DeviceProblem {
    std::string device;  // "USB-Serial Controller (USB 067B:2303, serial chip PL2303)"
    std::string problem; // "its driver is not installed (Device Manager code 28)"
    std::string remedy;  // "install the adapter's driver and plug it in again"
};
// Empty where the system has no such list (Linux, macOS).
std::vector<DeviceProblem> serialDeviceProblems();

// "the system console (/proc/consoles lists ttyS0)" when the device is one
// of the kernel's consoles, which no scan may touch; "" otherwise (always
// on a virtual line).
std::string consoleOf(const std::string& device, bool simulated);
// The live process a UUCP lock file (/run/lock/LCK..ttyS1, /var/lock/...)
// names as holding the device; 0 when none does.
int uucpLockHolder(const std::string& device);

// Facts of one device, as for the list above.
SerialPortFacts factsOf(const std::string& device, bool simulated);
std::vector<Holder> holdersOf(const std::string& device);
std::optional<bool> mayOpen(const std::string& device, std::string& group);
std::optional<bool> parallelAccess(unsigned base);

} // namespace qx5

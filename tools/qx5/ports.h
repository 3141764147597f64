// What the system knows of each candidate port, without opening a real one:
// serial ports from the serial library's own listing and from libserialport,
// with USB identity, driver, access and holders (from /proc); parallel ports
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
};

struct ParallelPortFacts {
    std::string name; // "378"
    unsigned base = 0;
    bool standard = false; // one of the three bases the library scans
    std::string system;    // "parport0" when the system lists it
    std::optional<bool> accessGranted;
    bool simulated = false;
};

// Under `simulated` only the virtual lines are looked at (the library's
// listing on the virtual line); libserialport and /proc are not consulted.
std::vector<SerialPortFacts> serialPortFacts(const RemoteApi& serial, bool simulated);
std::vector<ParallelPortFacts> parallelPortFacts(bool simulated);

// The names libserialport lists (it reads the system's device tables and
// opens nothing).
std::vector<std::string> libserialportNames();

// Facts of one device, as for the list above.
SerialPortFacts factsOf(const std::string& device, bool simulated);
std::vector<Holder> holdersOf(const std::string& device);
std::optional<bool> mayOpen(const std::string& device, std::string& group);
std::optional<bool> parallelAccess(unsigned base);

} // namespace qx5

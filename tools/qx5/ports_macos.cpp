// What macOS tells qx5 of each candidate port: the USB serial call-out
// devices of /dev ("cu.usbserial...", the serial library's own scan and
// listing, in the directory's order) with access as the device's mode
// gives it. macOS names no holder of a port, and its machines have no
// parallel port: the parallel library is not built there.
#include "ports_macos.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "library_ports.h"
#include "ports.h"
#include "probe.h"

namespace qx5 {

// The values are matched to the struct's members by position, so an entry added or moved here
// needs the same change in the struct and in each other platform's table. The two literals about
// the missing device join into one text.
const PlatformTexts PLATFORM_TEXTS = {
    "/dev",
    "no /dev/cu.usbserial* device exists (no USB serial adapter is plugged in, or its driver "
    "is missing)",
    "The library scans only /dev/cu.usbserial*",
    "/dev/cu.usbserial-A10K1",
    "direct port access",
    "no (macOS gives no direct port access)",
    "direct access granted",
    "no parallel port on macOS",
    "a Linux or Windows machine: macOS has no parallel port.",
    false,
    "macOS has no parallel port",
};

namespace {

const char DEV_DIR[] = "/dev";
// An array, not a pointer: sizeof counts 13 with the terminator, so the prefix compare below
// covers exactly 12 characters.
const char CANDIDATE[] = "cu.usbserial";

} // namespace

std::vector<std::string> usbSerialEntries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened gives the same empty list as one without a match.
    if (dir == nullptr)
        return names;
    // The entry's storage may be reused by the next readdir, so the name is copied into a string
    // of its own at once.
    while (dirent* e = readdir(dir))
        if (std::strncmp(e->d_name, CANDIDATE, sizeof CANDIDATE - 1) == 0)
            names.push_back(folder + "/" + e->d_name);
    closedir(dir);
    return names;
}

int deviceCheckAt(const std::string& path)
{
    struct stat st;
    // stat comes first so that a missing device gives ENOENT, on which probeSerialPorts skips the
    // child process.
    if (stat(path.c_str(), &st) != 0)
        return errno;
    // Both read and write access are required, and access() judges by the real user ID.
    if (access(path.c_str(), R_OK | W_OK) != 0)
        return errno;
    return 0;
}

std::string serialDeviceNamed(const std::string& name)
{
    // "cu.usbserial-A10K1" becomes "/dev/cu.usbserial-A10K1"; a name with a slash anywhere, even a
    // relative path, stays as given.
    return name.find('/') == std::string::npos ? std::string(DEV_DIR) + "/" + name : name;
}

std::vector<std::string> libserialportNames()
{
    return usbSerialEntries(DEV_DIR);
}

std::vector<DeviceProblem> serialDeviceProblems()
{
    return {};
}

std::vector<Holder> holdersOf(const std::string&)
{
    return {};
}

std::string consoleOf(const std::string&, bool)
{
    // Empty means no console, so scanCandidates leaves no port out on this ground.
    return "";
}

int uucpLockHolder(const std::string&)
{
    return 0;
}

// Three answers: nothing when stat fails, false when the device exists but refuses reading or
// writing, else true. The second argument is never written, so refusedText names no group.
std::optional<bool> mayOpen(const std::string& device, std::string&)
{
    struct stat st;
    if (stat(device.c_str(), &st) != 0)
        return std::nullopt;
    return access(device.c_str(), R_OK | W_OK) == 0;
}

SerialPortFacts factsOf(const std::string& device, bool simulated)
{
    SerialPortFacts f;
    f.name = device;
    f.simulated = simulated;
    if (simulated)
        return f; // a virtual line of the simulator build: no device of this system
    std::string group;
    f.mayOpen = mayOpen(device, group);
    if (device.find("/cu.usbserial") != std::string::npos)
        f.transport = "USB";
    return f;
}

std::vector<SerialPortFacts> serialPortFacts(const RemoteApi& serial, bool simulated)
{
    std::vector<SerialPortFacts> list;
    std::vector<std::string> names;
    libraryPortNames(serial.jniGetPortNames, names);
    // Finds a port's entry by name or adds it, so a port in both lists appears once with both
    // flags set. The reference is good only until the next push_back, which may move the list; use
    // it at once.
    auto entry = [&](const std::string& name) -> SerialPortFacts& {
        for (SerialPortFacts& f : list)
            if (f.name == name)
                return f;
        list.push_back(factsOf(name, simulated));
        return list.back();
    };
    for (const std::string& name : names)
        entry(name).byLibrary = true;
    if (simulated)
        return list; // the simulator build's virtual lines only
    for (const std::string& name : usbSerialEntries(DEV_DIR))
        entry(name).byLibserialport = true;
    return list;
}

std::optional<bool> parallelAccess(unsigned)
{
    return false;
}

std::optional<KernelParport> kernelParportOf(unsigned)
{
    return std::nullopt;
}

std::string parallelInUse(const std::string&, unsigned)
{
    return "";
}

bool virtualLineName(const std::string&, bool)
{
    return false;
}

std::string serialInUse(const std::string& port, int busyErrno, bool)
{
    // noRemoteReason also asks with 0, to learn of a holder without a busy error; the empty answer
    // lets it go on to its next reason.
    if (busyErrno == EBUSY)
        return port + " is in use by another process (macOS does not say which)";
    return "";
}

std::string notASerialPort(const std::string& port, bool)
{
    struct stat st;
    if (stat(port.c_str(), &st) != 0)
        return "";
    if (S_ISDIR(st.st_mode))
        return port + " is a folder, not a serial port";
    if (S_ISREG(st.st_mode))
        return port + " is a regular file, not a serial port";
    // A character device that is no terminal, such as /dev/null, passes here; noRemoteReason
    // catches it by ENOTTY or the library's own message.
    if (!S_ISCHR(st.st_mode))
        return port + " is not a serial port (not a device)";
    return "";
}

std::vector<ParallelPortFacts> parallelPortFacts(bool)
{
    return {};
}

std::vector<std::string> serialCandidates()
{
    return usbSerialEntries(DEV_DIR);
}

int deviceCheck(const std::string& port, bool simulated)
{
    if (simulated)
        return 0; // the simulator build serves or refuses the name itself
    return deviceCheckAt(port);
}

} // namespace qx5

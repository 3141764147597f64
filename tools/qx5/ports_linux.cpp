#include "ports.h"
#include "qx52_protocol.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <libserialport.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
#endif
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "latency.h"
#include "library_ports.h"
#include "line_watch.h"
#include "probe.h"

namespace qx5 {

// Direct port access is x86's port instructions, granted by ioperm; on any
// other processor (ARM) the kernel's parallel-port device is the only way.
const PlatformTexts PLATFORM_TEXTS = {
    "libserialport",
    "none of /dev/ttyS0-9, /dev/ttyUSB0-9 exists",
    "The library scans only /dev/ttyS0-9 and /dev/ttyUSB0-9",
    "/dev/ttyUSB0",
#if defined(__i386__) || defined(__x86_64__)
    "direct port access (ioperm)",
    "no (needs root or CAP_SYS_RAWIO)",
    "direct access granted",
    "direct access refused (needs root or CAP_SYS_RAWIO)",
    "root or the kernel's parallel-port device: `sudo modprobe parport_pc` makes "
    "/dev/parport0 appear, and the group lp gives access to it.",
    true,
    "direct port access needs root or CAP_SYS_RAWIO",
#else
    "direct port access",
    "none on this processor (no port instructions: only /dev/parportN)",
    "direct access granted",
    "no direct access on this processor (only /dev/parportN)",
    "the kernel's parallel-port device, the only way in on this processor: the port's driver "
    "(`sudo modprobe parport_pc` for a PCI card) makes /dev/parport0 appear, and the group lp "
    "gives access to it.",
    true,
    "this processor has no direct port access (only /dev/parportN)",
#endif
};

namespace {

const unsigned STANDARD_BASES[] = {0x378, 0x278, 0x3BC};

std::string baseName(unsigned base)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", base);
    return text;
}

std::string readLinkName(const std::string& link)
{
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "";
    target[n] = '\0';
    std::string t = target;
    size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool inGroup(gid_t gid)
{
    if (getegid() == gid)
        return true;
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? n : 0);
    n = getgroups(static_cast<int>(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

SerialPortFacts& entry(std::vector<SerialPortFacts>& list, const std::string& name)
{
    for (SerialPortFacts& f : list)
        if (f.name == name)
            return f;
    list.push_back(SerialPortFacts{});
    list.back().name = name;
    return list.back();
}

void addLibserialportFacts(std::vector<SerialPortFacts>& list)
{
    struct sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK)
        return;
    for (int k = 0; ports[k] != nullptr; ++k) {
        SerialPortFacts& f = entry(list, sp_get_port_name(ports[k]));
        f.byLibserialport = true;
        if (const char* d = sp_get_port_description(ports[k]))
            f.description = d;
        enum sp_transport t = sp_get_port_transport(ports[k]);
        f.transport = t == SP_TRANSPORT_USB         ? "usb"
                      : t == SP_TRANSPORT_BLUETOOTH ? "bluetooth"
                                                    : "native";
        int vid = 0, pid = 0;
        if (t == SP_TRANSPORT_USB && sp_get_port_usb_vid_pid(ports[k], &vid, &pid) == SP_OK) {
            char text[8];
            std::snprintf(text, sizeof text, "%04x", vid);
            f.usbVendor = text;
            std::snprintf(text, sizeof text, "%04x", pid);
            f.usbProduct = text;
        }
        if (const char* s = t == SP_TRANSPORT_USB ? sp_get_port_usb_serial(ports[k]) : nullptr)
            f.serialNumber = s;
    }
    sp_free_port_list(ports);
}

} // namespace

std::vector<std::string> libserialportNames()
{
    std::vector<SerialPortFacts> list;
    addLibserialportFacts(list);
    std::vector<std::string> names;
    for (const SerialPortFacts& f : list)
        names.push_back(f.name);
    return names;
}

std::vector<DeviceProblem> serialDeviceProblems()
{
    return {}; // a USB serial adapter without its driver makes no tty: nothing to list
}

namespace {

// pty slaves (UNIX98_PTY_SLAVE_MAJOR and the seven after it): each devpts
// instance numbers its own, so two of them can share a device number.
bool isPtySlave(dev_t device)
{
    return major(device) >= 136 && major(device) <= 143;
}

// One file, or one device however it is reached: a character device by its
// number (another node of it, or a node in another mount namespace's /dev,
// is the same device); a pty also by its devpts instance, since another
// mount namespace's /dev/pts/N is another device under the same number.
bool sameFile(const struct stat& target, const struct stat& other)
{
    if (S_ISCHR(target.st_mode))
        return S_ISCHR(other.st_mode) && other.st_rdev == target.st_rdev &&
               (!isPtySlave(target.st_rdev) || other.st_dev == target.st_dev);
    return other.st_dev == target.st_dev && other.st_ino == target.st_ino;
}

} // namespace

std::vector<Holder> holdersOf(const std::string& device)
{
    std::vector<Holder> holders;
    struct stat target;
    if (stat(device.c_str(), &target) != 0)
        return holders;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return holders;
    const pid_t self = getpid();
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr)
            continue;
        bool holds = false;
        while (dirent* f = readdir(fds)) {
            // the file the descriptor is open on, whatever path it was opened by
            struct stat st;
            if (!holds && f->d_name[0] != '.' && stat((fdDir + "/" + f->d_name).c_str(), &st) == 0)
                holds = sameFile(target, st);
        }
        closedir(fds);
        if (holds)
            holders.push_back(
                {static_cast<int>(pid), firstLine(std::string("/proc/") + e->d_name + "/comm")});
    }
    closedir(proc);
    // Another user's descriptors are not ours to read, but the locks are: a
    // serial program's flock on the device names it too.
    if (const int pid = uucpLockHolder(device))
        if (std::none_of(holders.begin(), holders.end(),
                         [&](const Holder& h) { return h.pid == pid; }))
            holders.push_back({pid, firstLine("/proc/" + std::to_string(pid) + "/comm")});
    const struct stat& st = target;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF": pid, then maj:min:inode (hex, decimal)
        char kind[16] = "";
        int pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &major, &minor,
                        &inode) != 5 ||
            std::strcmp(kind, "FLOCK") != 0 || pid == self || inode != st.st_ino ||
            makedev(major, minor) != st.st_dev)
            continue;
        if (std::none_of(holders.begin(), holders.end(),
                         [&](const Holder& h) { return h.pid == pid; }))
            holders.push_back({pid, firstLine("/proc/" + std::to_string(pid) + "/comm")});
    }
    return holders;
}

std::string consoleOf(const std::string& device, bool simulated)
{
    struct stat st;
    if (virtualLineName(device, simulated) || stat(device.c_str(), &st) != 0 ||
        !S_ISCHR(st.st_mode))
        return "";
    // "ttyS0                -W- (EC p a)    4:64": the name, flags, then the device
    std::ifstream consoles("/proc/consoles");
    std::string line;
    while (std::getline(consoles, line)) {
        const size_t colon = line.rfind(':');
        const size_t space = line.rfind(' ', colon);
        if (colon == std::string::npos || space == std::string::npos)
            continue;
        const unsigned long maj = std::strtoul(line.c_str() + space + 1, nullptr, 10);
        const unsigned long min = std::strtoul(line.c_str() + colon + 1, nullptr, 10);
        if (makedev(maj, min) == st.st_rdev)
            return "the system console (/proc/consoles lists " + line.substr(0, line.find(' ')) +
                   ")";
    }
    return "";
}

int uucpLockHolder(const std::string& device)
{
    const std::string base = device.substr(device.rfind('/') + 1);
    if (base.empty())
        return 0;
    for (const char* folder : {"/run/lock/", "/var/lock/"}) {
        std::ifstream in(folder + ("LCK.." + base), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.empty())
            continue;
        // The pid as ten characters of text (HDB), or an int of 4 bytes (older programs).
        long pid = 0;
        if (text.size() == 4 && std::any_of(text.begin(), text.end(), [](char c) {
                return !std::isdigit(static_cast<unsigned char>(c)) && c != ' ';
            })) {
            int32_t binary = 0;
            std::memcpy(&binary, text.data(), sizeof binary);
            pid = binary;
        } else {
            pid = std::strtol(text.c_str(), nullptr, 10);
        }
        // A lock of a process that is gone is stale: the port is free.
        if (pid > 0 && pid <= INT32_MAX && pid != getpid() &&
            (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            return static_cast<int>(pid);
    }
    return 0;
}

std::optional<bool> mayOpen(const std::string& device, std::string& group)
{
    struct stat st;
    if (stat(device.c_str(), &st) != 0)
        return std::nullopt;
    bool ok = access(device.c_str(), R_OK | W_OK) == 0;
    group.clear();
    if (!ok && (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP) && !inGroup(st.st_gid))
        if (const struct group* g = getgrgid(st.st_gid))
            group = g->gr_name;
    return ok;
}

SerialPortFacts factsOf(const std::string& device, bool simulated)
{
    SerialPortFacts f;
    f.name = device;
    f.simulated = simulated;
    if (simulated) {
        f.description = "virtual serial line";
    } else {
        f.mayOpen = mayOpen(device, f.accessGroup);
        f.holders = holdersOf(device);
        std::string base = device.substr(device.rfind('/') + 1);
        f.driver = readLinkName("/sys/class/tty/" + base + "/device/driver");
    }
    // the virtual line serves the attribute of its adapters, and hides real ones
    const LatencyFacts latency = latencyOf(device, false);
    f.latencyTimerMs = latency.timerMs;
    f.lowLatency = latency.lowLatency;
    return f;
}

std::vector<SerialPortFacts> serialPortFacts(const RemoteApi& serial, bool simulated)
{
    std::vector<SerialPortFacts> list;
    std::vector<std::string> names;
    // The listing opens each port of its table: what refused it is noted.
    noteOpens(true);
    const bool listed = libraryPortNames(serial.jniGetPortNames, names);
    noteOpens(false);
    // In the table's order: what the library listed, and each port of the
    // table that is there but held, refused or a console, with the reason.
    for (const std::string& name : serialCandidates()) {
        const int e = listed ? notedOpenErrno(name) : -1;
        if (std::find(names.begin(), names.end(), name) != names.end())
            entry(list, name).byLibrary = true;
        else if (e == EBUSY || e == EACCES || e == EPERM || !consoleOf(name, simulated).empty() ||
                 (!simulated && uucpLockHolder(name) != 0))
            entry(list, name);
    }
    for (const std::string& name : names)
        entry(list, name).byLibrary = true;
    if (!simulated)
        addLibserialportFacts(list);
    for (SerialPortFacts& f : list) {
        SerialPortFacts more = factsOf(f.name, simulated);
        f.simulated = more.simulated;
        if (f.description.empty())
            f.description = more.description;
        f.mayOpen = more.mayOpen;
        f.accessGroup = more.accessGroup;
        f.holders = more.holders;
        f.driver = more.driver;
        f.latencyTimerMs = more.latencyTimerMs;
        f.lowLatency = more.lowLatency;
        const int e = listed ? notedOpenErrno(f.name) : -1;
        f.openErrno = e > 0 ? e : 0;
        if (!simulated && uucpLockHolder(f.name) != 0)
            f.openErrno = EBUSY;
        f.leftOut = consoleOf(f.name, simulated);
    }
    return list;
}

std::optional<bool> parallelAccess(unsigned base)
{
#if defined(__i386__) || defined(__x86_64__)
    // Asking for the grant touches no register; it is handed back at once.
    if (ioperm(base, 3, 1) != 0)
        return false;
    ioperm(base, 3, 0);
    return true;
#else
    (void)base; // port instructions are x86's alone
    return false;
#endif
}

namespace {

// parport0 .. parport15: more than the kernel's usual limit of 8.
constexpr int PARPORT_DEVICES = 16;
const char PARPORT_PROC[] = "/proc/sys/dev/parport/";

std::string holdersText(const std::vector<Holder>& holders)
{
    std::string text;
    for (const Holder& h : holders)
        text += (text.empty() ? "" : ", ") + h.name + " (pid " + std::to_string(h.pid) + ")";
    return text;
}

} // namespace

std::optional<KernelParport> kernelParportOf(unsigned base)
{
    for (int n = 0; n < PARPORT_DEVICES; ++n) {
        const std::string name = "parport" + std::to_string(n);
        const std::string listed = firstLine(PARPORT_PROC + name + "/base-addr");
        if (listed.empty() || std::strtoul(listed.c_str(), nullptr, 10) != base)
            continue;
        KernelParport d;
        d.name = name;
        d.node = "/dev/" + name;
        std::string active = firstLine(PARPORT_PROC + name + "/devices/active");
        d.active = active == "none" ? "" : active;
        struct stat st;
        d.nodeExists = stat(d.node.c_str(), &st) == 0;
        if (d.nodeExists) {
            if (const struct group* g = getgrgid(st.st_gid))
                d.group = g->gr_name;
            d.mayOpen = mayOpen(d.node, d.accessGroup);
            d.holders = holdersOf(d.node);
        }
        return d;
    }
    return std::nullopt;
}

std::string parallelInUse(const std::string& name, unsigned base)
{
    std::optional<KernelParport> d = kernelParportOf(base);
    if (!d || (d->active.empty() && d->holders.empty()))
        return "";
    std::string text = "parallel port " + name + " (" + d->node + ") is in use";
    if (!d->active.empty())
        text += ": claimed by " + d->active;
    if (!d->holders.empty())
        text += std::string(d->active.empty() ? ": " : ", ") + "held open by " +
                holdersText(d->holders);
    return text;
}

bool virtualLineName(const std::string& port, bool simulated)
{
    static const char* const prefixes[] = {"/dev/ttyS",   "/dev/ttyUSB", "/dev/ttyACM",
                                           "/dev/ttyAMA", "/dev/cua",    "/dev/cu."};
    if (!simulated)
        return false;
    for (const char* prefix : prefixes)
        if (port.compare(0, std::strlen(prefix), prefix) == 0)
            return true;
    return false;
}

std::string serialInUse(const std::string& port, int busyErrno, bool simulated)
{
    // Under the simulation the serial names are virtual lines, held by no process.
    const std::vector<Holder> holders =
        virtualLineName(port, simulated) ? std::vector<Holder>{} : holdersOf(port);
    if (!holders.empty())
        return port + " is in use by " + holdersText(holders);
    if (busyErrno == EBUSY)
        return port + " is in use by another process (the system does not say which)";
    return "";
}

std::string notASerialPort(const std::string& port, bool simulated)
{
    struct stat st;
    if (virtualLineName(port, simulated) || stat(port.c_str(), &st) != 0)
        return "";
    if (S_ISDIR(st.st_mode))
        return port + " is a folder, not a serial port";
    if (S_ISREG(st.st_mode))
        return port + " is a regular file, not a serial port";
    if (!S_ISCHR(st.st_mode))
        return port + " is not a serial port (not a device)";
    if (isPtySlave(st.st_rdev))
        return "";
    // Every terminal the kernel registers is of the tty class; a device it
    // does not list there (none in sysfs) is given the benefit of the doubt.
    const std::string sysfs = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev));
    const std::string subsystem = readLinkName(sysfs + "/subsystem");
    if (subsystem.empty() || subsystem == "tty")
        return "";
    return port + " is not a serial port (a " + subsystem + " device, not a terminal)";
}

std::vector<ParallelPortFacts> parallelPortFacts(bool simulated)
{
    std::vector<ParallelPortFacts> list;
    for (unsigned base : STANDARD_BASES) {
        ParallelPortFacts f;
        f.base = base;
        f.name = baseName(base);
        f.standard = true;
        f.simulated = simulated;
        list.push_back(f);
    }
    if (!simulated) {
        // Each listing by name (nothing is opened but /proc files), so that
        // the kernel's devices are found also where /proc cannot be walked.
        for (int n = 0; n < PARPORT_DEVICES; ++n) {
            const std::string name = "parport" + std::to_string(n);
            unsigned long base =
                std::strtoul(firstLine(PARPORT_PROC + name + "/base-addr").c_str(), nullptr, 10);
            if (base == 0)
                continue;
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const ParallelPortFacts& f) { return f.base == base; });
            if (it == list.end()) {
                list.push_back(ParallelPortFacts{});
                it = list.end() - 1;
                it->base = static_cast<unsigned>(base);
                it->name = baseName(it->base);
            }
            it->system = name;
        }
        for (ParallelPortFacts& f : list) {
            f.accessGranted = parallelAccess(f.base);
            f.device = kernelParportOf(f.base);
        }
    }
    return list;
}

std::string serialDeviceNamed(const std::string& name)
{
    // "ttyUSB0": a serial device by its name in /dev
    return name.find('/') == std::string::npos ? "/dev/" + name : name;
}

std::vector<std::string> serialCandidates()
{
    return {QX52_LINUX_SCAN_ORDER};
}

int deviceCheck(const std::string& port, bool simulated)
{
    if (virtualLineName(port, simulated)) {
        int fd = open(port.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return errno;
        close(fd);
        return 0;
    }
    struct stat st;
    if (stat(port.c_str(), &st) != 0)
        return errno;
    if (access(port.c_str(), R_OK | W_OK) != 0)
        return errno;
    // Serial programs announce their hold in a lock file; the port is theirs.
    return uucpLockHolder(port) != 0 ? EBUSY : 0;
}

} // namespace qx5

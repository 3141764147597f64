/*
 * Gathers what Linux can tell about serial and parallel ports, and words the message for a port
 * that is in use. Serial ports are merged by name from the vendor library's listing and
 * libserialport's, then each gets its permission, holding processes, driver and latency. Parallel
 * ports start from a fixed table of base addresses, joined with those the kernel lists under
 * /proc/sys/dev/parport. Both kinds share the same permission check and the same search of /proc
 * for holders. Nothing is cached: each call reads the system afresh, so an answer describes only
 * that moment.
 */
#include "ports.h"

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <libserialport.h>
#include <limits.h>
#include <stdlib.h>
#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
#endif
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "latency.h"
#include "library_ports.h"

namespace qx5 {

namespace {

const unsigned STANDARD_BASES[] = {0x378, 0x278, 0x3BC};

// Upper-case hex without a prefix, so 0x3BC becomes "3BC".
std::string baseName(unsigned base)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", base);
    return text;
}

// The last component of the link's target, as the driver's name ends a sysfs driver link; "" if
// the link is missing or is no link.
std::string readLinkName(const std::string& link)
{
    char target[PATH_MAX];
    // readlink does not terminate the text, so one byte is held back for the '\0' stored below.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "";
    target[n] = '\0';
    std::string t = target;
    size_t slash = t.rfind('/');
    return slash == std::string::npos ? t : t.substr(slash + 1);
}

// A missing or unreadable file gives "", which callers take as nothing known.
std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool inGroup(gid_t gid)
{
    // The effective group is tested apart, since getgroups need not include it.
    if (getegid() == gid)
        return true;
    // With size 0 getgroups only returns the count; the second call fills the vector sized from
    // it.
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? n : 0);
    n = getgroups(static_cast<int>(groups.size()), groups.data());
    return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Finds the entry by name or appends one, so a port reported by both sources stays a single entry.
// The reference holds only until the next append, which may move the vector's elements.
SerialPortFacts& entry(std::vector<SerialPortFacts>& list, const std::string& name)
{
    for (SerialPortFacts& f : list)
        if (f.name == name)
            return f;
    list.push_back(SerialPortFacts{});
    list.back().name = name;
    return list.back();
}

// Adds to entries already in the list rather than replacing them. If the listing fails, the list
// stays as it was.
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
            // Four hex digits with leading zeros: 0x403 is stored as "0403".
            char text[8];
            std::snprintf(text, sizeof text, "%04x", vid);
            f.usbVendor = text;
            std::snprintf(text, sizeof text, "%04x", pid);
            f.usbProduct = text;
        }
        if (const char* s = t == SP_TRANSPORT_USB ? sp_get_port_usb_serial(ports[k]) : nullptr)
            f.serialNumber = s;
    }
    // The strings were copied into the entries above, so the library's list can go.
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

// Looks in two places: the open descriptors of each process in /proc, then the kernel's lock
// table. This process is left out of both. An empty result can also mean that the holder could not
// be seen.
std::vector<Holder> holdersOf(const std::string& device)
{
    std::vector<Holder> holders;
    char resolved[PATH_MAX];
    // The descriptor links name the real path, so a device given through a symbolic link must be
    // resolved before comparing.
    if (realpath(device.c_str(), resolved) == nullptr)
        return holders;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return holders;
    const pid_t self = getpid();
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Only wholly numeric names are processes; "self" or "meminfo" stop strtol early and are
        // skipped.
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        // The process has ended or belongs to another user; the lock table below may still name
        // it.
        if (fds == nullptr)
            continue;
        bool holds = false;
        while (dirent* f = readdir(fds)) {
            char target[PATH_MAX];
            ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = '\0';
                holds = holds || std::string(target) == resolved;
            }
        }
        closedir(fds);
        if (holds)
            holders.push_back(
                {static_cast<int>(pid), firstLine(std::string("/proc/") + e->d_name + "/comm")});
    }
    closedir(proc);
    // Another user's descriptors are not ours to read, but the locks are: a
    // serial program's flock on the device names it too.
    struct stat st;
    if (stat(resolved, &st) != 0)
        return holders;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF": pid, then maj:min:inode (hex, decimal)
        char kind[16] = "";
        int pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        // Suppressed fields do not count, so a full match is 5. The sample line gives pid 1234,
        // device 0:5 and inode 87. These identify the device node's own file, hence the comparison
        // with st_dev and not st_rdev. A waiter's line has "->" before the kind and fails to
        // match.
        if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &major, &minor,
                        &inode) != 5 ||
            std::strcmp(kind, "FLOCK") != 0 || pid == self || inode != st.st_ino ||
            makedev(major, minor) != st.st_dev)
            continue;
        // A process already found through its descriptors is not listed twice.
        if (std::none_of(holders.begin(), holders.end(),
                         [&](const Holder& h) { return h.pid == pid; }))
            holders.push_back({pid, firstLine("/proc/" + std::to_string(pid) + "/comm")});
    }
    return holders;
}

// Returns nullopt, with `group` untouched, if the device cannot be examined. Otherwise `group` is
// filled only where membership would help: access is refused, the group may read and write, and
// this process is not in it.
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

// For a simulated port, permission, holders and driver keep their defaults, as no real device is
// consulted.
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
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
        std::string base = device.substr(device.rfind('/') + 1);
        f.driver = readLinkName("/sys/class/tty/" + base + "/device/driver");
    }
    // the virtual line serves the attribute of its adapters, and hides real ones
    const LatencyFacts latency = latencyOf(device, false);
    f.latencyTimerMs = latency.timerMs;
    f.lowLatency = latency.lowLatency;
    return f;
}

// Under simulation only the library's names are listed, so real ports do not mix with virtual
// ones.
std::vector<SerialPortFacts> serialPortFacts(const RemoteApi& serial, bool simulated)
{
    std::vector<SerialPortFacts> list;
    std::vector<std::string> names;
    if (libraryPortNames(serial.jniGetPortNames, names))
        for (const std::string& name : names)
            entry(list, name).byLibrary = true;
    if (!simulated)
        addLibserialportFacts(list);
    for (SerialPortFacts& f : list) {
        // Copied field by field, because `more` knows nothing of the listing flags, transport or
        // USB identity already in `f`. A new field set in factsOf must be copied here too.
        SerialPortFacts more = factsOf(f.name, simulated);
        f.simulated = more.simulated;
        // libserialport's description takes precedence.
        if (f.description.empty())
            f.description = more.description;
        f.mayOpen = more.mayOpen;
        f.accessGroup = more.accessGroup;
        f.holders = more.holders;
        f.driver = more.driver;
        f.latencyTimerMs = more.latencyTimerMs;
        f.lowLatency = more.lowLatency;
    }
    return list;
}

// Tries the three ports from `base`, such as 0x378 to 0x37A. True means the privilege is there,
// not that hardware answers. Since the grant is withdrawn afterwards, call this before taking a
// lasting one on the same ports.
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

// The first kernel device with this base address, or nullopt if none has it.
std::optional<KernelParport> kernelParportOf(unsigned base)
{
    for (int n = 0; n < PARPORT_DEVICES; ++n) {
        const std::string name = "parport" + std::to_string(n);
        const std::string listed = firstLine(PARPORT_PROC + name + "/base-addr");
        // The kernel writes the address in decimal, so 0x378 is listed as 888. strtoul stops after
        // the first number on the line.
        if (listed.empty() || std::strtoul(listed.c_str(), nullptr, 10) != base)
            continue;
        KernelParport d;
        d.name = name;
        d.node = "/dev/" + name;
        std::string active = firstLine(PARPORT_PROC + name + "/devices/active");
        // The kernel writes "none" when no driver has claimed the port; it is stored as "" so that
        // callers need only test for empty.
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

// Returns "" when the port is free or the kernel has no device for it. With both causes present
// the text reads "... is in use: claimed by lp, held open by cat (pid 41)".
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

// Named holders come first; `busyErrno`, the error of a failed open, decides only when none is
// found. Any value but EBUSY then gives "".
std::string serialInUse(const std::string& port, int busyErrno, bool simulated)
{
    // Under the simulation every /dev name is a virtual line, held by no process.
    const bool virtualLine = simulated && port.compare(0, 5, "/dev/") == 0;
    const std::vector<Holder> holders = virtualLine ? std::vector<Holder>{} : holdersOf(port);
    if (!holders.empty())
        return port + " is in use by " + holdersText(holders);
    if (busyErrno == EBUSY)
        return port + " is in use by another process (the system does not say which)";
    return "";
}

// The standard bases are listed whether or not a port exists there; `system` and `device` show
// which ones the kernel knows.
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
            // An absent parport entry reads as "" and so converts to 0.
            if (base == 0)
                continue;
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const ParallelPortFacts& f) { return f.base == base; });
            if (it == list.end()) {
                list.push_back(ParallelPortFacts{});
                // The append may have moved the elements, so the iterator is taken anew.
                it = list.end() - 1;
                it->base = static_cast<unsigned>(base);
                it->name = baseName(it->base);
            }
            it->system = name;
        }
        // Runs once the list is complete, so that ports found only through the kernel are examined
        // as well.
        for (ParallelPortFacts& f : list) {
            f.accessGranted = parallelAccess(f.base);
            f.device = kernelParportOf(f.base);
        }
    }
    return list;
}

} // namespace qx5

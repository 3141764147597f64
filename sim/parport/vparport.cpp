/* The virtual kernel parallel-port devices: their configuration, the ppdev
 * requests served from the AT24Cxx model, the claim as the kernel's ppdev
 * driver (drivers/char/ppdev.c) makes it, and the logs the tests read.
 * Modelled from that driver: one mutex serialises every ioctl of every
 * device, and a PPCLAIM of a port another client holds sleeps inside it
 * (interruptibly: a signal ends it with EINTR) until that client lets go,
 * so meanwhile every other ioctl, PPRELEASE included, waits without a way
 * out; close releases a claim without that mutex; an interrupted claim
 * leaves its descriptor queued for the port; after PPEXCL a claim of a
 * port another client holds fails at once instead of sleeping. */
#include <errno.h>
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "vparport.h"
#include "vparport_internal.h"
#include "vport.h"

namespace vparport {
namespace {

enum {
    DEVICE_COUNT = 16,
    REGISTERS = 2,
    HELD_SLICE_MS = 5, // how often a sleeping claim looks whether the holder let go
    LOG_LIMIT = 16 << 20,
};

enum class Node { PRESENT, ABSENT, DENIED };
enum class ClaimMode { GRANTED, REFUSED, HELD };

struct Device {
    bool configured = false;
    uint16_t base = 0;
    Node node = Node::PRESENT;
    bool listed = true;
    bool activeListed = true; // devices/active exists
    ClaimMode claim = ClaimMode::GRANTED;
    long heldMs = -1;     // the other client lets go this long after configure(); -1 never
    bool printer = false; // lp is registered on the port
    long failAt = -1;
    long vanishAt = -1;
    long calls = 0;
    bool gone = false;
    int claimedBy = -1; // descriptor holding the claim
    /* What the other registers hold: the data latch, the control bits the
     * kernel keeps (strobe, autofeed, init, select), the data direction and
     * the IEEE 1284 mode, as QEMU's emulated LPT reads and sets them. */
    uint8_t data = 0;
    uint8_t control = 0x0C;
    bool reverse = false;
    int mode = IEEE1284_MODE_COMPAT;
};

struct Descriptor {
    int number = 0;
    bool exclusive = false;
    bool interrupted = false; // its claim was interrupted: it is still queued
    bool registered = false;  // registered on the port (at its first claim, until its close)
};

struct State {
    std::mutex mu;
    bool ioctlMutexHeld = false; // the kernel's one mutex for every ioctl
    std::condition_variable ioctlMutexFree;
    Device devices[DEVICE_COUNT];
    std::map<int, Descriptor> fds;
    bool iopermGrants = false;
    long configuredAtMs = 0;
    std::string log;
    std::string ioperms;
    std::vector<std::string> hidden;
    std::vector<std::string> misuse;
};

State& state()
{
    static State* s = new State; // outlives every static destructor
    return *s;
}

long nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void append(std::string& to, const std::string& token)
{
    if (to.size() + token.size() + 1 > LOG_LIMIT)
        return;
    if (!to.empty())
        to += ' ';
    to += token;
}

void misused(State& s, const std::string& what)
{
    for (const std::string& m : s.misuse)
        if (m == what)
            return;
    s.misuse.push_back(what);
}

bool number(const std::string& text, int base, long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, base);
    return *end == '\0' && errno == 0;
}

bool deviceItem(State& s, int n, const std::string& spec, std::string& error)
{
    Device d;
    d.configured = true;
    size_t at = 0;
    bool first = true;
    while (at <= spec.size()) {
        size_t comma = spec.find(',', at);
        if (comma == std::string::npos)
            comma = spec.size();
        const std::string item = spec.substr(at, comma - at);
        at = comma + 1;
        long v = 0;
        if (first) {
            first = false;
            if (!number(item, 16, v) || v <= 0 || v >= 0xFFFF)
                return error = "bad base address: " + item, false;
            d.base = static_cast<uint16_t>(v);
            continue;
        }
        if (item == "node=absent")
            d.node = Node::ABSENT;
        else if (item == "node=denied")
            d.node = Node::DENIED;
        else if (item == "listed=0")
            d.listed = false;
        else if (item == "active=absent")
            d.activeListed = false;
        else if (item == "claim=refused")
            d.claim = ClaimMode::REFUSED;
        else if (item == "lp=1")
            d.printer = true;
        else if (item == "claim=held")
            d.claim = ClaimMode::HELD;
        else if (item.rfind("claim=held:", 0) == 0 && number(item.substr(11), 10, v) && v >= 0)
            d.claim = ClaimMode::HELD, d.heldMs = v;
        else if (item.rfind("fail=", 0) == 0 && number(item.substr(5), 10, v) && v > 0)
            d.failAt = v;
        else if (item.rfind("vanish=", 0) == 0 && number(item.substr(7), 10, v) && v > 0)
            d.vanishAt = v;
        else
            return error = "bad item: " + item, false;
    }
    s.devices[n] = d;
    return true;
}

bool busItem(const std::string& text, std::string& error)
{
    vport::Config config;
    std::string signature;
    bool demo = false;
    if (!vport::parse(text.c_str(), config, signature, demo, error))
        return false;
    vport::reset(config);
    if (demo)
        vport::loadDemoImage("TSR-4A02");
    if (!signature.empty())
        vport::load(2, signature.data(), static_cast<int>(signature.size()));
    return true;
}

/* One ioctl of device `d` counted; false when it is to fail, errno set. */
bool countCall(Device& d)
{
    ++d.calls;
    if (d.vanishAt > 0 && d.calls >= d.vanishAt)
        d.gone = true;
    if (d.calls == d.failAt) {
        errno = EIO;
        return false;
    }
    return true;
}

bool heldByOther(State& s, const Device& d, int fd)
{
    if (d.claimedBy >= 0 && d.claimedBy != fd)
        return true;
    return d.claim == ClaimMode::HELD && (d.heldMs < 0 || nowMs() - s.configuredAtMs < d.heldMs);
}

/* PPCLAIM: at once when the port is free; refused; or asleep while another
 * client holds it, until it lets go or a signal ends the sleep. */
int claim(std::unique_lock<std::mutex>& lock, int fd, int n)
{
    State& s = state();
    Descriptor& desc = s.fds[fd];
    if (desc.interrupted)
        misused(s, "claim retried on a descriptor whose claim was interrupted");
    Device& d = s.devices[n];
    if (d.claimedBy == fd)
        return errno = EINVAL, -1; /* the kernel: already claimed */
    /* The kernel registers a client on the port at its first claim. An
     * exclusive registration is refused while any other driver or client is
     * registered (lp registers at load), and none is taken beside one. */
    bool others = d.printer || heldByOther(s, d, fd), exclusiveOther = false;
    for (const auto& [otherFd, other] : s.fds)
        if (otherFd != fd && other.number == n && other.registered) {
            others = true;
            exclusiveOther = exclusiveOther || other.exclusive;
        }
    if (d.claim == ClaimMode::REFUSED || (!desc.registered && desc.exclusive && others) ||
        (!desc.registered && exclusiveOther))
        return errno = ENXIO, -1;
    desc.registered = true;
    while (heldByOther(s, d, fd)) {
        lock.unlock();
        const timespec slice{0, HELD_SLICE_MS * 1000000L};
        const int slept = ppoll(nullptr, 0, &slice, nullptr);
        const int error = errno;
        lock.lock();
        if (slept < 0 && error == EINTR) {
            auto it = s.fds.find(fd);
            if (it != s.fds.end())
                it->second.interrupted = true;
            return errno = EINTR, -1;
        }
        if (s.fds.find(fd) == s.fds.end())
            return errno = EBADF, -1;
    }
    d.claimedBy = fd;
    vport::grant(d.base, REGISTERS, true);
    return 0;
}

void release(Device& d)
{
    d.claimedBy = -1;
    vport::grant(d.base, REGISTERS, false);
}

std::string requestToken(unsigned long request)
{
    char text[24];
    std::snprintf(text, sizeof text, "?%lx", request);
    return text;
}

} // namespace

bool configure(const std::string& text, std::string* error)
{
    interposerLinked();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::string why;
    for (Device& d : s.devices)
        d = Device{};
    s.iopermGrants = false;
    s.log.clear();
    s.ioperms.clear();
    s.hidden.clear();
    s.misuse.clear();
    s.configuredAtMs = nowMs();
    size_t at = 0;
    bool ok = true;
    while (ok && at < text.size()) {
        size_t semi = text.find(';', at);
        if (semi == std::string::npos)
            semi = text.size();
        const std::string item = text.substr(at, semi - at);
        at = semi + 1;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        long n = -1;
        if (item.empty())
            continue;
        if (key == "bus")
            ok = busItem(value, why);
        else if (key == "ioperm" && (value == "grant" || value == "refuse"))
            s.iopermGrants = value == "grant";
        else if (key.rfind("parport", 0) == 0 && number(key.substr(7), 10, n) && n >= 0 &&
                 n < DEVICE_COUNT)
            ok = deviceItem(s, static_cast<int>(n), value, why);
        else
            ok = false, why = "bad item: " + item;
    }
    if (!ok && error)
        *error = why;
    return ok;
}

std::string ioctls()
{
    std::lock_guard<std::mutex> lock(state().mu);
    return state().log;
}

void clearLog()
{
    std::lock_guard<std::mutex> lock(state().mu);
    state().log.clear();
}

std::string iopermCalls()
{
    std::lock_guard<std::mutex> lock(state().mu);
    return state().ioperms;
}

std::vector<std::string> hidden()
{
    std::lock_guard<std::mutex> lock(state().mu);
    return state().hidden;
}

std::vector<std::string> misuse()
{
    std::lock_guard<std::mutex> lock(state().mu);
    return state().misuse;
}

int openDevices()
{
    std::lock_guard<std::mutex> lock(state().mu);
    return static_cast<int>(state().fds.size());
}

PathKind classify(const std::string& path, int& n)
{
    static const char DEV[] = "/dev/parport", PROC[] = "/proc/sys/dev/parport/parport";
    static const char LISTING[] = "/base-addr";
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    long v = -1;
    if (path.rfind(DEV, 0) == 0 && number(path.substr(sizeof DEV - 1), 10, v) && v >= 0 &&
        v < DEVICE_COUNT && s.devices[v].configured) {
        n = static_cast<int>(v);
        return PathKind::DEVICE;
    }
    static const char ACTIVE[] = "/devices/active";
    const size_t activeTail = path.size() - (sizeof ACTIVE - 1);
    if (path.rfind(PROC, 0) == 0 && path.size() > sizeof PROC - 1 + sizeof ACTIVE - 1 &&
        path.compare(activeTail, std::string::npos, ACTIVE) == 0 &&
        number(path.substr(sizeof PROC - 1, activeTail - (sizeof PROC - 1)), 10, v) && v >= 0 &&
        v < DEVICE_COUNT && s.devices[v].configured) {
        n = static_cast<int>(v);
        return PathKind::ACTIVE;
    }
    const size_t tail = path.size() - (sizeof LISTING - 1);
    if (path.rfind(PROC, 0) == 0 && path.size() > sizeof PROC - 1 + sizeof LISTING - 1 &&
        path.compare(tail, std::string::npos, LISTING) == 0 &&
        number(path.substr(sizeof PROC - 1, tail - (sizeof PROC - 1)), 10, v) && v >= 0 &&
        v < DEVICE_COUNT && s.devices[v].configured) {
        n = static_cast<int>(v);
        return PathKind::LISTING;
    }
    if (path.rfind("/dev/parport", 0) == 0 || path.rfind("/proc/sys/dev/parport", 0) == 0 ||
        path.rfind("/dev/lp", 0) == 0 || path == "/dev/port" || path.rfind("/dev/ppdev", 0) == 0 ||
        path.rfind("/sys/class/ppdev", 0) == 0)
        return PathKind::HIDDEN;
    return PathKind::OTHER;
}

int openDevice(int n, int flags)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    Device& d = s.devices[n];
    if (d.node == Node::ABSENT || d.gone)
        return errno = ENOENT, -1;
    if (d.node == Node::DENIED)
        return errno = EACCES, -1;
    if ((flags & O_ACCMODE) != O_RDWR || !(flags & O_CLOEXEC))
        misused(s, "device opened without O_RDWR | O_CLOEXEC");
    const int fd = memfd_create("vparport", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    s.fds[fd] = Descriptor{n};
    append(s.log, "open" + std::to_string(n));
    return fd;
}

int openListing(int n, int flags)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Device& d = s.devices[n];
    if (!d.listed || d.gone)
        return errno = ENOENT, -1;
    const int fd = memfd_create("base-addr", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    /* as the kernel prints it: base and upper base, decimal, tab-separated */
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%u\t%u\n", d.base, d.base + 0x400u);
    if (write(fd, text, static_cast<size_t>(length)) != length || lseek(fd, 0, SEEK_SET) != 0) {
        real::close(fd);
        return errno = EIO, -1;
    }
    return fd;
}

int openActive(int n, int flags)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    const Device& d = s.devices[n];
    if (!d.listed || !d.activeListed || d.gone)
        return errno = ENOENT, -1;
    const int fd = memfd_create("active", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    /* as the kernel prints it: the claiming client's name (a ppdev client is
     * "ppdev" and its minor; the other client is one on the same minor), or "none" */
    const std::string text = heldByOther(s, d, -1) ? "ppdev" + std::to_string(n) + "\n" : "none\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        real::close(fd);
        return errno = EIO, -1;
    }
    return fd;
}

void closeDevice(int fd, bool closeIt)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.fds.find(fd);
    if (it == s.fds.end())
        return;
    Device& d = s.devices[it->second.number];
    if (d.claimedBy == fd)
        release(d); /* the kernel lets go of a claim its client forgot */
    append(s.log, "close" + std::to_string(it->second.number));
    s.fds.erase(it);
    if (closeIt)
        real::close(fd);
}

int deviceIoctl(int fd, unsigned long request, void* arg)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.fds.find(fd) == s.fds.end())
        return errno = EBADF, -1;
    /* taken for the whole request, a sleeping claim included; the wait for
     * it is not interruptible */
    s.ioctlMutexFree.wait(lock, [&s] { return !s.ioctlMutexHeld; });
    s.ioctlMutexHeld = true;
    struct Unlock {
        State& s;
        ~Unlock()
        {
            s.ioctlMutexHeld = false;
            s.ioctlMutexFree.notify_all();
        }
    } unlock{s};
    auto it = s.fds.find(fd);
    if (it == s.fds.end())
        return errno = EBADF, -1;
    const int n = it->second.number;
    Device& d = s.devices[n];
    std::string token;
    int result = 0;
    if (!countCall(d)) {
        result = -1;
    } else if (d.gone && (request == PPRSTATUS || request == PPRDATA || request == PPRCONTROL)) {
        /* The port went away under its clients: the kernel gives them the
         * dead port's operations, which do nothing and read 0. */
        *static_cast<unsigned char*>(arg) = 0;
    } else if (d.gone && (request == PPWDATA || request == PPWCONTROL || request == PPDATADIR)) {
    } else if (request == PPCLAIM) {
        result = claim(lock, fd, n);
    } else if (request == PPRELEASE) {
        if (d.claimedBy == fd)
            release(d);
        else
            result = -1, errno = EINVAL;
    } else if (request == PPEXCL) {
        it->second.exclusive = true;
    } else if (request == PPSETMODE) {
        d.mode = *static_cast<int*>(arg);
    } else if (request == PPGETMODE) {
        *static_cast<int*>(arg) = d.mode;
    } else if ((request == PPRDATA || request == PPRCONTROL || request == PPWCONTROL ||
                request == PPDATADIR) &&
               d.claimedBy != fd) {
        misused(s, "register access without the claim");
        result = -1, errno = EINVAL;
    } else if (request == PPRDATA) {
        *static_cast<unsigned char*>(arg) = d.reverse ? 0xFF : d.data;
    } else if (request == PPRCONTROL) {
        *static_cast<unsigned char*>(arg) = d.control;
    } else if (request == PPWCONTROL) {
        d.control = *static_cast<unsigned char*>(arg) & 0x0F;
    } else if (request == PPDATADIR) {
        d.reverse = *static_cast<int*>(arg) != 0;
    } else if (request == PPWDATA || request == PPRSTATUS) {
        if (d.claimedBy != fd) {
            misused(s, "register access without the claim");
            result = -1, errno = EINVAL;
        } else if (request == PPWDATA) {
            d.data = *static_cast<unsigned char*>(arg);
            vport::vportOut(d.base, d.data);
        } else {
            *static_cast<unsigned char*>(arg) = vport::vportIn(static_cast<uint16_t>(d.base + 1));
        }
    } else {
        misused(s, "request " + requestToken(request));
        result = -1, errno = ENOTTY;
    }
    const int error = errno;
    if (request == PPCLAIM)
        token = "CLAIM";
    else if (request == PPRELEASE)
        token = "RELEASE";
    else if (request == PPEXCL)
        token = "EXCL";
    else if (request == PPWDATA) {
        char text[8];
        std::snprintf(text, sizeof text, "W%X", *static_cast<unsigned char*>(arg));
        token = text;
    } else if (request == PPRSTATUS)
        token = "R";
    else if (request == PPRDATA)
        token = "RD";
    else if (request == PPRCONTROL)
        token = "RC";
    else if (request == PPWCONTROL) {
        char text[8];
        std::snprintf(text, sizeof text, "WC%X", *static_cast<unsigned char*>(arg));
        token = text;
    } else if (request == PPDATADIR)
        token = *static_cast<int*>(arg) ? "DIR1" : "DIR0";
    else if (request == PPSETMODE || request == PPGETMODE)
        token = request == PPSETMODE ? "SETMODE" : "GETMODE";
    else
        token = requestToken(request);
    append(s.log, result == 0 ? token : token + "!");
    errno = error;
    return result;
}

void noteHidden(const std::string& path)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const std::string& h : s.hidden)
        if (h == path)
            return;
    s.hidden.push_back(path);
}

int standInIoperm(unsigned long from, unsigned long count, int on)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    char text[48];
    std::snprintf(text, sizeof text, "%lX,%lu,%d", from, count, on);
    append(s.ioperms, text);
    if (!s.iopermGrants)
        return errno = EPERM, -1;
    vport::grant(static_cast<uint16_t>(from), static_cast<int>(count), on != 0);
    return 0;
}

} // namespace vparport

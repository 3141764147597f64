// The libc hooks of the virtual serial line. Opens of virtual names return a
// pty slave; opens of other serial names are refused, so no real UART is ever
// opened; ioctl, tcsetattr, tcflush, read and close on those descriptors go to
// the device's emulation; /dev listings can be redirected. Everything else
// passes straight on to libc.
#include "vserial_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

#define VSERIAL_HOOK extern "C" __attribute__((visibility("default")))

namespace vserial {

namespace {

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct DescriptorMap {
    std::mutex mu;
    std::unordered_map<int, std::shared_ptr<Device>> fds;
    std::atomic<int> count{0};
};

DescriptorMap& descriptors()
{
    static DescriptorMap* map = new DescriptorMap; // outlives every static destructor
    return *map;
}

std::shared_ptr<Device> unmapDescriptor(int fd)
{
    DescriptorMap& map = descriptors();
    if (map.count.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(map.mu);
    auto it = map.fds.find(fd);
    if (it == map.fds.end())
        return nullptr;
    std::shared_ptr<Device> device = std::move(it->second);
    map.fds.erase(it);
    map.count.fetch_sub(1, std::memory_order_release);
    return device;
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Names of serial ports, real or virtual; only virtual ones may open.
bool serialName(const std::string& path)
{
    static const char* const prefixes[] = {"/dev/ttyS",   "/dev/ttyUSB", "/dev/ttyACM",
                                           "/dev/ttyAMA", "/dev/cua",    "/dev/cu."};
    for (const char* prefix : prefixes)
        if (startsWith(path, prefix))
            return true;
    return false;
}

// Character-device majors of real serial drivers: 8250 UARTs (4, minors from
// 64), USB serial adapters, CDC ACM modems, low-density serial ports.
bool serialDriver(dev_t rdev)
{
    unsigned maj = major(rdev);
    return (maj == 4 && minor(rdev) >= 64) || maj == 188 || maj == 166 || maj == 204;
}

std::string lexicallyNormal(const std::string& path)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

std::string fullPath(int dirfd, const char* path)
{
    if (path[0] == '/')
        return lexicallyNormal(path);
    char base[4096];
    if (dirfd == AT_FDCWD) {
        if (!getcwd(base, sizeof base))
            return path;
    } else {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, base, sizeof base - 1);
        if (n <= 0)
            return path;
        base[n] = '\0';
    }
    return lexicallyNormal(std::string(base) + "/" + path);
}

int openHook(int dirfd, const char* path, int flags, mode_t mode)
{
    if (!path)
        return real::openat(dirfd, path, flags, mode);
    std::string full = fullPath(dirfd, path);
    if (std::shared_ptr<Device> device = deviceForPath(full)) {
        int fd = device->hostOpen(flags);
        if (fd >= 0)
            mapDescriptor(fd, device);
        return fd;
    }
    if (serialName(full)) {
        noteRefused(full);
        errno = ENOENT;
        return -1;
    }
    int fd = real::openat(dirfd, path, flags, mode);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && serialDriver(st.st_rdev)) {
            real::close(fd);
            noteRefused(full);
            errno = ENOENT;
            return -1;
        }
    }
    return fd;
}

mode_t modeArgument(int flags, va_list args)
{
    if (flags & (O_CREAT | O_TMPFILE))
        return static_cast<mode_t>(va_arg(args, int));
    return 0;
}

} // namespace

namespace real {
int openat(int dirfd, const char* path, int flags, mode_t mode)
{
    static auto fn = next<int (*)(int, const char*, int, ...)>("openat");
    return fn(dirfd, path, flags, mode);
}
int close(int fd)
{
    static auto fn = next<int (*)(int)>("close");
    return fn(fd);
}
ssize_t read(int fd, void* buffer, size_t count)
{
    static auto fn = next<ssize_t (*)(int, void*, size_t)>("read");
    return fn(fd, buffer, count);
}
ssize_t write(int fd, const void* buffer, size_t count)
{
    static auto fn = next<ssize_t (*)(int, const void*, size_t)>("write");
    return fn(fd, buffer, count);
}
int ioctl(int fd, unsigned long request, void* arg)
{
    static auto fn = next<int (*)(int, unsigned long, ...)>("ioctl");
    return fn(fd, request, arg);
}
int tcgetattr(int fd, struct termios* tio)
{
    static auto fn = next<int (*)(int, struct termios*)>("tcgetattr");
    return fn(fd, tio);
}
int tcsetattr(int fd, int action, const struct termios* tio)
{
    static auto fn = next<int (*)(int, int, const struct termios*)>("tcsetattr");
    return fn(fd, action, tio);
}
int tcflush(int fd, int queue)
{
    static auto fn = next<int (*)(int, int)>("tcflush");
    return fn(fd, queue);
}
DIR* opendir(const char* path)
{
    static auto fn = next<DIR* (*)(const char*)>("opendir");
    return fn(path);
}
} // namespace real

void mapDescriptor(int fd, const std::shared_ptr<Device>& device)
{
    DescriptorMap& map = descriptors();
    std::lock_guard<std::mutex> lock(map.mu);
    if (map.fds.insert_or_assign(fd, device).second)
        map.count.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<Device> descriptorDevice(int fd)
{
    DescriptorMap& map = descriptors();
    if (map.count.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(map.mu);
    auto it = map.fds.find(fd);
    return it == map.fds.end() ? nullptr : it->second;
}

void interposerLinked() {}

} // namespace vserial

using namespace vserial;

VSERIAL_HOOK int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openHook(AT_FDCWD, path, flags, mode);
}

VSERIAL_HOOK int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openHook(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

VSERIAL_HOOK int openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openHook(dirfd, path, flags, mode);
}

VSERIAL_HOOK int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openHook(dirfd, path, flags | O_LARGEFILE, mode);
}

VSERIAL_HOOK int __open_2(const char* path, int flags)
{
    return openHook(AT_FDCWD, path, flags, 0);
}

VSERIAL_HOOK int __open64_2(const char* path, int flags)
{
    return openHook(AT_FDCWD, path, flags | O_LARGEFILE, 0);
}

VSERIAL_HOOK int __openat_2(int dirfd, const char* path, int flags)
{
    return openHook(dirfd, path, flags, 0);
}

VSERIAL_HOOK int __openat64_2(int dirfd, const char* path, int flags)
{
    return openHook(dirfd, path, flags | O_LARGEFILE, 0);
}

VSERIAL_HOOK int close(int fd)
{
    if (std::shared_ptr<Device> device = unmapDescriptor(fd)) {
        device->hostClose(fd);
        return 0;
    }
    return real::close(fd);
}

VSERIAL_HOOK int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (std::shared_ptr<Device> device = descriptorDevice(fd))
        return device->hostIoctl(fd, request, arg);
    return real::ioctl(fd, request, arg);
}

// A vanished adapter: once the bytes that had arrived are read, reads and
// writes fail as they do on an unplugged USB port.
VSERIAL_HOOK ssize_t read(int fd, void* buffer, size_t count)
{
    if (std::shared_ptr<Device> device = descriptorDevice(fd)) {
        int pending = 0;
        if (device->vanished() && (real::ioctl(fd, FIONREAD, &pending) != 0 || pending == 0)) {
            errno = EIO;
            return -1;
        }
    }
    return real::read(fd, buffer, count);
}

VSERIAL_HOOK ssize_t write(int fd, const void* buffer, size_t count)
{
    if (std::shared_ptr<Device> device = descriptorDevice(fd)) {
        if (device->vanished()) {
            errno = EIO;
            return -1;
        }
        count = device->hostWriteLimit(count);
    }
    return real::write(fd, buffer, count);
}

VSERIAL_HOOK ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size)
{
    if (count > size)
        abort();
    return read(fd, buffer, count);
}

VSERIAL_HOOK int poll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    static auto fn = next<int (*)(struct pollfd*, nfds_t, int)>("poll");
    bool unsupported = false;
    for (nfds_t i = 0; i < count; ++i) {
        std::shared_ptr<Device> device = descriptorDevice(fds[i].fd);
        unsupported = unsupported || (device && device->config_.pollUnsupported);
    }
    if (!unsupported)
        return fn(fds, count, timeoutMs);
    // At once: the terminals as invalid, the rest as they are now.
    int ready = fn(fds, count, 0);
    if (ready < 0)
        return ready;
    ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        std::shared_ptr<Device> device = descriptorDevice(fds[i].fd);
        if (device && device->config_.pollUnsupported)
            fds[i].revents = POLLNVAL;
        ready += fds[i].revents != 0;
    }
    return ready;
}

VSERIAL_HOOK int tcgetattr(int fd, struct termios* tio)
{
    return real::tcgetattr(fd, tio);
}

VSERIAL_HOOK int tcsetattr(int fd, int action, const struct termios* tio)
{
    if (std::shared_ptr<Device> device = descriptorDevice(fd))
        return device->hostTcsetattr(fd, action, tio);
    return real::tcsetattr(fd, action, tio);
}

VSERIAL_HOOK int tcflush(int fd, int queue)
{
    if (std::shared_ptr<Device> device = descriptorDevice(fd))
        return device->hostTcflush(fd, queue);
    return real::tcflush(fd, queue);
}

// Streams opened by name obey the same rule; a virtual name opens through
// the hooked open so its descriptor is the device's.
static FILE* fopenHook(const char* path, const char* mode)
{
    static auto fn = next<FILE* (*)(const char*, const char*)>("fopen");
    if (path) {
        std::string full = fullPath(AT_FDCWD, path);
        if (deviceForPath(full)) {
            int flags = std::strchr(mode, '+') ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
            int fd = openHook(AT_FDCWD, path, flags | O_NOCTTY, 0);
            FILE* f = fd >= 0 ? fdopen(fd, mode) : nullptr;
            if (!f && fd >= 0)
                close(fd);
            return f;
        }
        if (serialName(full)) {
            noteRefused(full);
            errno = ENOENT;
            return nullptr;
        }
    }
    FILE* f = fn(path, mode);
    struct stat st;
    if (f && fstat(fileno(f), &st) == 0 && S_ISCHR(st.st_mode) && serialDriver(st.st_rdev)) {
        std::fclose(f);
        noteRefused(fullPath(AT_FDCWD, path));
        errno = ENOENT;
        return nullptr;
    }
    return f;
}

VSERIAL_HOOK FILE* fopen(const char* path, const char* mode)
{
    return fopenHook(path, mode);
}

VSERIAL_HOOK FILE* fopen64(const char* path, const char* mode)
{
    return fopenHook(path, mode);
}

VSERIAL_HOOK int fclose(FILE* stream)
{
    static auto fn = next<int (*)(FILE*)>("fclose");
    std::shared_ptr<Device> device = stream ? unmapDescriptor(fileno(stream)) : nullptr;
    int result = fn(stream);
    if (device)
        device->hostClose(-1, true);
    return result;
}

VSERIAL_HOOK DIR* opendir(const char* path)
{
    if ((std::strcmp(path, "/dev") == 0 || std::strcmp(path, "/dev/") == 0)) {
        bool redirected = false;
        std::string dir = devDirectory(&redirected);
        if (redirected)
            return real::opendir(dir.c_str());
    }
    return real::opendir(path);
}

/* The libc hooks of the virtual kernel parallel-port devices. Opens of a
 * configured /dev/parportN or its base-addr listing are served by the model;
 * every other parallel-port or printer-port name and /dev/port are refused
 * (ENOENT), and so is any device of those drivers opened under another name;
 * ioctl and close of the model's descriptors go to it;
 * ioperm and iopl never reach the kernel. Everything else passes on to libc. */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vparport_internal.h"

#define VPARPORT_HOOK extern "C" __attribute__((visibility("default")))

namespace vparport {
namespace {

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

enum { PPDEV_MAJOR = 99, LP_MAJOR = 6, MEM_MAJOR = 1, PORT_MINOR = 4 };

std::string lexicallyNormal(const std::string& path)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        const std::string part = path.substr(i, j - i);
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
        const ssize_t n = readlink(link, base, sizeof base - 1);
        if (n <= 0)
            return path;
        base[n] = '\0';
    }
    return lexicallyNormal(std::string(base) + "/" + path);
}

/* The backstop for names the path rule does not know (links, /dev/char). */
bool realPortDevice(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned maj = major(st.st_rdev);
    return maj == PPDEV_MAJOR || maj == LP_MAJOR ||
           (maj == MEM_MAJOR && minor(st.st_rdev) == PORT_MINOR);
}

int openHook(int dirfd, const char* path, int flags, mode_t mode)
{
    if (!path)
        return real::openat(dirfd, path, flags, mode);
    const std::string full = fullPath(dirfd, path);
    int number = -1;
    switch (classify(full, number)) {
    case PathKind::DEVICE: return openDevice(number, flags);
    case PathKind::LISTING: return openListing(number, flags);
    case PathKind::HIDDEN:
        noteHidden(full);
        errno = ENOENT;
        return -1;
    case PathKind::OTHER: break;
    }
    const int fd = real::openat(dirfd, path, flags, mode);
    if (fd >= 0 && realPortDevice(fd)) {
        real::close(fd);
        noteHidden(full);
        errno = ENOENT;
        return -1;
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
int ioctl(int fd, unsigned long request, void* arg)
{
    static auto fn = next<int (*)(int, unsigned long, ...)>("ioctl");
    return fn(fd, request, arg);
}
} // namespace real

} // namespace vparport

using namespace vparport;

VPARPORT_HOOK int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openHook(AT_FDCWD, path, flags, mode);
}

VPARPORT_HOOK int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openHook(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

VPARPORT_HOOK int openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openHook(dirfd, path, flags, mode);
}

VPARPORT_HOOK int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openHook(dirfd, path, flags | O_LARGEFILE, mode);
}

VPARPORT_HOOK int __open_2(const char* path, int flags)
{
    return openHook(AT_FDCWD, path, flags, 0);
}

VPARPORT_HOOK int __open64_2(const char* path, int flags)
{
    return openHook(AT_FDCWD, path, flags | O_LARGEFILE, 0);
}

VPARPORT_HOOK int __openat_2(int dirfd, const char* path, int flags)
{
    return openHook(dirfd, path, flags, 0);
}

VPARPORT_HOOK int __openat64_2(int dirfd, const char* path, int flags)
{
    return openHook(dirfd, path, flags | O_LARGEFILE, 0);
}

VPARPORT_HOOK int close(int fd)
{
    if (isDevice(fd)) {
        closeDevice(fd, true);
        return 0;
    }
    return real::close(fd);
}

VPARPORT_HOOK int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (isDevice(fd))
        return deviceIoctl(fd, request, arg);
    return real::ioctl(fd, request, arg);
}

/* Streams by name obey the same rule; ours open through the hooked open. */
static FILE* fopenHook(const char* path, const char* mode)
{
    static auto fn = next<FILE* (*)(const char*, const char*)>("fopen");
    if (path) {
        const std::string full = fullPath(AT_FDCWD, path);
        int number = -1;
        const PathKind kind = classify(full, number);
        if (kind == PathKind::HIDDEN) {
            noteHidden(full);
            errno = ENOENT;
            return nullptr;
        }
        if (kind != PathKind::OTHER) {
            const int flags = std::strchr(mode, '+') ? O_RDWR
                              : mode[0] == 'r'       ? O_RDONLY
                                                     : O_WRONLY;
            const int fd =
                openHook(AT_FDCWD, path, flags | (std::strchr(mode, 'e') ? O_CLOEXEC : 0), 0);
            FILE* f = fd >= 0 ? fdopen(fd, mode) : nullptr;
            if (!f && fd >= 0)
                close(fd);
            return f;
        }
    }
    FILE* f = fn(path, mode);
    if (f && realPortDevice(fileno(f))) {
        std::fclose(f);
        noteHidden(fullPath(AT_FDCWD, path));
        errno = ENOENT;
        return nullptr;
    }
    return f;
}

VPARPORT_HOOK FILE* fopen(const char* path, const char* mode)
{
    return fopenHook(path, mode);
}

VPARPORT_HOOK FILE* fopen64(const char* path, const char* mode)
{
    return fopenHook(path, mode);
}

VPARPORT_HOOK int fclose(FILE* stream)
{
    static auto fn = next<int (*)(FILE*)>("fclose");
    if (stream && isDevice(fileno(stream))) {
        /* the stream closes its descriptor past the hooks */
        const int fd = fileno(stream);
        const int result = fn(stream);
        closeDevice(fd, false);
        return result;
    }
    return fn(stream);
}

/* Port permissions never come from the kernel while the interposer is in. */
VPARPORT_HOOK int ioperm(unsigned long from, unsigned long count, int on)
{
    return standInIoperm(from, count, on);
}

VPARPORT_HOOK int iopl(int)
{
    errno = EPERM;
    return -1;
}

/* The hook symbols of the simulator's interposer and the state they share:
 * the enrolled families, the map of claimed descriptors, and the real libc
 * functions, found with dlsym(RTLD_NEXT) once, at load. Opens are asked of each family by
 * their absolute, lexically normal name; what libc opens is checked against
 * every family's hidden device numbers before the host sees it. */
#include "interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#define QX5_HOOK extern "C" __attribute__((visibility("default")))

namespace interpose {
namespace {

enum { FAMILY_LIMIT = 8 };

struct Claim {
    const Family* family = nullptr;
    std::shared_ptr<void> object;
};

/* Families are only ever added: a reader takes the count, then the entries
 * below it, without the lock. */
struct Core {
    std::mutex mu;
    const Family* families[FAMILY_LIMIT] = {};
    std::atomic<int> familyCount{0};
    std::unordered_map<int, Claim> fds;
    std::atomic<int> claims{0};
};

Core* theCore = nullptr;

/* A fork() while another thread is in a hook: the child gets the map in a
 * whole state and its lock free. */
void lockCoreForFork()
{
    theCore->mu.lock();
}
void unlockCoreAfterFork()
{
    theCore->mu.unlock();
}

Core& core()
{
    static Core* c = [] {
        theCore = new Core; // outlives every static destructor
        pthread_atfork(lockCoreForFork, unlockCoreAfterFork, unlockCoreAfterFork);
        return theCore;
    }();
    return *c;
}

/* A real function, found once with dlsym(RTLD_NEXT) and kept. The lookup
 * takes the dynamic loader's lock, so it is made at load (resolveAtLoad)
 * and never again: a hook that looked a function up during a call would
 * wait for a dlclose whose destructor waits for that very call. Only a hook
 * called before this file's constructor has run (from another library's
 * constructor) looks it up then, once. A function the C library lacks is
 * remembered as absent (null). */
template <typename F>
class Next {
  public:
    explicit constexpr Next(const char* name) : name_(name) {}
    F get()
    {
        if (!found_.load(std::memory_order_acquire)) {
            fn_.store(dlsym(RTLD_NEXT, name_), std::memory_order_relaxed);
            found_.store(true, std::memory_order_release);
        }
        return reinterpret_cast<F>(fn_.load(std::memory_order_relaxed));
    }

  private:
    const char* name_;
    std::atomic<void*> fn_{nullptr};
    std::atomic<bool> found_{false};
};

Next<int (*)(int, const char*, int, ...)> nextOpenat("openat");
Next<int (*)(int)> nextClose("close");
Next<ssize_t (*)(int, void*, size_t)> nextRead("read");
Next<ssize_t (*)(int, const void*, size_t)> nextWrite("write");
Next<int (*)(int, unsigned long, ...)> nextIoctl("ioctl");
#if defined(__i386__)
Next<int (*)(int, unsigned long, ...)> nextIoctlTime64("__ioctl_time64");
#endif
Next<int (*)(struct pollfd*, nfds_t, int)> nextPoll("poll");
Next<int (*)(int, struct termios*)> nextTcgetattr("tcgetattr");
Next<int (*)(int, int, const struct termios*)> nextTcsetattr("tcsetattr");
Next<int (*)(int, int)> nextTcflush("tcflush");
Next<int (*)(int, int)> nextTcsendbreak("tcsendbreak");
Next<DIR* (*)(const char*)> nextOpendir("opendir");
Next<FILE* (*)(const char*, const char*)> nextFopen("fopen");
Next<int (*)(FILE*)> nextFclose("fclose");
Next<int (*)(unsigned long, unsigned long, int)> nextIoperm("ioperm");
Next<int (*)(int)> nextIopl("iopl");

__attribute__((constructor(101))) void resolveAtLoad()
{
    nextOpenat.get();
    nextClose.get();
    nextRead.get();
    nextWrite.get();
    nextIoctl.get();
#if defined(__i386__)
    nextIoctlTime64.get();
#endif
    nextPoll.get();
    nextTcgetattr.get();
    nextTcsetattr.get();
    nextTcflush.get();
    nextTcsendbreak.get();
    nextOpendir.get();
    nextFopen.get();
    nextFclose.get();
    nextIoperm.get();
    nextIopl.get();
}

int familyCount(const Core& c)
{
    return c.familyCount.load(std::memory_order_acquire);
}

Claim find(int fd)
{
    Core& c = core();
    if (c.claims.load(std::memory_order_acquire) == 0)
        return {};
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.fds.find(fd);
    return it == c.fds.end() ? Claim{} : it->second;
}

/* A claimed descriptor, or one that a family takes over now (adopt). */
Claim findOrAdopt(int fd)
{
    Claim c = find(fd);
    if (c.family)
        return c;
    const Core& all = core();
    for (int i = 0, n = familyCount(all); i < n; ++i)
        if (all.families[i]->adopt && all.families[i]->adopt(fd))
            return find(fd);
    return {};
}

Claim release(int fd)
{
    Core& c = core();
    if (c.claims.load(std::memory_order_acquire) == 0)
        return {};
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.fds.find(fd);
    if (it == c.fds.end())
        return {};
    Claim out = std::move(it->second);
    c.fds.erase(it);
    c.claims.fetch_sub(1, std::memory_order_release);
    return out;
}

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

/* The first family that knows `path` decides its open. */
Verdict ask(const std::string& path, int flags, int* fd)
{
    const Core& c = core();
    for (int i = 0, n = familyCount(c); i < n; ++i) {
        const Verdict v = c.families[i]->open(path, flags, fd);
        if (v == Verdict::HIDDEN)
            c.families[i]->noteHidden(path);
        if (v != Verdict::PASS)
            return v;
    }
    return Verdict::PASS;
}

/* The backstop for names no family knows: a real device of a hidden driver. */
bool hiddenDevice(int fd, const std::string& path)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const Core& c = core();
    for (int i = 0, n = familyCount(c); i < n; ++i) {
        if (c.families[i]->hides(st)) {
            c.families[i]->noteHidden(path);
            return true;
        }
    }
    return false;
}

int openHook(int dirfd, const char* path, int flags, mode_t mode)
{
    if (!path)
        return real::openat(dirfd, path, flags, mode);
    const std::string full = fullPath(dirfd, path);
    int fd = -1;
    switch (ask(full, flags, &fd)) {
    case Verdict::CLAIMED: return fd;
    case Verdict::HIDDEN: errno = ENOENT; return -1;
    case Verdict::PASS: break;
    }
    fd = real::openat(dirfd, path, flags, mode);
    if (fd >= 0 && hiddenDevice(fd, full)) {
        real::close(fd);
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

int closeHook(int fd)
{
    const Claim c = release(fd);
    if (!c.family || !c.family->close)
        return real::close(fd);
    c.family->close(fd, c.object.get(), false);
    return 0;
}

/* The open flags of a stream mode, for a family's own open. */
int streamFlags(const char* mode)
{
    const int access = std::strchr(mode, '+') ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    return access | O_NOCTTY | (std::strchr(mode, 'e') ? O_CLOEXEC : 0);
}

/* Streams by name obey the same rules; a claimed name's stream is made on
 * the family's descriptor. */
FILE* fopenHook(const char* path, const char* mode)
{
    if (!path || !mode)
        return real::fopen(path, mode);
    const std::string full = fullPath(AT_FDCWD, path);
    int fd = -1;
    switch (ask(full, streamFlags(mode), &fd)) {
    case Verdict::CLAIMED: {
        FILE* f = fd >= 0 ? fdopen(fd, mode) : nullptr;
        if (!f && fd >= 0)
            closeHook(fd);
        return f;
    }
    case Verdict::HIDDEN: errno = ENOENT; return nullptr;
    case Verdict::PASS: break;
    }
    FILE* f = real::fopen(path, mode);
    if (f && hiddenDevice(fileno(f), full)) {
        real::fclose(f);
        errno = ENOENT;
        return nullptr;
    }
    return f;
}

bool pollInvalid(int fd)
{
    const Claim c = find(fd);
    return c.family && c.family->pollInvalid && c.family->pollInvalid(fd, c.object.get());
}

/* The first family with a handler for a call on no descriptor. */
template <typename Handler>
const Family* handlerFor(Handler Family::*handler)
{
    const Core& c = core();
    for (int i = 0, n = familyCount(c); i < n; ++i)
        if (c.families[i]->*handler)
            return c.families[i];
    return nullptr;
}

} // namespace

void enrol(const Family& family)
{
    Core& c = core();
    std::lock_guard<std::mutex> lock(c.mu);
    const int n = familyCount(c);
    for (int i = 0; i < n; ++i)
        if (c.families[i] == &family)
            return;
    if (n == FAMILY_LIMIT) {
        std::fprintf(stderr, "qx5 interposer: more than %d device families\n", FAMILY_LIMIT);
        std::abort();
    }
    c.families[n] = &family;
    c.familyCount.store(n + 1, std::memory_order_release);
}

void claim(int fd, const Family& family, std::shared_ptr<void> object)
{
    Core& c = core();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.fds.insert_or_assign(fd, Claim{&family, std::move(object)}).second)
        c.claims.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<void> claimed(int fd, const Family& family)
{
    Claim c = find(fd);
    return c.family == &family ? std::move(c.object) : nullptr;
}

namespace real {
int openat(int dirfd, const char* path, int flags, mode_t mode)
{
    return nextOpenat.get()(dirfd, path, flags, mode);
}
int close(int fd)
{
    return nextClose.get()(fd);
}
ssize_t read(int fd, void* buffer, size_t count)
{
    return nextRead.get()(fd, buffer, count);
}
ssize_t write(int fd, const void* buffer, size_t count)
{
    return nextWrite.get()(fd, buffer, count);
}
int ioctl(int fd, unsigned long request, void* arg)
{
    return nextIoctl.get()(fd, request, arg);
}
int poll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    return nextPoll.get()(fds, count, timeoutMs);
}
int tcgetattr(int fd, struct termios* tio)
{
    return nextTcgetattr.get()(fd, tio);
}
int tcsetattr(int fd, int action, const struct termios* tio)
{
    return nextTcsetattr.get()(fd, action, tio);
}
int tcflush(int fd, int queue)
{
    return nextTcflush.get()(fd, queue);
}
int tcsendbreak(int fd, int duration)
{
    return nextTcsendbreak.get()(fd, duration);
}
DIR* opendir(const char* path)
{
    return nextOpendir.get()(path);
}
FILE* fopen(const char* path, const char* mode)
{
    return nextFopen.get()(path, mode);
}
int fclose(FILE* stream)
{
    return nextFclose.get()(stream);
}
/* Not every C library has these two. */
int ioperm(unsigned long from, unsigned long count, int on)
{
    const auto fn = nextIoperm.get();
    if (!fn)
        return errno = ENOSYS, -1;
    return fn(from, count, on);
}
int iopl(int level)
{
    const auto fn = nextIopl.get();
    if (!fn)
        return errno = ENOSYS, -1;
    return fn(level);
}
} // namespace real

} // namespace interpose

using namespace interpose;

QX5_HOOK int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openHook(AT_FDCWD, path, flags, mode);
}

QX5_HOOK int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openHook(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

QX5_HOOK int openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openHook(dirfd, path, flags, mode);
}

QX5_HOOK int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openHook(dirfd, path, flags | O_LARGEFILE, mode);
}

QX5_HOOK int __open_2(const char* path, int flags)
{
    return openHook(AT_FDCWD, path, flags, 0);
}

QX5_HOOK int __open64_2(const char* path, int flags)
{
    return openHook(AT_FDCWD, path, flags | O_LARGEFILE, 0);
}

QX5_HOOK int __openat_2(int dirfd, const char* path, int flags)
{
    return openHook(dirfd, path, flags, 0);
}

QX5_HOOK int __openat64_2(int dirfd, const char* path, int flags)
{
    return openHook(dirfd, path, flags | O_LARGEFILE, 0);
}

QX5_HOOK int close(int fd)
{
    return closeHook(fd);
}

QX5_HOOK FILE* fopen(const char* path, const char* mode)
{
    return fopenHook(path, mode);
}

QX5_HOOK FILE* fopen64(const char* path, const char* mode)
{
    return fopenHook(path, mode);
}

/* The stream closes its descriptor past the hooks; the family hears of it
 * after. */
QX5_HOOK int fclose(FILE* stream)
{
    if (!stream)
        return real::fclose(stream);
    const int fd = fileno(stream);
    const Claim c = release(fd);
    const int result = real::fclose(stream);
    if (c.family && c.family->close)
        c.family->close(fd, c.object.get(), true);
    return result;
}

QX5_HOOK int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    const Claim c = findOrAdopt(fd);
    if (c.family && c.family->ioctl)
        return c.family->ioctl(fd, c.object.get(), request, arg);
    return real::ioctl(fd, request, arg);
}

#if defined(__i386__)
/* 32-bit programs built with 64-bit time (wine's i386 side among them) call
 * this name for every ioctl; unclaimed requests go on to libc's own. */
QX5_HOOK int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    const Claim c = findOrAdopt(fd);
    if (c.family && c.family->ioctl)
        return c.family->ioctl(fd, c.object.get(), request, arg);
    const auto fn = nextIoctlTime64.get();
    return fn ? fn(fd, request, arg) : real::ioctl(fd, request, arg);
}
#endif

QX5_HOOK ssize_t read(int fd, void* buffer, size_t count)
{
    const Claim c = find(fd);
    if (c.family && c.family->read)
        return c.family->read(fd, c.object.get(), buffer, count);
    return real::read(fd, buffer, count);
}

QX5_HOOK ssize_t __read_chk(int fd, void* buffer, size_t count, size_t size)
{
    if (count > size)
        abort();
    return read(fd, buffer, count);
}

QX5_HOOK ssize_t write(int fd, const void* buffer, size_t count)
{
    const Claim c = find(fd);
    if (c.family && c.family->write)
        return c.family->write(fd, c.object.get(), buffer, count);
    return real::write(fd, buffer, count);
}

QX5_HOOK int tcsetattr(int fd, int action, const struct termios* tio)
{
    const Claim c = findOrAdopt(fd);
    if (c.family && c.family->tcsetattr)
        return c.family->tcsetattr(fd, c.object.get(), action, tio);
    return real::tcsetattr(fd, action, tio);
}

QX5_HOOK int tcflush(int fd, int queue)
{
    const Claim c = findOrAdopt(fd);
    if (c.family && c.family->tcflush)
        return c.family->tcflush(fd, c.object.get(), queue);
    return real::tcflush(fd, queue);
}

/* libc makes its break request without the hooked ioctl: the request it
 * would make goes to the family's ioctl. */
QX5_HOOK int tcsendbreak(int fd, int duration)
{
    const Claim c = findOrAdopt(fd);
    if (!c.family || !c.family->ioctl)
        return real::tcsendbreak(fd, duration);
    if (duration <= 0)
        return c.family->ioctl(fd, c.object.get(), TCSBRK, nullptr);
    return c.family->ioctl(fd, c.object.get(), TCSBRKP,
                           reinterpret_cast<void*>(static_cast<intptr_t>((duration + 99) / 100)));
}

/* A descriptor its family cannot poll makes the whole call answer at once:
 * that one as invalid, the rest as they are now. */
QX5_HOOK int poll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    if (core().claims.load(std::memory_order_acquire) == 0)
        return real::poll(fds, count, timeoutMs);
    bool any = false;
    for (nfds_t i = 0; i < count && !any; ++i)
        any = pollInvalid(fds[i].fd);
    if (!any)
        return real::poll(fds, count, timeoutMs);
    int ready = real::poll(fds, count, 0);
    if (ready < 0)
        return ready;
    ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        if (pollInvalid(fds[i].fd))
            fds[i].revents = POLLNVAL;
        ready += fds[i].revents != 0;
    }
    return ready;
}

QX5_HOOK DIR* opendir(const char* path)
{
    const Core& c = core();
    for (int i = 0, n = familyCount(c); i < n; ++i) {
        bool handled = false;
        DIR* dir = c.families[i]->opendir ? c.families[i]->opendir(path, &handled) : nullptr;
        if (handled)
            return dir;
    }
    return real::opendir(path);
}

QX5_HOOK int ioperm(unsigned long from, unsigned long count, int on)
{
    if (const Family* f = handlerFor(&Family::ioperm))
        return f->ioperm(from, count, on);
    return real::ioperm(from, count, on);
}

QX5_HOOK int iopl(int level)
{
    if (const Family* f = handlerFor(&Family::iopl))
        return f->iopl(level);
    return real::iopl(level);
}

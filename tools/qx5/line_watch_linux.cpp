// The watch of line_watch.h. These definitions in the executable come first
// in every lookup, also the dlopened libraries' (and the virtual line's
// preload comes after them), so each passes the call on to the next
// definition, found with dlsym(RTLD_NEXT), and only notes what it saw.
#undef _FORTIFY_SOURCE
#include "line_watch.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

namespace qx5 {

namespace {

// Held only while noting or copying notes, not during the real call, so a read that blocks does
// not hold up lineHeard.
std::mutex watchLock;
std::string watchedPath;        // guarded by watchLock
// Atomic, so the calls below can compare descriptors without taking the lock. -1 means no open
// port is watched; their fd >= 0 test keeps a call on descriptor -1 from matching it.
std::atomic<int> watchedFd{-1}; // the library's descriptor of the watched port
LineHeard noted;                // guarded by watchLock
int64_t lastWriteNs = 0, lastByteNs = 0;
// False from an open or a write until the next bytes arrive, which marks those bytes as the start
// of a reply.
bool replyStarted = false;
bool notingOpens = false;              // guarded by watchLock
std::map<std::string, int> notedOpens; // path -> errno (0: opened)

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int toMs(int64_t ns)
{
    return static_cast<int>(ns / 1000000);
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Fills two separate records: the map of all opens while notingOpens is on, and the notes of the
// watched port. The path must equal the watched one as text; another name for the same device does
// not match.
void noteOpen(const char* path, int fd, int error)
{
    std::lock_guard<std::mutex> hold(watchLock);
    if (notingOpens && path != nullptr)
        notedOpens[path] = fd < 0 ? error : 0;
    if (watchedPath.empty() || path == nullptr || watchedPath != path)
        return;
    if (fd < 0) {
        noted.openErrno = error;
        return;
    }
    noted.opened = true;
    // A later success wipes the errno of an earlier failed attempt.
    noted.openErrno = 0;
    watchedFd = fd;
    replyStarted = false;
}

// Sorts one read's result into failure, hang-up or data, and times the data. With a write at 0 ms
// and bytes at 30, 35 and 50 ms, slowestReplyMs becomes 30 and longestPauseMs 15.
void noteRead(const void* buffer, ssize_t got, size_t asked, int error)
{
    std::lock_guard<std::mutex> hold(watchLock);
    if (got < 0) {
        // EAGAIN (nothing there yet) and EINTR (a signal came) say nothing bad about the line.
        if (error != EAGAIN && error != EINTR)
            noted.readErrno = error;
        return;
    }
    if (got == 0) {
        // A read that asked for 0 bytes also returns 0, which is no hang-up.
        noted.hungUp = noted.hungUp || asked > 0;
        return;
    }
    const int64_t now = nowNs();
    // Bytes that come before the first request have no write to be timed from.
    if (!replyStarted && noted.requests > 0) {
        const int waitedMs = toMs(now - lastWriteNs);
        if (waitedMs > noted.slowestReplyMs)
            noted.slowestReplyMs = waitedMs;
    } else if (replyStarted && toMs(now - lastByteNs) > noted.longestPauseMs) {
        noted.longestPauseMs = toMs(now - lastByteNs);
    }
    replyStarted = true;
    lastByteNs = now;
    noted.bytes += got;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (ssize_t i = 0; i < got && noted.first.size() < LineHeard::FIRST_BYTES; ++i)
        noted.first.push_back(bytes[i]);
}

} // namespace

void watchLine(const std::string& port)
{
    std::lock_guard<std::mutex> hold(watchLock);
    watchedPath = port;
    watchedFd = -1;
    noted = LineHeard{};
    replyStarted = false;
}

// Leaves the notes in place, so lineHeard still gives them afterwards.
void stopWatching()
{
    std::lock_guard<std::mutex> hold(watchLock);
    watchedPath.clear();
    watchedFd = -1;
}

LineHeard lineHeard()
{
    std::lock_guard<std::mutex> hold(watchLock);
    return noted;
}

void noteOpens(bool on)
{
    std::lock_guard<std::mutex> hold(watchLock);
    notingOpens = on;
    // Cleared on switching on only, so notedOpenErrno can still be asked after switching off.
    if (on)
        notedOpens.clear();
}

int notedOpenErrno(const std::string& path)
{
    std::lock_guard<std::mutex> hold(watchLock);
    auto it = notedOpens.find(path);
    return it == notedOpens.end() ? -1 : it->second;
}

std::string heardBytesText(const LineHeard& heard)
{
    std::string text;
    for (uint8_t b : heard.first) {
        char two[4];
        std::snprintf(two, sizeof two, "%02X", b);
        text += (text.empty() ? "" : " ") + std::string(two);
    }
    // The count includes flushed bytes, so the dots can follow fewer than FIRST_BYTES: 3 read and
    // 5 flushed give three pairs and " ...".
    if (heard.bytes > static_cast<int64_t>(heard.first.size()))
        text += " ...";
    return text;
}

} // namespace qx5

using qx5::watchedFd;

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...)
{
    // Looked up once, at the first call, and kept.
    static const auto real = qx5::next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    // The mode argument is there only with these flags, and fetching one that was not passed is
    // undefined. O_TMPFILE holds more than one bit (O_DIRECTORY among them), hence the comparison
    // with the whole mask.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const int fd = real(path, flags, mode);
    // Noting takes a lock and may allocate, which can change errno; the caller must find the value
    // the real call left.
    const int error = errno;
    qx5::noteOpen(path, fd, error);
    errno = error;
    return fd;
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t length)
{
    static const auto real = qx5::next<ssize_t (*)(int, void*, size_t)>("read");
    const ssize_t got = real(fd, buffer, length);
    if (fd >= 0 && fd == watchedFd.load(std::memory_order_relaxed)) {
        const int error = errno;
        qx5::noteRead(buffer, got, length, error);
        errno = error;
    }
    return got;
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t length)
{
    static const auto real = qx5::next<ssize_t (*)(int, const void*, size_t)>("write");
    const ssize_t sent = real(fd, data, length);
    // Failed and empty writes are not requests. The bytes kept are those really sent: of 20 sent,
    // 16 are stored, and a 17th request is counted but not stored.
    if (fd >= 0 && fd == watchedFd.load(std::memory_order_relaxed) && sent > 0) {
        const int error = errno;
        std::lock_guard<std::mutex> hold(qx5::watchLock);
        ++qx5::noted.requests;
        if (qx5::noted.sent.size() < qx5::LineHeard::SENT_REQUESTS) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            qx5::noted.sent.emplace_back(
                bytes, bytes + std::min(static_cast<size_t>(sent), qx5::LineHeard::REQUEST_BYTES));
        }
        qx5::lastWriteNs = qx5::nowNs();
        qx5::replyStarted = false;
        errno = error;
    }
    return sent;
}

__attribute__((visibility("default"))) int tcflush(int fd, int queue)
{
    static const auto real = qx5::next<int (*)(int, int)>("tcflush");
    // TCOFLUSH drops only output, so no received bytes are lost by it.
    if (fd >= 0 && fd == watchedFd.load(std::memory_order_relaxed) && queue != TCOFLUSH) {
        const int error = errno;
        int waiting = 0;
        // Must come before the real flush, after which the waiting bytes can no longer be counted.
        if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
            std::lock_guard<std::mutex> hold(qx5::watchLock);
            qx5::noted.bytes += waiting;
            qx5::noted.discarded += waiting;
        }
        errno = error;
    }
    return real(fd, queue);
}

__attribute__((visibility("default"))) int flock(int fd, int operation)
{
    static const auto real = qx5::next<int (*)(int, int)>("flock");
    const int result = real(fd, operation);
    if (result != 0 && fd >= 0 && fd == watchedFd.load(std::memory_order_relaxed)) {
        const int error = errno;
        if (error == EWOULDBLOCK) { // another open of the device holds its lock
            std::lock_guard<std::mutex> hold(qx5::watchLock);
            // The open itself went well before this, so noted.opened stays true beside the EBUSY.
            qx5::noted.openErrno = EBUSY;
        }
        errno = error;
    }
    return result;
}

__attribute__((visibility("default"))) int close(int fd)
{
    static const auto real = qx5::next<int (*)(int)>("close");
    int expected = fd;
    // Done before the real close: once that returns, the number may be given to another file,
    // whose traffic would then be noted as the port's. The exchange changes watchedFd only if it
    // still holds this descriptor.
    if (fd >= 0)
        watchedFd.compare_exchange_strong(expected, -1);
    return real(fd);
}

} // extern "C"

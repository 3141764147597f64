/* The libc interposer that every virtual device family of the simulator
 * shares: it owns the hook symbols (open and its 64-bit, at and fortify
 * forms, fopen, fclose, close, ioctl, read, write, poll, tcsetattr, tcflush, tcsendbreak,
 * opendir, ioperm, iopl), finds the real functions once, keeps one map of the
 * descriptors the families hand out, and hides real devices by name and by
 * device number. A family enrols a table of handlers; the hooks ask each
 * family in turn about a name and pass every call on a claimed descriptor to
 * the family that claimed it. Everything no family claims goes on to libc.
 *
 * Linked into test executables (hooks exported with --dynamic-list, see
 * hooks.list) or into preload libraries (preload.map). Copies in one process
 * chain: each passes what its own families do not claim to the next
 * definition of the function, which is the next copy's hook, so two preload
 * libraries side by side (or one beside an executable that links the
 * interposer) serve all their families. */
#ifndef QX5_INTERPOSE_H
#define QX5_INTERPOSE_H

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

#include <cstdio>
#include <memory>
#include <string>

namespace interpose {

enum class Verdict {
    PASS,    // not the family's: the next family, then libc
    CLAIMED, // the family opened it (or failed to, errno set)
    HIDDEN,  // a real device the family hides: the open fails with ENOENT
};

/* A family's handlers. `open`, `hides` and `noteHidden` are required; a null
 * descriptor handler leaves that call to libc. Handlers run on the caller's
 * thread, without any lock of the interposer held. `object` is what the
 * family gave `claim` for that descriptor. */
struct Family {
    /* An open of `path` (absolute, lexically normal) with `flags`; on CLAIMED
     * `*fd` is the new descriptor (claim it) or -1 with errno set. */
    Verdict (*open)(const std::string& path, int flags, int* fd);
    /* True when a descriptor libc opened under a name no family knew is one
     * of the real devices the family hides (links, /dev/char/M:N). */
    bool (*hides)(const struct stat& st);
    /* Records a refused name for the family's tests. */
    void (*noteHidden)(const std::string& path);

    /* The host closes a claimed descriptor; `closed`: a stream close has
     * already closed it, otherwise the family closes it. close() returns 0. */
    void (*close)(int fd, void* object, bool closed);
    int (*ioctl)(int fd, void* object, unsigned long request, void* arg);
    ssize_t (*read)(int fd, void* object, void* buffer, size_t count);
    ssize_t (*write)(int fd, void* object, const void* buffer, size_t count);
    int (*tcsetattr)(int fd, void* object, int action, const struct termios* tio);
    int (*tcflush)(int fd, void* object, int queue);
    /* True when poll() must report the descriptor as invalid at once. */
    bool (*pollInvalid)(int fd, void* object);

    /* Calls on no descriptor; the first family with a handler answers.
     * opendir: a stream, or null with `*handled` false to pass it on. */
    DIR* (*opendir)(const char* path, bool* handled);
    int (*ioperm)(unsigned long from, unsigned long count, int on);
    int (*iopl)(int level);

    /* A line call (ioctl, tcsetattr, tcflush, tcsendbreak) on a descriptor no family
     * claimed: one that came by another route (another process opened the
     * device and passed it over, as wine's server does for its clients). The
     * family claims it and returns true when it is one of its devices. */
    bool (*adopt)(int fd);
};

/* Adds a family (once; a second call with the same table does nothing). The
 * table must live as long as the process. */
void enrol(const Family& family);

/* Hands descriptor `fd` to `family`; later calls on it go to its handlers. */
void claim(int fd, const Family& family, std::shared_ptr<void> object);
/* What `family` gave `claim` for `fd`; null when `fd` is not its. */
std::shared_ptr<void> claimed(int fd, const Family& family);

/* libc as it would be without the hooks. */
namespace real {
int openat(int dirfd, const char* path, int flags, mode_t mode);
int close(int fd);
ssize_t read(int fd, void* buffer, size_t count);
ssize_t write(int fd, const void* buffer, size_t count);
int ioctl(int fd, unsigned long request, void* arg);
int poll(struct pollfd* fds, nfds_t count, int timeoutMs);
int tcgetattr(int fd, struct termios* tio);
int tcsetattr(int fd, int action, const struct termios* tio);
int tcflush(int fd, int queue);
int tcsendbreak(int fd, int duration);
DIR* opendir(const char* path);
FILE* fopen(const char* path, const char* mode);
int fclose(FILE* stream);
int ioperm(unsigned long from, unsigned long count, int on);
int iopl(int level);
} // namespace real

} // namespace interpose

#endif

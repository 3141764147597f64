/* UUCP lock files of other serial programs: looked for before a port is
 * opened, never written or removed. */
#include "lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Answers whether another live process claims a port. The device path becomes a lock file name,
// that name is tried in each folder below until a holder turns up, and the file's bytes are parsed
// to an id that is then probed in the process table. Zero means "no holder" at each stage, so a
// missing file, unreadable content and a dead process all let the search go on. The null entry
// ends the loop over the folders.
const char* const qx52LockFolders[] = {"/var/lock", "/run/lock", "/var/spool/lock",
                                       "/var/spool/uucp", nullptr};

namespace {

const char LOCK_PREFIX[] = "LCK..";
enum {
    LOCK_FILE_READ = 64,  /* more than any lock file's content */
    BINARY_PID_BYTES = 4, /* the older UUCP form: the id as a native int */
    LOCK_PATH_SIZE = 512,
};

/* A process with this id exists (also one of another user, which may not
 * be signalled). */
bool processAlive(long pid)
{
    // kill() takes zero and negative ids as process groups, and ten digits can exceed what pid_t
    // holds, so both are refused before the cast.
    if (pid <= 0 || pid > INT32_MAX)
        return false;
    // Signal 0 delivers nothing and only checks that the target exists.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

long pidInFile(const char* file)
{
    // O_NONBLOCK keeps the open from hanging should the name be a FIFO.
    const int fd = open(file, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return 0;
    unsigned char bytes[LOCK_FILE_READ];
    ssize_t got;
    do
        got = read(fd, bytes, sizeof bytes);
    while (got < 0 && errno == EINTR);
    close(fd);
    return got > 0 ? qx52LockFilePid(bytes, static_cast<int>(got)) : 0;
}

} // namespace

bool qx52LockFileName(const char* path, char* name, int size)
{
    char resolved[PATH_MAX];
    const char* device = realpath(path, resolved) != nullptr ? resolved : path;
    const char* last = strrchr(device, '/');
    last = last != nullptr ? last + 1 : device;
    if (*last == '\0')
        return false;
    const int n = snprintf(name, static_cast<size_t>(size), "%s%s", LOCK_PREFIX, last);
    // snprintf returns the untruncated length, so n >= size means the name was cut.
    return n > 0 && n < size;
}

long qx52LockFilePid(const unsigned char* bytes, int length)
{
    int i = 0;
    while (i < length && bytes[i] == ' ')
        ++i;
    long pid = 0;
    int digits = 0;
    for (; i < length && bytes[i] >= '0' && bytes[i] <= '9' && digits < 10; ++i, ++digits)
        pid = pid * 10 + (bytes[i] - '0');
    // Bytes 0x31 0x32 0 0 start with two digits but stop at a zero byte, so they go on to the
    // binary form.
    const bool ascii = digits > 0 && (i == length || bytes[i] == '\n' || bytes[i] == ' ');
    if (ascii)
        return pid;
    if (length == BINARY_PID_BYTES) {
        int32_t binary;
        memcpy(&binary, bytes, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    return 0;
}

long qx52LockHolder(const char* path)
{
    const int saved = errno;
    char name[NAME_MAX + 1];
    long holder = 0;
    if (qx52LockFileName(path, name, sizeof name)) {
        for (int k = 0; qx52LockFolders[k] != nullptr && holder == 0; ++k) {
            char file[LOCK_PATH_SIZE];
            snprintf(file, sizeof file, "%s/%s", qx52LockFolders[k], name);
            const long pid = pidInFile(file);
            if (pid != 0 && pid != static_cast<long>(getpid()) && processAlive(pid))
                holder = pid;
        }
    }
    errno = saved;
    return holder;
}

bool qx52LockedByAnotherProcess(const char* path)
{
    return qx52LockHolder(path) != 0;
}

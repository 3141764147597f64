/* Linux: the driver's low-latency flag, ASYNC_LOW_LATENCY of TIOCSSERIAL.
 * The USB serial driver of the common adapters (ftdi_sio) turns it into a
 * latency timer of 1 ms; any user may change it, as it is one of the flags
 * that TIOCSSERIAL lets an unprivileged caller change. Drivers without the
 * calls (ptys, some adapters) refuse with ENOTTY or EINVAL. Only the one
 * flag is touched, on the settings the driver reports at that moment.
 *
 * The driver keeps the flag after the last close, so a holder killed before
 * its close (SIGKILL) would leave it on until the adapter is plugged again
 * or the machine restarts, and the next session, finding it on, would take
 * it for the user's own setting. So, before the flag is set, a record says
 * so: a file per device in the user's runtime folder ($XDG_RUNTIME_DIR, or
 * /tmp/qx52serial-<uid>, made for the user alone), naming the boot and the
 * device node. A session that finds the flag on and a record of this boot
 * for this very node (a node made again by a replug is another one) knows
 * the flag for a left-over of the library's and clears it at its close, as
 * if it had set it itself; a flag on without such a record is the user's
 * and stays. The record goes with the flag at the close, and when the port
 * is forgotten (its device gone). */
#include "latency.h"

#include "serial_state.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

/* The record of the port the library holds ("" when it keeps none). */
char recordPath[512] = "";

/* A folder for the records: the user's own (owned by the caller, not a
 * symbolic link, writable by nobody else). */
bool privateFolder(const char* path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

bool recordFolder(char* folder, size_t size)
{
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' &&
        snprintf(folder, size, "%s", runtime) < static_cast<int>(size) && privateFolder(folder))
        return true;
    snprintf(folder, size, "/tmp/qx52serial-%u", static_cast<unsigned>(geteuid()));
    if (mkdir(folder, 0700) != 0 && errno != EEXIST)
        return false;
    return privateFolder(folder);
}

/* What the record holds: the boot and the device node of `fd`. */
bool recordText(int fd, char* text, size_t size)
{
    char boot[64] = "";
    FILE* f = fopen("/proc/sys/kernel/random/boot_id", "re");
    if (f == nullptr)
        return false;
    const bool read = fgets(boot, sizeof boot, f) != nullptr;
    fclose(f);
    boot[strcspn(boot, "\n")] = '\0';
    struct stat st;
    if (!read || boot[0] == '\0' || fstat(fd, &st) != 0)
        return false;
    snprintf(text, size, "%s %llu\n", boot, static_cast<unsigned long long>(st.st_ino));
    return true;
}

/* The record's name for the device of `fd`, in `path`. */
bool recordName(int fd, char* path, size_t size)
{
    struct stat st;
    char folder[400];
    if (fstat(fd, &st) != 0 || !recordFolder(folder, sizeof folder))
        return false;
    return snprintf(path, size, "%s/low-latency-%u-%u", folder, major(st.st_rdev),
                    minor(st.st_rdev)) < static_cast<int>(size);
}

/* True when a record of this boot names the node of `fd`. */
bool recordMatches(int fd, const char* path)
{
    char want[128], have[128] = "";
    if (!recordText(fd, want, sizeof want))
        return false;
    const int in = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    const ssize_t n = read(in, have, sizeof have - 1);
    close(in);
    return n > 0 && strcmp(have, want) == 0;
}

bool writeRecord(int fd, const char* path)
{
    char text[128];
    if (!recordText(fd, text, sizeof text))
        return false;
    const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
        return false;
    const size_t length = strlen(text);
    const bool written = write(out, text, length) == static_cast<ssize_t>(length);
    return close(out) == 0 && written;
}

void dropRecord()
{
    if (recordPath[0] != '\0')
        unlink(recordPath);
    recordPath[0] = '\0';
}

} // namespace

void qx52LowLatencyOn(int fd)
{
    const int saved = errno;
    latencyChanged = false;
    recordPath[0] = '\0';
    struct serial_struct info = {};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0) {
        errno = saved;
        return;
    }
    char path[sizeof recordPath];
    const bool named = recordName(fd, path, sizeof path);
    if ((info.flags & ASYNC_LOW_LATENCY) != 0) {
        /* on already: the library's own left-over only with its record */
        if (named && recordMatches(fd, path)) {
            snprintf(recordPath, sizeof recordPath, "%s", path);
            latencyChanged = true;
        }
        errno = saved;
        return;
    }
    /* the record first: a holder killed right after the set leaves both */
    if (named && writeRecord(fd, path))
        snprintf(recordPath, sizeof recordPath, "%s", path);
    info.flags |= ASYNC_LOW_LATENCY;
    latencyChanged = ioctl(fd, TIOCSSERIAL, &info) == 0;
    if (!latencyChanged)
        dropRecord();
    errno = saved;
}

void qx52LowLatencyRestore(int fd)
{
    if (!latencyChanged)
        return;
    latencyChanged = false;
    const int saved = errno;
    struct serial_struct info = {};
    if (ioctl(fd, TIOCGSERIAL, &info) == 0 && (info.flags & ASYNC_LOW_LATENCY) != 0) {
        info.flags &= ~ASYNC_LOW_LATENCY;
        ioctl(fd, TIOCSSERIAL, &info);
    }
    dropRecord();
    errno = saved;
}

void qx52LowLatencyForget()
{
    const int saved = errno;
    if (latencyChanged)
        dropRecord();
    latencyChanged = false;
    recordPath[0] = '\0';
    errno = saved;
}

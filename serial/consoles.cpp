/* The system consoles as /proc/consoles lists them. */
#include "consoles.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

// Reads the kernel's console list afresh for each query and compares the first word of its lines
// with the tty name behind "/dev/". A list that cannot be opened becomes empty text, which matches
// no path.
const char CONSOLES_FILE[] = "/proc/consoles";
const char DEV_PREFIX[] = "/dev/";

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

void qx52ReadConsoles(char* list, size_t size)
{
    if (size == 0)
        return;
    list[0] = '\0';
    const int saved = errno;
    const int fd = open(CONSOLES_FILE, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        errno = saved;
        return;
    }
    size_t held = 0;
    // One byte stays free for the NUL, so a size of 1 reads nothing and a longer list is cut off
    // at size - 1 bytes.
    while (held + 1 < size) {
        const ssize_t got = read(fd, list + held, size - 1 - held);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        held += static_cast<size_t>(got);
    }
    list[held] = '\0';
    close(fd);
    errno = saved;
}

bool qx52ConsoleListed(const char* list, const char* path)
{
    const size_t prefix = sizeof DEV_PREFIX - 1;
    if (list == nullptr || path == nullptr || strncmp(path, DEV_PREFIX, prefix) != 0)
        return false;
    const char* tty = path + prefix;
    const size_t length = strlen(tty);
    // An empty name would equal the empty first word of a blank line.
    if (length == 0)
        return false;
    for (const char* line = list; *line != '\0';) {
        const char* end = line;
        while (*end != '\0' && *end != '\n' && !blank(*end))
            ++end;
        // The lengths must agree too: strncmp over the 5 characters of "ttyS1" alone would also
        // accept a line for "ttyS10".
        if (static_cast<size_t>(end - line) == length && strncmp(line, tty, length) == 0)
            return true;
        line = strchr(line, '\n');
        if (line == nullptr)
            break;
        ++line;
    }
    return false;
}

bool qx52IsSystemConsole(const char* path)
{
    char list[QX52_CONSOLES_SIZE];
    qx52ReadConsoles(list, sizeof list);
    return qx52ConsoleListed(list, path);
}

// The platform seam's Linux parts: /proc/self/exe, the virtual serial line
// preloaded into qx5 started again, the libraries' output caught in a memory
// file, and the backup's mark as an extended attribute.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "platform.h"

namespace qx5 {

// Gives the Linux answers for qx5's own path, its restart under a preloaded line, and captured
// output. The restart checks the loaded objects for a sanitizer, builds LD_PRELOAD through
// setVariable and execs the path that executablePath reads. Diversion works as a pair:
// divertStdout puts a memory file in place of stdout and records it in libraryFd, and
// takeDivertedOutput reads on from libraryRead. Until the diversion has succeeded, the reader
// returns an empty string.
const char SERIAL_LIBRARY_FILE[] = "libqx52serial.so";
const char PARALLEL_LIBRARY_FILE[] = "libqx5parallel.so";
const char LIBRARY_FOLDER[] = "/../lib/";
const char VIRTUAL_LINE_FILE[] = "libqx5vserial.so";
const char* const SIMULATOR_FOLDERS[] = {"/../lib/qx5/", "/../simlib/", nullptr};
const bool SERIAL_SIMULATOR_IS_LIBRARY = false;
const char DEFAULT_SERIAL_SIMULATION[] = "/dev/ttyUSB0=packet";

std::string executablePath()
{
    char buffer[PATH_MAX];
    // readlink writes no terminator, so one byte is kept back for the one added below.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "";
    buffer[n] = '\0';
    return buffer;
}

namespace {

bool objectLoaded(const char* fileSuffix, std::string* path = nullptr)
{
    struct Search {
        const char* suffix;
        std::string found;
    } search{fileSuffix, ""};
    dl_iterate_phdr(
        [](struct dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            std::string name = info->dlpi_name ? info->dlpi_name : "";
            size_t n = std::strlen(s->suffix);
            // A path such as "/x/lib/libqx5vserial.so" matches the suffix "/libqx5vserial.so"
            // whatever its folder; the first match is the one kept.
            if (name.size() >= n && name.compare(name.size() - n, n, s->suffix) == 0 &&
                s->found.empty())
                s->found = name;
            return 0;
        },
        &search);
    if (path)
        *path = search.found;
    return !search.found.empty();
}

int libraryFd = -1;
off_t libraryRead = 0;

} // namespace

bool virtualLineLoaded()
{
    return objectLoaded((std::string("/") + VIRTUAL_LINE_FILE).c_str());
}

void startAgainWithVirtualLine(const std::string& linePiece, char** argv)
{
    // A sanitizer runtime must stay first in the list of loaded objects.
    std::string preload, sanitizer;
    if (objectLoaded("libasan.so.8", &sanitizer) || objectLoaded("libasan.so.6", &sanitizer) ||
        objectLoaded("libasan.so", &sanitizer))
        preload = sanitizer + ":";
    // The line goes after the sanitizer and before whatever LD_PRELOAD already held, as in
    // "/x/libasan.so.8:line:earlier".
    preload += linePiece;
    if (const char* earlier = getenv("LD_PRELOAD"); earlier && *earlier)
        preload += std::string(":") + earlier;
    setVariable("LD_PRELOAD", preload.c_str());
    // A successful exec discards this process's stdio buffers, so text still in them would be
    // lost.
    std::fflush(nullptr);
    std::string exe = executablePath();
    execv(exe.c_str(), argv);
    std::fprintf(stderr, "qx5: cannot start qx5 again: %s\n", std::strerror(errno));
    std::exit(1);
}

bool divertStdout(FILE*& own)
{
    std::fflush(stdout);
    int keep = dup(STDOUT_FILENO);
    int caught = memfd_create("qx5-library-output", MFD_CLOEXEC);
    own = keep >= 0 && caught >= 0 ? fdopen(keep, "w") : nullptr;
    if (!own)
        return false;
    fcntl(keep, F_SETFD, FD_CLOEXEC);
    // Descriptor 1 now shares its file offset with `caught`: each library write moves both.
    dup2(caught, STDOUT_FILENO);
    libraryFd = caught;
    return true;
}

std::string takeDivertedOutput()
{
    std::string text;
    if (libraryFd < 0)
        return text;
    std::fflush(stdout);
    char buffer[4096];
    ssize_t n;
    // pread uses its own position and leaves the shared offset alone; a plain read would move the
    // place where the next library message lands.
    while ((n = pread(libraryFd, buffer, sizeof buffer, libraryRead)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        libraryRead += n;
    }
    return text;
}

namespace {

// One text behind every stream from textStream; it only grows.
std::string streamText;

} // namespace

FILE* textStream()
{
    cookie_io_functions_t toText{};
    toText.write = [](void*, const char* bytes, size_t size) -> ssize_t {
        streamText.append(bytes, size);
        return static_cast<ssize_t>(size);
    };
    return fopencookie(nullptr, "w", toText);
}

std::string textStreamContents(FILE* stream)
{
    std::fflush(stream);
    return streamText;
}

namespace {

const char BACKUP_ATTRIBUTE[] = "user.qx5.backup";

} // namespace

void markAsBackup(const std::string& path)
{
    setxattr(path.c_str(), BACKUP_ATTRIBUTE, "1", 1, 0);
}

bool markedAsBackup(const std::string& path)
{
    // A size of zero asks just for the value's length: 1 for the mark "1", -1 when there is none.
    return getxattr(path.c_str(), BACKUP_ATTRIBUTE, nullptr, 0) > 0;
}

} // namespace qx5

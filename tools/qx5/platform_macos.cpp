// The platform seam's macOS parts: the executable's path from dyld, the
// libraries' output caught in an unlinked temporary file, a --json stream
// by funopen, and the backup's mark as an extended attribute. --simulate
// loads the simulator builds of the libraries from ../simlib.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform.h"

// libSystem's extended attribute calls (their header is not among the
// cross build's headers): path, name, value, size, position, options.
extern "C" int setxattr(const char*, const char*, const void*, size_t, uint32_t, int);
extern "C" ssize_t getxattr(const char*, const char*, void*, size_t, uint32_t, int);

namespace qx5 {

const char SERIAL_LIBRARY_FILE[] = "libqx52serial.jnilib";
const char PARALLEL_LIBRARY_FILE[] = "libqx5parallel.dylib";
const char LIBRARY_FOLDER[] = "/../lib/";
const char VIRTUAL_LINE_FILE[] = "";
const char* const SIMULATOR_FOLDERS[] = {"/../simlib/", nullptr};
const bool SERIAL_SIMULATOR_IS_LIBRARY = true;
const char DEFAULT_SERIAL_SIMULATION[] = "/dev/cu.usbserial-1=packet";

std::string executablePath()
{
    char buffer[PATH_MAX];
    uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) != 0)
        return "";
    return canonicalPath(buffer);
}

// The virtual line is inside the simulator build of the library: nothing
// is preloaded, and qx5 is never started again for it.
bool virtualLineLoaded()
{
    return false;
}

void startAgainWithVirtualLine(const std::string&, char**)
{
    std::abort();
}

namespace {

int libraryFd = -1;
off_t libraryRead = 0;
std::string streamText;

} // namespace

bool divertStdout(FILE*& own)
{
    std::fflush(stdout);
    const char* folder = getenv("TMPDIR");
    std::string name = std::string(folder && *folder ? folder : "/tmp") + "/qx5-output.XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    const int caught = mkstemp(path.data());
    if (caught < 0)
        return false;
    unlink(path.data());
    fcntl(caught, F_SETFD, FD_CLOEXEC);
    const int keep = dup(STDOUT_FILENO);
    own = keep >= 0 ? fdopen(keep, "w") : nullptr;
    if (!own) {
        close(caught);
        return false;
    }
    fcntl(keep, F_SETFD, FD_CLOEXEC);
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
    while ((n = pread(libraryFd, buffer, sizeof buffer, libraryRead)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        libraryRead += n;
    }
    return text;
}

FILE* textStream()
{
    return funopen(
        nullptr, nullptr,
        [](void*, const char* bytes, int size) -> int {
            streamText.append(bytes, static_cast<size_t>(size));
            return size;
        },
        nullptr, nullptr);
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
    setxattr(path.c_str(), BACKUP_ATTRIBUTE, "1", 1, 0, 0);
}

bool markedAsBackup(const std::string& path)
{
    return getxattr(path.c_str(), BACKUP_ATTRIBUTE, nullptr, 0, 0, 0) > 0;
}

} // namespace qx5

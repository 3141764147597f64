/* The simulator build's system facts on POSIX: stat, access, setenv,
 * rename. */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "sim_files.h"

namespace simfiles {

Kind kindOf(const std::string& path)
{
    struct stat st;
    // Any stat failure counts as missing, a dangling link or unsearchable folder included.
    if (stat(path.c_str(), &st) != 0)
        return Kind::Missing;
    return S_ISREG(st.st_mode) ? Kind::Regular : Kind::Other;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // "/a/x.img" gives "/a/" and "/x.img" gives "/".
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

bool folderWritable(const std::string& folder)
{
    // Making an entry needs search permission besides write.
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

void setVariable(const char* name, const char* value)
{
    setenv(name, value, 1);
}

std::string temporaryBeside(const std::string& path)
{
    // Repeated calls in one process give the same name for a path.
    return path + ".tmp" + std::to_string(getpid());
}

bool replaceFile(const std::string& from, const std::string& to)
{
    // rename fails across file systems, so both paths must share one.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

} // namespace simfiles

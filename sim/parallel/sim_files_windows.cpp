/* The simulator build's system facts on Windows: file attributes, a probe
 * file for a folder's write access (a folder's attributes do not tell),
 * the CRT's environment (the process's too), and MoveFileEx, since a
 * rename does not replace an existing file there. */
#include <windows.h>

#include <stdlib.h>

#include "sim_files.h"

namespace simfiles {

namespace {

// A folder as the system's calls take it: "dir\." for "dir\", "C:." for "C:".
std::string asFolder(const std::string& folder)
{
    const char last = folder.empty() ? '\0' : folder.back();
    return last == '\\' || last == '/' || last == ':' ? folder + "." : folder;
}

} // namespace

Kind kindOf(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return Kind::Missing;
    return attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE) ? Kind::Other
                                                                           : Kind::Regular;
}

std::string folderOf(const std::string& path)
{
    const size_t end = path.find_last_of("\\/:");
    return end == std::string::npos ? "." : path.substr(0, end + 1);
}

bool folderWritable(const std::string& folder)
{
    const DWORD attributes = GetFileAttributesA(asFolder(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    const std::string base = folder == "." ? std::string(".\\") : folder;
    const std::string probe = base + "qx5sim-" + std::to_string(GetCurrentProcessId()) + ".probe";
    HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

void setVariable(const char* name, const char* value)
{
    _putenv_s(name, value);
}

std::string temporaryBeside(const std::string& path)
{
    return path + ".tmp" + std::to_string(GetCurrentProcessId());
}

bool replaceFile(const std::string& from, const std::string& to)
{
    return MoveFileExA(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

} // namespace simfiles

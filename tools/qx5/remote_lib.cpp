#include "remote_lib.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace qx5 {

const char* cableName(Cable cable)
{
    return cable == Cable::Serial ? "serial" : "parallel";
}

std::string executablePath()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return "";
    buffer[n] = '\0';
    return buffer;
}

namespace {

std::string executableDirectory()
{
    std::string exe = executablePath();
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string canonical(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// The folder named without its "..": its parent resolved (the folder itself
// may be the one that cannot be searched).
std::string canonicalFolder(const std::string& folder)
{
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos ? folder
                                      : canonical(folder.substr(0, slash)) + folder.substr(slash);
}

// Why each cable's library was not found, as the last libraryPath saw it.
std::string notFound[2];

bool isFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Why `path` is no library file: a folder on the way that cannot be
// searched is named, so the user knows it is there but out of reach.
std::string whyNotFile(const std::string& path, const char* file)
{
    struct stat st;
    const std::string folder = path.substr(0, path.rfind('/'));
    if (stat(path.c_str(), &st) != 0 && (errno == EACCES || errno == ENOTDIR || errno == ELOOP))
        return std::string("the ") + file + " library cannot be reached: " +
               (access(folder.c_str(), X_OK) != 0 && errno == EACCES
                    ? "no permission to look into " + canonicalFolder(folder)
                    : "cannot look up " + path + " (" + std::strerror(errno) + ")");
    return std::string("the ") + file + " library was not found beside qx5";
}

template <typename Fn>
bool resolve(void* handle, const char* name, Fn& out, std::string& missing)
{
    out = reinterpret_cast<Fn>(dlsym(handle, name));
    if (out == nullptr)
        missing += std::string(missing.empty() ? "" : ", ") + name;
    return out != nullptr;
}

} // namespace

std::string simulatorPiecePath(const std::string& fileName)
{
    const std::string prefix = executableDirectory() + "/..";
    for (const char* folder : {"/lib/qx5/", "/simlib/"}) {
        std::string candidate = prefix + folder + fileName;
        if (isFile(candidate))
            return canonical(candidate);
    }
    return "";
}

std::string libraryPath(Cable cable, bool simulate)
{
    const std::string file = cable == Cable::Serial ? "libqx52serial.so" : "libqx5parallel.so";
    // On the parallel cable the simulator is a build of the library itself;
    // the shipped one would reach for the real port, so it is never the fallback.
    const int k = cable == Cable::Serial ? 0 : 1;
    notFound[k].clear();
    if (simulate && cable == Cable::Parallel) {
        std::string path = simulatorPiecePath(file);
        if (path.empty())
            notFound[k] =
                whyNotFile(executableDirectory() + "/../simlib/" + file, cableName(cable));
        return path;
    }
    std::string candidate = executableDirectory() + "/../lib/" + file;
    if (isFile(candidate))
        return canonical(candidate);
    notFound[k] = whyNotFile(candidate, cableName(cable));
    return "";
}

bool loadRemoteApi(Cable cable, const std::string& path, RemoteApi& api, std::string& error)
{
    api = RemoteApi{};
    api.cable = cable;
    api.path = path;
    if (path.empty()) {
        const std::string& why = notFound[cable == Cable::Serial ? 0 : 1];
        error = why.empty()
                    ? std::string("the ") + cableName(cable) + " library was not found beside qx5"
                    : why;
        return false;
    }
    api.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (api.handle == nullptr) {
        const char* why = dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    std::string missing;
    void* h = api.handle;
    resolve(h, "getInterfaceName", api.getInterfaceName, missing);
    resolve(h, "getInterfaceVersion", api.getInterfaceVersion, missing);
    resolve(h, "openRemote", api.openRemote, missing);
    resolve(h, "closeRemote", api.closeRemote, missing);
    resolve(h, "getRemoteSignature", api.getRemoteSignature, missing);
    resolve(h, "getRemoteEepromAddress", api.getRemoteEepromAddress, missing);
    resolve(h, "getRemoteEepromSize", api.getRemoteEepromSize, missing);
    resolve(h, "readRemote", api.readRemote, missing);
    resolve(h, "writeRemote", api.writeRemote, missing);
    if (cable == Cable::Serial) {
        resolve(h, "resetRemote", api.resetRemote, missing);
        resolve(h, "getQX52InterfaceType", api.getQX52InterfaceType, missing);
        resolve(h, "getQX6info", api.getQX6info, missing);
        resolve(h, "serialPortLike", api.serialPortLike, missing);
        api.jniGetPortNames = dlsym(h, "Java_com_tessaline_qx5_io_QX52Serial_getPortNames");
    }
    if (!missing.empty()) {
        error = path + " lacks " + missing;
        dlclose(api.handle);
        api.handle = nullptr;
        return false;
    }
    return true;
}

std::string copyText(const char* text)
{
    return text ? std::string(text) : std::string();
}

} // namespace qx5

#include "remote_lib.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool isFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string canonical(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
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
    if (simulate && cable == Cable::Parallel)
        return simulatorPiecePath(file);
    std::string candidate = executableDirectory() + "/../lib/" + file;
    return isFile(candidate) ? canonical(candidate) : "";
}

bool loadRemoteApi(Cable cable, const std::string& path, RemoteApi& api, std::string& error)
{
    api = RemoteApi{};
    api.cable = cable;
    api.path = path;
    if (path.empty()) {
        error = std::string("the ") + cableName(cable) + " library was not found beside qx5";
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

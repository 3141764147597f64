#include "remote_lib.h"

#include <cstring>

#include "platform.h"

namespace qx5 {

const char* cableName(Cable cable)
{
    return cable == Cable::Serial ? "serial" : "parallel";
}

namespace {

std::string executableDirectory()
{
    std::string exe = executablePath();
    size_t slash = exe.find_last_of(PATH_SEPARATORS);
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

std::string notFound[2];

std::string whyNotFile(const std::string& path, const char* file, const char* where = "beside qx5")
{
    const std::string why = whyUnreachable(path);
    if (!why.empty())
        return std::string("the ") + file + " library cannot be reached: " + why;
    return std::string("the ") + file + " library was not found " + where;
}

template <typename Fn>
bool resolve(void* handle, const char* name, Fn& out, std::string& missing)
{
    out = reinterpret_cast<Fn>(librarySymbol(handle, name));
    if (out == nullptr)
        missing += std::string(missing.empty() ? "" : ", ") + name;
    return out != nullptr;
}

} // namespace

std::string simulatorPiecePath(const std::string& fileName)
{
    const std::string dir = executableDirectory();
    for (const char* const* folder = SIMULATOR_FOLDERS; *folder; ++folder) {
        std::string candidate = dir + *folder + fileName;
        if (isRegularFile(candidate))
            return canonicalPath(candidate);
    }
    return "";
}

std::string libraryPath(Cable cable, bool simulate)
{
    const std::string file = cable == Cable::Serial ? SERIAL_LIBRARY_FILE : PARALLEL_LIBRARY_FILE;
    // Under --simulate a cable whose virtual hardware is inside a build of
    // the library (the parallel one; the serial one where no virtual line is
    // preloaded) takes that build; the shipped one would reach for the real
    // port, so it is never the fallback.
    const int k = cable == Cable::Serial ? 0 : 1;
    notFound[k].clear();
    if (simulate && (cable == Cable::Parallel || SERIAL_SIMULATOR_IS_LIBRARY)) {
        std::string path = simulatorPiecePath(file);
        if (path.empty()) {
            const char* const* last = SIMULATOR_FOLDERS;
            while (last[1])
                ++last;
            // (the serial cable reaches here only with a simulator build of its own)
            notFound[k] = cable == Cable::Parallel
                              ? whyNotFile(executableDirectory() + *last + file, "parallel")
                              : whyNotFile(executableDirectory() + *last + file, "serial simulator",
                                           "in the simlib folder beside qx5");
        }
        return path;
    }
    std::string candidate = executableDirectory() + LIBRARY_FOLDER + file;
    if (isRegularFile(candidate))
        return canonicalPath(candidate);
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
    std::string why;
    api.handle = openLibrary(path, why);
    if (api.handle == nullptr) {
        error = "cannot load " + path + ": " + why;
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
        api.jniGetPortNames = librarySymbol(
            h, jniSymbolName("Java_com_tessaline_qx5_io_QX52Serial_getPortNames", 8).c_str());
    }
    if (!missing.empty()) {
        error = path + " lacks " + missing;
        closeLibrary(api.handle);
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

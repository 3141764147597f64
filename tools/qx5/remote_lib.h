// The shipped libraries as qx5 uses them: where they are relative to the
// executable, and their plain C functions reached through dlopen/dlsym, so
// both cables live in one process and each keeps its own module state.
#pragma once

#include <string>

namespace qx5 {

enum class Cable { Serial, Parallel };
const char* cableName(Cable cable); // "serial", "parallel"

// The one place that knows the layout. Installed: <prefix>/bin/qx5 with the
// libraries in <prefix>/lib and the simulator pieces in <prefix>/lib/qx5.
// Build tree: build/<preset>/bin/qx5, build/<preset>/lib and .../simlib.
// Windows: the DLLs beside qx5.exe, their simulator builds in simlib\.
// `simulate` picks the parallel library's simulator build, and the serial
// one's where the system has no preloaded virtual line (Linux runs the
// shipped serial library on it). "" when missing.
std::string libraryPath(Cable cable, bool simulate);
std::string simulatorPiecePath(const std::string& fileName);
std::string executablePath();

struct RemoteApi {
    Cable cable = Cable::Serial;
    std::string path;
    void* handle = nullptr;
    const char* (*getInterfaceName)() = nullptr;
    const char* (*getInterfaceVersion)() = nullptr;
    const char* (*openRemote)(const char*) = nullptr;
    int (*closeRemote)() = nullptr;
    const char* (*getRemoteSignature)() = nullptr;
    int (*getRemoteEepromAddress)() = nullptr;
    int (*getRemoteEepromSize)() = nullptr;
    int (*readRemote)(int, unsigned char*, int) = nullptr;
    int (*writeRemote)(int, const unsigned char*, int) = nullptr;
    // Serial library only (null for the parallel one).
    int (*resetRemote)() = nullptr;
    int (*getQX52InterfaceType)() = nullptr;
    bool (*getQX6info)(unsigned char*, int) = nullptr;
    bool (*serialPortLike)(const char*) = nullptr;
    void* jniGetPortNames = nullptr; // the JNI port list entry point
};

// Loads the library with RTLD_LOCAL and resolves every function the cable
// has. False, with `error` set, when the file or a symbol is missing.
bool loadRemoteApi(Cable cable, const std::string& path, RemoteApi& api, std::string& error);

// Text from a library-owned buffer, copied; "" for a null pointer.
std::string copyText(const char* text);

} // namespace qx5

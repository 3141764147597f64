/* qx5.exe against the serial DLL it drives, under wine on the virtual line
 * of tests/cross/wine_serial.sh (COM1: a packet remote pacing every byte at
 * 38400 baud 8N2): a whole-memory read through the tool (a process of its
 * own, named port) against the DLL's own open, read and close in this
 * process (the tool's overhead; target 1.02 or less). The DLL runs first:
 * each process of the rig serves the port names with lines of its own, and
 * the tool's process replaces them until it ends.
 *   qx5_wine_bench.exe <memory size> [rounds] */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

template <typename Fn>
Fn symbol(HMODULE dll, const char* name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

double now()
{
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Seconds of the DLL's open, whole read and close; -1 when it failed.
double library(int size)
{
    HMODULE dll = LoadLibraryA("QX52Serial.dll");
    if (!dll)
        return -1;
    auto openRemote = symbol<const char* (*)(const char*)>(dll, "openRemote");
    auto closeRemote = symbol<int (*)()>(dll, "closeRemote");
    auto readRemote = symbol<int (*)(int, unsigned char*, int)>(dll, "readRemote");
    auto address = symbol<int (*)()>(dll, "getRemoteEepromAddress");
    if (!openRemote || !closeRemote || !readRemote || !address)
        return -1;
    std::vector<unsigned char> buffer(static_cast<size_t>(size));
    const double start = now();
    const char* port = openRemote("COM1");
    const bool ok = port && *port && readRemote(address(), buffer.data(), size) == size;
    closeRemote();
    const double seconds = now() - start;
    FreeLibrary(dll);
    return ok ? seconds : -1;
}

// Seconds of `qx5.exe --port COM1 -q read --force <file>`; -1 when it failed.
double tool()
{
    std::string line = "qx5.exe --port COM1 -q read --force qx5-wine-bench.bin";
    STARTUPINFOA start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION info{};
    const double begin = now();
    if (!CreateProcessA("qx5.exe", &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start,
                        &info))
        return -1;
    WaitForSingleObject(info.hProcess, INFINITE);
    const double seconds = now() - begin;
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    DeleteFileA("qx5-wine-bench.bin");
    return code == 0 ? seconds : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const int size = argc > 1 ? atoi(argv[1]) : 4096;
    const int rounds = argc > 2 ? atoi(argv[2]) : 1;
    double lib = -1, exe = -1;
    for (int k = 0; k < rounds; ++k) {
        const double s = library(size);
        if (s > 0 && (lib < 0 || s < lib))
            lib = s;
    }
    for (int k = 0; k < rounds; ++k) {
        const double s = tool();
        if (s > 0 && (exe < 0 || s < exe))
            exe = s;
    }
    if (lib <= 0 || exe <= 0) {
        printf("read of the whole memory: failed (DLL %.3f s, qx5.exe %.3f s)\n", lib, exe);
        return 1;
    }
    printf("%-44s %7.3f s  %-24s %7.3f s  ratio %5.3f  (target <= 1.02)\n",
           "qx5.exe read of the whole memory (wine)", exe, "DLL open+read+close", lib, exe / lib);
    return 0;
}

/* QX52Serial.dll (32- or 64-bit) under wine inside a guest of the real-kernel
 * tests (tests/kernel/scenarios/wine_serial.sh): wine's communications code
 * on the kernel's 8250 driver, a QEMU 16550 and a virtual remote behind it.
 *   qx5_kernel_wintest DLL PORT SIGNATURE START SIZE ROUND
 * opens PORT by name, checks the remote's signature, memory start and size,
 * reads the whole memory, writes it back with every 97th byte changed (a
 * value of its own for each ROUND), reads it back, compares, and finds the
 * same port by a scan. Prints one line per failed check and the counts. */
#include <windows.h>

#include "wintest_check.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Plain {
    const char* (*openRemote)(const char*);
    int (*closeRemote)();
    const char* (*getRemoteSignature)();
    int (*getRemoteEepromAddress)();
    int (*getRemoteEepromSize)();
    int (*readRemote)(int, unsigned char*, int);
    int (*writeRemote)(int, const unsigned char*, int);
    int (*getQX52InterfaceType)();
} plain;

#define PLAIN(f) plain.f = lookUp<decltype(plain.f)>(dll, #f)

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 7) {
        std::printf("usage: %s DLL PORT SIGNATURE START SIZE ROUND\n", argv[0]);
        return 2;
    }
    const char* port = argv[2];
    const char* signature = argv[3];
    const int start = static_cast<int>(std::strtol(argv[4], nullptr, 0));
    const int size = static_cast<int>(std::strtol(argv[5], nullptr, 0));
    const int round = std::atoi(argv[6]);

    HMODULE dll = LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        std::printf("FAILED: cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    PLAIN(openRemote);
    PLAIN(closeRemote);
    PLAIN(getRemoteSignature);
    PLAIN(getRemoteEepromAddress);
    PLAIN(getRemoteEepromSize);
    PLAIN(readRemote);
    PLAIN(writeRemote);
    PLAIN(getQX52InterfaceType);
    if (failed != 0)
        return 1;

    currentGroup = port;
    const DWORD t0 = GetTickCount();
    CHECK_TEXT(plain.openRemote(port), port);
    std::printf("%s: connection %d, opened in %lu ms\n", port, plain.getQX52InterfaceType(),
                GetTickCount() - t0);
    CHECK_TEXT(plain.getRemoteSignature(), signature);
    CHECK(plain.getRemoteEepromAddress() == start);
    CHECK(plain.getRemoteEepromSize() == size);

    std::vector<unsigned char> before(static_cast<size_t>(size));
    DWORD t = GetTickCount();
    CHECK(plain.readRemote(start, before.data(), size) == size);
    std::printf("%s: %d bytes read in %lu ms\n", port, size, GetTickCount() - t);

    std::vector<unsigned char> changed = before;
    for (size_t k = 40; k < changed.size(); k += 97)
        changed[k] = static_cast<unsigned char>((round * 77 + 0x31 + k) & 0xFF);
    t = GetTickCount();
    CHECK(plain.writeRemote(start, changed.data(), size) == size);
    std::printf("%s: %d bytes written in %lu ms\n", port, size, GetTickCount() - t);
    std::vector<unsigned char> back(static_cast<size_t>(size));
    CHECK(plain.readRemote(start, back.data(), size) == size);
    CHECK(back == changed);
    CHECK(plain.closeRemote() == 1);

    currentGroup = "scan";
    CHECK_TEXT(plain.openRemote(nullptr), port);
    CHECK(plain.getRemoteEepromSize() == size);
    CHECK(plain.closeRemote() == 1);

    FreeLibrary(dll);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

/* Reads and page writes of 16, 256 and 2048 bytes through the shipped Linux
 * library on both of its ways to the port: the kernel's parallel-port device
 * (the virtual one, one ioctl per access) and the direct path (ioperm granted
 * by the stand-in, every port instruction trapped and served by the same
 * model). Reports the register accesses per data bit against the bus rule
 * (3 writes, 10 reads), the device path's accesses against the direct
 * path's (exactly 1), and the wall time per access on the device against
 * the model's own cost per access. Then the cost of claiming the device for
 * each call (open, claim by the claimer process, close): the wall time of a
 * read of nothing (one bus header, the 10 ms settle) less the settle as
 * nanosleep gives it here and its accesses at the device's cost per access,
 * as a share of that call and of a 16-byte read. Prints ratios (and the
 * costs). */
#include <dlfcn.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "model_cost.h"
#include "vparport.h"
#include "vport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double RULE_WRITES = 3, RULE_READS = 10, SETTLE_S = 0.010;
constexpr int REPEATS = 5;
const char REMOTE[] = "parport0=378;bus=port=378,size=2048,image=demo";

struct Library {
    void* handle = nullptr;
    const char* (*open)(const char*) = nullptr;
    int (*close)() = nullptr;
    int (*read)(int, unsigned char*, int) = nullptr;
    int (*write)(int, const unsigned char*, int) = nullptr;

    bool load()
    {
        handle = dlopen(QX5_PARALLEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return false;
        open = reinterpret_cast<const char* (*)(const char*)>(dlsym(handle, "openRemote"));
        close = reinterpret_cast<int (*)()>(dlsym(handle, "closeRemote"));
        read = reinterpret_cast<int (*)(int, unsigned char*, int)>(dlsym(handle, "readRemote"));
        write =
            reinterpret_cast<int (*)(int, const unsigned char*, int)>(dlsym(handle, "writeRemote"));
        return open && close && read && write;
    }
};

void servePortInstruction(int, siginfo_t*, void* context)
{
#if defined(__x86_64__)
    greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const uint8_t opcode = *reinterpret_cast<const uint8_t*>(r[REG_RIP]);
    const uint16_t port = static_cast<uint16_t>(r[REG_RDX]);
    if (opcode == 0xEC) {
        r[REG_RAX] = (r[REG_RAX] & ~0xFFL) | vport::vportIn(port);
        r[REG_RIP] += 1;
        return;
    }
    if (opcode == 0xEE) {
        vport::vportOut(port, static_cast<uint8_t>(r[REG_RAX]));
        r[REG_RIP] += 1;
        return;
    }
#endif
    signal(SIGSEGV, SIG_DFL);
}

struct Figures {
    unsigned long writes = 0, reads = 0;
    double wall = 0;
    bool ok = false;
};

Figures measure(Library& lib, bool direct, bool write, int length)
{
    Figures f;
    std::vector<unsigned char> buffer(length);
    for (int i = 0; i < length; ++i)
        buffer[i] = static_cast<unsigned char>(i * 13);
    std::vector<double> walls;
    for (int r = 0; r < REPEATS; ++r) {
        vparport::configure(std::string(REMOTE) + (direct ? ";ioperm=grant" : ""), nullptr);
        lib.close();
        if (lib.open("378") == nullptr)
            return f;
        vport::clearCounters();
        const auto t0 = Clock::now();
        const int result =
            write ? lib.write(0, buffer.data(), length) : lib.read(0, buffer.data(), length);
        walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (result != length)
            return f;
        f.writes = vport::counters().dataWrites;
        f.reads = vport::counters().statusReads;
    }
    lib.close();
    std::sort(walls.begin(), walls.end());
    f.wall = walls[walls.size() / 2];
    f.ok = true;
    return f;
}

/* The median wall time of `calls` zero-length reads, and their accesses. */
Figures emptyReads(Library& lib, int calls)
{
    Figures f;
    vparport::configure(REMOTE, nullptr);
    lib.close();
    if (lib.open("378") == nullptr)
        return f;
    std::vector<double> walls;
    unsigned char none = 0;
    for (int i = 0; i < calls; ++i) {
        vport::clearCounters();
        const auto t0 = Clock::now();
        if (lib.read(0, &none, 0) != 0)
            return f;
        walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        f.writes = vport::counters().dataWrites;
        f.reads = vport::counters().statusReads;
    }
    lib.close();
    std::sort(walls.begin(), walls.end());
    f.wall = walls[walls.size() / 2];
    f.ok = true;
    return f;
}

/* The median of the 10 ms settle as nanosleep gives it on this machine. */
double settleAsSlept(int times)
{
    std::vector<double> walls;
    for (int i = 0; i < times; ++i) {
        const timespec settle{0, 10 * 1000000L};
        const auto t0 = Clock::now();
        nanosleep(&settle, nullptr);
        walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::sort(walls.begin(), walls.end());
    return walls[walls.size() / 2];
}

} // namespace

int main()
{
#if !defined(__x86_64__)
    std::printf("the direct path is trapped on x86_64 only\n");
    return 0;
#endif
    Library lib;
    if (!lib.load()) {
        std::printf("cannot load %s: %s\n", QX5_PARALLEL_LIBRARY, dlerror());
        return 1;
    }
    struct sigaction trap {};
    trap.sa_sigaction = servePortInstruction;
    trap.sa_flags = SA_SIGINFO;
    sigemptyset(&trap.sa_mask);
    sigaction(SIGSEGV, &trap, nullptr);

    const double perModel = modelAccessSeconds();
    std::printf("model: %.1f ns per access\n", perModel * 1e9);
    std::printf("per data bit on the device path: writes W, reads R, their ratio to the bus\n"
                "rule (3 W, 10 R) and to the direct path's counts; device wall time less the\n"
                "10 ms settle, per access (ns), and that over the model's own cost\n\n");
    std::printf("%-11s %5s  %6s %6s  %5s %5s  %7s %7s  %8s %7s\n", "transfer", "bytes", "W/bit",
                "R/bit", "W/3", "R/10", "W/dir", "R/dir", "ns/acc", "/model");
    double perDeviceAccess = 0, read16 = 0;
    for (bool write : {false, true}) {
        for (int length : {16, 256, 2048}) {
            const Figures device = measure(lib, false, write, length);
            const Figures direct = measure(lib, true, write, length);
            if (!device.ok || !direct.ok) {
                std::printf("%s of %d failed\n", write ? "write" : "read", length);
                continue;
            }
            const double bits = 8.0 * length;
            const double accesses = static_cast<double>(device.writes + device.reads);
            const double perAccess = std::max(0.0, device.wall - SETTLE_S) / accesses;
            if (!write && length == 2048)
                perDeviceAccess = perAccess;
            if (!write && length == 16)
                read16 = device.wall;
            std::printf("%-11s %5d  %6.2f %6.2f  %5.2f %5.2f  %7.3f %7.3f  %8.1f %7.2f\n",
                        write ? "page write" : "read", length, device.writes / bits,
                        device.reads / bits, device.writes / bits / RULE_WRITES,
                        device.reads / bits / RULE_READS,
                        static_cast<double>(device.writes) / direct.writes,
                        static_cast<double>(device.reads) / direct.reads, perAccess * 1e9,
                        perAccess / perModel);
        }
    }

    const Figures empty = emptyReads(lib, 41);
    const double slept = settleAsSlept(41);
    if (!empty.ok || perDeviceAccess <= 0) {
        std::printf("\nthe claim's cost could not be measured\n");
        return 0;
    }
    const double accessesCost = static_cast<double>(empty.writes + empty.reads) * perDeviceAccess;
    const double claim = std::max(0.0, empty.wall - slept - accessesCost);
    std::printf("\nclaim per call (open, claimer, close): %.1f us = empty read %.1f us - settle "
                "as slept %.1f us - %lu accesses %.1f us\n",
                claim * 1e6, empty.wall * 1e6, slept * 1e6, empty.writes + empty.reads,
                accessesCost * 1e6);
    std::printf("claim / empty read %.4f   claim / 16-byte read %.4f\n", claim / empty.wall,
                read16 > 0 ? claim / read16 : 0.0);
    return 0;
}

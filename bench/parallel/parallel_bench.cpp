/* Reads and page writes of 16, 256 and 2048 bytes through the parallel
 * library's core on the virtual port. Reports data-register writes and
 * status reads per transferred bit against the bus rule (3 writes and 10
 * reads per bit cycle), and wall time against the 10 ms settle plus the
 * accesses at the virtual port's own cost per access. Prints ratios only. */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "model_cost.h"
#include "qx5_remote.h"
#include "vport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double RULE_WRITES = 3, RULE_READS = 10, SETTLE_S = 0.010;
constexpr int REPEATS = 7;

/* Bit cycles on the wire: nine per byte token of the transcript. */
long bitCycles()
{
    long bytes = 0;
    const std::string& w = vport::wire();
    for (size_t i = 0; i < w.size(); ++i)
        if ((w[i] == '>' || w[i] == '<') && (i == 0 || w[i - 1] == ' '))
            ++bytes;
    return bytes * 9;
}

void run(const char* what, bool write, int length, int busyPolls, double perAccess)
{
    std::vector<unsigned char> buffer(length);
    for (int i = 0; i < length; ++i)
        buffer[i] = static_cast<unsigned char>(i * 13);
    std::vector<double> walls;
    unsigned long writes = 0, reads = 0;
    long cycles = 0;
    for (int r = 0; r < REPEATS; ++r) {
        vport::Config config;
        config.busyPolls = busyPolls;
        vport::reset(config);
        closeRemote();
        if (openRemote("378") == nullptr) {
            std::printf("no virtual remote\n");
            return;
        }
        vport::clearCounters();
        vport::clearWire();
        const auto t0 = Clock::now();
        const int result =
            write ? writeRemote(0, buffer.data(), length) : readRemote(0, buffer.data(), length);
        walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (result != length) {
            std::printf("%s failed: %d\n", what, result);
            return;
        }
        writes = vport::counters().dataWrites;
        reads = vport::counters().statusReads;
        cycles = bitCycles();
    }
    std::sort(walls.begin(), walls.end());
    const double wall = walls[walls.size() / 2];
    const double bits = 8.0 * length;
    const double bound = SETTLE_S + static_cast<double>(writes + reads) * perAccess;
    std::printf("%-22s %5d  %6.2f %6.2f  %5.2f %5.2f  %5.3f %5.3f  %6.3f\n", what, length,
                writes / bits, reads / bits, writes / bits / RULE_WRITES, reads / bits / RULE_READS,
                writes / (cycles * RULE_WRITES), reads / (cycles * RULE_READS), wall / bound);
}

} // namespace

int main()
{
    const double perAccess = modelAccessSeconds();
    std::printf("virtual port: %.1f ns per access\n", perAccess * 1e9);
    std::printf("per data bit: writes W, reads R; their ratio to the bus rule (3 W, 10 R);\n"
                "the same per bit cycle on the wire (framing included, so start/stop/polling\n"
                "show as the excess over 1); wall time / (10 ms settle + accesses x cost)\n\n");
    std::printf("%-22s %5s  %6s %6s  %5s %5s  %5s %5s  %6s\n", "transfer", "bytes", "W/bit",
                "R/bit", "W/3", "R/10", "W/cyc", "R/cyc", "wall/b");
    for (int length : {16, 256, 2048})
        run("read", false, length, 0, perAccess);
    for (int length : {16, 256, 2048})
        run("page write", true, length, 0, perAccess);
    /* a 5 ms write cycle is about 38 polls at 1 us per access */
    run("page write, 38 polls", true, 2048, 38, perAccess);
    return 0;
}

/* Seconds per port access of the virtual port's model alone, from a tight
 * loop of data writes and status reads: the floor every parallel figure is
 * measured against. */
#ifndef QX5_BENCH_MODEL_COST_H
#define QX5_BENCH_MODEL_COST_H

#include <chrono>
#include <cstdint>

#include "vport.h"

inline double modelAccessSeconds()
{
    vport::reset(vport::Config{});
    vport::grant(0x378, 2, true);
    const int n = 2000000;
    unsigned sink = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        vport::vportOut(0x378, static_cast<uint8_t>(i & 3));
        sink += vport::vportIn(0x379);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return sink == 1 ? 0 : s / (2.0 * n);
}

#endif

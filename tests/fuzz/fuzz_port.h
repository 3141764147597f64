/* Knobs of the fuzz build's parallel port (fuzz_port.cpp). */
#ifndef QX5_FUZZ_PORT_H
#define QX5_FUZZ_PORT_H

#include <cstdint>
#include <vector>

namespace fuzzport {

/* After `afterReads` more status reads, the next `reads` reads of the data
 * line give low (an acknowledge, a 0 bit) or high, whatever the bus holds. */
struct Force {
    uint32_t afterReads;
    int reads;
    bool low;
};

void reset(std::vector<Force> forces);
uint64_t nowUs();
/* Status reads whose value was forced since the reset. */
int fired();

} // namespace fuzzport

#endif

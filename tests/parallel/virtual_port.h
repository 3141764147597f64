/* Test fixture: the parallel library's core on a freshly reset virtual port,
 * with checks every test must pass: no access to a port without its grant,
 * no data write with the unused bits 3-7 set, none that moves both lines. */
#ifndef QX5_TESTS_VIRTUAL_PORT_H
#define QX5_TESTS_VIRTUAL_PORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parallel_state.h"
#include "qx5_remote.h"
#include "vport.h"

class VirtualPort : public ::testing::Test {
  protected:
    void SetUp() override
    {
        closeRemote();
        lp_baseport = 0;
        vport::reset(vport::Config{});
    }

    void TearDown() override
    {
        EXPECT_EQ(vport::counters().ungranted, 0u) << "a port was accessed without its grant";
        EXPECT_EQ(vport::counters().strayBits, 0u) << "a data write set bits 3-7";
        EXPECT_EQ(vport::counters().racingWrites, 0u)
            << "a data write moved clock and data at once";
    }

    /* A fresh port with this configuration and nothing touched yet. */
    static void configure(const vport::Config& config)
    {
        vport::reset(config);
    }

    static void startAfresh()
    {
        vport::clearCounters();
        vport::clearWire();
        vport::trace().clear();
    }

    static std::vector<uint8_t> cells(int address, int count)
    {
        return std::vector<uint8_t>(vport::memory() + address, vport::memory() + address + count);
    }
};

#endif

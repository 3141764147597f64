/* The two-wire bus master against the AT24Cxx model: bytes on the wire,
 * memory images, the bus timing in port accesses and the -5 paths. */
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "at24cxx.h"
#include "virtual_port.h"

namespace {

class Bus : public VirtualPort {
  protected:
    void SetUp() override
    {
        VirtualPort::SetUp();
        attach(vport::Config{});
    }

    /* The cable on 0x378, granted, the bus idle and the log empty. */
    void attach(const vport::Config& config)
    {
        configure(config);
        lp_baseport = config.base;
        vport::grant(config.base, 2, true);
        remoteif_enable();
        startAfresh();
    }
};

TEST_F(Bus, OnlyBitZeroOfClockAndDataReachTheRegisterAndTheLineReadsBackThroughBit7)
{
    vport::Config noEeprom;
    noEeprom.eeprom = false;
    attach(noEeprom);
    struct Case {
        int clock, data, written, lineHigh;
    };
    /* in an order that moves one line per write */
    for (const Case& c : {Case{3, 2, 2, 0}, Case{0, 0, 0, 0}, Case{2, 3, 1, 1}, Case{1, 1, 3, 1}}) {
        at24Cxx_set(c.clock, c.data);
        EXPECT_EQ(vport::dataRegister(), c.written) << c.clock << "," << c.data;
        /* status 0x7F (line high, BUSY inverted) reads 0xFF, status 0xFF reads 0x7F */
        EXPECT_EQ(at24Cxx_get(), c.lineHigh ? 0xFF : 0x7F);
    }
}

/* Register accesses in order: a data write as its value, a status read as ".". */
TEST_F(Bus, EveryStepCostsItsWritesAndCountedStatusReads)
{
    struct Case {
        const char* step;
        void (*run)();
        unsigned long writes, reads;
        const char* log;
    };
    const Case cases[] = {
        {"cycle", [] { at24Cxx_cycle(1); }, 3, 10, "1...3....1..."},
        {"cycle of a 0", [] { at24Cxx_cycle(0); }, 3, 10, "0...2....0..."},
        {"start", [] { at24Cxx_start(1); }, 2, 10, "2....0......"},
        {"repeated start", [] { at24Cxx_start(0); }, 4, 17, "1...3....2....0......"},
        {"stop", [] { at24Cxx_stop(); }, 3, 19, "0...2....3............"},
        {"word", [] { at24Cxx_sendword(8, 0x5A); }, 27, 90, nullptr},
        {"data-line test", [] { check_sda(1); }, 1, 2, "3.."},
        {"interface check", [] { remoteif_check(); }, 4, 6, "3..2..3..7"},
    };
    for (const Case& c : cases) {
        vport::clearCounters();
        c.run();
        EXPECT_EQ(vport::counters().dataWrites, c.writes) << c.step;
        EXPECT_EQ(vport::counters().statusReads, c.reads) << c.step;
        EXPECT_EQ(vport::counters().otherAccesses, 0u) << c.step;
        if (c.log != nullptr) {
            EXPECT_EQ(vport::accessLog(), c.log) << c.step;
        }
    }
}

TEST_F(Bus, ReadSendsHeadersAndWordAddressAndAcknowledgesAllButTheLastByte)
{
    struct Case {
        int address, length;
        std::string wire;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {0x3A5, 3, "S >A6+ >A5+ S >A7+ <11+ <22+ <33- P", {0x11, 0x22, 0x33}},
        {0x800, 1, "S >A0+ >00+ S >A1+ <44- P", {0x44}},
        /* 11 bits reach the wire; the EEPROM's counter rolls over at its end */
        {-1, 2, "S >AE+ >FF+ S >AF+ <99+ <44- P", {0x99, 0x44}},
    };
    vport::memory()[0] = 0x44;
    vport::memory()[0x7FF] = 0x99;
    const uint8_t at3A5[] = {0x11, 0x22, 0x33};
    vport::load(0x3A5, at3A5, 3);
    for (const Case& c : cases) {
        vport::clearWire();
        std::vector<uint8_t> buffer(c.length, 0);
        int address = c.address;
        EXPECT_EQ(at24Cxx_read(buffer.data(), c.length, &address), c.length);
        EXPECT_EQ(vport::wire(), c.wire) << std::hex << c.address;
        EXPECT_EQ(buffer, c.bytes);
        EXPECT_EQ(address, c.address + c.length);
    }
}

TEST_F(Bus, ReadOfNoBytesPutsNothingOnTheBus)
{
    for (int length : {0, -4}) {
        unsigned char buffer[1] = {0x5A};
        int address = 0x20;
        vport::clearCounters();
        EXPECT_EQ(at24Cxx_read(buffer, length, &address), length);
        EXPECT_EQ(vport::accesses(), 0u);
        EXPECT_EQ(address, 0x20);
        EXPECT_EQ(buffer[0], 0x5A);
    }
}

/* The wire of one page written from `address` with `bytes`, and its polling. */
std::string pageOnWire(int address, const std::vector<uint8_t>& bytes, int busy)
{
    char t[8];
    std::snprintf(t, sizeof t, "S >%02X+", 0xA0 | (((address >> 8) & 7) << 1));
    std::string w = t;
    std::snprintf(t, sizeof t, " >%02X+", address & 0xFF);
    w += t;
    for (uint8_t b : bytes) {
        std::snprintf(t, sizeof t, " >%02X+", b);
        w += t;
    }
    w += " P S";
    for (int i = 0; i < busy; ++i)
        w += " >A0- S";
    return w + " >A0+ P";
}

TEST_F(Bus, WriteSplitsAtSixteenByteBoundariesAndPollsAfterEveryPage)
{
    struct Page {
        int address, length;
    };
    struct Case {
        int address, count;
        std::vector<Page> pages;
    };
    const Case cases[] = {
        {0x0E, 20, {{0x0E, 2}, {0x10, 16}, {0x20, 2}}},
        {0x10, 16, {{0x10, 16}}},
        {0x10, 17, {{0x10, 16}, {0x20, 1}}},
        {0x3A5, 3, {{0x3A5, 3}}},             /* block 3, but polling always says block 0 */
        {0x7FF, 2, {{0x7FF, 1}, {0x000, 1}}}, /* 0x800 reaches cell 0 */
    };
    for (int busy : {0, 2}) {
        for (const Case& c : cases) {
            vport::Config config;
            config.busyPolls = busy;
            attach(config);
            std::vector<uint8_t> data(c.count);
            for (int i = 0; i < c.count; ++i)
                data[i] = static_cast<uint8_t>(0xC0 + i);
            int address = c.address;
            EXPECT_EQ(at24Cxx_write(data.data(), c.count, &address), c.count);
            EXPECT_EQ(address, c.address + c.count);
            std::string expected;
            int k = 0;
            for (const Page& p : c.pages) {
                const std::vector<uint8_t> bytes(data.begin() + k, data.begin() + k + p.length);
                expected += (expected.empty() ? "" : " ") + pageOnWire(p.address, bytes, busy);
                EXPECT_EQ(cells(p.address, p.length), bytes) << std::hex << p.address;
                k += p.length;
            }
            EXPECT_EQ(vport::wire(), expected) << std::hex << c.address << " busy " << busy;
            int programmed = 0;
            for (int a = 0; a < vport::memorySize(); ++a)
                programmed += vport::memory()[a] != 0xFF;
            EXPECT_EQ(programmed, c.count) << "cells outside the range changed";
        }
    }
}

TEST_F(Bus, WriteOfNoBytesPutsNothingOnTheBus)
{
    for (int count : {0, -2}) {
        const unsigned char data[1] = {0};
        int address = 0x30;
        vport::clearCounters();
        EXPECT_EQ(at24Cxx_write(data, count, &address), count);
        EXPECT_EQ(vport::accesses(), 0u);
        EXPECT_EQ(address, 0x30);
    }
}

TEST_F(Bus, RefusedByteEndsTheTransferAtOnceWithoutStopAndKeepsTheAddress)
{
    struct Case {
        const char* fault;
        void (*set)(vport::Config&);
        std::string readWire, writeWire;
        int pagesKept; /* of the write of 20 bytes from 0x0E */
    };
    const Case cases[] = {
        {"write header", [](vport::Config& c) { c.nackWriteHeader = true; }, "S >A0-", "S >A0-", 0},
        {"word address", [](vport::Config& c) { c.nackWordAddress = true; }, "S >A0+ >0E-",
         "S >A0+ >0E-", 0},
        {"read header", [](vport::Config& c) { c.nackReadHeader = true; }, "S >A0+ >0E+ S >A1-", "",
         3},
        {"data byte 18", [](vport::Config& c) { c.nackDataByte = 18; }, "", "S >A0+ >20+ >D2-", 2},
        {"busy for ever", [](vport::Config& c) { c.busyPolls = -1; }, "", ">A0-", 1},
    };
    std::vector<uint8_t> data(20);
    for (int i = 0; i < 20; ++i)
        data[i] = static_cast<uint8_t>(0xC0 + i);
    for (const Case& c : cases) {
        vport::Config config;
        c.set(config);
        attach(config);
        unsigned char buffer[4] = {};
        int address = 0x0E;
        const int read = at24Cxx_read(buffer, 4, &address);
        if (!c.readWire.empty()) {
            EXPECT_EQ(read, -5) << c.fault;
            EXPECT_EQ(vport::wire(), c.readWire) << c.fault;
            EXPECT_EQ(address, 0x0E) << c.fault;
        }
        /* as the remote layer does after every transfer: off, then idle */
        remoteif_disable();
        remoteif_enable();
        vport::clearWire();
        address = 0x0E;
        const int written = at24Cxx_write(data.data(), 20, &address);
        const std::string& wire = vport::wire();
        if (c.pagesKept < 3) {
            EXPECT_EQ(written, -5) << c.fault;
            EXPECT_EQ(wire.substr(wire.size() - std::min(wire.size(), c.writeWire.size())),
                      c.writeWire)
                << c.fault << ": " << wire;
            EXPECT_NE(wire.back(), 'P') << c.fault << ": no stop after a refusal";
            EXPECT_EQ(address, 0x0E) << c.fault;
        }
        const int kept[] = {0, 2, 18, 20};
        EXPECT_EQ(cells(0x0E, kept[c.pagesKept]),
                  std::vector<uint8_t>(data.begin(), data.begin() + kept[c.pagesKept]))
            << c.fault;
        if (kept[c.pagesKept] < 20) {
            EXPECT_EQ(vport::memory()[0x0E + kept[c.pagesKept]], 0xFF) << c.fault;
        }
    }

    /* a 256-byte part has chip-select pins where the block bits go */
    vport::Config small;
    small.size = 256;
    attach(small);
    unsigned char buffer[1];
    int address = 0x100;
    EXPECT_EQ(at24Cxx_read(buffer, 1, &address), -5);
    EXPECT_EQ(vport::wire(), "S >A2-");
}

TEST_F(Bus, WithoutEepromTheFirstHeaderFailsAndNoStopFollows)
{
    vport::Config config;
    config.eeprom = false;
    attach(config);
    unsigned char buffer[8];
    const unsigned char data[2] = {1, 2};
    int address = 0x40;
    for (int i = 0; i < 2; ++i) {
        remoteif_disable(); /* as the remote layer does between transfers */
        remoteif_enable();
        vport::clearCounters();
        const int result =
            i == 0 ? at24Cxx_read(buffer, 8, &address) : at24Cxx_write(data, 2, &address);
        EXPECT_EQ(result, -5);
        /* start (2 writes) and the header's nine bit cycles (27), then nothing */
        EXPECT_EQ(vport::counters().dataWrites, 29u);
        EXPECT_EQ(address, 0x40);
    }
}

TEST_F(Bus, InterfaceCheckPassesOnlyWhenTheLineFollowsThePort)
{
    struct Case {
        const char* cable;
        void (*set)(vport::Config&);
        bool answers;
    };
    const Case cases[] = {
        {"remote attached", [](vport::Config&) {}, true},
        {"cable without memory", [](vport::Config& c) { c.eeprom = false; }, true},
        {"no cable", [](vport::Config& c) { c.cable = false; }, false},
        {"interface holds the line", [](vport::Config& c) { c.interfaceFollows = false; }, false},
    };
    for (const Case& c : cases) {
        vport::Config config;
        c.set(config);
        attach(config);
        EXPECT_EQ(remoteif_check() == 0, c.answers) << c.cable;
        EXPECT_EQ(vport::dataRegister(), 7) << c.cable << ": interface left on";
    }
}

/* The model itself: what the tests above rely on. */
TEST_F(Bus, EepromPageBufferRollsOverWithinItsPageAndAStuckCellKeepsItsValue)
{
    vport::Config config;
    config.stuckCell = 0x15;
    attach(config);
    vport::memory()[0x15] = 0x3C;
    at24Cxx_start(1);
    ASSERT_EQ(at24Cxx_sendhead(0x10, 0), 0);
    ASSERT_EQ(at24Cxx_sendword(8, 0x10), 0);
    for (int i = 0; i < 18; ++i)
        ASSERT_EQ(at24Cxx_sendword(8, i), 0);
    at24Cxx_stop();
    const std::vector<uint8_t> expected = {16, 17, 2,  3,  4,  0x3C, 6,  7,
                                           8,  9,  10, 11, 12, 13,   14, 15};
    EXPECT_EQ(cells(0x10, 16), expected);
    EXPECT_EQ(vport::memory()[0x20], 0xFF);
}

TEST(VirtualPortConfiguration, TextSetsEachKnobAndRefusesBadValues)
{
    vport::Config config;
    std::string signature, error;
    bool demo = false;
    ASSERT_TRUE(vport::parse("port=278,size=512,busy=7,nackdata=12,stuck=1A,nackhead=r,"
                             "sig=52432D37C9FF8041,image=demo,grant=0,driver=0,cable=0",
                             config, signature, demo, error))
        << error;
    EXPECT_EQ(config.base, 0x278);
    EXPECT_EQ(config.size, 512);
    EXPECT_EQ(config.busyPolls, 7);
    EXPECT_EQ(config.nackDataByte, 12);
    EXPECT_EQ(config.stuckCell, 0x1A);
    EXPECT_TRUE(config.nackReadHeader);
    EXPECT_FALSE(config.nackWriteHeader);
    EXPECT_EQ(signature, std::string("RC-7\xC9\xFF\x80\x41"));
    EXPECT_TRUE(demo);
    EXPECT_TRUE(config.grantRefused);
    EXPECT_FALSE(config.driverOpen);
    EXPECT_FALSE(config.cable);

    ASSERT_TRUE(vport::parse("busy=forever", config, signature, demo, error));
    EXPECT_EQ(config.busyPolls, -1);

    for (const char* bad : {"busy=-1", "busy=x", "stuck=zz", "nackdata=-2", "size=300", "sig=12",
                            "port=0", "cable=2", "colour=red"}) {
        error.clear();
        EXPECT_FALSE(vport::parse(bad, config, signature, demo, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

/* Two threads on the model at once, both on the cable port's registers:
 * every access is counted and logged, none is lost or torn. */
TEST_F(Bus, ModelCountsAndLogsEveryAccessOfTwoThreadsAtOnce)
{
    const int perThread = 400000;
    std::atomic<int> ready{0};
    auto hammer = [&](bool writer) {
        ++ready;
        while (ready.load() < 2) {}
        for (int i = 0; i < perThread; ++i) {
            if (writer)
                vport::vportOut(0x378, 3);
            else
                vport::vportIn(0x379);
        }
    };
    std::thread writes(hammer, true);
    std::thread reads(hammer, false);
    writes.join();
    reads.join();
    EXPECT_EQ(vport::counters().dataWrites, static_cast<unsigned long>(perThread));
    EXPECT_EQ(vport::counters().statusReads, static_cast<unsigned long>(perThread));
    const std::string& log = vport::accessLog();
    EXPECT_EQ(log.size(), 2u * perThread);
    EXPECT_EQ(std::count(log.begin(), log.end(), '3'), perThread);
    EXPECT_EQ(std::count(log.begin(), log.end(), '.'), perThread);
}

TEST_F(Bus, EepromSeesAWriteThatMovesClockAndDataAtOnceAsARace)
{
    at24Cxx_set(0, 0); /* from the idle bus: which edge comes first is luck */
    EXPECT_EQ(vport::counters().racingWrites, 1u);
    vport::clearCounters();
}

} // namespace

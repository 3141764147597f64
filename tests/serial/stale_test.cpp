/* A reply is never paired with another request: after a block exchange that
 * failed because its reply came late, or because its request went out short,
 * the next transfer gets its own bytes, for every protocol variant. */
#include "bounded_call.h"
#include "serial_fixture.h"

using vserial::Layout;

namespace {

struct Variant {
    const char* name;
    vserial::DeviceConfig config;
};

// The memories hold at least 2048 bytes, so the furthest read of the read test, which ends 640
// bytes after the start, fits in each of them.
std::vector<Variant> variants()
{
    vserial::DeviceConfig marker = packetRemote(4, Layout::LengthPrefixed, "6PLUS1", 0x2000, 8192);
    marker.sizeMarker = true;
    return {
        {"packet_sig_a2", packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0x1000, 4096)},
        {"packet_sig_a4", packetRemote(4, Layout::SignatureFirst, "6REMOTE", 0x10000, 8192)},
        {"packet_len_a2", packetRemote(2, Layout::LengthPrefixed, "ALPHA1", 0x0000, 8192)},
        {"packet_len_a4", packetRemote(4, Layout::LengthPrefixed, "BETA22", 0x8000, 8192)},
        {"packet_marker_a4", marker},
        {"command_qx53", commandRemote(2, 'M', 0x0000, 4096)},
        {"command_qx52", commandRemote(3, 'S', 0x1000, 4096)},
        {"command_qx51", commandRemote(4, 'e', 0x0000, 2048)},
        {"command_original", commandRemote(5, 'M', 0x0400, 4096)},
    };
}

struct FaultCase {
    const char* name;
    vserial::Faults faults;
};

std::vector<FaultCase> faultCases()
{
    vserial::Faults late; /* the first reply comes after its read gave up */
    late.delay = vserial::Trigger::nth(1);
    late.delayMs = 150;
    // Copied after the trigger is set, so both cases delay the same reply and differ only in how
    // far it reaches into the calls that follow.
    vserial::Faults later = late;
    later.delayMs = 300;
    vserial::Faults cut; /* only 2 bytes of the first request go out */
    cut.shortWrite = vserial::Trigger::nth(1);
    cut.shortWriteTo = 2;
    return {{"late_150ms", late}, {"late_300ms", later}, {"request_cut_short", cut}};
}

struct StaleCase {
    Variant variant;
    FaultCase fault;
};

void PrintTo(const StaleCase& c, std::ostream* os)
{
    *os << c.variant.name << "/" << c.fault.name;
}

// Every variant meets every fault: 9 variants and 3 faults give 27 cases.
std::vector<StaleCase> staleCases()
{
    std::vector<StaleCase> cases;
    for (const Variant& v : variants())
        for (const FaultCase& f : faultCases())
            cases.push_back({v, f});
    return cases;
}

class StaleReply : public SerialTest, public ::testing::WithParamInterface<StaleCase> {
  protected:
    vserial::Device* remote = nullptr;
    // The base SetUp comes first because it resets the library state that the open then fills.
    // Faults are left to the test bodies, so the open runs on a healthy line; if it fails, the
    // fatal check keeps the body from running.
    void SetUp() override
    {
        SerialTest::SetUp();
        remote = add("/dev/ttyUSB0", GetParam().variant.config);
        ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    }
    // Turns a remote address into an index by taking off the start address: with a start of
    // 0x1000, 0x1100 is index 256. The range is not checked, so the caller must stay inside the
    // memory, and the remote must be open for the start address to be known.
    std::vector<uint8_t> memoryAt(int address, int length)
    {
        const std::vector<uint8_t> m = vserial::memory(remote);
        const size_t from = static_cast<size_t>(address - getRemoteEepromAddress());
        return std::vector<uint8_t>(m.begin() + from, m.begin() + from + length);
    }
};

TEST_P(StaleReply, NextReadGetsItsOwnBlock)
{
    const int start = getRemoteEepromAddress();
    // The three blocks lie 256 bytes apart and are 128 long, so they do not overlap, and a late
    // reply to the first read cannot pass for part of the second.
    std::vector<uint8_t> first(128), second(128), third(128);
    vserial::setFaults(remote, GetParam().fault.faults);
    int results[3] = {};

    const BoundedCall r = runBounded(
        [&] {
            results[0] = readRemote(start, first.data(), 128);
            results[1] = readRemote(start + 256, second.data(), 128);
            results[2] = readRemote(start + 512, third.data(), 128);
        },
        10.0, {remote});

    EXPECT_TRUE(r.finished);
    // The first read has to fail, otherwise the fault did not take effect and the later checks
    // would prove nothing.
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], 128);
    EXPECT_EQ(second, memoryAt(start + 256, 128)) << "the data of another block";
    EXPECT_EQ(results[2], 128);
    EXPECT_EQ(third, memoryAt(start + 512, 128));
}

TEST_P(StaleReply, NextWriteIsHeardAndDoneAndReadsBack)
{
    const int start = getRemoteEepromAddress();
    const int page = pageSize;
    // The seeds shift the two patterns by 26 (3 * 13 = 39 against 5 * 13 = 65), so they differ in
    // every byte and one cannot be mistaken for the other.
    const std::vector<uint8_t> lost = pattern(static_cast<size_t>(page), 3);
    const std::vector<uint8_t> data = pattern(static_cast<size_t>(page), 5);
    // Caps the read at 128 bytes: a page of 64 is read back whole, one of 256 only in its first
    // half. The full page is checked in the device's memory instead.
    const int readBack = page < 128 ? page : 128;
    std::vector<uint8_t> back(static_cast<size_t>(readBack));
    vserial::setFaults(remote, GetParam().fault.faults);
    int results[3] = {};

    const BoundedCall r = runBounded(
        [&] {
            results[0] = writeRemote(start, lost.data(), page);
            // One page is left free after the lost write. The remote may still carry that write
            // out, and it must not touch the page checked here.
            results[1] = writeRemote(start + 2 * page, data.data(), page);
            results[2] = readRemote(start + 2 * page, back.data(), readBack);
        },
        10.0, {remote});

    EXPECT_TRUE(r.finished);
    EXPECT_EQ(results[0], -1);
    EXPECT_EQ(results[1], page);
    EXPECT_EQ(results[2], readBack) << "a reply of the write is left over";
    EXPECT_EQ(memoryAt(start + 2 * page, page), data);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
}

INSTANTIATE_TEST_SUITE_P(Variants, StaleReply, ::testing::ValuesIn(staleCases()),
                         [](const auto& info) {
                             // Variant and fault together keep the names unique, as in
                             // packet_sig_a2_late_150ms.
                             return std::string(info.param.variant.name) + "_" +
                                    info.param.fault.name;
                         });

} // namespace

/* An adapter that stops draining its output: the remote no longer reads the
 * line and the pty's output queue is full, as after many unheard exchanges.
 * Writes must fail within a loose bound instead of blocking the caller, and
 * once the line drains again the next transfer goes through. */
#include "bounded_call.h"
#include "serial_fixture.h"

#include <errno.h>

using vserial::Layout;

namespace {

struct StallCase {
    const char* name;
    vserial::DeviceConfig config;
};

void PrintTo(const StallCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<StallCase> stallCases()
{
    vserial::DeviceConfig selectOnly = commandRemote(3, 'e');
    selectOnly.pollUnsupported = true; /* the wait falls back to select */
    return {
        {"command", commandRemote(2, 'M')},
        {"packet", packetRemote(4, Layout::SignatureFirst, "6REMOTE", 0x10000, 8192)},
        {"command_select", selectOnly},
    };
}

vserial::Faults stopReading(bool on)
{
    vserial::Faults faults;
    faults.stopReading = on;
    return faults;
}

class WriteStall : public SerialTest, public ::testing::WithParamInterface<StallCase> {
  protected:
    vserial::Device* remote = nullptr;
    void SetUp() override
    {
        SerialTest::SetUp();
        remote = add("/dev/ttyUSB0", GetParam().config);
        ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    }
};

TEST_P(WriteStall, WritesFailInsteadOfBlockingThenTheLineWorksAgain)
{
    const int start = getRemoteEepromAddress();
    const int page = pageSize > 0 ? pageSize : 128;
    const std::vector<uint8_t> lost = pattern(static_cast<size_t>(page), 7);
    const std::vector<uint8_t> data = pattern(static_cast<size_t>(page), 9);
    std::vector<uint8_t> back(static_cast<size_t>(page));

    vserial::setFaults(remote, stopReading(true));
    int stalled[3] = {};
    const BoundedCall r = runBounded(
        [&] {
            for (int& result : stalled)
                result = writeRemote(start, lost.data(), page);
        },
        20.0, {remote});
    ASSERT_TRUE(r.finished) << "a write blocked on the full line";
    for (int result : stalled)
        EXPECT_EQ(result, -1);

    vserial::setFaults(remote, stopReading(false));
    int written = 0, read = 0;
    const BoundedCall again = runBounded(
        [&] {
            written = writeRemote(start + page, data.data(), page);
            read = readRemote(start + page, back.data(), page);
        },
        10.0, {remote});
    ASSERT_TRUE(again.finished);
    EXPECT_EQ(written, page);
    EXPECT_EQ(read, page);
    EXPECT_EQ(back, data);
}

INSTANTIATE_TEST_SUITE_P(Remotes, WriteStall, ::testing::ValuesIn(stallCases()),
                         [](const auto& info) { return std::string(info.param.name); });

/* The line layer itself: nothing is written, the count says -1. */
TEST_F(SerialTest, WriteOnAFullLineFailsWithoutWriting)
{
    vserial::Device* port = add("/dev/ttyUSB0", silentPort());
    ASSERT_EQ(qx52Init(const_cast<char*>("/dev/ttyUSB0")), 1);
    vserial::setFaults(port, stopReading(true));
    const unsigned char request[4] = {'E', 0, 0, 0};
    int written = 0, result = 1, error = 0;

    const BoundedCall r = runBounded(
        [&] {
            result = WriteSerial(hSerial, request, sizeof request, &written);
            error = errno;
        },
        10.0, {port});

    ASSERT_TRUE(r.finished);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(written, -1);
    EXPECT_EQ(error, ETIMEDOUT);
}

} // namespace

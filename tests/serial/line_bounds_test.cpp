/* Lines that are slow without being silent, and an adapter that has stopped
 * taking data: no call waits on them without end. A reply that trickles in
 * just inside the tenth of a second of quiet makes a read fail within its
 * bound (never succeed with wrong bytes); a break is not asked of a kernel
 * that would first wait, without a limit, for output that never goes out;
 * a close does not wait 30 s for that output. Each call runs with a loose
 * bound and is freed by hanging up the line when it overruns. */
#include "bounded_call.h"
#include "serial_fixture.h"

using vserial::Layout;
using vserial::Trigger;

namespace {

struct TrickleCase {
    const char* name;
    vserial::DeviceConfig config;
    int length;
};

void PrintTo(const TrickleCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<TrickleCase> trickleCases()
{
    return {
        {"packet_128", packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0x1000, 4096), 128},
        {"packet_512", packetRemote(4, Layout::LengthPrefixed, "BETA22", 0x8000, 8192), 512},
        {"command_128", commandRemote(2, 'M', 0x0000, 4096), 128},
        {"command_512", commandRemote(4, 'e', 0x0000, 2048), 512},
    };
}

class Trickle : public OpenedRemoteTest, public ::testing::WithParamInterface<TrickleCase> {};

/* Every reply's bytes 90 ms apart: a read used to take the whole trickle
 * (12 s a block of 128) and succeed; now the block read ends at its bound
 * (0.75 s), the transfer fails out of step (3 s with the drain behind it),
 * and works again once the line is healthy and the trickle has ended. */
TEST_P(Trickle, ReadFailsWithinItsBoundAndTheRemoteComesBack)
{
    const TrickleCase& c = GetParam();
    open(c.config);
    const int start = getRemoteEepromAddress();
    vserial::Faults slow;
    slow.trickle = Trigger::always();
    slow.trickleMs = 90;
    vserial::setFaults(remote, slow);

    std::vector<uint8_t> bytes(static_cast<size_t>(c.length));
    int result = 0;
    const BoundedCall r =
        runBounded([&] { result = readRemote(start, bytes.data(), c.length); }, 10.0, {remote});
    ASSERT_TRUE(r.finished) << "the trickling read ran past 10 s";
    EXPECT_EQ(result, -1) << "a read slower than its bound must fail";

    vserial::setFaults(remote, {});
    std::vector<uint8_t> back(128);
    int again = -1;
    for (int attempt = 0; attempt < 3 && again != 128; ++attempt)
        again = readRemote(start, back.data(), 128);
    ASSERT_EQ(again, 128);
    const std::vector<uint8_t> memory = vserial::memory(remote);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), memory.begin()));
}

INSTANTIATE_TEST_SUITE_P(Remotes, Trickle, ::testing::ValuesIn(trickleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

vserial::Faults stuck(bool on)
{
    vserial::Faults faults;
    faults.stuckOutput = on;
    return faults;
}

/* The line layer itself: with a request stuck in the driver's queue, the
 * break fails at once instead of entering the kernel's wait. */
TEST_F(SerialTest, BreakOnAStuckAdapterFailsInsteadOfWaitingForTheOutput)
{
    vserial::Device* port = add("/dev/ttyUSB0", silentPort());
    ASSERT_EQ(qx52Init(const_cast<char*>("/dev/ttyUSB0")), 1);
    vserial::setFaults(port, stuck(true));
    const unsigned char request[4] = {0x00, 0x02, 0x51, 0x53};
    int written = 0;
    ASSERT_EQ(WriteSerial(hSerial, request, sizeof request, &written), 1);

    int result = 1, error = 0;
    std::string out;
    const BoundedCall r = runBounded(
        [&] {
            out = stdoutOf([&] {
                result = qx52EscapeComm(QX52_BREAK_ON);
                error = errno;
            });
        },
        10.0, {port});
    ASSERT_TRUE(r.finished) << "the break waited for output that never goes out";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_FALSE(vserial::breakOn(port));
    EXPECT_EQ(out, "EscapeCommFunction( 4 ) failed: " + std::string(strerror(ETIMEDOUT)) + "\n");

    /* the adapter drains again: the break goes out as before */
    vserial::setFaults(port, stuck(false));
    ASSERT_TRUE(vserial::waitIdle(port, 2000));
    EXPECT_EQ(qx52EscapeComm(QX52_BREAK_ON), 1);
    EXPECT_TRUE(vserial::breakOn(port));
    EXPECT_EQ(qx52EscapeComm(QX52_BREAK_OFF), 1);
}

/* A whole open whose wake sequences need a break (the third and the fourth
 * generation's) on an adapter stuck from the start: the open fails within
 * its bound, and the port opens once the adapter drains again. */
TEST_F(SerialTest, OpenOnAStuckAdapterEnds)
{
    vserial::Device* port = add("/dev/ttyUSB0", commandRemote(2, 'M'));
    vserial::setFaults(port, stuck(true));
    const char* opened = "";
    const BoundedCall r = runBounded([&] { opened = openRemote("/dev/ttyUSB0"); }, 40.0, {port});
    ASSERT_TRUE(r.finished) << "the open hung in a break";
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(hSerial, -1);

    vserial::setFaults(port, stuck(false));
    EXPECT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(getQX52InterfaceType(), 2);
}

/* closeRemote with a request stuck in the driver's queue: the close drops
 * it rather than wait the port's closing wait (30 s) for it. */
TEST_F(SerialTest, CloseOnAStuckAdapterDoesNotWaitForTheOutput)
{
    vserial::Device* port = add("/dev/ttyUSB0", commandRemote(3, 'S'));
    ASSERT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
    vserial::setFaults(port, stuck(true));
    std::vector<uint8_t> bytes(128);
    EXPECT_EQ(readRemote(0, bytes.data(), 128), -1);

    int result = -1;
    const BoundedCall r = runBounded([&] { result = closeRemote(); }, 10.0, {port});
    ASSERT_TRUE(r.finished) << "the close waited for the stuck output";
    EXPECT_EQ(result, 1);
    EXPECT_EQ(hSerial, -1);
    EXPECT_EQ(vserial::hostOpens(port), 0);
}

} // namespace

// The USB serial adapter model: replies held in 62-byte packets until one is
// full or the latency timer runs out, the timer at 1 ms under
// ASYNC_LOW_LATENCY, the tty layer's rules for TIOCGSERIAL/TIOCSSERIAL, and
// the latency_timer attribute. Packet times are the model's own schedule
// (computed from the byte times), so they are compared exactly.
#include "host.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/serial.h>

#include <cstring>
#include <fstream>

using namespace vstest;

namespace {

constexpr int64_t MS = 1000000;
const char* const PORT = "/dev/ttyUSB0";
const char* const ATTRIBUTE = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer";

class Adapter : public ::testing::Test {
  protected:
    void TearDown() override
    {
        host.reset();
        vserial::removeAll();
    }

    // A packet remote behind an adapter, woken and communicating.
    void start(bool pacing, int timerMs = 16)
    {
        vserial::DeviceConfig c;
        c.kind = vserial::Kind::Packet;
        c.adapter = true;
        c.latencyTimerMs = timerMs;
        c.pacing = pacing;
        c.memStart = 0;
        c.memSize = 4096;
        std::string error;
        dev = vserial::addDevice(PORT, c, &error);
        ASSERT_NE(dev, nullptr) << error;
        host = std::make_unique<Host>(PORT);
        ASSERT_TRUE(host->configure());
        ASSERT_TRUE(host->run(packetWake()));
        ASSERT_EQ(host->exchange({0x00, 0x02, 0x51, 0x53}, 4).size(), 4u);
    }

    // One 128-byte read (a 132-byte reply): the packets that carried it.
    std::vector<vserial::Event> readPackets()
    {
        vserial::clearLog(dev);
        Bytes request{0x00, 0x06, 0x01, 0x00, 0x80, 0x00, 0x80};
        EXPECT_EQ(host->exchange(withCheck(request), 132).size(), 132u);
        EXPECT_TRUE(vserial::waitIdle(dev, 2000));
        std::vector<vserial::Event> packets;
        for (const vserial::Event& e : vserial::events(dev))
            if (e.kind == vserial::Event::Kind::UsbPacket)
                packets.push_back(e);
        return packets;
    }

    int setLowLatency(bool on)
    {
        struct serial_struct info;
        if (ioctl(host->fd, TIOCGSERIAL, &info) != 0)
            return errno;
        info.flags = on ? (info.flags | ASYNC_LOW_LATENCY) : (info.flags & ~ASYNC_LOW_LATENCY);
        return ioctl(host->fd, TIOCSSERIAL, &info) == 0 ? 0 : errno;
    }

    vserial::Device* dev = nullptr;
    std::unique_ptr<Host> host;
};

std::string attribute()
{
    std::ifstream in(ATTRIBUTE);
    std::string line;
    std::getline(in, line);
    return in ? line : "(unreadable)";
}

std::vector<size_t> sizes(const std::vector<vserial::Event>& packets)
{
    std::vector<size_t> out;
    for (const vserial::Event& e : packets)
        out.push_back(e.bytes.size());
    return out;
}

// Full packets leave as their last byte comes off the line; the rest waits
// for the timer, which runs from the packet before it. At 38400 baud a
// 16 ms timer runs out before 62 bytes have come, so there the timer alone
// cuts the reply; ASYNC_LOW_LATENCY makes it 1 ms.
TEST_F(Adapter, RepliesLeaveInFullPacketsOrWhenTheTimerRunsOut)
{
    struct Case {
        bool pacing;
        int timerMs;
        bool lowLatency;
        std::vector<size_t> sizes; /* empty: cut by the timer alone */
    };
    const Case cases[] = {
        {false, 16, false, {62, 62, 8}},
        {false, 16, true, {62, 62, 8}},
        {true, 255, false, {62, 62, 8}},
        {true, 16, false, {}},
        {true, 16, true, {}},
    };
    const double byteNs = vserial::BYTE_TIME_US_38400_8N2 * 1000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pacing ? "paced" : "unpaced") + " timer " +
                     std::to_string(c.timerMs) + (c.lowLatency ? " low latency" : ""));
        start(c.pacing, c.timerMs);
        ASSERT_EQ(setLowLatency(c.lowLatency), 0);
        const int timerMs = c.lowLatency ? 1 : c.timerMs;
        EXPECT_EQ(attribute(), std::to_string(timerMs));
        EXPECT_EQ(vserial::latencyTimerMs(dev), timerMs);
        std::vector<vserial::Event> p = readPackets();
        ASSERT_GE(p.size(), 3u);
        size_t total = 0;
        for (size_t k = 0; k < p.size(); ++k) {
            total += p[k].bytes.size();
            EXPECT_LE(p[k].bytes.size(), 62u);
            if (k > 0 && c.sizes.empty())
                EXPECT_EQ(p[k].timeNs - p[k - 1].timeNs, timerMs * MS) << k;
        }
        EXPECT_EQ(total, 132u);
        if (!c.sizes.empty()) {
            EXPECT_EQ(sizes(p), c.sizes);
            EXPECT_NEAR(static_cast<double>(p[1].timeNs - p[0].timeNs), c.pacing ? 62 * byteNs : 0,
                        2);
            EXPECT_EQ(p[2].timeNs - p[1].timeNs, timerMs * MS);
        }
        TearDown();
    }
}

// A short reply waits for the timer even when it is the only traffic: the
// timer keeps running while the chip has nothing to send.
TEST_F(Adapter, AShortReplyWaitsAtMostOneTimerPeriod)
{
    start(false);
    vserial::clearLog(dev);
    ASSERT_EQ(host->exchange({0x00, 0x02, 0x50, 0x52}, 8).size(), 8u);
    ASSERT_TRUE(vserial::waitIdle(dev, 2000));
    int64_t sent = 0, packet = 0;
    for (const vserial::Event& e : vserial::events(dev)) {
        if (e.kind == vserial::Event::Kind::RemoteBytes)
            sent = e.timeNs;
        if (e.kind == vserial::Event::Kind::UsbPacket)
            packet = e.timeNs;
    }
    ASSERT_GT(sent, 0);
    EXPECT_GE(packet, sent - 1 * MS); /* logged a moment after the byte times it carries */
    EXPECT_LE(packet, sent + 16 * MS);
}

// TIOCGSERIAL and TIOCSSERIAL as the tty layer and a USB serial driver answer
// an unprivileged caller, and the knobs that refuse them.
TEST_F(Adapter, SerialCallsFollowTheTtyRules)
{
    start(false);
    struct serial_struct info;
    ASSERT_EQ(ioctl(host->fd, TIOCGSERIAL, &info), 0);
    EXPECT_EQ(info.flags, 0);
    EXPECT_EQ(info.close_delay, 50);
    struct serial_struct asked = info;
    asked.flags |= ASYNC_SKIP_TEST; /* not a user flag */
    EXPECT_EQ(ioctl(host->fd, TIOCSSERIAL, &asked), -1);
    EXPECT_EQ(errno, EPERM);
    struct serial_struct fresh = {}; /* built from nothing: the close delay changes */
    fresh.flags = ASYNC_LOW_LATENCY;
    EXPECT_EQ(ioctl(host->fd, TIOCSSERIAL, &fresh), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(vserial::serialFlags(dev), 0);
    EXPECT_EQ(setLowLatency(true), 0);
    EXPECT_EQ(vserial::serialFlags(dev), ASYNC_LOW_LATENCY);
    unsigned long latencyUs = 1;
    EXPECT_EQ(ioctl(host->fd, 0x80085400UL, &latencyUs), 0);
    std::vector<std::string> log = vserial::transcript(dev);
    EXPECT_EQ(std::count(log.begin(), log.end(), "serial flags 0x40 (refused)"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "low latency on (refused)"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "low latency on"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "data latency 1 us"), 1);
    vserial::hangUp(dev);
    EXPECT_EQ(setLowLatency(false), EIO);
}

TEST_F(Adapter, KnobsRefuseTheCallsAsDriversDo)
{
    struct Case {
        const char* text;
        int getErrno, setErrno; /* 0: the call works */
    };
    const Case cases[] = {
        {"/dev/ttyUSB0=silent", ENOTTY, ENOTTY}, /* a plain line answers as its pty */
        {"/dev/ttyUSB0=silent,adapter=1", 0, 0},
        {"/dev/ttyUSB0=silent,adapter=1,serialcalls=enotty", ENOTTY, ENOTTY},
        {"/dev/ttyUSB0=silent,adapter=1,serialcalls=einval", EINVAL, EINVAL},
        {"/dev/ttyUSB0=silent,adapter=1,serialcalls=eperm", 0, EPERM},
        {"/dev/ttyS0=silent,serialcalls=ok", 0, 0}, /* a UART's driver */
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        ASSERT_TRUE(vserial::configure(c.text, &error)) << error;
        std::string name(c.text, std::strchr(c.text, '=') - c.text);
        Host h(name);
        ASSERT_TRUE(h.ok());
        struct serial_struct info = {};
        const int got = ioctl(h.fd, TIOCGSERIAL, &info) == 0 ? 0 : errno;
        EXPECT_EQ(got, c.getErrno);
        info.flags |= ASYNC_LOW_LATENCY;
        if (got == 0)
            EXPECT_EQ(ioctl(h.fd, TIOCSSERIAL, &info) == 0 ? 0 : errno, c.setErrno);
        h.closeNow();
        vserial::removeAll();
    }
}

// The attribute shows the timer in effect, is read-only, and exists only
// for virtual adapters: a real adapter's is hidden like its device.
TEST_F(Adapter, LatencyAttributeOfVirtualAdaptersOnly)
{
    std::string error;
    ASSERT_TRUE(vserial::configure("/dev/ttyUSB0=packet,latency=4,lowlatency=0;/dev/ttyUSB1=silent",
                                   &error))
        << error;
    EXPECT_EQ(attribute(), "4");
    EXPECT_EQ(::open(ATTRIBUTE, O_WRONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EACCES);
    for (const char* hidden : {"/sys/bus/usb-serial/devices/ttyUSB1/latency_timer",
                               "/sys/bus/usb-serial/devices/ttyUSB7/latency_timer"}) {
        EXPECT_EQ(::open(hidden, O_RDONLY | O_CLOEXEC), -1) << hidden;
        EXPECT_EQ(errno, ENOENT);
    }
    vserial::removeAll();
    ASSERT_TRUE(vserial::configure("/dev/ttyUSB0=silent,latency=9,lowlatency=1", &error)) << error;
    EXPECT_EQ(attribute(), "1");
    EXPECT_FALSE(vserial::configure("/dev/ttyUSB1=silent,latency=0", &error));
    EXPECT_FALSE(vserial::configure("/dev/ttyUSB1=silent,serialcalls=maybe", &error));
}

} // namespace

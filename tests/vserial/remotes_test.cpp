// The virtual remotes at the byte level: which line sequences wake them, the
// command and packet protocols, flash versus EEPROM memory, the reply fault
// knobs and the framing rule.
#include "host.h"

#include <errno.h>
#include <gtest/gtest.h>

using namespace vstest;

namespace {

constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;

class Remotes : public ::testing::Test {
  protected:
    void TearDown() override
    {
        vserial::removeAll();
    }

    vserial::Device* add(const vserial::DeviceConfig& c, const std::string& path = "/dev/ttyUSB0")
    {
        std::string error;
        vserial::Device* dev = vserial::addDevice(path, c, &error);
        EXPECT_NE(dev, nullptr) << error;
        return dev;
    }

    static std::vector<std::string> sequences(const vserial::Device* dev)
    {
        std::vector<std::string> out;
        for (const std::string& line : vserial::transcript(dev))
            if (line.rfind("seq ", 0) == 0)
                out.push_back(line.substr(4));
        return out;
    }
};

vserial::DeviceConfig command(int wake, char identity = 'M')
{
    vserial::DeviceConfig c;
    c.kind = vserial::Kind::Command;
    c.wake = wake;
    c.identity = identity;
    return c;
}

vserial::DeviceConfig packet(int adrLen = 2,
                             vserial::Layout layout = vserial::Layout::SignatureFirst)
{
    vserial::DeviceConfig c;
    c.kind = vserial::Kind::Packet;
    c.adrLen = adrLen;
    c.layout = layout;
    return c;
}

// ---- sequences --------------------------------------------------------------

// The library's probe order on one port: the packet pulse, then the four wake
// sequences. Each is recognised once, in order, and nothing else is.
TEST_F(Remotes, RecognisesTheProbeOrderExactly)
{
    vserial::Device* dev = add({});
    Host h("/dev/ttyUSB0");
    ASSERT_TRUE(h.configure());
    ASSERT_TRUE(h.run(packetWake()));
    ASSERT_TRUE(h.line(0));
    for (int code = 2; code <= 5; ++code) {
        ASSERT_TRUE(h.run(wakeSequence(code)));
        h.send({'E'});
        h.recv(1, 100); // the library's test read: a tenth of a second of silence
    }
    EXPECT_EQ(sequences(dev), (std::vector<std::string>{"packet-wake", "qx53Connect", "qx52Connect",
                                                        "qx51Connect", "qx52OriginalConnect"}));
}

TEST_F(Remotes, RecognisesResetsAndIgnoresSequencesWithoutTheirWaits)
{
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> expected;
    };
    auto squeeze = [](std::vector<Step> s) {
        for (Step& step : s)
            if (step.code < 0)
                step.waitMs = 0;
        return s;
    };
    const Case cases[] = {
        {"reset of 2..4", resetSequence(2), {"reset-dtr"}},
        {"reset of 5", resetSequence(5), {"reset-rts"}},
        {"qx53 without waits", squeeze(wakeSequence(2)), {}},
        {"qx51 without waits", squeeze(wakeSequence(4)), {}},
        {"original without waits", squeeze(wakeSequence(5)), {}},
        {"packet pulse without waits", squeeze(packetWake()), {}},
        // DTR raised before the break: not the qx53 order, only a DTR pulse.
        {"qx53 steps swapped",
         {{0, 0}, {5, 0}, {-1, 100}, {3, 0}, {-1, 10}, {2, 0}, {4, 0}, {-1, 100}, {5, 0}, {-1, 10}},
         {"reset-dtr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vserial::Device* dev = add({});
        Host h("/dev/ttyUSB0");
        ASSERT_TRUE(h.line(1)); // RTS off: no long RTS span from the open
        vserial::clearLog(dev);
        ASSERT_TRUE(h.run(c.steps));
        EXPECT_EQ(sequences(dev), c.expected);
        h.closeNow();
        vserial::removeAll();
    }
}

// ---- command protocol -------------------------------------------------------

// A command remote answers the test only after its own wake sequence, and
// falls back to normal mode with its reset sequence.
TEST_F(Remotes, CommandRemoteWakesOnlyOnItsOwnSequence)
{
    for (int wake = 2; wake <= 5; ++wake) {
        SCOPED_TRACE(wake);
        vserial::Device* dev = add(command(wake));
        Host h("/dev/ttyUSB0");
        ASSERT_TRUE(h.configure());
        ASSERT_TRUE(h.run(packetWake()));
        h.send({0x00, 0x02, 0x51, 0x53}); // a packet start: a command remote ignores it
        EXPECT_TRUE(h.recv(4, 100).empty());
        ASSERT_TRUE(h.line(0));
        for (int code = 2; code <= 5; ++code) {
            ASSERT_TRUE(h.run(wakeSequence(code)));
            tcflush(h.fd, TCIFLUSH);
            Bytes reply = h.exchange({'E'}, 1, 100);
            EXPECT_EQ(reply, code >= wake ? Bytes{ACK} : Bytes{}) << "after sequence " << code;
        }
        ASSERT_TRUE(h.run(resetSequence(wake)));
        EXPECT_FALSE(vserial::awake(dev));
        EXPECT_TRUE(h.exchange({'E'}, 1, 100).empty());
        h.closeNow();
        vserial::removeAll();
    }
}

struct Woken {
    vserial::Device* dev;
    std::unique_ptr<Host> host;
};

Woken wakeCommand(const vserial::DeviceConfig& c)
{
    Woken w{vserial::addDevice("/dev/ttyUSB0", c), std::make_unique<Host>("/dev/ttyUSB0")};
    EXPECT_TRUE(w.host->configure());
    EXPECT_TRUE(w.host->run(wakeSequence(c.wake)));
    EXPECT_TRUE(vserial::awake(w.dev));
    return w;
}

TEST_F(Remotes, CommandIdentityAndVersionCarryCheckBytes)
{
    struct Case {
        char identity;
        uint32_t start, size;
        Bytes version;
    };
    const Case cases[] = {
        {'M', 0x1000, 8192, {0x40, 0x10, 0x00, 0x01}},
        {'S', 0x0000, 4096, {0x20, 0x00, 0x00, 0x01}},
        {'e', 0x0200, 2048, {0x10, 0x02, 0x00, 0x01}},
        {'X', 0x0000, 32640, {0xFF, 0x00, 0x00, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        vserial::DeviceConfig cfg = command(3, c.identity);
        cfg.memStart = c.start;
        cfg.memSize = c.size;
        Woken w = wakeCommand(cfg);
        EXPECT_EQ(w.host->exchange({'I'}, 20),
                  withCheck({static_cast<uint8_t>(c.identity), 'V', 'R', 'C'}));
        EXPECT_EQ(w.host->exchange({'V'}, 20), withCheck(c.version));
        w.host.reset();
        vserial::removeAll();
    }
}

TEST_F(Remotes, CommandReadReplyIsFramedAndChecked)
{
    vserial::DeviceConfig c = command(2, 'S');
    c.memStart = 0x0100;
    c.image = {0x12, 0xED, 'A', 'B', 'C'};
    Woken w = wakeCommand(c);
    Bytes reply = w.host->exchange(withCheck({'R', 0x01, 0x00, 5}), 7);
    EXPECT_EQ(reply, (Bytes{'r', 0x12, 0xED, 'A', 'B', 'C',
                            static_cast<uint8_t>(0x12 ^ 0xED ^ 'A' ^ 'B' ^ 'C' ^ 'r')}));
    // An all-erased block reads with check byte 0x72 XOR its 0xFF bytes.
    EXPECT_EQ(w.host->exchange(withCheck({'R', 0x01, 0x10, 2}), 4), (Bytes{'r', 0xFF, 0xFF, 0x72}));
    // A wrong request check byte, and a read beyond the memory, are refused.
    EXPECT_EQ(w.host->exchange({'R', 0x01, 0x00, 5, 0x00}, 7), Bytes{NAK});
    EXPECT_EQ(w.host->exchange(withCheck({'R', 0x10, 0xFF, 2}), 4),
              Bytes{NAK}); // 0x10FF..0x1100 ends past 0x1100
    EXPECT_EQ(w.host->exchange(withCheck({'R', 0x00, 0xFF, 2}), 4), Bytes{NAK}); // below the start
    vserial::Counters n = vserial::counters(w.dev);
    EXPECT_EQ(n.reads, 2);
    std::vector<vserial::Command> log = vserial::commands(w.dev);
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].address, 0x0100u);
    EXPECT_EQ(log[0].count, 5u);
    EXPECT_TRUE(log[0].ok);
    EXPECT_FALSE(log[2].ok);
}

// Flash pages read 0xFF after an erase and a write only clears bits; an
// EEPROM byte takes the value written.
TEST_F(Remotes, FlashAndEepromWriteSemantics)
{
    struct Case {
        char identity;
        uint32_t page;
        bool flash;
    };
    for (const Case& c : {Case{'M', 512, true}, Case{'S', 128, true}, Case{'e', 1, false}}) {
        SCOPED_TRACE(c.identity);
        vserial::DeviceConfig cfg = command(4, c.identity);
        cfg.image.assign(1024, 0xF0);
        Woken w = wakeCommand(cfg);
        EXPECT_EQ(vserial::pageSize(w.dev), c.page);
        // Write 0x0F over 0xF0 without erasing: flash gives 0x00 (damage), EEPROM 0x0F.
        EXPECT_EQ(w.host->exchange(withCheck({'S', 0x00, 0x00, 2, 0x0F, 0x0F}), 1), Bytes{ACK});
        std::vector<uint8_t> mem = vserial::memory(w.dev);
        EXPECT_EQ(mem[0], c.flash ? 0x00 : 0x0F);
        EXPECT_EQ(mem[2], 0xF0);
        // Erase the page holding address 1: a flash page becomes 0xFF, EEPROM is untouched.
        EXPECT_EQ(w.host->exchange(withCheck({'C', 0x00, 0x01, 0x00, 0x01}), 1), Bytes{ACK});
        mem = vserial::memory(w.dev);
        if (c.flash) {
            EXPECT_EQ(std::count(mem.begin(), mem.begin() + c.page, 0xFF),
                      static_cast<long>(c.page));
            EXPECT_EQ(mem[c.page], 0xF0);
        } else {
            EXPECT_EQ(mem[0], 0x0F);
        }
        EXPECT_EQ(w.host->exchange(withCheck({'S', 0x00, 0x00, 1, 0x5A}), 1), Bytes{ACK});
        EXPECT_EQ(vserial::memory(w.dev)[0], 0x5A);
        // A write with a wrong check byte changes nothing.
        EXPECT_EQ(w.host->exchange({'S', 0x00, 0x00, 1, 0x00, 0x00}, 1), Bytes{NAK});
        EXPECT_EQ(vserial::memory(w.dev)[0], 0x5A);
        vserial::Counters n = vserial::counters(w.dev);
        EXPECT_EQ(n.writes, 2);
        EXPECT_EQ(n.erases, 1);
        w.host.reset();
        vserial::removeAll();
    }
}

// ---- packet protocol --------------------------------------------------------

struct Talking {
    vserial::Device* dev;
    std::unique_ptr<Host> host;
};

Bytes okReply(Bytes data = {})
{
    Bytes out{static_cast<uint8_t>((data.size() + 2) >> 8), static_cast<uint8_t>(data.size() + 2),
              0x00};
    out.insert(out.end(), data.begin(), data.end());
    return withCheck(out);
}

Bytes readFrame(int width, uint32_t address, uint16_t count)
{
    Bytes f{0x00, static_cast<uint8_t>(width + 4), 0x01};
    for (int k = width - 1; k >= 0; --k)
        f.push_back(static_cast<uint8_t>(address >> (8 * k)));
    f.push_back(static_cast<uint8_t>(count >> 8));
    f.push_back(static_cast<uint8_t>(count));
    return withCheck(f);
}

Talking startPacket(const vserial::DeviceConfig& c)
{
    Talking t{vserial::addDevice("/dev/ttyUSB0", c), std::make_unique<Host>("/dev/ttyUSB0")};
    EXPECT_TRUE(t.host->configure());
    EXPECT_TRUE(t.host->run(packetWake()));
    EXPECT_EQ(t.host->exchange({0x00, 0x02, 0x51, 0x53}, 4), okReply());
    return t;
}

TEST_F(Remotes, PacketRemoteAnswersOnlyAfterTheRtsPulseAndUntilStop)
{
    vserial::Device* dev = add(packet());
    Host h("/dev/ttyUSB0");
    ASSERT_TRUE(h.configure());
    ASSERT_TRUE(h.line(1));
    EXPECT_TRUE(h.exchange({0x00, 0x02, 0x51, 0x53}, 4, 100).empty());
    ASSERT_TRUE(h.run(packetWake()));
    EXPECT_TRUE(h.exchange({0x00, 0x02, 0x50, 0x52}, 8, 100)
                    .empty()); // only the start request is heard first
    EXPECT_EQ(h.exchange({0x00, 0x02, 0x51, 0x53}, 4), okReply());
    EXPECT_TRUE(vserial::awake(dev));
    EXPECT_EQ(h.exchange({0x00, 0x02, 0x52, 0x50}, 4), okReply());
    EXPECT_FALSE(vserial::awake(dev));
    EXPECT_TRUE(h.exchange({0x00, 0x02, 0x51, 0x53}, 4, 100).empty());
}

TEST_F(Remotes, PacketInformationAddressReplyFollowsTheAddressWidth)
{
    for (int width : {2, 4}) {
        SCOPED_TRACE(width);
        vserial::DeviceConfig c = packet(width);
        c.infoAddress = width == 2 ? 0xF000 : 0x00100000;
        Talking t = startPacket(c);
        Bytes address = width == 2 ? Bytes{0xF0, 0x00} : Bytes{0x00, 0x10, 0x00, 0x00};
        Bytes data{0x00, 0x00};
        data.insert(data.end(), address.begin(), address.end());
        Bytes reply = t.host->exchange({0x00, 0x02, 0x50, 0x52}, 16);
        EXPECT_EQ(reply, okReply(data));
        EXPECT_EQ(reply[1], width == 2 ? 6 : 8);
        t.host.reset();
        vserial::removeAll();
    }
}

TEST_F(Remotes, PacketSignatureFirstBlock)
{
    for (int width : {2, 4}) {
        SCOPED_TRACE(width);
        vserial::DeviceConfig c = packet(width);
        c.signature = "3ABC remote";
        c.memStart = 0x1000;
        c.memSize = 0x1000;
        c.infoValues[0] = 0xAB;
        Talking t = startPacket(c);
        uint32_t info = width == 2 ? 0xFF00 : 0x000F0000;
        Bytes reply = t.host->exchange(readFrame(width, info, width == 2 ? 44 : 64), 200);
        ASSERT_EQ(reply.size(), (width == 2 ? 44u : 64u) + 4);
        EXPECT_EQ(reply.back(), xorOf(reply, 0, reply.size() - 1));
        const uint8_t* d = reply.data() + 3;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d)), "3ABC remote");
        auto value = [&](int v) {
            uint32_t x = 0;
            for (int k = 0; k < width; ++k)
                x = (x << 8) | d[26 + v * width + k];
            return x;
        };
        EXPECT_EQ(value(0), 0xABu);
        EXPECT_EQ(value(4), 0x1000u);
        EXPECT_EQ(value(5), 0x1FFFu);
        EXPECT_EQ(vserial::pageSize(t.dev), 128u);
        t.host.reset();
        vserial::removeAll();
    }
}

TEST_F(Remotes, PacketLengthPrefixedBlockAndSizeBlock)
{
    struct Case {
        int width;
        bool marker;
        size_t sizeAt, startAt;
        int startWidth;
    };
    for (const Case& k : {Case{2, false, 72, 50, 2}, Case{4, false, 80, 56, 4},
                          Case{2, true, 72, 47, 4}, Case{4, true, 80, 51, 4}}) {
        SCOPED_TRACE(std::to_string(k.width) + (k.marker ? " marker" : ""));
        vserial::DeviceConfig c = packet(k.width, vserial::Layout::LengthPrefixed);
        c.signature = "6QX614";
        c.memStart = 0x2000;
        c.memSize = 0x3000;
        c.sizeMarker = k.marker;
        Talking t = startPacket(c);
        uint32_t info = k.width == 2 ? 0xFF00 : 0x000F0000;
        Bytes probe = t.host->exchange(readFrame(k.width, info, 6), 10);
        ASSERT_EQ(probe.size(), 10u);
        EXPECT_EQ(probe[3 + 2], 0); // d[2], d[3] zero: the length-prefixed layout
        EXPECT_EQ(probe[3 + 3], 0);
        uint32_t length = (probe[3 + 4] << 8) | probe[3 + 5];
        EXPECT_EQ(length, k.width == 2 ? 76u : 84u);
        Bytes block =
            t.host->exchange(readFrame(k.width, info, static_cast<uint16_t>(length)), length + 4);
        ASSERT_EQ(block.size(), length + 4);
        const uint8_t* d = block.data() + 3;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d + 6), 6), "6QX614");
        auto be = [&](size_t at, int n) {
            uint32_t x = 0;
            for (int i = 0; i < n; ++i)
                x = (x << 8) | d[at + i];
            return x;
        };
        EXPECT_EQ(be(k.sizeAt, 4), k.marker ? 0xFFFFFFFFu : 0x3000u);
        EXPECT_EQ(be(k.startAt, k.startWidth), 0x2000u);
        if (k.marker) {
            // The size block at the first address, read with a 4-byte address whatever the width.
            Bytes size = t.host->exchange(readFrame(4, 0x2000, 6), 10);
            EXPECT_EQ(size, okReply({0x00, 0x00, 0x00, 0x00, 0x30, 0x00}));
        }
        t.host.reset();
        vserial::removeAll();
    }
}

TEST_F(Remotes, PacketEraseWriteRead)
{
    for (int width : {2, 4}) {
        SCOPED_TRACE(width);
        vserial::DeviceConfig c = packet(width);
        c.memStart = 0x1000;
        c.memSize = 0x1000;
        c.image.assign(0x1000, 0x0F);
        Talking t = startPacket(c);
        auto addr = [&](Bytes& f, uint32_t a) {
            for (int k = width - 1; k >= 0; --k)
                f.push_back(static_cast<uint8_t>(a >> (8 * k)));
        };
        // Write 0xF0 without an erase: flash keeps only the common bits.
        Bytes w{0x00, static_cast<uint8_t>(2 + width + 4), 0x02};
        addr(w, 0x1000);
        w.insert(w.end(), {0xF0, 0xF0, 0xF0, 0xF0});
        EXPECT_EQ(t.host->exchange(withCheck(w), 4), okReply());
        EXPECT_EQ(vserial::memory(t.dev)[0], 0x00);
        // Erase 0x1000..0x11FF (one 512-byte page), then write again.
        Bytes e{0x00, static_cast<uint8_t>(2 + 2 * width), 0x03};
        addr(e, 0x1000);
        addr(e, 0x11FF);
        EXPECT_EQ(t.host->exchange(withCheck(e), 4), okReply());
        std::vector<uint8_t> mem = vserial::memory(t.dev);
        EXPECT_EQ(std::count(mem.begin(), mem.begin() + 512, 0xFF), 512);
        EXPECT_EQ(mem[512], 0x0F);
        EXPECT_EQ(t.host->exchange(withCheck(w), 4), okReply());
        EXPECT_EQ(t.host->exchange(readFrame(width, 0x1000, 5), 9),
                  okReply({0xF0, 0xF0, 0xF0, 0xF0, 0xFF}));
        // Outside the memory, and with a wrong check byte: failure replies, nothing changes.
        Bytes failed = t.host->exchange(readFrame(width, 0x1FFE, 4), 8);
        EXPECT_EQ(failed, withCheck({0x00, 0x02, 0x01}));
        Bytes badCheck = withCheck(w);
        badCheck.back() ^= 0xFF;
        badCheck[3 + width] = 0x00;
        EXPECT_EQ(t.host->exchange(badCheck, 4), withCheck({0x00, 0x02, 0x02}));
        EXPECT_EQ(vserial::memory(t.dev)[0], 0xF0);
        vserial::Counters n = vserial::counters(t.dev);
        EXPECT_EQ(n.writes, 2);
        EXPECT_EQ(n.erases, 1);
        EXPECT_EQ(n.reads, 1);
        t.host.reset();
        vserial::removeAll();
    }
}

TEST_F(Remotes, TwoByteReadsAreRefusedByAFourByteRemote)
{
    Talking t = startPacket(packet(4));
    EXPECT_EQ(t.host->exchange(readFrame(2, 0x0000, 4), 8), withCheck({0x00, 0x02, 0x03}));
}

// ---- fault knobs ------------------------------------------------------------

TEST_F(Remotes, ReplyFaultKnobs)
{
    vserial::DeviceConfig c = command(2, 'e');
    c.image = {1, 2, 3, 4};
    const Bytes read4 = withCheck({'R', 0x00, 0x00, 4});
    const Bytes good{'r', 1, 2, 3, 4, static_cast<uint8_t>('r' ^ 1 ^ 2 ^ 3 ^ 4)};
    struct Case {
        const char* name;
        vserial::Faults faults;
        std::vector<Bytes> replies; // to four reads
    };
    vserial::Faults corrupt2, truncate, failAll, delayed;
    corrupt2.corruptCheck = vserial::Trigger::nth(2);
    truncate.truncate = vserial::Trigger::from(3);
    truncate.truncateTo = 2;
    failAll.failStatus = vserial::Trigger::always();
    delayed.delay = vserial::Trigger::nth(1);
    delayed.delayMs = 400;
    Bytes bad = good;
    bad.back() ^= 0x01;
    const Case cases[] = {
        {"corrupt the 2nd", corrupt2, {good, bad, good, good}},
        {"truncate from the 3rd", truncate, {good, good, {'r', 1}, {'r', 1}}},
        {"fail all", failAll, {{NAK}, {NAK}, {NAK}, {NAK}}},
        {"delay the 1st", delayed, {{}, good, good, good}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Woken w = wakeCommand(c);
        vserial::setFaults(w.dev, k.faults);
        for (size_t i = 0; i < k.replies.size(); ++i) {
            Bytes reply = w.host->exchange(read4, 6, 100);
            EXPECT_EQ(reply, k.replies[i]) << "reply " << i + 1;
            if (k.faults.delay.first && i == 0) {
                EXPECT_EQ(w.host->recv(6, 2000), good); // it does come, late
            }
        }
        w.host.reset();
        vserial::removeAll();
    }
}

TEST_F(Remotes, FailStatusChangesNoMemory)
{
    vserial::DeviceConfig p = packet();
    Talking t = startPacket(p);
    vserial::Faults f;
    f.failStatus = vserial::Trigger::always();
    vserial::setFaults(t.dev, f);
    std::vector<uint8_t> before = vserial::memory(t.dev);
    EXPECT_EQ(t.host->exchange(withCheck({0x00, 0x06, 0x03, 0x00, 0x00, 0x01, 0xFF}), 4),
              withCheck({0x00, 0x02, 0x01}));
    EXPECT_EQ(t.host->exchange(withCheck({0x00, 0x05, 0x02, 0x00, 0x00, 0x00}), 4),
              withCheck({0x00, 0x02, 0x01}));
    EXPECT_EQ(vserial::memory(t.dev), before);
    EXPECT_EQ(vserial::counters(t.dev).erases, 0);
}

TEST_F(Remotes, VanishingAdapterFailsReadsAndOpens)
{
    vserial::DeviceConfig c = command(2, 'M');
    Woken w = wakeCommand(c);
    vserial::Faults f;
    f.vanishAfterBytes = 3;
    vserial::setFaults(w.dev, f);
    Bytes part = w.host->exchange(withCheck({'R', 0x00, 0x00, 16}), 18, 300);
    EXPECT_EQ(part, (Bytes{'r', 0x12, 0xED}));
    uint8_t b;
    EXPECT_EQ(::read(w.host->fd, &b, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::write(w.host->fd, "E", 1), -1);
    int bits;
    EXPECT_EQ(ioctl(w.host->fd, TIOCMGET, &bits), -1);
    EXPECT_EQ(::open("/dev/ttyUSB0", O_RDWR | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(vserial::transcript(w.dev).back(), "hangup");
}

/* Pulled between calls: armed by the remote's first byte, the hang-up waits
 * for a quiet line, and exchanges closer together than the wait keep it off. */
TEST_F(Remotes, AdapterPulledOnAQuietLine)
{
    Woken w = wakeCommand(command(2, 'M'));
    vserial::Faults f;
    f.vanishIdleMs = 150;
    vserial::setFaults(w.dev, f);
    usleep(300 * 1000); /* nothing sent yet: not armed */
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(w.host->exchange({'E'}, 1), Bytes{ACK}) << "exchange " << k + 1;
        usleep(50 * 1000);
    }
    EXPECT_NE(vserial::transcript(w.dev).back(), "hangup");
    bool hungUp = false;
    for (int k = 0; k < 200 && !hungUp; ++k) {
        usleep(10 * 1000);
        hungUp = vserial::transcript(w.dev).back() == "hangup";
    }
    ASSERT_TRUE(hungUp);
    int bits;
    EXPECT_EQ(ioctl(w.host->fd, TIOCMGET, &bits), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::write(w.host->fd, "E", 1), -1);
    EXPECT_EQ(::open("/dev/ttyUSB0", O_RDWR | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ENOENT);
}

// ---- framing ----------------------------------------------------------------

TEST_F(Remotes, WrongFramingIsNotHeard)
{
    struct Case {
        const char* name;
        speed_t speed;
        bool twoStop;
    };
    for (const Case& k : {Case{"9600 8N2", B9600, true}, Case{"38400 8N1", B38400, false}}) {
        SCOPED_TRACE(k.name);
        Woken w = wakeCommand(command(2));
        ASSERT_TRUE(w.host->configure(k.speed, k.twoStop));
        EXPECT_TRUE(w.host->exchange({'E'}, 1, 150).empty());
        EXPECT_EQ(vserial::transcript(w.dev).back(), "host(garbled) 45");
        ASSERT_TRUE(w.host->configure());
        EXPECT_EQ(w.host->exchange({'E'}, 1), Bytes{ACK});
        w.host.reset();
        vserial::removeAll();
    }
}

} // namespace

/* What the out-of-step recovery keeps between sessions: a session that
 * ends out of step leaves a record of its port, so that port's next open
 * first waits for its line to be quiet (late replies of the old session
 * are drained, not taken for the probes' answers); the state of the line
 * itself belongs to the session: every open starts in step, on the same
 * port or another, and sends no resynchronising read of its own. */
#include "serial_fixture.h"

#include <algorithm>

namespace {

vserial::Faults everyReply(bool dropped, int lateMs = 0)
{
    vserial::Faults f;
    if (dropped)
        f.drop = vserial::Trigger::always();
    if (lateMs > 0) {
        f.delay = vserial::Trigger::always();
        f.delayMs = lateMs;
    }
    return f;
}

std::vector<vserial::Command> readsOf(const vserial::Device* device)
{
    std::vector<vserial::Command> reads;
    for (const vserial::Command& c : vserial::commands(device))
        if (c.code == 'R' || c.code == 0x01)
            reads.push_back(c);
    return reads;
}

class Recovery : public SerialTest {
  protected:
    /* Opens `port`, makes a read fail with `faults` and closes: the close's
     * resynchronising read fails too, so the session ends out of step. The
     * faults are lowered afterwards. */
    void endOutOfStep(vserial::Device* port, const vserial::Faults& faults)
    {
        ASSERT_NE(openRemote(vserial::path(port).c_str()), nullptr);
        vserial::setFaults(port, faults);
        std::vector<uint8_t> block(64);
        ASSERT_EQ(readRemote(getRemoteEepromAddress(), block.data(), 64), -1);
        closeRemote();
        vserial::setFaults(port, vserial::Faults{});
    }

    /* A read of 16 bytes on the open port sends exactly that one read. */
    void readsOnlyWhatItWasAsked(vserial::Device* port)
    {
        vserial::clearLog(port);
        const size_t before = readsOf(port).size();
        std::vector<uint8_t> block(16);
        EXPECT_EQ(readRemote(getRemoteEepromAddress(), block.data(), 16), 16);
        const std::vector<vserial::Command> reads = readsOf(port);
        ASSERT_EQ(reads.size(), before + 1) << "a resynchronising read went out first";
        EXPECT_EQ(reads.back().count, 16u);
    }
};

TEST_F(Recovery, AReopenAfterAnOutOfStepCloseStartsInStep)
{
    vserial::Device* port = add("/dev/ttyS1", commandRemote(3, 'S', 0x1000, 4096));
    endOutOfStep(port, everyReply(true));

    ASSERT_NE(openRemote("/dev/ttyS1"), nullptr);
    readsOnlyWhatItWasAsked(port);
}

/* The guard: replies the old session still owes come while the next open
 * of its port waits for quiet, before its first line change, and the open
 * then names the remote's sequence in one round. Without the wait they
 * would meet the probes. */
void expectLateRepliesDrainedBeforeTheProbes(const vserial::Device* port)
{
    EXPECT_EQ(getQX52InterfaceType(), 3);
    const std::vector<std::string> log = vserial::transcript(port);
    const auto isReadReply = [](const std::string& l) { return l.rfind("remote 72", 0) == 0; };
    const auto firstProbe = std::find(log.begin(), log.end(), "seq packet-wake");
    ASSERT_NE(firstProbe, log.end());
    EXPECT_NE(std::find_if(log.begin(), firstProbe, isReadReply), firstProbe)
        << "the late read reply came before the probes";
    EXPECT_EQ(std::find_if(firstProbe, log.end(), isReadReply), log.end())
        << "a late reply met the probes";
    EXPECT_EQ(std::count(log.begin(), log.end(), "seq packet-wake"), 1) << "one round";
}

TEST_F(Recovery, TheNextOpenOfThatPortWaitsForItsLateRepliesFirst)
{
    vserial::Device* port = add("/dev/ttyS1", commandRemote(3, 'S', 0x1000, 4096));
    endOutOfStep(port, everyReply(false, 6500));
    /* the faults are lowered, but the replies already delayed still come */
    vserial::clearLog(port);

    ASSERT_NE(openRemote("/dev/ttyS1"), nullptr);

    expectLateRepliesDrainedBeforeTheProbes(port);
    readsOnlyWhatItWasAsked(port);
}

TEST_F(Recovery, AnotherPortInheritsNothingAndTheRecordWaitsForItsOwnPort)
{
    vserial::Device* first = add("/dev/ttyS1", commandRemote(3, 'S', 0x1000, 4096));
    vserial::Device* second =
        add("/dev/ttyUSB0", packetRemote(2, vserial::Layout::SignatureFirst, "3OTHER", 0, 4096));
    endOutOfStep(first, everyReply(false, 6500));
    vserial::clearLog(first);

    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    readsOnlyWhatItWasAsked(second);
    EXPECT_EQ(closeRemote(), 1);

    ASSERT_NE(openRemote("/dev/ttyS1"), nullptr);
    expectLateRepliesDrainedBeforeTheProbes(first);
}

} // namespace

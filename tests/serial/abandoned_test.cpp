/* A session that ended without closeRemote: the host was killed, so the
 * kernel closed the port with the remote still awake (no reset sequence,
 * nothing restored). A new process opens the port: whatever state the
 * remote was left in, the open reaches it with its own connection code and
 * the close puts it back to its normal mode. */
#include "serial_fixture.h"

#include <fcntl.h>
#include <termios.h>

using vserial::Layout;

namespace {

/* What the kernel does for a process that dies holding the port: the
 * descriptor closes (the modem lines stay as they were: the library's
 * settings clear HUPCL, and the settings stay the session's), and the next
 * process starts with the library's state as loaded. `half`: the first
 * bytes of a request the host was writing when it died. */
void hostKilled(const std::vector<uint8_t>& half)
{
    if (!half.empty()) {
        int written;
        ASSERT_EQ(WriteSerial(hSerial, half.data(), static_cast<int>(half.size()), &written), 1);
    }
    close(hSerial);
    qx52ResetState();
}

/* Another program opened the port since and left it at 9600 baud in its
 * own mode (a modem manager's probe, a terminal program). */
void settingsChangedSince(const char* path)
{
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_NE(fd, -1);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag |= HUPCL;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    close(fd);
}

struct LeftCase {
    const char* name;
    vserial::DeviceConfig config;
    int connection;
    bool patient;              /* the remote's monitor waits for the rest of a request
                   * however long it takes, and hears no wake sequence
                   * while awake */
    std::vector<uint8_t> half; /* the host died writing this much of a request */
};

void PrintTo(const LeftCase& c, std::ostream* os)
{
    *os << c.name;
}

vserial::DeviceConfig patient(vserial::DeviceConfig c)
{
    c.patientRequests = true;
    return c;
}

std::vector<LeftCase> leftCases()
{
    std::vector<LeftCase> out;
    const char identity[] = {'M', 'S', 'e', 'M'};
    for (int wake = 2; wake <= 5; ++wake) {
        const vserial::DeviceConfig c = commandRemote(wake, identity[wake - 2], 0, 2048);
        static const char* const names[] = {"qx53", "qx52", "qx51", "original"};
        out.push_back({names[wake - 2], c, wake, false, {}});
        out.push_back({names[wake - 2], patient(c), wake, true, {}});
    }
    /* killed in the middle of a 128-byte write: its header went out */
    out.push_back({"qx51_mid_write",
                   patient(commandRemote(4, 'e', 0, 2048)),
                   4,
                   true,
                   {0x53, 0x00, 0x40, 0x80}});
    out.push_back({"packet_a2",
                   packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0x1000, 4096),
                   1,
                   false,
                   {}});
    out.push_back({"packet_a4_mid_write",
                   packetRemote(4, Layout::LengthPrefixed, "BETA22", 0x8000, 8192),
                   1281,
                   false,
                   {0x00, 0x86, 0x02, 0x00, 0x00, 0x80, 0x00}});
    return out;
}

class AbandonedSession : public SerialTest, public ::testing::WithParamInterface<LeftCase> {
  protected:
    vserial::Device* remote = nullptr;
    std::vector<uint8_t> first = std::vector<uint8_t>(128);

    void SetUp() override
    {
        SerialTest::SetUp();
        const LeftCase& c = GetParam();
        remote = add("/dev/ttyS2", c.config);
        ASSERT_NE(openRemote("/dev/ttyS2"), nullptr);
        ASSERT_EQ(getQX52InterfaceType(), c.connection);
        ASSERT_EQ(readRemote(getRemoteEepromAddress(), first.data(), 128), 128);
        hostKilled(c.half);
        ASSERT_TRUE(vserial::awake(remote));
    }

    /* Opens `times` times in a row, each time reading and closing. */
    void reachedAgain(int times, bool exactCode)
    {
        const LeftCase& c = GetParam();
        for (int open = 1; open <= times; ++open) {
            SCOPED_TRACE("open " + std::to_string(open));
            ASSERT_NE(openRemote("/dev/ttyS2"), nullptr);
            if (exactCode) {
                EXPECT_EQ(getQX52InterfaceType(), c.connection);
            }
            std::vector<uint8_t> again(128);
            EXPECT_EQ(readRemote(getRemoteEepromAddress(), again.data(), 128), 128);
            EXPECT_EQ(again, first);
            EXPECT_EQ(closeRemote(), 1);
            if (exactCode) {
                EXPECT_FALSE(vserial::awake(remote));
            }
        }
    }
};

/* The port still in the dead session's settings tells the next open. */
TEST_P(AbandonedSession, NextOpenReachesTheRemoteAndItsCloseEndsTheSession)
{
    reachedAgain(2, true);
}

/* Nothing tells: the remote is reached all the same. A monitor that took
 * the probes as a request's rest is reset after a round that heard
 * nothing, and named right; one that answers the first test at once is
 * taken for the first wake sequence's remote (what no open can tell). */
TEST_P(AbandonedSession, WithTheSettingsChangedSinceTheRemoteIsStillReached)
{
    settingsChangedSince("/dev/ttyS2");
    reachedAgain(2, GetParam().patient || GetParam().connection == 2 ||
                        GetParam().config.kind == vserial::Kind::Packet);
}

INSTANTIATE_TEST_SUITE_P(Remotes, AbandonedSession, ::testing::ValuesIn(leftCases()),
                         [](const ::testing::TestParamInfo<LeftCase>& info) {
                             return std::string(info.param.name) +
                                    (info.param.patient ? "_patient" : "");
                         });

} // namespace

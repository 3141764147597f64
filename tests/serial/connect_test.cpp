/* Opening a remote: every connection code through a named port and through
 * a scan, the order of probes on the line, the remembered port, and the
 * failure paths of the open and the close. */
#include "remote_variants.h"
#include "serial_fixture.h"

#include <fcntl.h>

#include <algorithm>

using vserial::Layout;

namespace {

const char* const WAKE_NAMES[] = {
    "", "", "seq qx53Connect", "seq qx52Connect", "seq qx51Connect", "seq qx52OriginalConnect"};

/* What the line must show, in order, before the remote answered. */
std::vector<std::string> expectedProbes(int connection)
{
    std::vector<std::string> probes = {"seq packet-wake", "host 00 02 51 53"};
    if (connection >= 2 && connection <= 5) {
        for (int code = 2; code <= connection; ++code) {
            probes.push_back(WAKE_NAMES[code]);
            probes.push_back("host 45");
        }
    }
    return probes;
}

std::vector<std::string> wakeOrder(const vserial::Device* device)
{
    return linesWhere(device, [](const std::string& l) {
        return l == "seq packet-wake" || (l.rfind("seq qx5", 0) == 0) || l == "host 45" ||
               l == "host 00 02 51 53";
    });
}

std::vector<std::string> allProbes()
{
    return expectedProbes(5);
}

/* A port where no probe was answered: every remote is put back to normal
 * mode (a remote left awake may have taken the probes as a request's
 * rest) and the probes run once more. */
std::vector<std::string> unansweredProbes()
{
    std::vector<std::string> twice = allProbes();
    twice.push_back("seq reset-rts");
    twice.push_back("seq reset-dtr");
    const std::vector<std::string> again = allProbes();
    twice.insert(twice.end(), again.begin(), again.end());
    return twice;
}

void expectGeometry(const RemoteVariant& c)
{
    EXPECT_EQ(getQX52InterfaceType(), c.connection);
    EXPECT_EQ(adrLen, c.adrLen);
    EXPECT_EQ(getRemoteEepromAddress(), static_cast<int>(c.config.memStart));
    EXPECT_EQ(getRemoteEepromSize(), static_cast<int>(c.config.memSize));
    EXPECT_EQ(pageSize, c.pageSize);
    EXPECT_EQ(blockSize, c.blockSize);
}

class OpenEveryRemote : public SerialTest, public ::testing::WithParamInterface<RemoteVariant> {};

TEST_P(OpenEveryRemote, OnANamedPort)
{
    const RemoteVariant& c = GetParam();
    vserial::Device* remote = add("/dev/ttyUSB0", c.config);

    const char* port = openRemote("/dev/ttyUSB0");

    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(port, "/dev/ttyUSB0");
    EXPECT_EQ(port, activePort);
    expectGeometry(c);
    /* a port in other settings: no reset goes out before the probes */
    EXPECT_EQ(probeOrder(remote), expectedProbes(c.connection));
    EXPECT_TRUE(vserial::refusedOpens().empty());
}

TEST_P(OpenEveryRemote, ByScanningPastSilentPorts)
{
    const RemoteVariant& c = GetParam();
    vserial::Device* first = add("/dev/ttyS0", silentPort());
    vserial::Device* second = add("/dev/ttyS4", silentPort());
    vserial::Device* remote = add("/dev/ttyUSB2", c.config);

    const char* port = openRemote(nullptr);

    EXPECT_STREQ(port, "/dev/ttyUSB2");
    expectGeometry(c);
    EXPECT_EQ(wakeOrder(remote), expectedProbes(c.connection));
    for (vserial::Device* silent : {first, second}) {
        EXPECT_EQ(probeOrder(silent), unansweredProbes()) << vserial::path(silent);
        EXPECT_EQ(vserial::hostOpens(silent), 0) << "a silent port left open";
    }
    /* every other table entry before the remote was tried, in table order */
    const std::vector<std::string> expectedRefused = {
        "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyS5",   "/dev/ttyS6",
        "/dev/ttyS7", "/dev/ttyS8", "/dev/ttyS9", "/dev/ttyUSB0", "/dev/ttyUSB1"};
    EXPECT_EQ(vserial::refusedOpens(), expectedRefused);
}

INSTANTIATE_TEST_SUITE_P(Codes, OpenEveryRemote, ::testing::ValuesIn(remoteVariants()),
                         [](const auto& info) { return std::string(info.param.name); });

/* Bytes no probe asked for meet the open's probes: the answer to one wake
 * sequence's test comes after the next sequence began, or the remote sends
 * bytes of its own behind an answer. The open must still name the sequence
 * the remote woke on, or fail; never another one. */
struct StrayCase {
    const char* name;
    vserial::DeviceConfig config;
    vserial::Faults faults; /* counted from the remote's first reply */
    int connection, eepromAddress, eepromSize;
};

void PrintTo(const StrayCase& c, std::ostream* os)
{
    *os << c.name;
}

vserial::Faults firstReplyLate(int ms)
{
    vserial::Faults f;
    f.delay = vserial::Trigger::nth(1);
    f.delayMs = ms;
    return f;
}

std::vector<StrayCase> strayCases()
{
    vserial::Faults babble;
    babble.extra = vserial::Trigger::nth(1);
    babble.extraDelayMs = 150;
    return {
        /* the acknowledge lands in the next sequence's steps */
        {"test_answer_late_150ms", commandRemote(3, 'S', 0x1000, 4096), firstReplyLate(150), 3,
         0x1000, 4096},
        {"test_answer_late_600ms", commandRemote(2, 'M', 0x0000, 8192), firstReplyLate(600), 2, 0,
         8192},
        /* the start exchange's reply lands in the first command sequence */
        {"packet_start_reply_late_300ms",
         packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0x1000, 4096), firstReplyLate(300), 1,
         0x1000, 4096},
        /* bytes of the remote's own behind its acknowledge meet the version exchange */
        {"babble_behind_the_test_answer", commandRemote(4, 'e', 0x0000, 2048), babble, 4, 0, 2048},
    };
}

class OpenAmongStrayBytes : public SerialTest, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(OpenAmongStrayBytes, NamesTheSequenceTheRemoteWokeOn)
{
    const StrayCase& c = GetParam();
    vserial::Device* remote = add("/dev/ttyUSB0", c.config);
    vserial::setFaults(remote, c.faults);

    const char* port = openRemote("/dev/ttyUSB0");

    ASSERT_NE(port, nullptr);
    EXPECT_EQ(getQX52InterfaceType(), c.connection);
    EXPECT_EQ(getRemoteEepromAddress(), c.eepromAddress);
    EXPECT_EQ(getRemoteEepromSize(), c.eepromSize);
    /* and the session is in step: a read returns the remote's bytes */
    std::vector<uint8_t> bytes(64);
    ASSERT_EQ(readRemote(c.eepromAddress, bytes.data(), 64), 64);
    const std::vector<uint8_t> stored = vserial::memory(remote);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), stored.begin()));
}

INSTANTIATE_TEST_SUITE_P(Causes, OpenAmongStrayBytes, ::testing::ValuesIn(strayCases()),
                         [](const auto& info) { return std::string(info.param.name); });

/* A remote powered from the modem lines sends a 0x00 byte at every line
 * change: such bytes are no answer to anything and are dropped, as the
 * test's flush drops them, without another round of probes. */
TEST_F(SerialTest, GlitchesOfTheModemLinesAreDroppedWithoutAnotherRound)
{
    const struct {
        int wake;
        int connection;
    } cases[] = {{2, 2}, {3, 3}, {4, 4}, {5, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE("wake sequence of code " + std::to_string(c.connection));
        const std::string path = "/dev/ttyUSB" + std::to_string(c.wake);
        vserial::Device* remote = add(path, commandRemote(c.wake, 'M', 0x0000, 4096));
        vserial::Faults glitches;
        glitches.glitch = true;
        vserial::setFaults(remote, glitches);

        ASSERT_NE(openRemote(path.c_str()), nullptr);
        EXPECT_EQ(getQX52InterfaceType(), c.connection);
        EXPECT_EQ(wakeOrder(remote), expectedProbes(c.connection)) << "one round of probes";
        EXPECT_EQ(closeRemote(), 1);
    }
}

class OpenRemote : public SerialTest {};

TEST_F(OpenRemote, ConfiguresTheLineAndOpensWithoutControllingTerminal)
{
    vserial::Device* remote = add("/dev/ttyUSB0", commandRemote(2, 'M'));
    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);

    const std::vector<vserial::Event> log = vserial::events(remote);
    auto open = std::find_if(log.begin(), log.end(), [](const vserial::Event& e) {
        return e.kind == vserial::Event::Kind::Open;
    });
    ASSERT_NE(open, log.end());
    EXPECT_EQ(open->value & (O_ACCMODE | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
              O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    auto tio = std::find_if(log.begin(), log.end(), [](const vserial::Event& e) {
        return e.kind == vserial::Event::Kind::Termios;
    });
    ASSERT_NE(tio, log.end());
    EXPECT_TRUE(vserial::framingHeard(tio->tio));
    EXPECT_EQ(tio->tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio->tio.c_cc[VTIME], 1);
    EXPECT_EQ(tio->tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio->tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(fcntl(hSerial, F_GETFL) & O_NONBLOCK, 0) << "reads must block again";
}

TEST_F(OpenRemote, RemembersTheLastNamedPortAndTriesItBeforeTheScan)
{
    EXPECT_EQ(openRemote("/dev/ttyUSB7"), nullptr);
    EXPECT_STREQ(activePort, "/dev/ttyUSB7");

    add("/dev/ttyUSB7", commandRemote(3, 'S'));
    const char* port = openRemote(nullptr);

    EXPECT_STREQ(port, "/dev/ttyUSB7");
    EXPECT_EQ(getQX52InterfaceType(), 3);
    /* the first named attempt was refused; the remembered port opened before any table walk */
    EXPECT_EQ(vserial::refusedOpens(), std::vector<std::string>{"/dev/ttyUSB7"});
}

TEST_F(OpenRemote, ScanWithNoRemoteGivesTheEmptyText)
{
    vserial::Device* silent = add("/dev/ttyS2", silentPort());
    strcpy(activePort, "/dev/ttyUSB9");

    const char* port = openRemote(nullptr);

    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(port, "");
    EXPECT_EQ(getQX52InterfaceType(), 0);
    EXPECT_EQ(hSerial, -1);
    EXPECT_EQ(vserial::hostOpens(silent), 0);
    /* the remembered port first, then the rest of the table: each port once */
    const std::vector<std::string> refused = vserial::refusedOpens();
    ASSERT_EQ(refused.size(), 1u + 18u);
    EXPECT_EQ(refused.front(), "/dev/ttyUSB9");
    EXPECT_EQ(std::count(refused.begin(), refused.end(), "/dev/ttyUSB9"), 1);
    EXPECT_EQ(refused.back(), "/dev/ttyUSB8");
}

/* Ports whose remotes answer every probe 600 ms late (a test's answer
 * meets the next wake sequence): a scan gives each one round and goes on,
 * and finds the remote behind them; a named open of such a port runs its
 * rounds again, each after the line has been quiet for 5 s. */
TEST_F(OpenRemote, ScanGivesEachNoisyPortOneRoundAndFindsTheRemoteBehindThem)
{
    vserial::Faults late;
    late.delay = vserial::Trigger::always();
    late.delayMs = 600;
    std::vector<vserial::Device*> noisy;
    for (const char* path : {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"}) {
        noisy.push_back(add(path, commandRemote(2, 'M')));
        vserial::setFaults(noisy.back(), late);
    }
    vserial::Device* remote = add("/dev/ttyUSB0", commandRemote(3, 'S'));

    EXPECT_STREQ(openRemote(nullptr), "/dev/ttyUSB0");

    EXPECT_EQ(getQX52InterfaceType(), 3);
    for (vserial::Device* port : noisy) {
        const std::vector<std::string> wakes =
            linesWhere(port, [](const std::string& l) { return l == "seq packet-wake"; });
        EXPECT_EQ(wakes.size(), 1u) << vserial::path(port);
        EXPECT_EQ(vserial::hostOpens(port), 0);
    }
    EXPECT_EQ(wakeOrder(remote), expectedProbes(3));
}

TEST_F(OpenRemote, RefusesEmptyAndOverlongNames)
{
    EXPECT_EQ(openRemote(""), nullptr);
    EXPECT_STREQ(activePort, "");

    strcpy(activePort, "/dev/ttyUSB1");
    Connection = 3;
    const std::string longName = "/dev/" + std::string(123, 'x'); /* 128 characters */
    EXPECT_EQ(openRemote(longName.c_str()), nullptr);
    EXPECT_STREQ(activePort, "/dev/ttyUSB1") << "a refused name changes nothing";
    EXPECT_EQ(Connection, 3);

    const std::string fits = "/dev/" + std::string(122, 'x'); /* 127 characters: tried */
    EXPECT_EQ(openRemote(fits.c_str()), nullptr);
    EXPECT_EQ(std::string(activePort), fits);
    EXPECT_EQ(Connection, 0);
}

TEST_F(OpenRemote, GivenItsOwnEarlierResultOpensThatPortAgain)
{
    add("/dev/ttyUSB0", commandRemote(3, 'S'));
    const char* port = openRemote("/dev/ttyUSB0");
    ASSERT_EQ(port, activePort);
    ASSERT_EQ(closeRemote(), 1);

    EXPECT_EQ(openRemote(port), activePort);

    EXPECT_STREQ(activePort, "/dev/ttyUSB0");
    EXPECT_EQ(getQX52InterfaceType(), 3);

    /* a tail of the buffer: the name moves to its start */
    ASSERT_EQ(closeRemote(), 1);
    EXPECT_EQ(openRemote("x/dev/ttyUSB0"), nullptr);
    EXPECT_EQ(openRemote(activePort + 1), activePort);
    EXPECT_STREQ(activePort, "/dev/ttyUSB0");
    EXPECT_EQ(getQX52InterfaceType(), 3);
}

/* A second open, named or a scan, fails and leaves the open session as it
 * was: the same port, code, geometry and name, so the close still sends the
 * remote's reset. */
TEST_F(OpenRemote, WhileAPortIsOpenFailsAndLeavesTheSessionAsItWas)
{
    vserial::Device* first = add("/dev/ttyUSB0", commandRemote(4, 'M', 0x0400, 4096));
    vserial::Device* second = add("/dev/ttyUSB1", commandRemote(2, 'M'));
    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    const int fd = hSerial;
    vserial::clearLog(first);

    errno = 0;
    EXPECT_EQ(openRemote("/dev/ttyUSB1"), nullptr);
    EXPECT_EQ(errno, EBUSY);
    const char* scanned = openRemote(nullptr);
    ASSERT_NE(scanned, nullptr);
    EXPECT_STREQ(scanned, "");

    EXPECT_EQ(hSerial, fd);
    EXPECT_STREQ(activePort, "/dev/ttyUSB0");
    EXPECT_EQ(getQX52InterfaceType(), 4);
    EXPECT_EQ(getRemoteEepromAddress(), 0x0400);
    EXPECT_EQ(getRemoteEepromSize(), 4096);
    EXPECT_EQ(pageSize, 512);
    EXPECT_EQ(blockSize, 128);
    EXPECT_EQ(vserial::hostOpens(second), 0);
    EXPECT_TRUE(vserial::transcript(first).empty()) << "the open port was touched";
    std::vector<uint8_t> bytes(16);
    EXPECT_EQ(readRemote(0x0400, bytes.data(), 16), 16);

    EXPECT_EQ(closeRemote(), 1);
    EXPECT_EQ(probeOrder(first), std::vector<std::string>{"seq reset-dtr"});
    EXPECT_FALSE(vserial::awake(first));
}

TEST_F(OpenRemote, FailedPacketDiscoveryClosesThePortAndEndsTheScan)
{
    /* the remote answers the start exchange, then its information-address reply fails */
    vserial::DeviceConfig broken = packetRemote(2, Layout::SignatureFirst, "3REMOTE");
    vserial::Device* packet = add("/dev/ttyS0", broken);
    vserial::Faults faults;
    faults.failStatus = vserial::Trigger::nth(2);
    vserial::setFaults(packet, faults);
    vserial::Device* later = add("/dev/ttyS1", commandRemote(2, 'M'));

    const char* port = openRemote(nullptr);

    EXPECT_STREQ(port, "");
    EXPECT_EQ(getQX52InterfaceType(), 0);
    EXPECT_EQ(hSerial, -1);
    EXPECT_EQ(vserial::hostOpens(packet), 0);
    EXPECT_EQ(wakeOrder(packet), (std::vector<std::string>{"seq packet-wake", "host 00 02 51 53"}))
        << "no command-protocol wake after a packet remote answered";
    EXPECT_TRUE(linesWhere(packet, [](const std::string& l) {
                    return l.rfind("seq reset", 0) == 0;
                }).empty());
    EXPECT_TRUE(vserial::events(later).empty()) << "the scan gave up";
    EXPECT_TRUE(vserial::refusedOpens().empty());
}

TEST_F(OpenRemote, FailingWakeStepClosesThePortWithoutFurtherSequences)
{
    vserial::Device* remote = add("/dev/ttyUSB0", commandRemote(4, 'M'));
    vserial::Faults faults;
    faults.failModemSet =
        vserial::Trigger::nth(4); /* RTS on, off, on of the packet probe; then qx53's first step */
    vserial::setFaults(remote, faults);

    std::string out = stdoutOf([] { EXPECT_EQ(openRemote("/dev/ttyUSB0"), nullptr); });

    EXPECT_EQ(out, "EscapeCommFunction( 0 ) failed: Input/output error\n");
    EXPECT_EQ(hSerial, -1);
    EXPECT_EQ(vserial::hostOpens(remote), 0);
    EXPECT_EQ(wakeOrder(remote), (std::vector<std::string>{"seq packet-wake", "host 00 02 51 53"}));
}

struct IdentityCase {
    const char* name;
    std::vector<uint8_t> identity; /* before the check byte; empty: no reply at all */
    std::vector<uint8_t> version;
    bool opens;
    int pageSize, blockSize, eepromSize, eepromAddress;
};

/* names the case in test lists instead of dumping its bytes */
void PrintTo(const IdentityCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandIdentity : public SerialTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(CommandIdentity, DecidesTheGeometryOrClosesAfterTheReset)
{
    const IdentityCase& c = GetParam();
    vserial::DeviceConfig config = commandRemote(2, 'M');
    config.identityData = c.identity;
    config.versionData = c.version;
    vserial::Device* remote = add("/dev/ttyUSB0", config);

    const char* port = openRemote("/dev/ttyUSB0");

    EXPECT_EQ(port != nullptr, c.opens);
    EXPECT_EQ(getQX52InterfaceType(), 2);
    if (c.opens) {
        EXPECT_EQ(pageSize, c.pageSize);
        EXPECT_EQ(blockSize, c.blockSize);
        EXPECT_EQ(getRemoteEepromSize(), c.eepromSize);
        EXPECT_EQ(getRemoteEepromAddress(), c.eepromAddress);
    } else {
        EXPECT_EQ(hSerial, -1);
        EXPECT_EQ(vserial::hostOpens(remote), 0);
        EXPECT_FALSE(
            linesWhere(remote, [](const std::string& l) { return l == "seq reset-dtr"; }).empty())
            << "the remote found is returned to normal mode";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CommandIdentity,
    ::testing::Values(
        IdentityCase{
            "M", {'M', 'V', 'R', 'C'}, {0x40, 0x10, 0x00, 0x01}, true, 512, 128, 8192, 0x1000},
        IdentityCase{"S", {'S'}, {0x20, 0x00, 0x00}, true, 128, 128, 4096, 0},
        IdentityCase{"e", {'e', '1'}, {0x10, 0x80, 0x00}, true, 1, 32, 2048, 0x8000},
        IdentityCase{"other_letter", {'Q'}, {0x10, 0x00, 0x00}, true, 0, 0, 2048, 0},
        IdentityCase{"size_never_negative", {'M'}, {0xFF, 0x00, 0x00}, true, 512, 128, 32640, 0},
        IdentityCase{"version_of_two_bytes", {'M'}, {0x40, 0x10}, false, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

/* Every step of each wake and reset sequence, in order, from the line state
 * of a freshly opened port (RTS and DTR asserted, no break). */
struct SequenceCase {
    const char* name;
    int (*run)();
    std::vector<std::string> steps;
};

void PrintTo(const SequenceCase& c, std::ostream* os)
{
    *os << c.name;
}

int resetAfterDtrWake()
{
    Connection = 2;
    return resetRemote();
}

int resetAfterRtsWake()
{
    Connection = 5;
    return resetRemote();
}

class LineSequence : public SerialTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(LineSequence, DrivesItsStepsInOrder)
{
    vserial::Device* port = add("/dev/ttyUSB0", silentPort());
    char path[] = "/dev/ttyUSB0";
    ASSERT_EQ(qx52Init(path), 1);
    vserial::clearLog(port);

    EXPECT_EQ(GetParam().run(), 1);

    EXPECT_EQ(linesWhere(port, [](const std::string& l) { return l.rfind("seq", 0) != 0; }),
              GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LineSequence,
    ::testing::Values(
        SequenceCase{
            "qx53Connect",
            qx53Connect,
            {"lines kept RTS=1 DTR=1", "break off", "DTR off", "break on", "DTR on", "break off"}},
        SequenceCase{"qx52Connect",
                     qx52Connect,
                     {"RTS off", "break off", "DTR off", "break on", "DTR on", "break off"}},
        SequenceCase{
            "qx51Connect", qx51Connect, {"DTR off", "lines kept RTS=1 DTR=0", "DTR on", "RTS off"}},
        SequenceCase{"qx52OriginalConnect",
                     qx52OriginalConnect,
                     {"break on", "lines kept RTS=1 DTR=1", "RTS off", "break off"}},
        SequenceCase{"reset_dtr", resetAfterDtrWake, {"break off", "DTR off", "DTR on"}},
        SequenceCase{
            "reset_rts", resetAfterRtsWake, {"break off", "lines kept RTS=1 DTR=1", "RTS off"}}),
    [](const auto& info) { return std::string(info.param.name); });

class CloseRemote : public SerialTest {};

TEST_F(CloseRemote, SendsTheResetOfTheCodeRestoresTheSettingsAndKeepsTheCode)
{
    struct {
        vserial::DeviceConfig config;
        const char* reset;
    } cases[] = {
        {commandRemote(3, 'S'), "seq reset-dtr"},
        {commandRemote(5, 'M'), "seq reset-rts"},
        {packetRemote(2, Layout::SignatureFirst, "3REMOTE"), "host 00 02 52 50"},
    };
    for (auto& c : cases) {
        vserial::Device* remote = add("/dev/ttyUSB3", c.config);
        ASSERT_NE(openRemote("/dev/ttyUSB3"), nullptr);
        const int code = getQX52InterfaceType();
        struct termios before = termios_saved;
        vserial::clearLog(remote);

        EXPECT_EQ(closeRemote(), 1);

        EXPECT_EQ(hSerial, -1);
        EXPECT_EQ(getQX52InterfaceType(), code);
        const std::vector<std::string> t = vserial::transcript(remote);
        EXPECT_NE(std::find(t.begin(), t.end(), c.reset), t.end()) << c.reset;
        const std::optional<struct termios> restored = lastSettings(remote);
        ASSERT_TRUE(restored);
        EXPECT_EQ(cfgetospeed(&*restored), cfgetospeed(&before));
        EXPECT_EQ(restored->c_cflag, before.c_cflag);
        EXPECT_EQ(restored->c_lflag, before.c_lflag);
        EXPECT_EQ(vserial::hostOpens(remote), 0);
        vserial::removeAll();
    }
}

/* Settings the device keeps refusing would otherwise hold the library open
 * for good: the close reports, lets the port go and returns 0. */
TEST_F(CloseRemote, FailedRestoreReportsAndStillLetsThePortGo)
{
    vserial::Device* remote = add("/dev/ttyUSB0", commandRemote(2, 'e'));
    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    vserial::Faults faults;
    faults.failTcsetattr = vserial::Trigger::from(1);
    faults.tcsetattrErrno = EINVAL; /* the device is still there */
    vserial::setFaults(remote, faults);

    std::string out = stdoutOf([] { EXPECT_EQ(closeRemote(), 0); });
    EXPECT_EQ(out, "Error ('Invalid argument') restoring serial port settings!\n");
    EXPECT_EQ(hSerial, -1);
    EXPECT_EQ(vserial::hostOpens(remote), 0);

    EXPECT_EQ(closeRemote(), 0) << "nothing left to close";
    vserial::setFaults(remote, vserial::Faults{});
    EXPECT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(closeRemote(), 1);
}

TEST_F(CloseRemote, WithNothingOpenDoesNothing)
{
    Connection = 4;
    std::string out = stdoutOf([] { EXPECT_EQ(closeRemote(), 0); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(getQX52InterfaceType(), 4);
}

TEST_F(CloseRemote, ResetWithoutARemoteCodeDrivesNoLine)
{
    vserial::Device* silent = add("/dev/ttyUSB0", silentPort());
    char path[] = "/dev/ttyUSB0";
    ASSERT_EQ(qx52Init(path), 1);
    vserial::clearLog(silent);
    Connection = 0;

    EXPECT_EQ(resetRemote(), 1);

    EXPECT_TRUE(vserial::events(silent).empty());
    /* with no port open, the line steps of a command code fail silently */
    closeRemote();
    Connection = 2;
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(resetRemote(), 0); }), "");
    Connection = 257;
    EXPECT_EQ(resetRemote(), 1);
}

} // namespace

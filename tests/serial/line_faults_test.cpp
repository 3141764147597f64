/* The line failing under the library: an adapter pulled out at each stage of
 * a session, and line settings that could not be applied at open. Every
 * call returns within a loose bound, and afterwards the same adapter (plugged
 * back in) and another port open as if nothing had happened. */
#include "bounded_call.h"
#include "serial_fixture.h"

#include <functional>

using vserial::Layout;

namespace {

const char* const RESTORE_FAILED = "Error ('Input/output error') restoring serial port settings!\n";

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

vserial::Faults vanishAfter(long bytes)
{
    vserial::Faults faults;
    faults.vanishAfterBytes = bytes;
    return faults;
}

struct UnplugCase {
    const char* name;
    vserial::DeviceConfig config;
    bool openFirst; /* the session is open when the adapter goes */
    std::function<void(vserial::Device*)> pullDuring; /* pulls the adapter and runs the stage */
};

void PrintTo(const UnplugCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<UnplugCase> unplugCases()
{
    const char* path = "/dev/ttyUSB0";
    return {
        {"open", commandRemote(2, 'e'), false,
         [=](vserial::Device* d) {
             vserial::setFaults(d, vanishAfter(0)); /* gone as it acknowledges the test */
             EXPECT_EQ(openRemote(path), nullptr);
         }},
        {"discovery", packetRemote(2, Layout::SignatureFirst, "3REMOTE"), false,
         [=](vserial::Device* d) {
             vserial::setFaults(d, vanishAfter(4)); /* after the start reply */
             EXPECT_EQ(openRemote(path), nullptr);
         }},
        {"read", packetRemote(4, Layout::SignatureFirst, "6REMOTE", 0x10000, 8192), true,
         [](vserial::Device* d) {
             unsigned char bytes[300];
             vserial::setFaults(d, vanishAfter(100));
             EXPECT_EQ(readRemote(0x10000, bytes, 300), -1);
             EXPECT_EQ(closeRemote(), 0) << "the settings could not be restored";
         }},
        {"write", commandRemote(3, 'e'), true,
         [](vserial::Device* d) {
             const std::vector<uint8_t> bytes = pattern(100, 1);
             vserial::setFaults(d, vanishAfter(2)); /* two acknowledges, then gone */
             EXPECT_EQ(writeRemote(0, bytes.data(), 100), -1);
             EXPECT_EQ(closeRemote(), 0);
         }},
        {"close", commandRemote(5, 'M'), true,
         [](vserial::Device* d) {
             vserial::hangUp(d);
             EXPECT_EQ(closeRemote(), 0);
         }},
    };
}

class Unplugged : public SerialTest, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(Unplugged, ReleasesThePortAndBothPortsOpenAgain)
{
    const UnplugCase& c = GetParam();
    vserial::Device* adapter = add("/dev/ttyUSB0", c.config);
    vserial::Device* other = add("/dev/ttyUSB1", commandRemote(4, 'S'));
    if (c.openFirst) {
        ASSERT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
    }

    std::string out;
    const BoundedCall r =
        runBounded([&] { out = stdoutOf([&] { c.pullDuring(adapter); }); }, 15.0, {adapter, other});

    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(endsWith(out, RESTORE_FAILED)) << out;
    EXPECT_EQ(hSerial, -1) << "the port is forgotten";
    EXPECT_EQ(vserial::hostOpens(adapter), 0) << "the descriptor is closed";
    EXPECT_STREQ(activePort, "/dev/ttyUSB0") << "the name stays remembered";
    EXPECT_EQ(closeRemote(), 0) << "nothing left to close";

    /* plugged back in: a new device under the same name */
    vserial::removeDevice(adapter);
    adapter = add("/dev/ttyUSB0", c.config);
    EXPECT_STREQ(openRemote(nullptr), "/dev/ttyUSB0") << "the remembered port first";
    EXPECT_EQ(closeRemote(), 1);
    EXPECT_STREQ(openRemote("/dev/ttyUSB1"), "/dev/ttyUSB1");
    EXPECT_EQ(getQX52InterfaceType(), 4);
    EXPECT_EQ(closeRemote(), 1);
}

INSTANTIATE_TEST_SUITE_P(Stages, Unplugged, ::testing::ValuesIn(unplugCases()),
                         [](const auto& info) { return std::string(info.param.name); });

/* The host keeps its port open through the unplug and never closes it; the
 * adapter comes back under its old name or, as the kernel may name it while
 * the dead port is still held, under the next one. */
struct ReplugCase {
    const char* name;
    const char* replugged; /* the name the adapter comes back under */
    bool scan;             /* openRemote(nullptr) instead of the name */
};

void PrintTo(const ReplugCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReplugWhileOpen : public SerialTest, public ::testing::WithParamInterface<ReplugCase> {};

TEST_P(ReplugWhileOpen, OpenLetsTheDeadPortGoAndReadsTheNewAdapter)
{
    const ReplugCase& c = GetParam();
    const vserial::DeviceConfig config =
        packetRemote(4, Layout::SignatureFirst, "6REMOTE", 0x10000, 8192);
    vserial::Device* adapter = add("/dev/ttyUSB0", config);
    ASSERT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
    std::vector<uint8_t> bytes(300);
    vserial::setFaults(adapter, vanishAfter(100));
    EXPECT_EQ(readRemote(0x10000, bytes.data(), 300), -1);
    vserial::removeDevice(adapter); /* no closeRemote */

    vserial::Device* back = add(c.replugged, config);
    const std::vector<uint8_t> stored = pattern(300, 7);
    vserial::setMemory(back, 0x10000, stored);
    const char* port = nullptr;
    int got = 0;
    std::string out;
    const BoundedCall r = runBounded(
        [&] {
            out = stdoutOf([&] { port = openRemote(c.scan ? nullptr : c.replugged); });
            got = readRemote(0x10000, bytes.data(), 300);
        },
        15.0, {back});

    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(endsWith(out, RESTORE_FAILED)) << "let go as closeRemote does: " << out;
    EXPECT_STREQ(port, c.replugged);
    EXPECT_EQ(got, 300);
    EXPECT_EQ(bytes, stored);
    EXPECT_EQ(vserial::hostOpens(back), 1);
    EXPECT_EQ(closeRemote(), 1);
}

INSTANTIATE_TEST_SUITE_P(Names, ReplugWhileOpen,
                         ::testing::Values(ReplugCase{"SameName", "/dev/ttyUSB0", false},
                                           ReplugCase{"SameNameScan", "/dev/ttyUSB0", true},
                                           ReplugCase{"NewName", "/dev/ttyUSB1", false},
                                           ReplugCase{"NewNameScan", "/dev/ttyUSB1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialTest, OneFailedLookAtAHealthyPortKeepsItOpen)
{
    vserial::Device* adapter = add("/dev/ttyUSB0", commandRemote(2, 'M'));
    vserial::Device* other = add("/dev/ttyUSB1", commandRemote(2, 'M'));
    ASSERT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
    const int fd = hSerial;
    vserial::Faults faults;
    faults.failModemGet = vserial::Trigger::nth(1); /* one request fails, the adapter stays */
    vserial::setFaults(adapter, faults);

    EXPECT_EQ(openRemote("/dev/ttyUSB1"), nullptr);

    EXPECT_EQ(hSerial, fd);
    EXPECT_EQ(vserial::hostOpens(adapter), 1);
    EXPECT_EQ(vserial::hostOpens(other), 0);
    EXPECT_EQ(closeRemote(), 1);
}

class SettingsRefused : public SerialTest {};

TEST_F(SettingsRefused, OpenFailsOnTimeAndLeavesNothingOpen)
{
    /* the line stays as the device came: canonical, 9600 baud; a read there
     * would wait for a whole line that never comes */
    vserial::Device* remote = add("/dev/ttyUSB0", packetRemote(2, Layout::SignatureFirst, "3RMT"));
    vserial::Faults faults;
    faults.failTcsetattr = vserial::Trigger::nth(1);
    faults.tcsetattrErrno = EINVAL;
    vserial::setFaults(remote, faults);
    const char* port = "?";

    const BoundedCall r = runBounded([&] { port = openRemote("/dev/ttyUSB0"); }, 15.0, {remote});

    EXPECT_TRUE(r.finished);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(hSerial, -1);
    EXPECT_EQ(vserial::hostOpens(remote), 0);
    EXPECT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0") << "the next open applies them";
    EXPECT_EQ(getQX52InterfaceType(), 1);
}

/* Some systems' poll cannot wait on a terminal: the reads wait in select
 * then, with the same bounds, also under signals. */
class PollUnsupported : public SerialTest {};

TEST_F(PollUnsupported, ReadsWaitTheirTimeAndTransfersComplete)
{
    vserial::DeviceConfig config = packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0x1000, 4096);
    config.pollUnsupported = true;
    vserial::Device* remote = add("/dev/ttyUSB0", config);
    const char* port = nullptr;
    std::vector<uint8_t> bytes(300);
    int got = 0, silent = -1, received = -1;

    const BoundedCall r = runBounded(
        [&] {
            port = openRemote("/dev/ttyUSB0");
            got = readRemote(0x1000, bytes.data(), 300);
            unsigned char none[4];
            silent = ReadSerial(hSerial, none, 4, &received, 1.0);
        },
        15.0, {remote}, 20, SA_RESTART);

    EXPECT_TRUE(r.finished);
    EXPECT_STREQ(port, "/dev/ttyUSB0");
    EXPECT_EQ(got, 300);
    const std::vector<uint8_t> memory = vserial::memory(remote);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory.begin()));
    EXPECT_EQ(silent, 0);
    EXPECT_EQ(received, 0);
    EXPECT_GE(r.seconds, 1.0) << "the silent read waited its time-out";
}

} // namespace

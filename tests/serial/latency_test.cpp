/* The driver's low-latency flag under the library: set at open, put back at
 * every end of a session (a close, a failed open, a scan's failed tries, an
 * unplugged adapter), and left alone where the driver refuses it or has it
 * on already. Nothing else on the wire changes. */
#include "serial_fixture.h"

#include <linux/serial.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>

using vserial::Layout;

namespace {

vserial::DeviceConfig adapter(vserial::DeviceConfig config)
{
    config.adapter = true;
    return config;
}

size_t countOf(const std::vector<std::string>& log, const std::string& line)
{
    return static_cast<size_t>(std::count(log.begin(), log.end(), line));
}

/* "low latency on" / "off" and the closes, in order. */
std::vector<std::string> latencyLog(const vserial::Device* device)
{
    return linesWhere(device, [](const std::string& l) {
        return l.rfind("low latency", 0) == 0 || l == "close";
    });
}

struct Ending {
    const char* name;
    std::function<void()> session; /* on /dev/ttyUSB0, an adapter with a packet remote */
    std::vector<std::string> log;
    int flagsAfter = 0; /* what the port's driver holds at the end */
};

void PrintTo(const Ending& e, std::ostream* os)
{
    *os << e.name;
}

class SessionEnds : public SerialTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(SessionEnds, PutTheFlagBack)
{
    vserial::Device* port =
        add("/dev/ttyUSB0", adapter(packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0, 2048)));
    vserial::Device* other = add("/dev/ttyUSB1", adapter(silentPort()));
    GetParam().session();
    EXPECT_EQ(hSerial, -1);
    EXPECT_FALSE(latencyChanged);
    EXPECT_EQ(vserial::serialFlags(port), GetParam().flagsAfter);
    EXPECT_EQ(vserial::serialFlags(other), 0);
    EXPECT_EQ(latencyLog(port), GetParam().log);
}

const std::vector<std::string> ON_OFF_CLOSE = {"low latency on", "low latency off", "close"};

INSTANTIATE_TEST_SUITE_P(
    Latency, SessionEnds,
    ::testing::Values(
        Ending{"close",
               [] {
                   ASSERT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
                   EXPECT_NE(vserial::serialFlags(vserial::findDevice("/dev/ttyUSB0")) &
                                 ASYNC_LOW_LATENCY,
                             0);
                   EXPECT_EQ(vserial::latencyTimerMs(vserial::findDevice("/dev/ttyUSB0")), 1);
                   EXPECT_EQ(closeRemote(), 1);
               },
               ON_OFF_CLOSE},
        Ending{"failed open",
               [] {
                   /* the remote's replies cut short: discovery fails */
                   vserial::Faults faults;
                   faults.truncate = vserial::Trigger::always();
                   vserial::setFaults(vserial::findDevice("/dev/ttyUSB0"), faults);
                   EXPECT_EQ(openRemote("/dev/ttyUSB0"), nullptr);
               },
               ON_OFF_CLOSE},
        Ending{"scan",
               [] {
                   /* a silent adapter before it is tried and let go first */
                   vserial::Device* silent =
                       vserial::addDevice("/dev/ttyS0", adapter(silentPort()));
                   ASSERT_STREQ(openRemote(nullptr), "/dev/ttyUSB0");
                   EXPECT_EQ(latencyLog(silent), ON_OFF_CLOSE);
                   EXPECT_EQ(vserial::serialFlags(silent), 0);
                   EXPECT_EQ(closeRemote(), 1);
               },
               ON_OFF_CLOSE},
        Ending{"unplug",
               [] {
                   ASSERT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
                   vserial::hangUp(vserial::findDevice("/dev/ttyUSB0"));
                   EXPECT_EQ(closeRemote(), 0);
                   EXPECT_FALSE(latencyChanged) << "nothing left to put back";
                   /* the next session is another port's, whose flag was on */
                   vserial::DeviceConfig on =
                       adapter(packetRemote(2, Layout::SignatureFirst, "3B"));
                   on.lowLatency = true;
                   vserial::Device* next = vserial::addDevice("/dev/ttyUSB2", on);
                   ASSERT_STREQ(openRemote("/dev/ttyUSB2"), "/dev/ttyUSB2");
                   EXPECT_EQ(closeRemote(), 1);
                   EXPECT_EQ(vserial::serialFlags(next), ASYNC_LOW_LATENCY) << "left on";
               },
               {"low latency on", "close"},
               ASYNC_LOW_LATENCY /* gone with the adapter */}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

/* Drivers that refuse the calls, or have the flag on already: the session
 * runs as before, prints nothing, and the flag ends as it began. */
struct Refusal {
    const char* name;
    vserial::SerialCalls calls;
    bool onBefore;
    std::vector<std::string> log;
};

class Refused : public SerialTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, SessionRunsAsBefore)
{
    const Refusal& c = GetParam();
    vserial::DeviceConfig config =
        adapter(packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0x1000, 2048));
    config.serialCalls = c.calls;
    config.lowLatency = c.onBefore;
    vserial::Device* port = add("/dev/ttyUSB0", config);
    std::vector<uint8_t> bytes(300);
    const std::string out = stdoutOf([&] {
        ASSERT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
        EXPECT_EQ(readRemote(0x1000, bytes.data(), 300), 300);
        EXPECT_EQ(closeRemote(), 1);
    });
    EXPECT_EQ(out, "");
    const std::vector<uint8_t> memory = vserial::memory(port);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory.begin()));
    EXPECT_FALSE(latencyChanged);
    EXPECT_EQ(vserial::serialFlags(port), c.onBefore ? ASYNC_LOW_LATENCY : 0);
    EXPECT_EQ(latencyLog(port), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Latency, Refused,
    ::testing::Values(Refusal{"no_such_call", vserial::SerialCalls::NoSuchCall, false, {"close"}},
                      Refusal{"invalid", vserial::SerialCalls::Invalid, false, {"close"}},
                      Refusal{"set_refused",
                              vserial::SerialCalls::SetRefused,
                              false,
                              {"low latency on (refused)", "close"}},
                      Refusal{"on_already", vserial::SerialCalls::Supported, true, {"close"}}),
    [](const auto& info) { return std::string(info.param.name); });

/* A holder killed in the middle of its session (SIGKILL: nothing of the
 * library runs) leaves the flag on; the driver keeps it. The next session
 * clears it at its close when the library's record says the library set
 * it on this very node in this boot; a flag on without such a record (the
 * user's own, another boot's, a node made again by a replug) stays. The
 * records are kept in a folder of the test's own ($XDG_RUNTIME_DIR). */
struct LeftOn {
    const char* name;
    /* what the record holds after the killed session: "" kept as it was,
     * else the words to write instead (BOOT and INODE the true ones) */
    std::string record;
    bool clearedAtClose;
};

void PrintTo(const LeftOn& c, std::ostream* os)
{
    *os << c.name;
}

class KilledHolder : public SerialTest, public ::testing::WithParamInterface<LeftOn> {
  protected:
    std::string folder;
    std::string savedRuntime;
    bool hadRuntime = false;
    void SetUp() override
    {
        SerialTest::SetUp();
        char name[] = "/tmp/qx52-runtime-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        hadRuntime = runtime != nullptr;
        savedRuntime = hadRuntime ? runtime : "";
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    void TearDown() override
    {
        SerialTest::TearDown();
        if (hadRuntime)
            setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::string remove = "rm -rf '" + folder + "'";
        EXPECT_EQ(system(remove.c_str()), 0);
    }
    std::vector<std::string> records() const
    {
        std::vector<std::string> names;
        std::string list = "ls '" + folder + "'";
        FILE* ls = popen(list.c_str(), "r");
        char line[256];
        while (ls != nullptr && fgets(line, sizeof line, ls) != nullptr) {
            line[strcspn(line, "\n")] = '\0';
            names.push_back(line);
        }
        if (ls != nullptr)
            pclose(ls);
        return names;
    }
};

std::string bootId()
{
    char boot[64] = "";
    FILE* f = fopen("/proc/sys/kernel/random/boot_id", "r");
    if (f != nullptr) {
        if (fgets(boot, sizeof boot, f) == nullptr)
            boot[0] = '\0';
        fclose(f);
    }
    boot[strcspn(boot, "\n")] = '\0';
    return boot;
}

std::string replaced(std::string text, const std::string& word, const std::string& by)
{
    const size_t at = text.find(word);
    return at == std::string::npos ? text : text.replace(at, word.size(), by);
}

TEST_P(KilledHolder, NextSessionClearsOnlyTheLibrarysOwnFlag)
{
    const LeftOn& c = GetParam();
    vserial::Device* port = add("/dev/ttyUSB0", adapter(silentPort()));
    ASSERT_EQ(qx52Init(const_cast<char*>("/dev/ttyUSB0")), 1);
    ASSERT_TRUE(latencyChanged);
    struct stat node;
    ASSERT_EQ(fstat(hSerial, &node), 0);
    const std::vector<std::string> made = records();
    ASSERT_EQ(made.size(), 1u) << "the flag's record is made before the flag is set";
    resetLibraryState(); /* killed: the descriptor closed by the kernel, nothing else */
    ASSERT_EQ(vserial::serialFlags(port), ASYNC_LOW_LATENCY) << "the driver keeps the flag";

    if (!c.record.empty()) {
        std::string text = replaced(c.record, "BOOT", bootId());
        text = replaced(text, "INODE", std::to_string(node.st_ino));
        FILE* f = fopen((folder + "/" + made[0]).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs((text + "\n").c_str(), f);
        fclose(f);
    }

    ASSERT_EQ(qx52Init(const_cast<char*>("/dev/ttyUSB0")), 1);
    EXPECT_EQ(latencyChanged, c.clearedAtClose);
    EXPECT_EQ(qx52ClosePort(), 1);
    EXPECT_EQ(vserial::serialFlags(port), c.clearedAtClose ? 0 : ASYNC_LOW_LATENCY);
    if (c.clearedAtClose)
        EXPECT_TRUE(records().empty()) << "the record goes with the flag";
    const std::vector<std::string> cleared = {"low latency on", "close", "low latency off",
                                              "close"};
    const std::vector<std::string> left = {"low latency on", "close", "close"};
    EXPECT_EQ(latencyLog(port), c.clearedAtClose ? cleared : left);
}

INSTANTIATE_TEST_SUITE_P(Latency, KilledHolder,
                         ::testing::Values(LeftOn{"own_record", "", true},
                                           LeftOn{"another_boot", "0000 INODE", false},
                                           LeftOn{"another_node", "BOOT 1", false},
                                           LeftOn{"unreadable", "BOOT", false}),
                         [](const auto& info) { return std::string(info.param.name); });

/* The record lives as long as the change: a forked child's forgetting of
 * the port leaves it to the parent, and the close of an unplugged port
 * lets it go with the port. */
TEST_F(SerialTest, NoRecordOutlivesItsSession)
{
    vserial::Device* port = add("/dev/ttyUSB0", adapter(silentPort()));
    ASSERT_EQ(qx52Init(const_cast<char*>("/dev/ttyUSB0")), 1);
    struct stat node;
    ASSERT_EQ(fstat(hSerial, &node), 0);
    char record[512];
    snprintf(record, sizeof record, "%s/low-latency-%u-%u", getenv("XDG_RUNTIME_DIR"),
             major(node.st_rdev), minor(node.st_rdev));
    EXPECT_EQ(access(record, F_OK), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(hSerial == -1 && access(record, F_OK) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(access(record, F_OK), 0) << "the child's forget leaves the parent's record";

    vserial::hangUp(port);
    stdoutOf([] { EXPECT_EQ(closeRemote(), 0); });
    EXPECT_EQ(access(record, F_OK), -1) << "let go with its unplugged port";
}

/* Whole-memory transfers behind the adapter model: the data arrive intact
 * in packets of at most 62 bytes, none held longer than the timer in
 * effect after its last byte came off the line: 1 ms with the flag the
 * library set, 16 ms where the driver refused it. */
class AdapterTransfers : public SerialTest,
                         public ::testing::WithParamInterface<vserial::SerialCalls> {};

TEST_P(AdapterTransfers, ArriveWholeWithinTheTimer)
{
    vserial::DeviceConfig config =
        adapter(packetRemote(4, Layout::LengthPrefixed, "6REMOT", 0x10000, 4096));
    config.serialCalls = GetParam();
    vserial::Device* port = add("/dev/ttyUSB0", config);
    ASSERT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
    const int64_t timerNs =
        (GetParam() == vserial::SerialCalls::Supported ? 1 : 16) * int64_t(1000000);
    EXPECT_EQ(vserial::latencyTimerMs(port), timerNs / 1000000);
    const std::vector<uint8_t> image = pattern(4096, 5);
    std::vector<uint8_t> back(4096);
    EXPECT_EQ(writeRemote(0x10000, image.data(), 4096), 4096);
    EXPECT_EQ(readRemote(0x10000, back.data(), 4096), 4096);
    EXPECT_EQ(back, image);
    EXPECT_EQ(closeRemote(), 1);

    int64_t lastOffLine = 0;
    size_t packets = 0, carried = 0, sent = 0;
    for (const vserial::Event& e : vserial::events(port)) {
        if (e.kind == vserial::Event::Kind::RemoteBytes) {
            lastOffLine = e.timeNs;
            sent += e.bytes.size();
        }
        if (e.kind != vserial::Event::Kind::UsbPacket)
            continue;
        ++packets;
        carried += e.bytes.size();
        EXPECT_LE(e.bytes.size(), 62u);
        EXPECT_LE(e.timeNs - lastOffLine, timerNs) << "packet " << packets;
    }
    EXPECT_EQ(carried, sent) << "every byte reached the host in a packet";
    EXPECT_GT(packets, 2u * 4096 / 62);
}

INSTANTIATE_TEST_SUITE_P(Latency, AdapterTransfers,
                         ::testing::Values(vserial::SerialCalls::Supported,
                                           vserial::SerialCalls::NoSuchCall),
                         [](const auto& info) {
                             return std::string(info.param == vserial::SerialCalls::Supported
                                                    ? "low_latency"
                                                    : "refused");
                         });

/* A plain line's transcript of a whole session is what it was: the only
 * trace of the calls is on adapters. */
TEST_F(SerialTest, PlainLineTranscriptHasNoTraceOfTheCalls)
{
    vserial::Device* port = add("/dev/ttyUSB0", commandRemote(3, 'S', 0, 1024));
    ASSERT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(closeRemote(), 1);
    const std::vector<std::string> log = vserial::transcript(port);
    for (const std::string& line : log)
        EXPECT_EQ(line.find("latency"), std::string::npos) << line;
    EXPECT_EQ(countOf(log, "close"), 1u);
}

} // namespace

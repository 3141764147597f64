/* UUCP lock files of other serial programs: a port whose lock file names a
 * live process other than this one is in use (EBUSY, nothing sent, the scan
 * goes on); a stale, unreadable or foreign-looking file is passed over and
 * left in place. The system's lock folders are the test's own directory
 * (vserial::setLockDirectory). */
#include "lockfile.h"
#include "serial_fixture.h"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace {

/* A process that lives until the test ends it, and one that has ended. */
pid_t liveProcess()
{
    const pid_t pid = fork();
    if (pid == 0) {
        // The child sleeps here until TearDown kills it. If a handled signal woke it, _exit would
        // end it without running the atexit handler that deletes the record folder shared with the
        // parent.
        pause();
        _exit(0);
    }
    return pid;
}

pid_t endedProcess()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    // Until it is collected, an ended child is a zombie whose id kill(pid, 0) still reports as
    // existing, so the id is stale only after this wait.
    waitpid(pid, nullptr, 0);
    return pid;
}

std::string hdb(long pid)
{
    // Ten columns, a newline and the terminator take 12 of the 16 bytes: 1234 becomes six spaces,
    // the digits and the newline.
    char text[16];
    snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

std::string binary(int32_t pid)
{
    // The explicit length keeps zero bytes: on a little-endian machine 1234 is D2 04 00 00, which
    // a plain C string would cut to two bytes.
    return std::string(reinterpret_cast<const char*>(&pid), sizeof pid);
}

class LockFile : public SerialTest {
  protected:
    std::string dir;
    pid_t live = -1;

    void SetUp() override
    {
        SerialTest::SetUp();
        char tmpl[] = "/tmp/qx5lock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        vserial::setLockDirectory(dir);
        live = liveProcess();
    }
    void TearDown() override
    {
        kill(live, SIGKILL);
        waitpid(live, nullptr, 0);
        SerialTest::TearDown();
        std::filesystem::remove_all(dir);
    }
    void lock(const std::string& name, const std::string& content)
    {
        // The temporary stream closes at the end of the statement, so the content is in the file
        // before the library looks. Opening truncates, so each round of a loop replaces the
        // previous lock.
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
    }
};

TEST_F(LockFile, NamingALiveProcessMakesThePortBusyBeforeAnythingIsSent)
{
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"HDB text", hdb(live)},
        {"text without padding", std::to_string(live) + "\n"},
        {"binary id", binary(live)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vserial::Device* port = add("/dev/ttyS1", commandRemote(2, 'M'));
        lock("LCK..ttyS1", c.content);

        // Cleared so that an EBUSY left by the previous round cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(openRemote("/dev/ttyS1"), nullptr);
        EXPECT_EQ(errno, EBUSY);
        EXPECT_EQ(hSerial, -1);
        EXPECT_TRUE(vserial::transcript(port).empty()) << "the port was touched";
        EXPECT_TRUE(std::filesystem::exists(dir + "/LCK..ttyS1"));
        EXPECT_EQ(qx52LockHolder("/dev/ttyS1"), live);
        vserial::removeDevice(port);
    }
}

TEST_F(LockFile, StaleOwnOrUnreadableFilesArePassedOverAndLeftInPlace)
{
    // None of these names another live process. Zero and negative numbers parse as integers but
    // are not process ids; kill() would take them for process groups.
    const std::string cases[] = {
        hdb(endedProcess()), hdb(getpid()), "", "not a pid\n", "0\n", "-12\n", binary(-5)};
    for (const std::string& content : cases) {
        SCOPED_TRACE("lock file '" + content + "'");
        lock("LCK..ttyS1", content);
        vserial::Device* port = add("/dev/ttyS1", commandRemote(2, 'M'));

        EXPECT_EQ(qx52LockHolder("/dev/ttyS1"), 0);
        EXPECT_NE(openRemote("/dev/ttyS1"), nullptr);
        EXPECT_EQ(closeRemote(), 1);
        EXPECT_TRUE(std::filesystem::exists(dir + "/LCK..ttyS1"));
        vserial::removeDevice(port);
    }
}

TEST_F(LockFile, AScanGoesOnPastALockedPort)
{
    // The locked port has a remote that would answer as type 2, so getting type 3 shows that the
    // lock, not silence, moved the scan on.
    vserial::Device* locked = add("/dev/ttyS0", commandRemote(2, 'M'));
    add("/dev/ttyUSB3", commandRemote(3, 'S'));
    lock("LCK..ttyS0", hdb(live));

    EXPECT_STREQ(openRemote(nullptr), "/dev/ttyUSB3");
    EXPECT_EQ(getQX52InterfaceType(), 3);
    EXPECT_EQ(vserial::hostOpens(locked), 0);
    EXPECT_TRUE(vserial::transcript(locked).empty());
}

TEST(LockFileName, IsTheDevicesLastPartAfterLCK)
{
    char name[64];
    ASSERT_TRUE(qx52LockFileName("/dev/ttyUSB0", name, sizeof name));
    EXPECT_STREQ(name, "LCK..ttyUSB0");
    EXPECT_FALSE(qx52LockFileName("", name, sizeof name));
    // "LCK..ttyUSB0" needs 13 bytes with its terminator, so 8 must be refused rather than filled
    // with a shortened name.
    EXPECT_FALSE(qx52LockFileName("/dev/ttyUSB0", name, 8)) << "a name that does not fit";
}

} // namespace

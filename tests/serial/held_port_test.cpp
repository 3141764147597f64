/* The port belongs to one open at a time: the library holds it exclusively
 * (an exclusive flock and the terminal's exclusive mode) from its open to
 * its close, refuses a port another open holds with EBUSY and goes on to
 * the next port in a scan, and gives the port up on every way out. A
 * descriptor the host closed behind the library's back, or closed and
 * reused, is never written to and never keeps the library open. */
#include "bounded_call.h"
#include "serial_fixture.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <functional>

using vserial::Layout;

namespace {

const char* const PORT = "/dev/ttyUSB0";

/* Another program's open of the port, as serial programs take it. */
struct OtherOpen {
    int fd = -1;
    explicit OtherOpen(const char* path)
    {
        fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    ~OtherOpen()
    {
        if (fd >= 0)
            close(fd);
    }
    /* 0 when the exclusive lock was taken, else the error number */
    int lock() const
    {
        return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    }
    int exclusiveMode() const
    {
        int on = -1;
        return ioctl(fd, TIOCGEXCL, &on) == 0 ? on : -1;
    }
};

/* Whether the port is free: another open of it gets its lock. */
bool portFree(const char* path)
{
    OtherOpen other(path);
    return other.fd >= 0 && other.lock() == 0 && other.exclusiveMode() != 1;
}

/* Runs `child` in a forked child, which reports through its exit status
 * (0 for success) and never returns to the test; -1 when it overran. */
int inChild(const std::function<int()>& child, int boundSeconds = 20)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(child());
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
        if (waited > boundSeconds * 100) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* Drops CAP_SYS_ADMIN from the calling process's effective set, as for a
 * user who is not root; the kernel's exclusive mode refuses such a process. */
bool dropSysAdmin()
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

class HeldPort : public SerialTest {};

TEST_F(HeldPort, RefusedWithEbusyWithoutTrafficAndTheScanGoesOn)
{
    vserial::Device* held = add(PORT, packetRemote(2, Layout::SignatureFirst, "3HELD"));
    add("/dev/ttyUSB1", packetRemote(4, Layout::LengthPrefixed, "OTHER1", 0x8000, 4096));
    OtherOpen other(PORT);
    ASSERT_EQ(other.lock(), 0);
    vserial::clearLog(held);

    errno = 0;
    EXPECT_EQ(openRemote(PORT), nullptr);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(hSerial, -1);
    EXPECT_EQ(vserial::hostOpens(held), 1) << "only the other program's open";
    for (const std::string& line : vserial::transcript(held))
        EXPECT_TRUE(line == "open" || line == "close") << "sent on a held port: " << line;

    EXPECT_STREQ(openRemote(nullptr), "/dev/ttyUSB1");
    EXPECT_EQ(getQX52InterfaceType(), 1281);
    EXPECT_EQ(closeRemote(), 1);
}

/* From the open to each way out: the lock and the exclusive mode are the
 * library's, then nobody's. */
struct ReleaseCase {
    const char* name;
    vserial::DeviceConfig config;
    bool opens;
};

void PrintTo(const ReleaseCase& c, std::ostream* os)
{
    *os << c.name;
}

vserial::DeviceConfig notTerminal()
{
    vserial::DeviceConfig c;
    c.kind = vserial::Kind::NotTerminal;
    return c;
}

class PortRelease : public SerialTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(PortRelease, HeldWhileOpenAndFreeAfterwards)
{
    const ReleaseCase& c = GetParam();
    add(PORT, c.config);
    if (c.opens) {
        ASSERT_STREQ(openRemote(PORT), PORT);
        OtherOpen other(PORT);
        ASSERT_GE(other.fd, 0) << "root opens a port in exclusive mode";
        EXPECT_EQ(other.lock(), EWOULDBLOCK);
        EXPECT_EQ(other.exclusiveMode(), 1);
        EXPECT_EQ(closeRemote(), 1);
    } else {
        stdoutOf([] { EXPECT_EQ(openRemote(PORT), nullptr); });
    }
    EXPECT_EQ(hSerial, -1);
    EXPECT_TRUE(portFree(PORT));
}

INSTANTIATE_TEST_SUITE_P(WaysOut, PortRelease,
                         ::testing::Values(ReleaseCase{"close", commandRemote(3, 'S'), true},
                                           ReleaseCase{"no_remote_answered", silentPort(), false},
                                           ReleaseCase{"not_a_terminal", notTerminal(), false}),
                         [](const auto& info) { return std::string(info.param.name); });

/* Another process on the same port (a forked child reaches the same
 * virtual line): the library's port is refused to it, with EBUSY from the
 * kernel's exclusive mode for a process without CAP_SYS_ADMIN and from the
 * lock for root, and the parent's session goes on undisturbed. */
TEST_F(HeldPort, AnotherProcessCannotTakeItAndTheSessionStaysIntact)
{
    vserial::Device* remote = add(PORT, packetRemote(2, Layout::SignatureFirst, "3SHARED"));
    ASSERT_STREQ(openRemote(PORT), PORT);

    EXPECT_EQ(inChild([] {
                  errno = 0;
                  return openRemote(PORT) == nullptr && errno == EBUSY ? 0 : 1;
              }),
              0)
        << "the library in another process";
    EXPECT_EQ(inChild([] {
                  if (!dropSysAdmin())
                      return 2;
                  const int fd = open(PORT, O_RDWR | O_NONBLOCK | O_NOCTTY);
                  return fd < 0 && errno == EBUSY ? 0 : 1;
              }),
              0)
        << "a program of a user who is not root";

    std::vector<uint8_t> image(4096);
    EXPECT_EQ(readRemote(0, image.data(), 4096), 4096);
    EXPECT_EQ(image, vserial::memory(remote));
    EXPECT_EQ(closeRemote(), 1);
    EXPECT_EQ(inChild([] { return portFree(PORT) ? 0 : 1; }), 0) << "free for the other process";
}

/* The host closes the library's descriptor behind its back and the number
 * is left closed or reused for a file of the host's: nothing is written to
 * it, the calls fail, the close forgets the port without touching the
 * host's file, and the port opens again. */
struct ReuseCase {
    const char* name;
    bool reuse;
};

void PrintTo(const ReuseCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClosedBehindItsBack : public SerialTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(ClosedBehindItsBack, NothingGoesToTheNumberAndTheCloseForgetsThePort)
{
    for (const vserial::DeviceConfig& config :
         {packetRemote(2, Layout::SignatureFirst, "3REUSE"), commandRemote(2, 'M')}) {
        SCOPED_TRACE(config.kind == vserial::Kind::Packet ? "packet" : "command");
        vserial::Device* remote = add(PORT, config);
        ASSERT_STREQ(openRemote(PORT), PORT);
        const int number = hSerial;
        char name[] = "/tmp/qx5-reuse-XXXXXX";
        const int file = mkstemp(name);
        ASSERT_GE(file, 0);
        unlink(name);
        close(number);
        if (GetParam().reuse) {
            ASSERT_EQ(dup2(file, number), number);
        }
        vserial::clearLog(remote);

        unsigned char bytes[256];
        const std::vector<uint8_t> data = pattern(512, 3);
        EXPECT_EQ(readRemote(getRemoteEepromAddress(), bytes, 256), -1);
        EXPECT_EQ(writeRemote(getRemoteEepromAddress(), data.data(), 512), -1);
        EXPECT_EQ(closeRemote(), 0);

        EXPECT_EQ(lseek(file, 0, SEEK_END), 0) << "written into the host's file";
        if (GetParam().reuse) {
            EXPECT_EQ(fcntl(number, F_GETFD), 0) << "the host's descriptor was closed";
        }
        EXPECT_EQ(hSerial, -1);
        EXPECT_STREQ(openRemote(PORT), PORT) << "the port opens again";
        EXPECT_EQ(readRemote(getRemoteEepromAddress(), bytes, 256), 256);
        EXPECT_EQ(closeRemote(), 1);
        if (GetParam().reuse) {
            close(number);
        }
        close(file);
        vserial::removeAll();
    }
}

INSTANTIATE_TEST_SUITE_P(Number, ClosedBehindItsBack,
                         ::testing::Values(ReuseCase{"left_closed", false},
                                           ReuseCase{"reused_for_a_file", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

// The interposer: which names open, what they open, the emulated modem lines
// and break with their log, the host-call fault knobs, the /dev redirection
// and the text configuration.
#include "host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

using namespace vstest;

// The fortified entry points of glibc, which calls to open turn into when the flags are not known
// at compile time. They are declared by hand because the headers may not expose them, with C
// linkage so the names match the library's symbols.
extern "C" int __open_2(const char*, int);
extern "C" int __open64_2(const char*, int);
extern "C" int __openat_2(int, const char*, int);
extern "C" int __openat64_2(int, const char*, int);

namespace {

// The simulator's devices and faults outlive a test body, so teardown removes them. Without that,
// the next test's addDevice for the same name would return nullptr.
class Interposer : public ::testing::Test {
  protected:
    void TearDown() override
    {
        vserial::removeAll();
    }
};

// Twenty names: /dev/ttyS0 to /dev/ttyS9, then /dev/ttyUSB0 to /dev/ttyUSB9.
std::vector<std::string> scanTable()
{
    std::vector<std::string> names;
    for (int k = 0; k < 10; ++k)
        names.push_back("/dev/ttyS" + std::to_string(k));
    for (int k = 0; k < 10; ++k)
        names.push_back("/dev/ttyUSB" + std::to_string(k));
    return names;
}

using OpenFn = int (*)(const char*, int);
// One row per C library entry point, wrapped to a common signature; the openat forms get AT_FDCWD,
// which an absolute path ignores. The number of rows, eight, enters the refusal count in the test
// below, so a new row changes that figure too.
const std::vector<std::pair<const char*, OpenFn>>& openVariants()
{
    static const std::vector<std::pair<const char*, OpenFn>> v{
        {"open", [](const char* p, int f) { return ::open(p, f); }},
        {"open64", [](const char* p, int f) { return ::open64(p, f); }},
        {"openat", [](const char* p, int f) { return ::openat(AT_FDCWD, p, f); }},
        {"openat64", [](const char* p, int f) { return ::openat64(AT_FDCWD, p, f); }},
        {"__open_2", [](const char* p, int f) { return __open_2(p, f); }},
        {"__open64_2", [](const char* p, int f) { return __open64_2(p, f); }},
        {"__openat_2", [](const char* p, int f) { return __openat_2(AT_FDCWD, p, f); }},
        {"__openat64_2", [](const char* p, int f) { return __openat64_2(AT_FDCWD, p, f); }},
    };
    return v;
}

TEST_F(Interposer, HidesEveryRealSerialNameThroughEveryOpenVariant)
{
    vserial::addDevice("/dev/ttyUSB3", {});
    std::vector<std::string> names = scanTable();
    // Three of these are other spellings of /dev/ttyS0, which scanTable() already holds in plain
    // form, so each variant tries that one port four times.
    names.insert(names.end(), {"/dev/cu.usbserial-A1", "/dev/cua0", "/dev//ttyS0", "/dev/./ttyS0",
                               "/dev/../dev/ttyS0", "/dev/ttyACM0"});
    for (const auto& variant : openVariants()) {
        // The virtual name first: if the hook were not in place, nothing real is tried.
        int fd = variant.second("/dev/ttyUSB3", O_RDWR | O_NONBLOCK | O_NOCTTY);
        ASSERT_GE(fd, 0) << variant.first;
        EXPECT_TRUE(isatty(fd)) << variant.first;
        ::close(fd);
        for (const std::string& name : names) {
            // The scan table covers ttyUSB0 to ttyUSB9 and so includes the one virtual name, which
            // is expected to open.
            if (name == "/dev/ttyUSB3")
                continue;
            // Cleared so that an ENOENT left by the previous name cannot satisfy the check below.
            errno = 0;
            int fd = variant.second(name.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
            EXPECT_EQ(fd, -1) << variant.first << " " << name;
            EXPECT_EQ(errno, ENOENT) << variant.first << " " << name;
            // EXPECT does not end the test, so a descriptor that was opened against expectation is
            // still released here.
            if (fd >= 0)
                ::close(fd);
        }
    }
    // Relative to a descriptor of /dev as well.
    int dir = ::open("/dev", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(::openat(dir, "ttyS0", O_RDWR | O_NONBLOCK | O_NOCTTY), -1);
    EXPECT_EQ(errno, ENOENT);
    ::close(dir);
    // fopen needs its own check: glibc opens the file internally, not through the public open
    // symbol that the variants exercise.
    EXPECT_EQ(fopen("/dev/ttyS0", "r+"), nullptr);
    FILE* virtualStream = fopen("/dev/ttyUSB3", "r+");
    ASSERT_NE(virtualStream, nullptr);
    EXPECT_TRUE(isatty(fileno(virtualStream)));
    fclose(virtualStream);
    // Eight variant opens and one stream were opened and closed again, so the count is back at 0.
    // This also shows that fclose is counted as a close.
    EXPECT_EQ(vserial::hostOpens(vserial::findDevice("/dev/ttyUSB3")), 0);
    std::vector<std::string> refused = vserial::refusedOpens();
    // 34 refusals: eight variants times four spellings, plus the openat relative to /dev and the
    // fopen. Each is recorded under the plain name, whichever spelling was used.
    EXPECT_EQ(std::count(refused.begin(), refused.end(), "/dev/ttyS0"),
              8 * 4 + 2); // the spellings normalise
    // Ordinary files still open.
    int fd = ::open("/dev/null", O_RDWR);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

// Every hook works while another thread holds the dynamic loader's lock
// (as a dlclose does while the library's destructor waits for a call): the
// real functions were found at load, not looked up on the way. The lock is
// held by a dlopen of a FIFO, which waits inside the loader until the FIFO
// is written or closed.
TEST_F(Interposer, HooksNeedNoLookupWhileTheLoaderIsBusy)
{
    char dir[] = "/tmp/qx5-loader-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/lib.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // made first: a thread's start needs the loader too
    std::atomic<bool> go{false}, done{false};
    std::thread host([&go, &done] {
        while (!go)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int fd = ::open("/dev/null", O_RDWR);
        char byte = 0;
        (void)!::write(fd, &byte, 1);
        (void)!::read(fd, &byte, 1);
        struct pollfd p = {fd, POLLIN, 0};
        ::poll(&p, 1, 0);
        int pending = 0;
        ::ioctl(fd, FIONREAD, &pending);
        struct termios tio = {};
        ::tcsetattr(fd, TCSANOW, &tio);
        ::tcflush(fd, TCIFLUSH);
        ::tcsendbreak(fd, 0);
        ::close(fd);
        if (DIR* d = ::opendir("/"))
            closedir(d);
        if (FILE* f = ::fopen("/dev/null", "r"))
            ::fclose(f);
        done = true;
    });
    std::thread loader([&fifo] {
        if (void* h = dlopen(fifo.c_str(), RTLD_NOW))
            dlclose(h);
    });
    int writer = -1; // opens once the loader has the FIFO open for reading
    for (int k = 0; k < 5000 && writer < 0; ++k) {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    go = true;
    for (int k = 0; k < 10000 && writer >= 0 && !done; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool finishedWhileHeld = done;
    if (writer >= 0) // past the hooks: the loader reads an empty file, fails and lets go
        syscall(SYS_close, writer);
    host.join();
    loader.join();
    unlink(fifo.c_str());
    rmdir(dir);
    ASSERT_GE(writer, 0) << "the loader never opened the FIFO";
    EXPECT_TRUE(finishedWhileHeld) << "a hook waited for the loader's lock";
}

TEST_F(Interposer, EachOpenIsAFreshSlaveOfTheSamePty)
{
    vserial::Device* dev = vserial::addDevice("/dev/ttyUSB0", {});
    {
        // The inner scope makes both destructors close their descriptors before the count and the
        // transcript are checked.
        Host a("/dev/ttyUSB0"), b("/dev/ttyUSB0");
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_NE(a.fd, b.fd);
        EXPECT_EQ(vserial::hostOpens(dev), 2);
    }
    EXPECT_EQ(vserial::hostOpens(dev), 0);
    EXPECT_EQ(vserial::transcript(dev),
              (std::vector<std::string>{"open", "open", "close", "close"}));
    EXPECT_EQ(vserial::addDevice("/dev/ttyUSB0", {}), nullptr); // already virtual
}

TEST_F(Interposer, NotATerminalOpensButHasNoSettings)
{
    vserial::DeviceConfig c;
    c.kind = vserial::Kind::NotTerminal;
    vserial::Device* dev = vserial::addDevice("/dev/ttyS1", c);
    int fd = ::open("/dev/ttyS1", O_RDWR | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(fd, 0);
    struct termios t;
    // The open succeeds, and only the terminal calls fail. The transcript at the end holds just
    // open and close, so these failed calls leave no entry.
    EXPECT_EQ(tcgetattr(fd, &t), -1);
    EXPECT_EQ(errno, ENOTTY);
    int bits;
    EXPECT_EQ(ioctl(fd, TIOCMGET, &bits), -1);
    ::close(fd);
    EXPECT_EQ(vserial::transcript(dev), (std::vector<std::string>{"open", "close"}));
}

// The host side of the log: every line action, flush and settings change in
// call order, with the line state the emulation keeps.
TEST_F(Interposer, LogsLineActionsFlushesAndSettingsInOrder)
{
    vserial::Device* dev = vserial::addDevice("/dev/ttyUSB0", {});
    Host h("/dev/ttyUSB0");
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(vserial::lines(dev), vserial::LINE_RTS | vserial::LINE_DTR); // raised by the open
    ASSERT_TRUE(h.configure());
    int bits = 0;
    ASSERT_EQ(ioctl(h.fd, TIOCMGET, &bits), 0);
    // An exact comparison: no input line such as CTS or carrier detect may be reported as set.
    EXPECT_EQ(bits, TIOCM_RTS | TIOCM_DTR);
    // Host::line reads the lines with TIOCMGET and writes them back with TIOCMSET. Only the write
    // appears in the transcript below.
    ASSERT_TRUE(h.line(1));
    ASSERT_TRUE(h.line(0)); // RTS back on
    // A TIOCMSET that changes nothing is still logged, as "lines kept RTS=1 DTR=1".
    ASSERT_TRUE(h.line(0)); // already on
    ASSERT_TRUE(h.line(3));
    ASSERT_TRUE(h.line(4));
    EXPECT_TRUE(vserial::breakOn(dev));
    ASSERT_TRUE(h.line(5));
    int dtr = TIOCM_DTR;
    // TIOCMBIS raises just the given bits without a read first, a different request from the
    // TIOCMSET that Host::line uses. DTR is off since line(3), so the log gains "DTR on".
    ASSERT_EQ(ioctl(h.fd, TIOCMBIS, &dtr), 0);
    ASSERT_EQ(tcflush(h.fd, TCIFLUSH), 0);
    // The same request as tcflush makes, but issued directly, so both routes into the log are
    // covered.
    ASSERT_EQ(ioctl(h.fd, TCFLSH, TCIOFLUSH), 0);
    bits = 0;
    // Both lines fall in a single call, which gives the single entry "RTS off, DTR off" instead of
    // two.
    ASSERT_EQ(ioctl(h.fd, TIOCMSET, &bits), 0);
    EXPECT_EQ(vserial::lines(dev), 0u);
    h.closeNow();
    EXPECT_EQ(vserial::transcript(dev),
              (std::vector<std::string>{"open", "termios 38400 8N2", "RTS off", "RTS on",
                                        "lines kept RTS=1 DTR=1", "DTR off", "break on",
                                        "break off", "DTR on", "flush in", "flush in+out",
                                        "RTS off, DTR off", "close"}));
    std::vector<vserial::Event> log = vserial::events(dev);
    EXPECT_TRUE(std::is_sorted(
        log.begin(), log.end(),
        [](const vserial::Event& a, const vserial::Event& b) { return a.timeNs < b.timeNs; }));
    // Entry 0 is the open and entry 1 the settings change. The event carries the full termios, so
    // VTIME from configure() can be read although the transcript text shows only speed and
    // framing.
    EXPECT_EQ(log[1].tio.c_cc[VTIME], 1);
}

// QEMU's emulated UART turns the guest's line-control break bit into
// tcsendbreak(fd, 1) when it is set and a tcsetattr when it is cleared.
TEST_F(Interposer, AHeldBreakLastsFromTcsendbreakToTheNextTcsetattr)
{
    vserial::DeviceConfig held;
    held.heldBreak = true;
    vserial::Device* dev = vserial::addDevice("/dev/ttyUSB0", held);
    vserial::Device* plain = vserial::addDevice("/dev/ttyUSB1", {});
    Host h("/dev/ttyUSB0"), p("/dev/ttyUSB1");
    ASSERT_TRUE(h.ok() && p.ok());
    ASSERT_TRUE(h.configure() && p.configure());
    ASSERT_EQ(tcdrain(h.fd), 0); // TCSBRK with a nonzero argument: no break
    EXPECT_FALSE(vserial::breakOn(dev));
    // With glibc on Linux a positive duration is sent as TCSBRKP, while tcdrain is TCSBRK with
    // argument 1. The emulation has to tell the two apart.
    ASSERT_EQ(tcsendbreak(h.fd, 1), 0);
    EXPECT_TRUE(vserial::breakOn(dev));
    ASSERT_EQ(tcsendbreak(p.fd, 1), 0);
    EXPECT_FALSE(vserial::breakOn(plain)); // only a device configured so holds it
    ASSERT_TRUE(h.line(0));                // modem lines keep the break
    EXPECT_TRUE(vserial::breakOn(dev));
    // The settings are the same as before, yet the call ends the break: the trigger is the
    // tcsetattr itself, not a change in it. The log puts "break off" ahead of the termios entry.
    ASSERT_TRUE(h.configure());
    EXPECT_FALSE(vserial::breakOn(dev));
    h.closeNow();
    EXPECT_EQ(
        vserial::transcript(dev),
        (std::vector<std::string>{"open", "termios 38400 8N2", "break on", "lines kept RTS=1 DTR=1",
                                  "break off", "termios 38400 8N2", "close"}));
    std::string error;
    // The text form of the same switch: 1 is accepted and 2 is refused, on otherwise equal
    // entries.
    EXPECT_TRUE(vserial::configure("/dev/ttyS4=silent,heldbreak=1", &error)) << error;
    EXPECT_FALSE(vserial::configure("/dev/ttyS5=silent,heldbreak=2", &error));
}

// An empty handler, not SIG_IGN: an ignored signal would not interrupt a waiting call.
void ignoreSignal(int) {}

// TIOCSBRK first waits until the transmitter is empty, and a signal in that
// wait ends the request with EINTR, the break not set (as the kernel does).
TEST_F(Interposer, ASignalWhileTheBreakRequestWaitsForTheTransmitterEndsItWithEintr)
{
    vserial::Device* dev = vserial::addDevice("/dev/ttyUSB0", {});
    Host h("/dev/ttyUSB0");
    ASSERT_TRUE(h.ok() && h.configure());
    // Zero initialisation leaves sa_flags without SA_RESTART, so an interrupted call reports EINTR
    // and is not silently restarted.
    struct sigaction action = {}, previous = {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, &previous);
    // Taken before the pump starts, because inside the lambda pthread_self() would name the pump
    // thread and the signals would miss the thread that waits in ioctl.
    const pthread_t caller = pthread_self();
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop) {
            pthread_kill(caller, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    int interrupted = 0;
    // Whether a signal lands inside the wait is a matter of timing, so up to 20 requests are tried
    // and the first interrupted one ends the loop.
    for (int i = 0; i < 20 && interrupted == 0; ++i) {
        // A request that got through is undone at once. The next attempt then starts with the
        // break off, and breakOn() can show whether an interrupted request left it unset.
        if (ioctl(h.fd, TIOCSBRK) == 0)
            ASSERT_EQ(ioctl(h.fd, TIOCCBRK), 0);
        else if (errno == EINTR && !vserial::breakOn(dev))
            ++interrupted;
    }
    // The pump must be joined before the old action is restored: the default action of SIGUSR2
    // ends the process.
    stop = true;
    pump.join();
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_GT(interrupted, 0);
    EXPECT_EQ(ioctl(h.fd, TIOCSBRK), 0); // without signals it goes through
    EXPECT_TRUE(vserial::breakOn(dev));
}

// An adapter that takes nothing (stuck=1): what the host writes is counted by
// TIOCOUTQ; TIOCSBRK waits for it without end (a signal ends the wait with
// EINTR, the break not set), and so does the last close, up to the closing
// wait; TCOFLUSH drops it, and then both go through at once.
TEST_F(Interposer, AStuckAdapterHoldsBreakAndCloseUntilItsQueueIsFlushed)
{
    std::string error;
    ASSERT_TRUE(vserial::configure("/dev/ttyUSB0=silent,stuck=1", &error)) << error;
    EXPECT_FALSE(vserial::configure("/dev/ttyS5=silent,stuck=2", &error));
    vserial::Device* dev = vserial::findDevice("/dev/ttyUSB0");
    struct sigaction action = {}, previous = {};
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, &previous);
    const pthread_t caller = pthread_self();
    auto interruptIn = [caller](int ms) {
        return std::thread([caller, ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            pthread_kill(caller, SIGUSR2);
        });
    };
    using Clock = std::chrono::steady_clock;
    auto msSince = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };

    Host h("/dev/ttyUSB0");
    ASSERT_TRUE(h.ok() && h.configure());
    const uint8_t request[4] = {0x00, 0x02, 0x51, 0x53};
    ASSERT_EQ(write(h.fd, request, sizeof request), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int queued = 0;
    ASSERT_EQ(ioctl(h.fd, TIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 4);

    std::thread signal = interruptIn(300);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(ioctl(h.fd, TIOCSBRK), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_GE(msSince(start), 250) << "the break waited for the queue";
    EXPECT_FALSE(vserial::breakOn(dev));
    signal.join();

    ASSERT_EQ(tcflush(h.fd, TCOFLUSH), 0);
    ASSERT_EQ(ioctl(h.fd, TIOCOUTQ, &queued), 0);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(ioctl(h.fd, TIOCSBRK), 0);
    EXPECT_TRUE(vserial::breakOn(dev));
    ASSERT_EQ(ioctl(h.fd, TIOCCBRK), 0);

    ASSERT_EQ(write(h.fd, request, sizeof request), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    signal = interruptIn(300);
    start = Clock::now();
    h.closeNow();
    EXPECT_GE(msSince(start), 250) << "the last close waited for the queue";
    EXPECT_LT(msSince(start), 5000) << "and a signal ended the wait";
    signal.join();
    sigaction(SIGUSR2, &previous, nullptr);
}

TEST_F(Interposer, LastCloseDropsTheLinesOnlyWithHupcl)
{
    vserial::Device* dev = vserial::addDevice("/dev/ttyUSB0", {});
    {
        Host h("/dev/ttyUSB0");
        h.configure(); // clears HUPCL
    }
    EXPECT_EQ(vserial::lines(dev), vserial::LINE_RTS | vserial::LINE_DTR);
    {
        Host h("/dev/ttyUSB0");
        struct termios t;
        tcgetattr(h.fd, &t);
        t.c_cflag |= HUPCL;
        tcsetattr(h.fd, TCSANOW, &t);
        // The open raises RTS and the close drops it 80 ms later, which is the shape of
        // packetWake(): RTS on, 80 ms, RTS off. The check at the end makes sure this is not logged
        // as a sequence.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    EXPECT_EQ(vserial::lines(dev), 0u);
    // The driver's drop is no host action: no sequence is heard in it.
    for (const std::string& line : vserial::transcript(dev))
        EXPECT_EQ(line.rfind("seq ", 0), std::string::npos) << line;
}

TEST_F(Interposer, HostCallKnobsRefuseTheChosenCalls)
{
    // The knob is a pointer to a member of Faults, so one loop can arm a different fault for each
    // row and also pick the matching call by comparing it.
    struct Case {
        const char* name;
        vserial::Trigger vserial::Faults::*knob;
        vserial::Trigger trigger;
        std::vector<bool> expected; // outcome of five calls of that kind
    };
    // Calls count from 1: nth(2) fails the second call alone, from(3) fails calls 3, 4 and 5 of
    // the five, and always() fails all five.
    const Case cases[] = {
        {"modem get, 2nd only",
         &vserial::Faults::failModemGet,
         vserial::Trigger::nth(2),
         {true, false, true, true, true}},
        {"modem set, from 3rd",
         &vserial::Faults::failModemSet,
         vserial::Trigger::from(3),
         {true, true, false, false, false}},
        {"break, all",
         &vserial::Faults::failBreak,
         vserial::Trigger::always(),
         {false, false, false, false, false}},
        {"tcsetattr, 1st",
         &vserial::Faults::failTcsetattr,
         vserial::Trigger::nth(1),
         {false, true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vserial::Device* dev = vserial::addDevice("/dev/ttyUSB0", {});
        Host h("/dev/ttyUSB0");
        vserial::Faults f;
        f.*(c.knob) = c.trigger;
        vserial::setFaults(dev, f);
        struct termios t;
        // Fills t with valid settings for the tcsetattr row, so that a failure there comes from
        // the knob.
        tcgetattr(h.fd, &t);
        for (size_t k = 0; k < c.expected.size(); ++k) {
            int bits = TIOCM_RTS;
            // In the break row even k sets the break and odd k clears it, so the fifth and last
            // call is a set.
            int r = c.knob == &vserial::Faults::failModemGet   ? ioctl(h.fd, TIOCMGET, &bits)
                    : c.knob == &vserial::Faults::failModemSet ? ioctl(h.fd, TIOCMSET, &bits)
                    : c.knob == &vserial::Faults::failBreak
                        ? ioctl(h.fd, k % 2 ? TIOCCBRK : TIOCSBRK)
                        : tcsetattr(h.fd, TCSANOW, &t);
            EXPECT_EQ(r == 0, c.expected[k]) << "call " << k + 1;
            if (r != 0) {
                EXPECT_EQ(errno, EIO);
            }
        }
        // Had the refused set requests still taken effect, the break would be on after the last
        // one.
        if (c.knob == &vserial::Faults::failBreak) {
            EXPECT_FALSE(vserial::breakOn(dev));
        }
        h.closeNow();
        // Each row adds /dev/ttyUSB0 again, which works only once the previous device is gone.
        vserial::removeAll();
    }
}

TEST_F(Interposer, RefusedModemSetLeavesTheLinesAndIsLogged)
{
    vserial::Device* dev = vserial::addDevice("/dev/ttyUSB0", {});
    Host h("/dev/ttyUSB0");
    vserial::Faults f;
    f.failModemSet = vserial::Trigger::always();
    vserial::setFaults(dev, f);
    // Only the set is refused; the TIOCMGET that Host::line makes first still succeeds.
    EXPECT_FALSE(h.line(1));
    EXPECT_EQ(vserial::lines(dev), vserial::LINE_RTS | vserial::LINE_DTR);
    EXPECT_EQ(vserial::transcript(dev).back(), "RTS off (refused)");
}

TEST_F(Interposer, RedirectsTheDevListing)
{
    std::string dir = vserial::makeDevDirectory({"cu.usbserial-A1", "tty.other", "cu.Bluetooth"});
    ASSERT_FALSE(dir.empty());
    // Returns an empty set when the directory cannot be opened, and skips names that start with a
    // dot, which covers "." and "..".
    auto list = [](const char* path) {
        std::set<std::string> names;
        DIR* d = opendir(path);
        if (!d)
            return names;
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
        return names;
    };
    const std::set<std::string> expected{"cu.usbserial-A1", "tty.other", "cu.Bluetooth"};
    EXPECT_EQ(list("/dev"), expected);
    EXPECT_EQ(list("/dev/"), expected);
    // The listed names are still hidden unless virtual.
    EXPECT_EQ(::open("/dev/cu.usbserial-A1", O_RDWR | O_NONBLOCK), -1);
    vserial::setDevDirectory(dir + "/missing");
    EXPECT_EQ(opendir("/dev"), nullptr);
    // Ends the redirection and deletes the temporary directory, as the next two checks show: the
    // real /dev with its null entry is back, and dir no longer exists.
    vserial::removeAll();
    EXPECT_NE(list("/dev").count("null"), 0u);
    EXPECT_NE(access(dir.c_str(), F_OK), 0); // removed
}

TEST_F(Interposer, ConfiguresFromText)
{
    std::string error;
    // Entries are separated by semicolons; each is a device name, a kind and comma-separated
    // options. The devdir entry is no device but sets the directory that stands in for /dev, and
    // as that path does not exist the opendir below fails.
    ASSERT_TRUE(vserial::configure("/dev/ttyUSB0=packet,adr=4,layout=length,marker=1,sig=6ABCDE;"
                                   "/dev/ttyS1=command,wake=4,id=e,start=0x1000,size=1024,fail=2+,"
                                   "drop=3,pause=1:2:600,trickle=2+:150,extra=*:30,holdout=0;"
                                   "/dev/ttyS2=silent;/dev/cu.usbserial-X=file;devdir=/nonexistent",
                                   &error))
        << error;
    ASSERT_NE(vserial::findDevice("/dev/ttyUSB0"), nullptr);
    EXPECT_EQ(vserial::pageSize(vserial::findDevice("/dev/ttyUSB0")),
              2048u); // from the signature's '6'
    vserial::Device* cmd = vserial::findDevice("/dev/ttyS1");
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(vserial::memory(cmd).size(), 1024u);
    EXPECT_EQ(vserial::pageSize(cmd), 1u);
    EXPECT_NE(vserial::findDevice("/dev/ttyS2"), nullptr);
    EXPECT_NE(vserial::findDevice("/dev/cu.usbserial-X"), nullptr);
    EXPECT_EQ(opendir("/dev"), nullptr);

    // Each text must be refused and leave a message. In the last one 0xFF00 is 65280, and 65280 +
    // 4096 = 69376 passes the 65536 addresses that 16 bits can reach.
    const char* bad[] = {
        "/dev/ttyS3",                // no kind
        "/dev/ttyS3=modem",          // unknown kind
        "/dev/ttyS3=packet,adr=3",   // address width
        "/dev/ttyS3=command,wake=6", // no such wake sequence
        "/dev/ttyS3=command,fail=0", // occurrences count from 1
        "/dev/ttyS3=command,truncate=x",
        "/dev/ttyS3=command,replydelay=2", // needs :ms
        "/dev/ttyS3=command,pause=1:2",    // needs after:ms
        "/dev/ttyS3=command,trickle=1",    // needs :ms
        "/dev/ttyS3=command,bogus=1",
        "ttyS3=silent",                              // not a path
        "/dev/ttyS1=silent",                         // already virtual
        "/dev/ttyS3=command,start=0xFF00,size=4096", // beyond 16-bit addresses
    };
    for (const char* text : bad) {
        // Emptied each time so that the message of the previous text cannot pass for this one's.
        error.clear();
        EXPECT_FALSE(vserial::configure(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    // A refused entry must not leave a half-configured device behind.
    EXPECT_EQ(vserial::findDevice("/dev/ttyS3"), nullptr);
}

} // namespace

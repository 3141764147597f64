/* The shipped Linux library through the virtual kernel parallel-port device:
 * where it finds the device, that it claims the port for each call and for
 * nothing more, that the claim's bound uses no signal of the host's, the
 * register sequence it puts on the wire (the same as the direct path's,
 * access for access), what an unload leaves, and how it gives up on a
 * device that is missing, refused, held or going away. The
 * direct path is run with the stand-in ioperm granting and every port
 * instruction the library executes trapped and served by the same model. */
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
#endif
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shipped_library.h"
#include "vparport.h"
#include "vport.h"

namespace {

using Clock = std::chrono::steady_clock;

const char REMOTE[] = "bus=port=278,size=2048,image=demo,sig=5453522D34413032";

class KernelDevice : public ::testing::Test {
  protected:
    void TearDown() override
    {
        lib.reset();
        EXPECT_EQ(vparport::openDevices(), 0) << "a device was left open";
        EXPECT_EQ(vparport::misuse(), std::vector<std::string>{});
        EXPECT_EQ(vport::counters().ungranted, 0u) << "a register was reached without the claim";
        EXPECT_EQ(vport::counters().strayBits, 0u);
        EXPECT_EQ(vport::counters().racingWrites, 0u);
    }

    /* The devices and cable of `text`, and the library loaded afresh. */
    ShippedLibrary& load(const std::string& text)
    {
        std::string error;
        EXPECT_TRUE(vparport::configure(text, &error)) << error;
        lib.reset(); /* unloaded first, so the new one starts from its load values */
        lib.reset(new ShippedLibrary);
        EXPECT_TRUE(lib->complete()) << dlerror();
        return *lib;
    }

    /* Two copies of the library on the port, reading at once. */
    void takeTurns(const char* device);

    std::unique_ptr<ShippedLibrary> lib;
};

/* The blank-separated entries of the ioctl log. */
std::vector<std::string> entries(const std::string& ioctls)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < ioctls.size()) {
        size_t end = ioctls.find(' ', at);
        if (end == std::string::npos)
            end = ioctls.size();
        out.push_back(ioctls.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

/* The register accesses of the ioctl log in the model's own notation (a
 * data write as its hex digit, a status read as "."), so the two paths'
 * sequences compare directly. */
std::string registerSequence(const std::string& ioctls)
{
    std::string out;
    for (const std::string& token : entries(ioctls)) {
        if (token == "R")
            out += '.';
        else if (token.size() == 2 && token[0] == 'W')
            out += token[1];
    }
    return out;
}

/* Everything but the register accesses: opens, claims, releases, closes. */
std::string sessionSteps(const std::string& ioctls)
{
    std::string out;
    for (const std::string& token : entries(ioctls))
        if (token != "R" && token[0] != 'W')
            out += (out.empty() ? "" : " ") + token;
    return out;
}

/* Another program on the same device: opens it and claims the port without
 * ever sleeping (PPEXCL: a held port is refused at once). The descriptor
 * holding the claim, or -1. */
int otherClientClaims(int number)
{
    const std::string node = "/dev/parport" + std::to_string(number);
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (ioctl(fd, PPEXCL) == 0 && ioctl(fd, PPCLAIM) == 0)
        return fd;
    close(fd);
    return -1;
}

int openDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir && readdir(dir))
        ++count;
    if (dir)
        closedir(dir);
    return count;
}

TEST_F(KernelDevice, OpensFindTheDeviceByItsListedBaseAndEveryCallClaimsItForItsOwnDuration)
{
    struct Case {
        const char* devices;
        const char* name; // nullptr: scan
        const char* found;
        const char* steps;  // of the open
        const char* device; // the remote's device
    };
    const Case cases[] = {
        {"parport0=378;parport1=278", nullptr, "278", "open0 CLAIM close0 open1 CLAIM close1", "1"},
        {"parport3=278", "0x278", "0x278", "open3 CLAIM close3", "3"},
        {"parport0=378", "278", nullptr, "", ""}, /* no device at that base */
        {"parport0=278,node=absent", "278", nullptr, "", ""},
        {"parport0=278,node=denied", "278", nullptr, "", ""},
        {"parport0=278,listed=0", "278", nullptr, "", ""},
        {"parport0=278,claim=refused", "278", nullptr, "open0 CLAIM! close0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.devices);
        ShippedLibrary& l = load(std::string(c.devices) + ";" + REMOTE);
        const char* found = l.openRemote(c.name);
        EXPECT_STREQ(found, c.found);
        EXPECT_EQ(sessionSteps(vparport::ioctls()), c.steps);
        if (HAS_DIRECT_PATH)
            EXPECT_EQ(vparport::iopermCalls().substr(0, 7), c.name ? "278,2,1" : "378,2,1")
                << "ioperm is asked first";
        else
            EXPECT_EQ(vparport::iopermCalls(), "") << "ioperm was asked without a direct path";
        EXPECT_EQ(vparport::openDevices(), 0) << "a claim outlived the open";
        vparport::clearLog();
        unsigned char b[8];
        if (found) {
            const std::string call = std::string("open") + c.device + " CLAIM close" + c.device;
            EXPECT_STREQ(l.getRemoteSignature(), "TSR-4A02");
            EXPECT_EQ(sessionSteps(vparport::ioctls()), call);
            EXPECT_EQ(l.writeRemote(0x40, b, 8), 8);
            EXPECT_EQ(sessionSteps(vparport::ioctls()), call + " " + call);
            EXPECT_EQ(vport::dataRegister(), 7) << "interface left on";
            EXPECT_EQ(vparport::openDevices(), 0) << "a claim outlived its call";
        } else {
            EXPECT_EQ(l.readRemote(2, b, 8), -5);
            EXPECT_EQ(l.getRemoteSignature(), nullptr);
            EXPECT_EQ(vparport::ioctls(), "");
            EXPECT_EQ(vport::accesses(), 0u);
        }
        EXPECT_EQ(l.closeRemote(), 1);
        EXPECT_EQ(vparport::openDevices(), 0);
    }
}

/* Between two calls the port is free for another program; while that
 * program holds it, a call fails within the claim's bound without touching
 * the port, and the next call after it let go works. */
TEST_F(KernelDevice, AnotherProgramCanClaimThePortBetweenCalls)
{
    ShippedLibrary& l = load(std::string("parport1=278;") + REMOTE);
    ASSERT_STREQ(l.openRemote("278"), "278");
    const int other = otherClientClaims(1);
    ASSERT_GE(other, 0) << "the port stayed claimed after the open";
    vport::clearCounters();
    unsigned char b[8];
    const auto t0 = Clock::now();
    EXPECT_EQ(l.readRemote(2, b, 8), -5);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the claim did not give up";
    EXPECT_EQ(vport::accesses(), 0u) << "a register was reached without the claim";
    close(other);
    EXPECT_STREQ(l.getRemoteSignature(), "TSR-4A02");
    const int again = otherClientClaims(1);
    EXPECT_GE(again, 0) << "the port stayed claimed after a read";
    if (again >= 0)
        close(again);
    EXPECT_EQ(l.closeRemote(), 1);
}

/* An open on another base, with or without a close between, and a close:
 * nothing stays open or claimed on either device. */
TEST_F(KernelDevice, AReopenOnAnotherBaseLeavesNoDeviceOpenOrClaimed)
{
    struct Case {
        const char* bus;
        bool closeBetween;
    };
    const Case cases[] = {
        {"bus=port=378,size=2048,image=demo", false}, /* the second open fails */
        {"bus=port=378,size=2048,image=demo", true},
        {REMOTE, false}, /* the first fails, the second finds the remote */
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bus) + (c.closeBetween ? ", closed between" : ""));
        ShippedLibrary& l = load(std::string("parport0=378;parport1=278;") + c.bus);
        const bool on378 = std::string(c.bus).find("port=378") != std::string::npos;
        EXPECT_EQ(l.openRemote("378") != nullptr, on378);
        if (c.closeBetween)
            l.closeRemote();
        EXPECT_EQ(l.openRemote("278") != nullptr, !on378);
        EXPECT_EQ(l.closeRemote(), 1);
        EXPECT_EQ(vparport::openDevices(), 0);
        for (int number : {0, 1}) {
            const int other = otherClientClaims(number);
            EXPECT_GE(other, 0) << "parport" << number << " is still claimed";
            if (other >= 0)
                close(other);
        }
    }
}

/* The host's own use of signals while a claim waits for a held port: one
 * thread blocks SIGRTMAX and takes it with sigtimedwait while another
 * sends it; handlers the host has, or installs during the claim, stay and
 * are never run by the library. */
std::atomic<int> hostHandlerRuns{0};
void hostHandler(int)
{
    ++hostHandlerRuns;
}

TEST_F(KernelDevice, TheClaimsBoundUsesNoSignalOfTheHosts)
{
    sigset_t rtmax, maskBefore, maskAfter;
    sigemptyset(&rtmax);
    sigaddset(&rtmax, SIGRTMAX);
    pthread_sigmask(SIG_BLOCK, &rtmax, &maskBefore); /* threads started below inherit it */
    std::vector<struct sigaction> saved(SIGRTMAX + 1);
    for (int s = 1; s <= SIGRTMAX; ++s)
        sigaction(s, nullptr, &saved[s]);
    struct sigaction counting {};
    counting.sa_handler = hostHandler;
    sigemptyset(&counting.sa_mask);
    for (int s : {SIGUSR1, SIGUSR2, SIGRTMIN})
        sigaction(s, &counting, nullptr);
    hostHandlerRuns = 0;

    /* the kernel lists no holder, so the claim sleeps in the kernel */
    ShippedLibrary& l = load(std::string("parport0=278,claim=held,active=absent;") + REMOTE);
    std::atomic<bool> claiming{true}, sending{true};
    std::atomic<int> sent{0}, taken{0};
    std::thread receiver([&] {
        const timespec slice{0, 10 * 1000000L}, none{0, 0};
        while (sending)
            if (sigtimedwait(&rtmax, nullptr, &slice) == SIGRTMAX)
                ++taken;
        while (sigtimedwait(&rtmax, nullptr, &none) == SIGRTMAX)
            ++taken;
    });
    std::thread sender([&] {
        while (claiming) {
            if (sigqueue(getpid(), SIGRTMAX, sigval{}) == 0)
                ++sent;
            if (sent == 100) /* a handler installed during the claim */
                sigaction(SIGRTMAX - 1, &counting, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(l.openRemote("278"), nullptr) << "the port is held for ever";
    claiming = false;
    sender.join();
    sending = false;
    receiver.join();

    EXPECT_GT(sent.load(), 200) << "the claim did not wait";
    EXPECT_EQ(taken.load(), sent.load()) << "the host's signals were taken from it";
    EXPECT_EQ(hostHandlerRuns.load(), 0) << "a host handler ran for the library's signal";
    for (int s = 1; s <= SIGRTMAX; ++s) {
        struct sigaction now {};
        sigaction(s, &saved[s], &now);
        const bool host = s == SIGUSR1 || s == SIGUSR2 || s == SIGRTMIN || s == SIGRTMAX - 1;
        if (host)
            EXPECT_EQ(now.sa_handler, hostHandler) << "the host's handler was replaced: " << s;
        else
            EXPECT_EQ(now.sa_handler, saved[s].sa_handler) << s;
    }
    pthread_sigmask(SIG_SETMASK, &maskBefore, &maskAfter);
    EXPECT_EQ(sigismember(&maskAfter, SIGRTMAX), 1) << "the calling thread's mask changed";
}

/* Refuses, from now on, every clone of this process that would share its
 * memory (CLONE_VM: a thread, or the library's claimer) with EPERM; fork's
 * clone, which shares nothing, passes, and so does everything else. False,
 * errno set, where the kernel takes no such filter. */
bool refuseClonesSharingMemory()
{
#if defined(__x86_64__)
    const __u32 arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
    const __u32 arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
    const __u32 arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
    const __u32 arch = AUDIT_ARCH_ARM;
#else
    errno = ENOSYS;
    return false;
#endif
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
        /* the flags: clone's first argument, its low word first on x86 */
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

enum { NO_FILTER = 77 };

/* Runs `checks` in a forked child whose clones that share memory are
 * refused, so the library cannot start its claimer. The child's failures
 * print as any test's do; its exit status tells this process. */
template <typename Checks>
void withoutAClaimer(Checks checks)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = NO_FILTER;
        if (refuseClonesSharingMemory()) {
            checks();
            code = ::testing::Test::HasFailure() ? 1 : 0;
        } else {
            std::printf("no seccomp filter: %s\n", std::strerror(errno));
        }
        std::fflush(stdout);
        _exit(code);
    }
    int status = 0;
    pid_t ended = 0;
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the checks did not end";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == NO_FILTER)
        GTEST_SKIP() << "this kernel takes no seccomp filter";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the checks without a claimer failed (above); status " << status;
}

/* Another program's client of device `number`, claiming the port as an
 * ordinary (not exclusive) client, and letting go of it again when
 * `release`: it stays registered on the port until its close. */
int otherClient(int number, bool release)
{
    const std::string node = "/dev/parport" + std::to_string(number);
    const int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && ioctl(fd, PPCLAIM) == 0 && (!release || ioctl(fd, PPRELEASE) == 0))
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

/* Where the claimer cannot be started (the process may not clone), each
 * call claims the port exclusively, which never sleeps: it works on a free
 * port, or one let go while the library waits for it, and is refused at
 * once while any other driver or client is registered; the call then fails
 * as usual, leaves nothing open, and a later one works once the other is
 * gone. No signal is sent, no handler changed, no child left. */
TEST_F(KernelDevice, WithoutAClaimerEveryCallClaimsThePortExclusively)
{
    withoutAClaimer([this] {
        sigset_t maskBefore, maskAfter;
        sigprocmask(SIG_SETMASK, nullptr, &maskBefore);
        struct sigaction counting {};
        counting.sa_handler = hostHandler;
        sigemptyset(&counting.sa_mask);
        for (int s : {SIGUSR1, SIGUSR2, SIGRTMIN})
            sigaction(s, &counting, nullptr);
        std::vector<struct sigaction> saved(SIGRTMAX + 1);
        for (int s = 1; s <= SIGRTMAX; ++s)
            sigaction(s, nullptr, &saved[s]);
        hostHandlerRuns = 0;
        const int descriptors = openDescriptors();
        const std::string exclusive = "open0 EXCL CLAIM close0";

        for (const char* device : {"parport0=278", "parport0=278,claim=held:150"}) {
            SCOPED_TRACE(device);
            ShippedLibrary& l = load(std::string(device) + ";" + REMOTE);
            ASSERT_STREQ(l.openRemote("278"), "278");
            const unsigned char written[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
            unsigned char read[8] = {};
            EXPECT_EQ(l.writeRemote(0x40, written, 8), 8);
            EXPECT_EQ(l.readRemote(0x40, read, 8), 8);
            EXPECT_EQ(std::memcmp(read, written, 8), 0);
            EXPECT_EQ(sessionSteps(vparport::ioctls()),
                      exclusive + " " + exclusive + " " + exclusive);
            EXPECT_EQ(vparport::openDevices(), 0);
            EXPECT_EQ(l.closeRemote(), 1);
        }

        enum class Other { NONE, HOLDS, REGISTERED };
        enum class Call { PROBE, READ, WRITE };
        struct Case {
            const char* device;
            Other other;
            Call call;
            const char* refused; // the steps of the failing call
        };
        const Case cases[] = {
            {"parport0=278,lp=1", Other::NONE, Call::PROBE, "open0 EXCL CLAIM! close0"},
            {"parport0=278", Other::REGISTERED, Call::READ, "open0 EXCL CLAIM! close0"},
            /* listed as held: waited for until the bound, never opened */
            {"parport0=278", Other::HOLDS, Call::WRITE, ""},
            /* a holder the kernel does not list: refused, not slept on */
            {"parport0=278,active=absent", Other::HOLDS, Call::READ, "open0 EXCL CLAIM! close0"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.device) + (c.other == Other::HOLDS ? ", another holds"
                                                  : c.other == Other::REGISTERED
                                                      ? ", another registered"
                                                      : ""));
            ShippedLibrary& l = load(std::string(c.device) + ";" + REMOTE);
            auto call = [&l, &c] {
                unsigned char b[8] = {};
                switch (c.call) {
                case Call::PROBE: return l.openRemote("278") ? 8 : -5;
                case Call::READ: return l.readRemote(2, b, 8);
                case Call::WRITE: return l.writeRemote(0x40, b, 8);
                }
                return 0;
            };
            if (c.call != Call::PROBE) {
                ASSERT_STREQ(l.openRemote("278"), "278");
            }
            const int other =
                c.other == Other::NONE ? -1 : otherClient(0, c.other == Other::REGISTERED);
            ASSERT_EQ(other >= 0, c.other != Other::NONE);
            vparport::clearLog();
            vport::clearCounters();
            const auto t0 = Clock::now();
            EXPECT_EQ(call(), -5);
            EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the claim did not give up";
            EXPECT_EQ(sessionSteps(vparport::ioctls()), c.refused);
            EXPECT_EQ(vport::accesses(), 0u);
            EXPECT_EQ(vparport::openDevices(), other >= 0 ? 1 : 0) << "a descriptor was left open";
            if (other >= 0) {
                close(other);
            } else { /* the printer driver unloaded */
                ASSERT_TRUE(vparport::configure(std::string("parport0=278;") + REMOTE, nullptr));
            }
            vparport::clearLog();
            EXPECT_EQ(call(), 8) << "the port stayed refused after the other let go";
            EXPECT_EQ(sessionSteps(vparport::ioctls()), exclusive);
            EXPECT_EQ(l.closeRemote(), 1);
            EXPECT_EQ(vparport::openDevices(), 0);
        }

        TearDown(); /* the fixture's checks, in this process */
        EXPECT_EQ(openDescriptors(), descriptors);
        EXPECT_EQ(hostHandlerRuns.load(), 0) << "a signal was sent";
        for (int s = 1; s <= SIGRTMAX; ++s) {
            struct sigaction now {};
            sigaction(s, nullptr, &now);
            EXPECT_EQ(now.sa_handler, saved[s].sa_handler) << "signal " << s;
        }
        sigprocmask(SIG_SETMASK, nullptr, &maskAfter);
        for (int s = 1; s <= SIGRTMAX; ++s)
            EXPECT_EQ(sigismember(&maskBefore, s), sigismember(&maskAfter, s)) << s;
        errno = 0;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG | __WALL), -1);
        EXPECT_EQ(errno, ECHILD) << "a child was left";
    });
}

/* The direct path as the library runs it when ioperm grants: each in or
 * out instruction of the library faults (the stand-in gave no permission)
 * and is served by the model here, then skipped. */
unsigned long trappedAccesses = 0;

void servePortInstruction(int, siginfo_t*, void* context)
{
#if defined(__x86_64__)
    greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    const uint8_t opcode = *reinterpret_cast<const uint8_t*>(r[REG_RIP]);
    const uint16_t port = static_cast<uint16_t>(r[REG_RDX]);
    if (opcode == 0xEC) { /* in al, dx */
        r[REG_RAX] = (r[REG_RAX] & ~0xFFL) | vport::vportIn(port);
        r[REG_RIP] += 1;
        ++trappedAccesses;
        return;
    }
    if (opcode == 0xEE) { /* out dx, al */
        vport::vportOut(port, static_cast<uint8_t>(r[REG_RAX]));
        r[REG_RIP] += 1;
        ++trappedAccesses;
        return;
    }
#endif
    signal(SIGSEGV, SIG_DFL); /* a real fault */
}

/* While it lives, the library's port instructions are served by the model;
 * the earlier SIGSEGV action is back at its end, also after a failed
 * assertion has left the test. */
struct PortInstructionsServed {
    struct sigaction saved {};
    PortInstructionsServed()
    {
        struct sigaction trap {};
        trap.sa_sigaction = servePortInstruction;
        trap.sa_flags = SA_SIGINFO;
        sigemptyset(&trap.sa_mask);
        sigaction(SIGSEGV, &trap, &saved);
    }
    ~PortInstructionsServed()
    {
        sigaction(SIGSEGV, &saved, nullptr);
    }
};

struct Transcript {
    std::string accesses; // register accesses as the model logged them
    std::string wire;     // what the EEPROM saw
    std::vector<uint8_t> image, read;
    std::string signature;
};

Transcript session(ShippedLibrary& l)
{
    Transcript t;
    vport::clearCounters();
    vport::clearWire();
    const char* port = l.openRemote(nullptr);
    EXPECT_STREQ(port, "278");
    const char* sig = l.getRemoteSignature();
    t.signature = sig ? sig : "";
    t.read.resize(2048);
    EXPECT_EQ(l.readRemote(0, t.read.data(), 2048), 2048);
    unsigned char pages[40];
    for (int i = 0; i < 40; ++i)
        pages[i] = static_cast<unsigned char>(0xC0 + i);
    EXPECT_EQ(l.writeRemote(0x10E, pages, 40), 40);
    EXPECT_EQ(l.closeRemote(), 1);
    t.accesses = vport::accessLog();
    t.wire = vport::wire();
    t.image.assign(vport::memory(), vport::memory() + vport::memorySize());
    return t;
}

TEST_F(KernelDevice, EveryTransferPutsTheDirectPathsRegisterSequenceOnTheWire)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the direct path is trapped on x86_64 only";
#endif
    const std::string devices = std::string("parport1=278;") + REMOTE;
    Transcript device = session(load(devices));
    const std::string ioctls = vparport::ioctls();
    EXPECT_EQ(registerSequence(ioctls), device.accesses) << "one ioctl per register access";
    EXPECT_EQ(ioctls.find('?'), std::string::npos) << "only data writes and status reads";
    EXPECT_EQ(trappedAccesses, 0u);

    Transcript direct;
    {
        PortInstructionsServed served;
        direct = session(load(devices + ";ioperm=grant"));
    }

    EXPECT_EQ(vparport::ioctls(), "") << "the device is not used when ioperm grants";
    EXPECT_GT(trappedAccesses, 100000u);
    EXPECT_EQ(direct.accesses.size() + vport::counters().otherAccesses, trappedAccesses);
    EXPECT_EQ(device.accesses, direct.accesses);
    EXPECT_EQ(device.wire, direct.wire);
    EXPECT_EQ(device.image, direct.image);
    EXPECT_EQ(device.read, direct.read);
    EXPECT_EQ(device.signature, "TSR-4A02");
    EXPECT_EQ(direct.signature, "TSR-4A02");
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(device.image[0x10E + i], 0xC0 + i);
}

/* Unloading with a remote open, again and again: every unload closes the
 * remote (no descriptor, claim or grant stays), and a later load opens the
 * port; on the direct path the unload gives the grant back. */
TEST_F(KernelDevice, UnloadsWithARemoteOpenLeaveNothingBehind)
{
#if !defined(__x86_64__)
    GTEST_SKIP() << "the direct path is trapped on x86_64 only";
#endif
    PortInstructionsServed served;
    const int descriptors = openDescriptors();
    for (const char* way : {"", ";ioperm=grant"}) {
        SCOPED_TRACE(*way ? "direct" : "device");
        const std::string devices = std::string("parport0=278;") + REMOTE + way;
        for (int cycle = 0; cycle < 20; ++cycle) {
            ShippedLibrary& l = load(devices);
            ASSERT_STREQ(l.openRemote("278"), "278") << "cycle " << cycle;
            unsigned char b[8];
            EXPECT_EQ(l.readRemote(2, b, 8), 8);
            lib.reset(); /* dlclose without closeRemote */
            EXPECT_EQ(vparport::openDevices(), 0) << "cycle " << cycle;
            EXPECT_EQ(vparport::iopermCalls(), *way ? "278,2,1 278,2,0" : "278,2,1");
        }
        EXPECT_EQ(openDescriptors(), descriptors);
        const int other = otherClientClaims(0);
        EXPECT_GE(other, 0) << "the port stayed claimed after the unloads";
        if (other >= 0)
            close(other);
        ShippedLibrary& later = load(devices);
        EXPECT_STREQ(later.openRemote("278"), "278");
        EXPECT_EQ(later.closeRemote(), 1);
    }
}

/* An unload while another thread is inside a call waits for the call to
 * end and leave the library before the library goes. The call is a write
 * to an EEPROM that stays busy: its acknowledge polling holds the call for
 * its full 50 ms, then it fails with its true result. Nothing of the device
 * stays open. */
TEST_F(KernelDevice, UnloadDuringACallWaitsForIt)
{
    ShippedLibrary& l = load(std::string("parport0=278;") + REMOTE + ",busy=forever");
    ASSERT_STREQ(l.openRemote("278"), "278");
    const auto writeRemote = l.writeRemote;
    const std::vector<unsigned char> bytes(16, 0x5A);
    std::atomic<bool> calling{false};
    int got = -100;
    std::thread caller([&] {
        calling = true;
        got = writeRemote(0, bytes.data(), 16);
    });
    while (!calling)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    lib.reset(); /* dlclose during the write */
    caller.join();
    EXPECT_EQ(got, -5);
    EXPECT_EQ(vparport::openDevices(), 0);
}

/* A port the kernel lists as held is not claimed while it is (a claim
 * asleep in the kernel's one ioctl mutex would stop the holder's own
 * ioctls); where it lists no holder the claim sleeps, is stopped and tried
 * afresh. Either way the open gives up within the bound, or takes a port
 * let go in time. */
TEST_F(KernelDevice, APortAnotherClientHoldsIsGivenUpAfterABoundAndTheScanGoesOn)
{
    struct Case {
        const char* held;
        const char* found;
        bool triedHeld; // the held device (parport0) was opened
        bool slept;     // a claim slept and was stopped
    };
    const Case cases[] = {
        {"parport0=378,claim=held;parport1=278", "278", false, false}, /* never let go */
        {"parport0=378,claim=held,active=absent;parport1=278", "278", true, true},
        {"parport0=278,claim=held:150", "278", true, false}, /* lets go in time */
        {"parport0=278,claim=held:150,active=absent", "278", true, true},
        {"parport0=278,claim=held", nullptr, false, false},
        {"parport0=278,claim=held,active=absent", nullptr, true, true},
    };
    sigset_t maskBefore, maskAfter;
    sigprocmask(SIG_SETMASK, nullptr, &maskBefore);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        ShippedLibrary& l = load(std::string(c.held) + ";" + REMOTE);
        const auto t0 = Clock::now();
        EXPECT_STREQ(l.openRemote(nullptr), c.found);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the claim did not give up";
        const std::string ioctls = vparport::ioctls();
        EXPECT_EQ(ioctls.find("open0") != std::string::npos, c.triedHeld) << ioctls;
        EXPECT_EQ(ioctls.find("CLAIM!") != std::string::npos, c.slept) << ioctls;
        EXPECT_EQ(vparport::openDevices(), 0);
        EXPECT_EQ(l.closeRemote(), 1);
    }
    sigprocmask(SIG_SETMASK, nullptr, &maskAfter);
    for (int s = 1; s <= SIGRTMAX; ++s)
        EXPECT_EQ(sigismember(&maskBefore, s), sigismember(&maskAfter, s)) << s;
}

/* Two copies of the library in one process (as two programs would be),
 * each reading on its own thread through the same device: they take turns
 * on the port, and no read fails on the other's claim, also where the
 * kernel lists no holder and claims sleep in its ioctl mutex. */
TEST_F(KernelDevice, TwoHostsOnOnePortTakeTurnsWithoutFailing)
{
    for (const char* device : {"parport0=278;", "parport0=278,active=absent;"})
        takeTurns(device);
}

void KernelDevice::takeTurns(const char* device)
{
    SCOPED_TRACE(device);
    ShippedLibrary& first = load(device + std::string(REMOTE));
    const std::string copy = ::testing::TempDir() + "libqx5parallel-second-" +
                             std::to_string(getpid()) + ".so"; /* runs side by side share /tmp */
    {
        FILE* from = std::fopen(QX5_PARALLEL_LIBRARY, "rb");
        FILE* to = std::fopen(copy.c_str(), "wb");
        ASSERT_TRUE(from && to);
        char chunk[65536];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, from)) > 0)
            std::fwrite(chunk, 1, got, to);
        std::fclose(from);
        std::fclose(to);
    }
    ShippedLibrary second(copy.c_str());
    ASSERT_TRUE(second.complete()) << dlerror();
    ASSERT_NE(first.handle, second.handle);
    ASSERT_STREQ(first.openRemote("278"), "278");
    ASSERT_STREQ(second.openRemote("278"), "278");
    const std::vector<uint8_t> image(vport::memory(), vport::memory() + 64);
    std::atomic<int> good{0}, bad{0};
    auto reader = [&](ShippedLibrary& l) {
        for (int i = 0; i < 12; ++i) {
            std::vector<uint8_t> b(64);
            ++(l.readRemote(0, b.data(), 64) == 64 && b == image ? good : bad);
        }
    };
    std::thread a(reader, std::ref(first)), b(reader, std::ref(second));
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0) << "reads failed on the other's claim";
    EXPECT_EQ(good.load(), 24);
    EXPECT_EQ(first.closeRemote(), 1);
    EXPECT_EQ(second.closeRemote(), 1);
    EXPECT_EQ(vparport::openDevices(), 0);
    std::remove(copy.c_str());
}

TEST_F(KernelDevice, ADeviceThatFailsOrGoesAwayMidTransferFailsItWithoutHanging)
{
    /* ioctls of the session before a transfer, and of one 64-byte read */
    ShippedLibrary& probe = load(std::string("parport0=278;") + REMOTE);
    ASSERT_STREQ(probe.openRemote("278"), "278");
    const long opened = static_cast<long>(registerSequence(vparport::ioctls()).size()) + 1;
    unsigned char buffer[64];
    ASSERT_EQ(probe.readRemote(0, buffer, 64), 64);
    const long perRead =
        static_cast<long>(registerSequence(vparport::ioctls()).size()) + 1 - opened;
    probe.closeRemote();

    struct Case {
        const char* knob;
        long at; // counted from the first ioctl
        bool write;
        bool reopens; // after the close the port opens again
    };
    const Case cases[] = {
        {"vanish", opened + perRead - 40, false, false}, /* in the read's data phase */
        {"vanish", opened + 200, true, false},
        {"fail", opened + perRead - 40, false, true},
        {"fail", opened + 300, true, true},
        {"vanish", 30, false, false}, /* during the probe */
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.knob) + " at " + std::to_string(c.at));
        ShippedLibrary& l =
            load("parport0=278," + std::string(c.knob) + "=" + std::to_string(c.at) + ";" + REMOTE);
        const char* port = l.openRemote("278");
        const auto t0 = Clock::now();
        if (c.at < opened) {
            EXPECT_EQ(port, nullptr);
        } else {
            ASSERT_STREQ(port, "278");
            const int result = c.write ? l.writeRemote(0, buffer, 64) : l.readRemote(0, buffer, 64);
            EXPECT_EQ(result, -5);
            EXPECT_EQ(l.readRemote(0, buffer, 8), -5) << "a faulted port stays failed";
            EXPECT_EQ(l.getRemoteSignature(), nullptr);
        }
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
        EXPECT_EQ(l.closeRemote(), 1);
        EXPECT_EQ(vparport::openDevices(), 0);
        EXPECT_EQ(l.openRemote("278") != nullptr, c.reopens);
        l.closeRemote();
    }
}

/* A host that answers a failed transfer by opening the port again, without a
 * close: the port is granted and claimed afresh. */
TEST_F(KernelDevice, AnOpenAfterAFailedAccessClaimsThePortAfresh)
{
    ShippedLibrary& probe = load(std::string("parport0=278;") + REMOTE);
    ASSERT_STREQ(probe.openRemote("278"), "278");
    const long opened = static_cast<long>(registerSequence(vparport::ioctls()).size()) + 1;
    probe.closeRemote();

    ShippedLibrary& l =
        load("parport0=278,fail=" + std::to_string(opened + 100) + ";" + std::string(REMOTE));
    ASSERT_STREQ(l.openRemote("278"), "278");
    unsigned char buffer[64];
    ASSERT_EQ(l.readRemote(0, buffer, 64), -5);
    vparport::clearLog();

    EXPECT_STREQ(l.openRemote("278"), "278");
    EXPECT_EQ(sessionSteps(vparport::ioctls()), "open0 CLAIM close0");
    EXPECT_STREQ(l.getRemoteSignature(), "TSR-4A02");
    EXPECT_EQ(l.closeRemote(), 1);
    EXPECT_EQ(vparport::openDevices(), 0);
}

// QEMU's emulated LPT passes every register access of the guest on as a
// ppdev request: the data latch, the control bits the kernel keeps, the data
// direction and the IEEE 1284 mode are served besides the library's two.
TEST(KernelDeviceInterposer, ServesTheRegisterRequestsOfAnEmulatedPort)
{
    ASSERT_TRUE(vparport::configure("parport1=278", nullptr));
    const int fd = open("/dev/parport1", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    unsigned char b = 0;
    EXPECT_EQ(ioctl(fd, PPRDATA, &b), -1); // every register needs the claim
    EXPECT_EQ(errno, EINVAL);
    int mode = IEEE1284_MODE_EPP;
    EXPECT_EQ(ioctl(fd, PPSETMODE, &mode), 0); // the mode does not
    ASSERT_EQ(ioctl(fd, PPCLAIM), 0);
    b = 0x5A;
    ASSERT_EQ(ioctl(fd, PPWDATA, &b), 0);
    b = 0;
    ASSERT_EQ(ioctl(fd, PPRDATA, &b), 0);
    EXPECT_EQ(b, 0x5A);
    b = 0xF5; // only strobe, autofeed, init and select are kept
    ASSERT_EQ(ioctl(fd, PPWCONTROL, &b), 0);
    ASSERT_EQ(ioctl(fd, PPRCONTROL, &b), 0);
    EXPECT_EQ(b, 0x05);
    int reverse = 1;
    ASSERT_EQ(ioctl(fd, PPDATADIR, &reverse), 0);
    ASSERT_EQ(ioctl(fd, PPRDATA, &b), 0);
    EXPECT_EQ(b, 0xFF); // nothing drives the lines
    mode = 0;
    ASSERT_EQ(ioctl(fd, PPGETMODE, &mode), 0);
    EXPECT_EQ(mode, IEEE1284_MODE_EPP);
    ASSERT_EQ(ioctl(fd, PPRELEASE), 0);
    close(fd);
    EXPECT_EQ(vparport::ioctls(), "open1 RD! SETMODE CLAIM W5A RD WCF5 RC DIR1 RD GETMODE RELEASE "
                                  "close1");
    EXPECT_EQ(vparport::misuse(), std::vector<std::string>{"register access without the claim"});
}

// The kernel registers a ppdev client on the port at its first claim; an
// exclusive client is refused while any other driver (lp, once loaded) or
// client is registered, and no client registers beside an exclusive one.
TEST(KernelDeviceInterposer, AnExclusiveClaimIsRefusedWhileAnotherDriverIsRegistered)
{
    const struct {
        const char* config;
        bool otherClient;
        bool granted;
    } cases[] = {
        {"parport1=278", false, true},
        {"parport1=278,lp=1", false, false},
        {"parport1=278", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + (c.otherClient ? " + another client" : ""));
        ASSERT_TRUE(vparport::configure(c.config, nullptr));
        int other = -1;
        if (c.otherClient) {
            other = open("/dev/parport1", O_RDWR | O_CLOEXEC);
            ASSERT_EQ(ioctl(other, PPCLAIM), 0);
            ASSERT_EQ(ioctl(other, PPRELEASE), 0); // released, still registered
        }
        const int fd = open("/dev/parport1", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ioctl(fd, PPEXCL), 0);
        errno = 0;
        EXPECT_EQ(ioctl(fd, PPCLAIM) == 0, c.granted);
        if (!c.granted) {
            EXPECT_EQ(errno, ENXIO);
        }
        if (c.granted && other < 0) {
            const int second = open("/dev/parport1", O_RDWR | O_CLOEXEC);
            EXPECT_EQ(ioctl(second, PPCLAIM), -1); // nobody beside an exclusive client
            EXPECT_EQ(errno, ENXIO);
            close(second);
        }
        close(fd);
        if (other >= 0)
            close(other);
    }
}

TEST(KernelDeviceInterposer, HidesEveryRealPortDeviceAndNeverGrantsPorts)
{
    ASSERT_TRUE(vparport::configure("parport1=278", nullptr));
    for (const char* name :
         {"/dev/parport0", "/dev/port", "/proc/sys/dev/parport/parport0/base-addr",
          "/dev/../dev/parport2", "/dev/lp0"}) {
        errno = 0;
        EXPECT_EQ(open(name, O_RDWR), -1) << name;
        EXPECT_EQ(errno, ENOENT) << name;
        EXPECT_EQ(fopen(name, "r"), nullptr) << name;
    }
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_EQ(ioperm(0x378, 3, 1), -1);
    EXPECT_EQ(iopl(3), -1);
#endif
    FILE* listing = fopen("/proc/sys/dev/parport/parport1/base-addr", "r");
    ASSERT_NE(listing, nullptr);
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, listing), nullptr);
    EXPECT_STREQ(line, "632\t1656\n");
    fclose(listing);
}

} // namespace

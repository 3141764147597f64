/* What a host's process does around the shipped libraries: unloads one with
 * a remote open, forks while another thread is inside a call, cancels a
 * thread that waits for a call or is inside one. The serial library runs on
 * the virtual serial line linked into this executable; the simulator build
 * of the parallel library on its virtual port. Every case that could hang
 * runs in a child process with a bound, so a fault fails the case. */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vserial.h"

namespace {

/* The plain functions a case uses, from one loaded copy of a library. */
struct Library {
    void* handle = nullptr;
    const char* (*openRemote)(const char*) = nullptr;
    int (*closeRemote)() = nullptr;
    int (*readRemote)(int, unsigned char*, int) = nullptr;
    int (*writeRemote)(int, const unsigned char*, int) = nullptr;
    int (*getRemoteEepromSize)() = nullptr;
    const char* (*getInterfaceVersion)() = nullptr;

    explicit Library(const char* path)
    {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return;
        openRemote = reinterpret_cast<decltype(openRemote)>(dlsym(handle, "openRemote"));
        closeRemote = reinterpret_cast<decltype(closeRemote)>(dlsym(handle, "closeRemote"));
        readRemote = reinterpret_cast<decltype(readRemote)>(dlsym(handle, "readRemote"));
        writeRemote = reinterpret_cast<decltype(writeRemote)>(dlsym(handle, "writeRemote"));
        getRemoteEepromSize =
            reinterpret_cast<decltype(getRemoteEepromSize)>(dlsym(handle, "getRemoteEepromSize"));
        getInterfaceVersion =
            reinterpret_cast<decltype(getInterfaceVersion)>(dlsym(handle, "getInterfaceVersion"));
    }
    bool loaded() const
    {
        return handle && openRemote && closeRemote && readRemote && writeRemote &&
               getRemoteEepromSize && getInterfaceVersion;
    }
};

const char* const PORT = "/dev/ttyUSB0";

vserial::DeviceConfig packetRemote(uint32_t size = 4096)
{
    vserial::DeviceConfig c;
    c.kind = vserial::Kind::Packet;
    c.signature = "3HOST01";
    c.memSize = size;
    return c;
}

int openDescriptors()
{
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++n;
        closedir(dir);
    }
    return n;
}

/* Runs `scenario` in a forked child; its exit status, or -1 when it ran
 * past `boundSeconds` (then it is killed). */
int inChild(const std::function<int()>& scenario, int boundSeconds = 30)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(scenario());
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFSIGNALED(status))
        std::fprintf(stderr, "the child died of signal %d (%s)\n", WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The numbers of the descriptors open now. */
std::vector<int> openNumbers()
{
    std::vector<int> numbers;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd != own)
                numbers.push_back(fd);
        }
        closedir(dir);
    }
    return numbers;
}

bool portFree(const char* path)
{
    const int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0)
        close(fd);
    return free;
}

class Lifecycle : public ::testing::Test {
  protected:
    void TearDown() override
    {
        vserial::removeAll();
    }
};

/* Each load opens the remote and unloads with it open: the unload closes it
 * (the remote back to its normal mode, the descriptor closed, the port
 * free), so nothing accumulates per cycle, and a fork after the unloads
 * finds no handler of the unloaded library. */
TEST_F(Lifecycle, UnloadWithARemoteOpenClosesIt)
{
    vserial::Device* remote = vserial::addDevice(PORT, packetRemote());
    ASSERT_NE(remote, nullptr);
    const int before = openDescriptors();
    const int CYCLES = 10;
    for (int k = 0; k < CYCLES; ++k) {
        SCOPED_TRACE(k);
        {
            Library serial(QX52_SERIAL_LIBRARY);
            ASSERT_TRUE(serial.loaded()) << dlerror();
            ASSERT_STREQ(serial.openRemote(PORT), PORT);
            ASSERT_TRUE(vserial::awake(remote));
            dlclose(serial.handle);
        }
        EXPECT_EQ(dlopen(QX52_SERIAL_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "not unloaded";
        EXPECT_EQ(vserial::hostOpens(remote), 0) << "descriptor left open";
        EXPECT_FALSE(vserial::awake(remote)) << "no stop-communication sent";
        EXPECT_TRUE(portFree(PORT));
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(inChild([] { return 0; }), 0) << "fork after the unloads";
}

/* The first CPU this thread may run on; the thread is bound to it alone. */
bool bindToOneCpu()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
    }
    return false;
}

/* An unload while another thread is inside a call waits for that call to
 * end and to leave the library's code before the library goes. The caller
 * runs at the lowest priority on the unloading thread's CPU, so the moment
 * its call lets the lock go the unloader takes the CPU; the adapter goes
 * away during the read, so the unload's close has nothing to wait for on
 * the line and runs straight through to the unmap. An unload that went on
 * then would pull the code from under the caller's return (SIGSEGV). The
 * adapter's hang-up also makes the virtual line close a descriptor while
 * the unload holds the dynamic loader's lock. Every round must end with the
 * call's true result (the read failed) and the port closed after it. */
TEST_F(Lifecycle, UnloadDuringACallWaitsForTheCallToLeaveTheLibrary)
{
    const int ROUNDS = 12;
    const int status = inChild(
        [] {
            if (!bindToOneCpu())
                return 20;
            for (int round = 0; round < ROUNDS; ++round) {
                vserial::Device* remote = vserial::addDevice(PORT, packetRemote());
                Library serial(QX52_SERIAL_LIBRARY);
                if (!remote || !serial.loaded() || serial.openRemote(PORT) == nullptr)
                    return 21;
                vserial::setPacing(remote, true); /* 512 bytes take about 150 ms */
                vserial::Faults unplugged;
                unplugged.vanishAfterBytes = 300;
                vserial::setFaults(remote, unplugged);
                std::vector<unsigned char> bytes(512);
                std::atomic<bool> calling{false};
                int got = -100;
                std::thread caller([&] {
                    sched_param lowest{};
                    pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
                    calling = true;
                    got = serial.readRemote(0, bytes.data(), 512);
                });
                while (!calling)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                dlclose(serial.handle);
                caller.join();
                if (got != -1)
                    return 22;
                if (vserial::hostOpens(remote) != 0)
                    return 23; /* not closed after the call */
                vserial::removeDevice(remote);
            }
            return 0;
        },
        90);
    EXPECT_EQ(status, 0)
        << "-1: killed (SIGSEGV: the library went while the call returned) or hung";
}

/* A fork while another thread is inside a call: the child's first call
 * gets in at once, the child has no port open (its close sends nothing on
 * the parent's line) and can open and read a remote of its own; the
 * parent's call and session go on undisturbed. */
TEST_F(Lifecycle, ChildForkedDuringACallUsesTheLibrary)
{
    vserial::Device* remote = vserial::addDevice(PORT, packetRemote());
    ASSERT_NE(remote, nullptr);
    Library serial(QX52_SERIAL_LIBRARY);
    ASSERT_TRUE(serial.loaded()) << dlerror();
    ASSERT_STREQ(serial.openRemote(PORT), PORT);
    vserial::setPacing(remote, true); /* the whole memory takes over a second */

    std::vector<unsigned char> image(4096);
    int got = 0;
    std::thread reader([&] { got = serial.readRemote(0, image.data(), 4096); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const int child = inChild([&serial] {
        if (std::strcmp(serial.getInterfaceVersion(), "0.23") != 0)
            return 1;
        if (serial.closeRemote() != 0)
            return 2; /* the parent's port is not the child's */
        const char* own = "/dev/ttyUSB2";
        vserial::Device* mine = vserial::addDevice(own, packetRemote(1024));
        if (!mine || serial.openRemote(own) == nullptr)
            return 3;
        std::vector<unsigned char> bytes(1024);
        if (serial.readRemote(0, bytes.data(), 1024) != 1024 || bytes != vserial::memory(mine))
            return 4;
        return serial.closeRemote() == 1 ? 0 : 5;
    });
    reader.join();

    EXPECT_EQ(child, 0);
    EXPECT_EQ(got, 4096);
    EXPECT_EQ(image, vserial::memory(remote));
    vserial::setPacing(remote, false);
    std::vector<unsigned char> again(4096);
    EXPECT_EQ(serial.readRemote(0, again.data(), 4096), 4096) << "the session survived the child";
    EXPECT_EQ(again, vserial::memory(remote));
    EXPECT_EQ(serial.closeRemote(), 1);
    dlclose(serial.handle);
}

/* The host closed the library's port descriptor behind its back and opened
 * a file of its own under the same number; then it forks. The child keeps
 * the host's file (the fork handler closes only a descriptor that is still
 * the port), and the parent's close forgets the port without touching it. */
TEST_F(Lifecycle, ChildForkedAfterTheHostReusedThePortsNumberKeepsTheHostsFile)
{
    ASSERT_NE(vserial::addDevice(PORT, packetRemote()), nullptr);
    Library serial(QX52_SERIAL_LIBRARY);
    ASSERT_TRUE(serial.loaded()) << dlerror();
    const std::vector<int> before = openNumbers();
    ASSERT_STREQ(serial.openRemote(PORT), PORT);
    std::vector<int> added;
    for (int fd : openNumbers())
        if (std::find(before.begin(), before.end(), fd) == before.end())
            added.push_back(fd);
    ASSERT_EQ(added.size(), 1u) << "the port's descriptor";
    const int number = added[0];

    char name[] = "/tmp/qx5-fork-reuse-XXXXXX";
    const int file = mkstemp(name);
    ASSERT_GE(file, 0);
    unlink(name);
    close(number);
    ASSERT_EQ(dup2(file, number), number);
    struct stat own {};
    ASSERT_EQ(fstat(file, &own), 0);

    EXPECT_EQ(inChild([number, own] {
                  struct stat st {};
                  if (fstat(number, &st) != 0)
                      return 1; /* the child lost the host's file */
                  return st.st_dev == own.st_dev && st.st_ino == own.st_ino ? 0 : 2;
              }),
              0);
    EXPECT_EQ(serial.closeRemote(), 0) << "the port was no longer the library's";
    EXPECT_EQ(fcntl(number, F_GETFD), 0) << "the parent's close took the host's file";
    close(number);
    close(file);
    dlclose(serial.handle);
}

/* A thread cancelled inside a call, or while it waits for one, finishes
 * that call with its true result and is cancelled at its next cancellation
 * point after it; the library stays usable. */
struct Cancelled {
    std::atomic<int> result{-100};
    std::atomic<bool> returned{false}, pastCall{false};
};

struct CancelCase {
    const char* name;
    bool parallel; /* the simulator build of the parallel library */
    bool waiting;  /* cancelled while waiting for another thread's call */
    bool open;     /* the cancelled call is openRemote */
};

void PrintTo(const CancelCase& c, std::ostream* os)
{
    *os << c.name;
}

class CancelledThread : public Lifecycle, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelledThread, FinishesItsCallAndLeavesTheLibraryUsable)
{
    const CancelCase& c = GetParam();
    const int status = inChild([&c] {
        const char* port = c.parallel ? "278" : PORT;
        vserial::Device* remote = nullptr;
        if (c.parallel) {
            /* an EEPROM that stays busy after a page: a write's acknowledge
             * polling holds the call for its full 50 ms */
            setenv("QX5SIM_PARALLEL", "port=278,size=2048,busy=forever", 1);
        } else {
            remote = vserial::addDevice(PORT, packetRemote());
            vserial::setPacing(remote, true);
        }
        static Library* lib;
        lib = new Library(c.parallel ? QX5_PARALLEL_SIM_LIBRARY : QX52_SERIAL_LIBRARY);
        if (!lib->loaded())
            return 10;
        if (!c.open && lib->openRemote(port) == nullptr)
            return 11;
        const int size = c.parallel ? 2048 : 4096;
        static std::vector<unsigned char> bytes;
        bytes.assign(static_cast<size_t>(size), 0);
        static Cancelled record;
        static int readSize;
        readSize = size;

        /* a long call on another thread, for the waiting case */
        std::thread other;
        std::atomic<bool> otherDone{false};
        if (c.waiting) {
            other = std::thread([&] {
                std::vector<unsigned char> scratch(static_cast<size_t>(size));
                if (c.parallel)
                    lib->writeRemote(0, scratch.data(), 16);
                else
                    lib->readRemote(0, scratch.data(), size);
                otherDone = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(c.parallel ? 15 : 50));
        }
        pthread_t victim;
        auto body = +[](void* arg) -> void* {
            const bool open = *static_cast<bool*>(arg);
            if (open)
                record.result = lib->openRemote(PORT) != nullptr ? 1 : 0;
            else
                record.result = lib->readRemote(0, bytes.data(), readSize);
            record.returned = true;
            pthread_testcancel();
            record.pastCall = true;
            return nullptr;
        };
        bool open = c.open;
        if (pthread_create(&victim, nullptr, body, &open) != 0)
            return 12;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.open ? 60 : c.parallel ? 15 : 150));
        pthread_cancel(victim);
        void* exitValue = nullptr;
        pthread_join(victim, &exitValue);
        if (other.joinable())
            other.join();
        if (exitValue != PTHREAD_CANCELED || !record.returned || record.pastCall)
            return 13;
        if (c.open) {
            if (record.result != 1 || lib->closeRemote() != 1 || !portFree(PORT))
                return 14;
            return 0;
        }
        if (c.parallel) /* the busy EEPROM refuses the read; the lock must be free */
            return std::strcmp(lib->getInterfaceVersion(), "0.02") == 0 ? 0 : 19;
        if (record.result != size)
            return 15;
        if (remote && bytes != vserial::memory(remote))
            return 16;
        if (remote)
            vserial::setPacing(remote, false);
        std::vector<unsigned char> again(static_cast<size_t>(size));
        if (lib->readRemote(0, again.data(), size) != size || again != bytes)
            return 17;
        return lib->closeRemote() == 1 ? 0 : 18;
    });
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Moments, CancelledThread,
                         ::testing::Values(CancelCase{"serial_inside_read", false, false, false},
                                           CancelCase{"serial_waiting_to_read", false, true, false},
                                           CancelCase{"serial_inside_open", false, false, true},
                                           CancelCase{"parallel_waiting_to_read", true, true,
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

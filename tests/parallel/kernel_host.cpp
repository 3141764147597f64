/* A host of the shipped Linux library on a real kernel's parallel-port
 * device (run inside the QEMU guest by tests/kernel/scenarios/
 * parallel_claims.sh, as a user ioperm refuses): the port is claimed only
 * within each call, another program can claim it between calls, a held
 * port fails a call within the bound and the host's own signal use loses
 * nothing, a port let go during the wait is taken, two programs reading at
 * once take turns, a child forked during a call claims the port afresh,
 * and neither a re-open on another base nor an unload leaves the device
 * open or claimed. Prints
 * "ok: ..." or "FAIL: ..." per check; exits 1 when one failed. Usage:
 * parallel_kernel_host BASE DEVICE (e.g. 378 /dev/parport0). */
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int failures = 0;
const char* device = "/dev/parport0";
const char* base = "378";

void check(bool good, const std::string& what)
{
    std::printf("%s: %s\n", good ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    failures += good ? 0 : 1;
}

struct Library {
    void* handle = dlopen(QX5_PARALLEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    const char* (*open)(const char*) = nullptr;
    int (*close)() = nullptr;
    int (*read)(int, unsigned char*, int) = nullptr;
    Library()
    {
        if (!handle)
            return;
        open = reinterpret_cast<const char* (*)(const char*)>(dlsym(handle, "openRemote"));
        close = reinterpret_cast<int (*)()>(dlsym(handle, "closeRemote"));
        read = reinterpret_cast<int (*)(int, unsigned char*, int)>(dlsym(handle, "readRemote"));
    }
    ~Library()
    {
        if (handle)
            dlclose(handle);
    }
    bool ok() const
    {
        return open && close && read;
    }
};

/* Descriptors of this process open on the device. */
int deviceDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = dir ? readdir(dir) : nullptr) {
        char link[256] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(path.c_str(), link, sizeof link - 1) > 0 && std::strcmp(link, device) == 0)
            ++count;
    }
    if (dir)
        closedir(dir);
    return count;
}

/* Another program's claim that never sleeps: PPEXCL, then PPCLAIM. */
bool otherProgramClaims()
{
    const int fd = ::open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool claimed = ioctl(fd, PPEXCL) == 0 && ioctl(fd, PPCLAIM) == 0;
    ::close(fd);
    return claimed;
}

/* Another process that claims the port, says so, and closes the device
 * `holdMs` after that. Its pid, once it holds the port, or -1. */
pid_t holdPort(int holdMs)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(device, O_RDWR | O_CLOEXEC);
        const char byte = fd >= 0 && ioctl(fd, PPCLAIM) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        usleep(static_cast<useconds_t>(holdMs) * 1000);
        _exit(0); /* the close releases the port */
    }
    ::close(ready[1]);
    char byte = 'n';
    const bool held = pid > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
    return held ? pid : -1;
}

double secondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main(int argc, char** argv)
{
    /* it opens the device it is given: never this machine's own */
    if (std::getenv("QX5_IN_GUEST") == nullptr) {
        std::fprintf(stderr, "%s runs only inside the kernel tests' guest\n", argv[0]);
        return 2;
    }
    if (argc == 3) {
        base = argv[1];
        device = argv[2];
    }
    /* the host takes SIGRTMAX with sigtimedwait: blocked in every thread */
    sigset_t rtmax;
    sigemptyset(&rtmax);
    sigaddset(&rtmax, SIGRTMAX);
    pthread_sigmask(SIG_BLOCK, &rtmax, nullptr);
    unsigned char b[8];
    {
        Library lib;
        check(lib.ok(), "the library loads");
        if (!lib.ok())
            return 1;
        check(lib.open(base) != nullptr, "the remote opens through the device");
        check(deviceDescriptors() == 0, "nothing of the device is open after the open");
        check(otherProgramClaims(), "another program claims the port between calls");
        check(lib.read(2, b, 8) == 8, "a read after that program let go");

        /* a port held for 4 s: the call gives up within its bound */
        std::atomic<bool> sending{true}, receiving{true};
        std::atomic<int> sent{0}, taken{0};
        std::thread receiver([&] {
            const timespec slice{0, 10 * 1000000L}, none{0, 0};
            while (receiving)
                if (sigtimedwait(&rtmax, nullptr, &slice) == SIGRTMAX)
                    ++taken;
            while (sigtimedwait(&rtmax, nullptr, &none) == SIGRTMAX)
                ++taken;
        });
        std::thread sender([&] {
            while (sending) {
                if (sigqueue(getpid(), SIGRTMAX, sigval{}) == 0)
                    ++sent;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const pid_t holder = holdPort(4000);
        check(holder > 0, "a second process holds the port");
        auto t0 = Clock::now();
        check(lib.read(2, b, 8) == -5, "a read while the port is held fails");
        const double waited = secondsSince(t0);
        check(waited >= 0.9 && waited < 3.0, "it gave up after " + std::to_string(waited) + " s");
        sending = false;
        sender.join();
        receiving = false;
        receiver.join();
        check(sent > 100 && taken == sent, "the host took all " + std::to_string(sent.load()) +
                                               " of its signals (" + std::to_string(taken.load()) +
                                               ")");
        if (holder > 0)
            waitpid(holder, nullptr, 0);

        /* a port let go during the wait is taken */
        const pid_t brief = holdPort(300);
        t0 = Clock::now();
        const bool read = brief > 0 && lib.read(2, b, 8) == 8;
        const double until = secondsSince(t0);
        check(read && until >= 0.25 && until < 1.0,
              "a read waits for a port let go after 0.3 s (" + std::to_string(until) + " s)");
        if (brief > 0)
            waitpid(brief, nullptr, 0);

        /* a re-open on a base without a port, then a close */
        lib.open(base);
        check(lib.open("2F8") == nullptr, "a re-open on a base without a port fails");
        check(lib.close() == 1 && deviceDescriptors() == 0 && otherProgramClaims(),
              "after the close nothing of the device is open or claimed");
    }
    /* two programs reading on the one port at once take turns */
    {
        auto readings = [] {
            Library lib;
            int good = 0;
            unsigned char block[64];
            if (lib.ok() && lib.open(base) != nullptr)
                for (int i = 0; i < 10; ++i)
                    good += lib.read(0, block, 64) == 64;
            return good;
        };
        const pid_t other = fork();
        if (other == 0)
            _exit(readings() == 10 ? 0 : 1);
        const auto t0 = Clock::now();
        const int good = readings();
        int status = 1;
        waitpid(other, &status, 0);
        check(good == 10 && WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "two programs reading at once take turns (" + std::to_string(secondsSince(t0)) +
                  " s)");
    }
    /* a fork while another thread is inside a call: the child's call waits
     * for the parent's claim, and both read what the memory holds */
    {
        Library lib;
        std::vector<unsigned char> memory(2048), during(2048);
        const bool opened = lib.open(base) != nullptr && lib.read(0, memory.data(), 2048) == 2048;
        check(opened, "the whole memory is read");
        bool parentRead = false;
        std::thread reader(
            [&] { parentRead = lib.read(0, during.data(), 2048) == 2048 && during == memory; });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const pid_t child = fork();
        if (child == 0) {
            unsigned char head[64];
            _exit(lib.read(0, head, 64) == 64 && std::memcmp(head, memory.data(), 64) == 0 ? 0 : 1);
        }
        int status = 1;
        waitpid(child, &status, 0);
        reader.join();
        check(opened && parentRead, "the parent's read during the fork is right");
        check(WIFEXITED(status) && WEXITSTATUS(status) == 0,
              "the child's read, made while the parent's call held the port, is right");
        lib.close();
    }
    /* forks while another thread's call waits for the port: no child's copy
     * of a claim being made outlives the parent's call. Without the holder
     * list the claim is made, stopped and made again every 100 ms, on a
     * descriptor open half of that time: forks 25 ms apart meet one. The
     * holder lets go after 400 ms, well inside the 1 s a claim waits, so a
     * guest running late still sees the read wait and succeed. */
    {
        Library lib;
        check(lib.open(base) != nullptr, "the remote opens again");
        const pid_t holder = holdPort(400);
        bool waitedRead = false;
        std::thread reader([&] { waitedRead = lib.read(2, b, 8) == 8; });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::vector<pid_t> children;
        for (int i = 0; i < 6; ++i) {
            const pid_t child = fork();
            if (child == 0) {
                usleep(3000 * 1000);
                _exit(0);
            }
            children.push_back(child);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        reader.join();
        check(holder > 0 && waitedRead, "a read waits for the port across forks");
        check(otherProgramClaims(), "the port is free after that call, the children still running");
        check(lib.read(2, b, 8) == 8, "the next read claims the port");
        for (pid_t child : children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (holder > 0)
            waitpid(holder, nullptr, 0);
        lib.close();
    }
    for (int cycle = 0; cycle < 5; ++cycle) {
        Library lib;
        if (!lib.ok() || lib.open(base) == nullptr || lib.read(2, b, 8) != 8)
            check(false, "cycle " + std::to_string(cycle) + ": load, open, read");
    } /* unloaded with the remote open */
    check(deviceDescriptors() == 0 && otherProgramClaims(),
          "unloads with the remote open leave the device closed and unclaimed");
    Library later;
    check(later.ok() && later.open(base) != nullptr, "a later load opens the port");
    return failures ? 1 : 0;
}

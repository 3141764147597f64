// A host of the shipped libraries for the real-kernel scenarios: loads one
// with dlopen, as a host does, and moves whole memory images through it
// while another thread sends the calling thread signals at a high rate (a
// handler installed without SA_RESTART, so every blocking call the library
// makes can be interrupted). Every call must end within its bound and every
// byte must come back as written.
//
//   qx5_kernel_host signals LIBRARY PORT SIZE ROUNDS
//   qx5_kernel_host claim DEVICE SECONDS    another ppdev client: claims the
//                                           port, says "claimed", holds it
//
// SIZE 0 takes the size the remote reports. Exit 0 when every check held.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/ppdev.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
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

std::atomic<long> delivered{0};

void onSignal(int)
{
    delivered.fetch_add(1, std::memory_order_relaxed);
}

int failures = 0;

void check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    if (!ok)
        ++failures;
}

// A library call longer than this is a call that does not end.
constexpr double CALL_BOUND_S = 30.0;

struct Library {
    void* handle;
    template <typename F>
    F* get(const char* name) const
    {
        F* f = reinterpret_cast<F*>(dlsym(handle, name));
        if (!f) {
            std::fprintf(stderr, "missing %s\n", name);
            std::exit(2);
        }
        return f;
    }
};

template <typename F>
auto timed(double& worst, F f)
{
    const auto t0 = std::chrono::steady_clock::now();
    auto result = f();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s > worst)
        worst = s;
    return result;
}

int signalsRun(const char* path, const char* port, int size, int rounds)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    const Library lib{handle};
    auto openRemote = lib.get<const char*(const char*)>("openRemote");
    auto closeRemote = lib.get<int()>("closeRemote");
    auto readRemote = lib.get<int(int, unsigned char*, int)>("readRemote");
    auto writeRemote = lib.get<int(int, const unsigned char*, int)>("writeRemote");
    auto address = lib.get<int()>("getRemoteEepromAddress");
    auto reported = lib.get<int()>("getRemoteEepromSize");

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART
    sigaction(SIGUSR1, &action, nullptr);

    const pthread_t caller = pthread_self();
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        const timespec gap{0, 200 * 1000}; // 5000 signals a second
        while (!stop.load())
            pthread_kill(caller, SIGUSR1), nanosleep(&gap, nullptr);
    });

    double worst = 0;
    const char* opened = timed(worst, [&] { return openRemote(port); });
    check(opened && std::strcmp(opened, port) == 0, std::string("open ") + port);
    if (opened) {
        const int start = address();
        if (size == 0)
            size = reported();
        check(size > 0, "memory size " + std::to_string(size));
        std::vector<unsigned char> image(size), back(size);
        for (int r = 0; r < rounds && size > 0; ++r) {
            for (int i = 0; i < size; ++i)
                image[i] = static_cast<unsigned char>(i * 13 + r * 101 + (i >> 8));
            const int wrote = timed(worst, [&] { return writeRemote(start, image.data(), size); });
            check(wrote == size, "round " + std::to_string(r) + ": write " + std::to_string(wrote));
            std::fill(back.begin(), back.end(), 0);
            const int read = timed(worst, [&] { return readRemote(start, back.data(), size); });
            check(read == size, "round " + std::to_string(r) + ": read " + std::to_string(read));
            check(back == image,
                  "round " + std::to_string(r) + ": the memory holds what was written");
        }
        check(timed(worst, [&] { return closeRemote(); }) == 1, "close");
    }
    stop = true;
    pump.join();
    std::printf("signals delivered: %ld; longest call %.1f s\n", delivered.load(), worst);
    check(delivered.load() > 100, "signals arrived during the transfers");
    check(worst < CALL_BOUND_S, "every call ended within its bound");
    return failures == 0 ? 0 : 1;
}

int claimRun(const char* device, int seconds)
{
    const int fd = open(device, O_RDWR | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, PPCLAIM) != 0) {
        std::perror(device);
        return 1;
    }
    std::printf("claimed\n");
    std::fflush(stdout);
    sleep(static_cast<unsigned>(seconds));
    ioctl(fd, PPRELEASE);
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "signals") == 0)
        return signalsRun(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
    if (argc == 4 && std::strcmp(argv[1], "claim") == 0)
        return claimRun(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: %s signals LIBRARY PORT SIZE ROUNDS | claim DEVICE SECONDS\n",
                 argv[0]);
    return 2;
}

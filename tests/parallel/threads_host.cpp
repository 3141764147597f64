/* A host of the shipped Linux library on a real kernel's parallel port by
 * the direct path (run as root inside the QEMU guest by tests/kernel/
 * scenarios/parallel_threads.sh): the kernel grants port access to one
 * thread at a time, so the remote is opened on one thread and driven from
 * another that existed before the open, then closed and opened again on
 * another thread while the first reads on. A call without the grant would
 * end the process on the first port instruction. Prints "ok: ..." or
 * "FAIL: ..." per check; exits 1 when one failed. Usage:
 * parallel_threads_host BASE (e.g. 378). */
#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

int failures = 0;

void check(bool good, const std::string& what)
{
    std::printf("%s: %s\n", good ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    failures += good ? 0 : 1;
}

/* A thread started now that runs each job it is given, in turn. */
class Worker {
  public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker()
    {
        run(nullptr);
        thread_.join();
    }
    /* Runs `job` on the worker and waits for it; nullptr ends the worker. */
    void run(std::function<void()> job)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = job ? std::move(job) : [this] { done_ = true; };
        pending_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !pending_; });
    }

  private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            changed_.wait(lock, [this] { return pending_; });
            job_();
            pending_ = false;
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool pending_ = false;
    bool done_ = false;
    std::thread thread_;
};

} // namespace

int main(int argc, char** argv)
{
    /* it drives the port it is given: never this machine's own */
    if (std::getenv("QX5_IN_GUEST") == nullptr || argc != 2) {
        std::fprintf(stderr, "usage: %s BASE (only inside the kernel tests' guest)\n", argv[0]);
        return 2;
    }
    const char* base = argv[1];
    void* handle = dlopen(QX5_PARALLEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto open = reinterpret_cast<const char* (*)(const char*)>(dlsym(handle, "openRemote"));
    auto close = reinterpret_cast<int (*)()>(dlsym(handle, "closeRemote"));
    auto read = reinterpret_cast<int (*)(int, unsigned char*, int)>(dlsym(handle, "readRemote"));
    auto signature = reinterpret_cast<const char* (*)()>(dlsym(handle, "getRemoteSignature"));
    check(handle && open && close && read && signature, "the library loads");
    if (!(handle && open && close && read && signature))
        return 1;

    Worker a, b; /* both exist before the remote is opened */
    unsigned char first[16] = {}, again[16] = {};
    bool opened = false, readHere = false, readThere = false;
    std::string named;
    a.run([&] {
        opened = open(base) != nullptr;
        readHere = read(0, first, sizeof first) == sizeof first;
    });
    check(opened && readHere, "the remote opens and reads on one thread");
    b.run([&] {
        readThere = read(0, again, sizeof again) == sizeof again;
        const char* s = signature();
        named = s ? s : "";
    });
    check(readThere && std::memcmp(first, again, sizeof first) == 0,
          "a thread that existed before the open reads the same bytes");
    check(named.size() == 8, "that thread reads the signature");

    /* closed and opened again on the other thread: the first reads on */
    bool reopened = false;
    b.run([&] { reopened = close() == 1 && open(base) != nullptr; });
    readHere = false;
    a.run([&] { readHere = read(0, again, sizeof again) == sizeof again; });
    check(reopened && readHere && std::memcmp(first, again, sizeof first) == 0,
          "opened again on another thread, the first thread reads on");
    readThere = true;
    a.run([&] {
        close();
        readThere = read(0, again, sizeof again) == sizeof again;
    });
    check(!readThere, "after the close no thread reads");
    dlclose(handle);
    return failures ? 1 : 0;
}

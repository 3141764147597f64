/* qx5 against the serial library it drives, on virtual remotes that pace
 * every byte at 38400 baud 8N2:
 *  - a whole-memory read and write through the tool (a process of its own,
 *    named port) against the library's own open, transfer and close in this
 *    process (the tool's overhead; target 1.02 or less);
 *    the write also on a remote whose information block is in its memory
 *    (checked in the file where the library read it: no read of the memory);
 *  - a write that changes one page against the same with --full;
 *  - doctor finding a remote among four silent ports against one named
 *    open of that remote (target 1.1 or less). A port that answers wins
 *    only once every port before it in the scan order has given up, so with
 *    the silent ports first the figure is bounded by a silent port's probe,
 *    the second ratio. With the remote first, the tool still lets the later
 *    ports' probes end and close their ports before it exits.
 * The library here is the shipped shared object, loaded with dlopen; the
 * virtual line is linked into this program, so it serves the library too. */
#include <dlfcn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "vserial.h"

namespace {

const int MEMORY_SIZE = 8192;
const int PAGE_SIZE = 512;

double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Library {
    void* handle = nullptr;
    const char* (*openRemote)(const char*);
    int (*closeRemote)();
    int (*readRemote)(int, unsigned char*, int);
    int (*writeRemote)(int, const unsigned char*, int);
    bool load()
    {
        handle = dlopen(QX5_SERIAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return false;
        openRemote = reinterpret_cast<const char* (*)(const char*)>(dlsym(handle, "openRemote"));
        closeRemote = reinterpret_cast<int (*)()>(dlsym(handle, "closeRemote"));
        readRemote =
            reinterpret_cast<int (*)(int, unsigned char*, int)>(dlsym(handle, "readRemote"));
        writeRemote =
            reinterpret_cast<int (*)(int, const unsigned char*, int)>(dlsym(handle, "writeRemote"));
        return openRemote && closeRemote && readRemote && writeRemote;
    }
};

// Seconds of one run of qx5 with `args` in `dir`; -1 when it failed.
double tool(const std::vector<std::string>& args, const std::string& dir)
{
    fflush(stdout); // a child must not print what this process has buffered
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !freopen("/dev/null", "w", stdout))
            _exit(126);
        std::vector<char*> argv{const_cast<char*>(QX5_TOOL)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(QX5_TOOL, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// Seconds of the library's open, `work` and close on a fresh virtual line.
template <typename Work>
double library(Library& lib, const std::string& spec, Work work, bool mustAnswer = true)
{
    vserial::removeAll();
    std::string error;
    if (!vserial::configure(spec, &error)) {
        fprintf(stderr, "qx5_bench: %s\n", error.c_str());
        return -1;
    }
    double start = now();
    const char* port = lib.openRemote("/dev/ttyUSB0");
    bool ok = (port && *port && work()) || !mustAnswer;
    lib.closeRemote();
    double seconds = now() - start;
    vserial::removeAll();
    return ok ? seconds : -1;
}

void report(const char* what, double seconds, const char* against, double base, const char* target)
{
    if (seconds < 0 || base <= 0) {
        printf("%-50s failed\n", what);
        return;
    }
    printf("%-50s %7.3f s  %-26s %7.3f s  ratio %5.3f%s\n", what, seconds, against, base,
           seconds / base, target);
}

} // namespace

int main()
{
    Library lib;
    if (!lib.load()) {
        fprintf(stderr, "qx5_bench: cannot load %s\n", QX5_SERIAL_LIBRARY);
        return 1;
    }
    char pattern[] = "/tmp/qx5-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    const std::string dir = pattern;
    const std::string remote = "/dev/ttyUSB0=packet,pace=1,size=" + std::to_string(MEMORY_SIZE);
    const std::string sim = "--simulate=" + remote + ",image=" + dir + "/memory.img";
    std::vector<unsigned char> buffer(MEMORY_SIZE);

    double libRead = library(
        lib, remote, [&] { return lib.readRemote(0, buffer.data(), MEMORY_SIZE) == MEMORY_SIZE; });
    double toolRead = tool({sim, "--port", "/dev/ttyUSB0", "-q", "read", "--force", "m.bin"}, dir);
    report("read of the whole memory (8 KiB)", toolRead, "library open+read+close", libRead,
           "  (target <= 1.02)");

    double libWrite = library(
        lib, remote, [&] { return lib.writeRemote(0, buffer.data(), MEMORY_SIZE) == MEMORY_SIZE; });
    double toolWrite = tool({sim, "--port", "/dev/ttyUSB0", "-q", "write", "--full", "--no-backup",
                             "--no-verify", "m.bin"},
                            dir);
    report("write of the whole memory (--full)", toolWrite, "library open+write+close", libWrite,
           "  (target <= 1.02)");
    // The same on a remote whose information block is in its memory, at the
    // first address: the file's bytes there are checked, and nothing is read.
    const std::string described = remote + ",infomem=1",
                      describedSim = "--simulate=" + described + ",image=" + dir + "/described.img";
    if (tool({describedSim, "--port", "/dev/ttyUSB0", "-q", "read", "described.bin"}, dir) < 0)
        fprintf(stderr, "qx5_bench: no image of the remote with its block in the memory\n");
    double libDescribed = library(lib, described, [&] {
        return lib.writeRemote(0, buffer.data(), MEMORY_SIZE) == MEMORY_SIZE;
    });
    double toolDescribed = tool({describedSim, "--port", "/dev/ttyUSB0", "-q", "write", "--full",
                                 "--no-backup", "--no-verify", "described.bin"},
                                dir);
    report("... with the information block in the memory", toolDescribed,
           "library open+write+close", libDescribed, "  (target <= 1.02)");

    // One page changed: the default write (backup, diff, read-back of what
    // was written) against the same with --full (backup, every page, read-back).
    auto changeOnePage = [&](char value) {
        std::fstream f(dir + "/m.bin", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(3 * PAGE_SIZE + 7);
        f.put(value);
    };
    changeOnePage('\x5A');
    double diff =
        tool({sim, "--port", "/dev/ttyUSB0", "-q", "write", "--backup", "b1.bin", "m.bin"}, dir);
    changeOnePage('\xA5');
    double full = tool(
        {sim, "--port", "/dev/ttyUSB0", "-q", "write", "--backup", "b2.bin", "--full", "m.bin"},
        dir);
    report("write, one page changed (backup, verify)", diff, "the same with --full", full, "");

    // Doctor over five ports: four silent ones and the remote, which the
    // library's scan order puts last or first.
    const std::string silent = "/dev/ttyS0=silent;/dev/ttyS1=silent;/dev/ttyS2=silent;"
                               "/dev/ttyS3=silent;";
    for (const char* kind : {"command,wake=5,pace=1", "packet,pace=1"}) {
        const std::string one = std::string("/dev/ttyUSB0=") + kind;
        double named = library(lib, one, [] { return true; });
        double behind =
            tool({"--simulate=" + silent + one, "--cable", "serial", "-q", "doctor"}, dir);
        std::string what = std::string("doctor: ") + kind + " after 4 silent";
        report(what.c_str(), behind, "one named open", named, "  (target <= 1.1)");
        // The remote wins only once the silent ports before it have given up,
        // so the bound the probe can reach is one silent port's probe.
        double silentProbe = library(
            lib, "/dev/ttyUSB0=silent", [] { return false; }, false);
        report(what.c_str(), behind, "one silent port's open", silentProbe, "  (target <= 1.1)");
        double before = tool({"--simulate=" + one +
                                  ";/dev/ttyUSB1=silent;/dev/ttyUSB2=silent;"
                                  "/dev/ttyUSB3=silent;/dev/ttyUSB4=silent",
                              "--cable", "serial", "-q", "doctor"},
                             dir);
        what = std::string("doctor: ") + kind + " before 4 silent";
        report(what.c_str(), before, "one named open", named, "  (later probes end first)");
    }
    std::string cleanup = "rm -rf '" + dir + "'";
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}

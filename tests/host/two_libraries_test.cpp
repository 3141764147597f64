/* Both interface libraries in one host process, loaded as hosts load them:
 * one after the other with local or global binding, and under an executable
 * that defines plain functions of the same names. Each library's JNI entry
 * points and plain functions must answer with that library's own results,
 * never with the other's or the host's.
 *
 * Every case runs in a child process of its own, so a library loaded with
 * global binding cannot leak into the next case. The shipped parallel
 * library is only asked what touches no port; the simulator build of it is
 * opened on its virtual port (its open runs the plain signature read, which
 * itself calls the plain read). The serial library opens a command remote
 * on the virtual serial line linked into this executable (its signature is
 * read through the plain read; every other serial name is hidden). */
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fake_jni.h"
#include "vserial.h"

#ifdef QX5_HOST_DEFINES_SAME_NAMES
/* The host's own functions under the libraries' names, exported from the
 * executable: first in every lookup scope. */
extern "C" {
__attribute__((visibility("default"))) const char* getInterfaceName(void)
{
    return "host";
}
__attribute__((visibility("default"))) const char* getRemoteSignature(void)
{
    return "HOSTSIG";
}
__attribute__((visibility("default"))) int closeRemote(void)
{
    return 42;
}
__attribute__((visibility("default"))) int readRemote(int, unsigned char*, int)
{
    return 4242;
}
__attribute__((visibility("default"))) int getQX52InterfaceType(void)
{
    return 4343;
}
}
#endif

namespace {

enum Kind { Parallel, ParallelSim, Serial };

struct LibraryCase {
    Kind kind;
    const char* path;
};

const LibraryCase PARALLEL{Parallel, QX5_PARALLEL_LIBRARY};
const LibraryCase PARALLEL_SIM{ParallelSim, QX5_PARALLEL_SIM_LIBRARY};
const LibraryCase SERIAL{Serial, QX52_SERIAL_LIBRARY};

int failures = 0;

void expect(bool ok, const char* path, const char* what, const std::string& got)
{
    if (ok)
        return;
    std::fprintf(stderr, "%s: %s (got %s)\n", path, what, got.c_str());
    ++failures;
}

template <typename F>
F* entry(void* handle, const char* path, const char* name)
{
    void* p = dlsym(handle, name);
    if (p == nullptr) {
        std::fprintf(stderr, "%s: no %s\n", path, name);
        std::exit(3);
    }
    return reinterpret_cast<F*>(p);
}

using TextEntry = jstring(JNIEnv*, jclass);
using IntEntry = jint(JNIEnv*, jclass);
using OpenEntry = jstring(JNIEnv*, jclass, jstring);
using TransferEntry = jint(JNIEnv*, jclass, jint, jbyteArray, jint);

/* Asks one loaded library everything that tells the libraries apart. */
void checkLibrary(void* h, const LibraryCase& lib)
{
    const char* p = lib.path;
    const bool parallel = lib.kind != Serial;
    const char* prefix = parallel ? "Java_com_tessaline_qx5_io_QX5Parallel_"
                                  : "Java_com_tessaline_qx5_io_QX52Serial_";
    auto java = [&](const char* method) { return std::string(prefix) + method; };
    FakeJni jni;
    JNIEnv* env = jni.env();

    const char* name = parallel ? "QX5 Parallel" : "QX5.X Serial";
    const std::string got =
        jni.text(entry<TextEntry>(h, p, java("getInterfaceName").c_str())(env, nullptr));
    expect(got == name, p, "native getInterfaceName", got);
    const std::string plain = entry<const char*()>(h, p, "getInterfaceName")();
    expect(plain == name, p, "plain getInterfaceName", plain);

    jbyteArray array = jni.byteArray(std::vector<unsigned char>(8));
    const int read =
        entry<TransferEntry>(h, p, java("readRemote").c_str())(env, nullptr, 0, array, 8);
    if (lib.kind == ParallelSim) {
        expect(read == 8, p, "native readRemote on the virtual remote", std::to_string(read));
    } else {
        expect(read == (parallel ? -5 : -1), p, "native readRemote with no port",
               std::to_string(read));
    }

    /* the parallel library always releases; the serial one has nothing open */
    const int closed = entry<IntEntry>(h, p, java("closeRemote").c_str())(env, nullptr);
    expect(closed == (parallel ? 1 : 0), p, "native closeRemote", std::to_string(closed));

    if (lib.kind == Serial) {
        const int code = entry<IntEntry>(h, p, java("getQX52InterfaceType").c_str())(env, nullptr);
        expect(code == 0, p, "native getQX52InterfaceType", std::to_string(code));
    }
}

/* The simulator build opens its virtual remote: openRemote reads the
 * signature through getRemoteSignature and readRemote inside the library. */
void openSimulated(void* h, const LibraryCase& lib)
{
    const char* p = lib.path;
    FakeJni jni;
    auto open = entry<OpenEntry>(h, p, "Java_com_tessaline_qx5_io_QX5Parallel_openRemote");
    jstring port = open(jni.env(), nullptr, jni.string("278"));
    const std::string opened = port == nullptr ? "<null>" : jni.text(port);
    expect(opened == "278", p, "native openRemote of the virtual port", opened);
    auto signature =
        entry<TextEntry>(h, p, "Java_com_tessaline_qx5_io_QX5Parallel_getRemoteSignature");
    jstring sig = signature(jni.env(), nullptr);
    const std::string text = sig == nullptr ? "<null>" : jni.text(sig);
    expect(text == "QX5HOST1", p, "native getRemoteSignature", text);
}

/* A command remote on the virtual line: the signature comes from memory
 * through the library's own readRemote, and the close through its own
 * resetRemote. */
void openSerialVirtual(void* h, const LibraryCase& lib)
{
    const char* p = lib.path;
    std::string error;
    if (!vserial::configure("/dev/ttyUSB1=command,wake=2,id=M,start=0,size=2048", &error)) {
        std::fprintf(stderr, "virtual line: %s\n", error.c_str());
        std::exit(3);
    }
    const std::string text = "QX52HOST";
    vserial::setMemory(vserial::findDevice("/dev/ttyUSB1"), 0,
                       std::vector<uint8_t>(text.begin(), text.end()));
    FakeJni jni;
    auto open = entry<OpenEntry>(h, p, "Java_com_tessaline_qx5_io_QX52Serial_openRemote");
    jstring port = open(jni.env(), nullptr, jni.string("/dev/ttyUSB1"));
    const std::string opened = port == nullptr ? "<null>" : jni.text(port);
    expect(opened == "/dev/ttyUSB1", p, "native openRemote of the command remote", opened);
    auto signature =
        entry<TextEntry>(h, p, "Java_com_tessaline_qx5_io_QX52Serial_getRemoteSignature");
    jstring sig = signature(jni.env(), nullptr);
    const std::string got = sig == nullptr ? "<null>" : jni.text(sig);
    expect(got == "QX52HOST", p, "native getRemoteSignature of the command remote", got);
    auto close = entry<IntEntry>(h, p, "Java_com_tessaline_qx5_io_QX52Serial_closeRemote");
    const int closed = close(jni.env(), nullptr);
    expect(closed == 1, p, "native closeRemote of the command remote", std::to_string(closed));
}

struct Order {
    LibraryCase first, second;
    int mode; /* RTLD_LOCAL or RTLD_GLOBAL, for both */
};

std::string describe(const Order& o)
{
    auto base = [](const char* path) { return std::string(std::strrchr(path, '/') + 1); };
    auto dir = [](const LibraryCase& l) { return l.kind == ParallelSim ? "simlib/" : "lib/"; };
    return dir(o.first) + base(o.first.path) + " then " + dir(o.second) + base(o.second.path) +
           (o.mode == RTLD_GLOBAL ? ", global" : ", local");
}

void loadBothAndAsk(const Order& o)
{
    setenv("QX5SIM_PARALLEL", "port=278,size=512,sig=515835484F535431", 1);
    void* first = dlopen(o.first.path, RTLD_NOW | o.mode);
    void* second = dlopen(o.second.path, RTLD_NOW | o.mode);
    if (first == nullptr || second == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        std::exit(3);
    }
    for (const LibraryCase* lib : {&o.first, &o.second}) {
        void* h = lib == &o.first ? first : second;
        if (lib->kind == ParallelSim)
            openSimulated(h, *lib);
        checkLibrary(h, *lib);
        if (lib->kind == Serial)
            openSerialVirtual(h, *lib);
    }
    std::fflush(stderr);
    std::_Exit(failures == 0 ? 0 : 1);
}

/* Runs one case in a child process; its complaints come back through a pipe. */
std::string runInChild(const Order& o, int* status)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        loadBothAndAsk(o);
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, status, 0);
    return out;
}

class TwoLibraries : public ::testing::TestWithParam<Order> {};

TEST_P(TwoLibraries, EachAnswersWithItsOwnResults)
{
    int status = -1;
    const std::string complaints = runInChild(GetParam(), &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(GetParam()) << ":\n"
                                                               << complaints;
}

void PrintTo(const Order& o, std::ostream* os)
{
    *os << describe(o);
}

const Order ORDERS[] = {
    {PARALLEL, SERIAL, RTLD_LOCAL},      {PARALLEL, SERIAL, RTLD_GLOBAL},
    {SERIAL, PARALLEL, RTLD_LOCAL},      {SERIAL, PARALLEL, RTLD_GLOBAL},
    {PARALLEL_SIM, SERIAL, RTLD_GLOBAL}, {SERIAL, PARALLEL_SIM, RTLD_GLOBAL},
    {SERIAL, PARALLEL_SIM, RTLD_LOCAL},
};

INSTANTIATE_TEST_SUITE_P(Host, TwoLibraries, ::testing::ValuesIn(ORDERS),
                         [](const ::testing::TestParamInfo<Order>& info) {
                             std::string s = describe(info.param);
                             for (char& c : s)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return s;
                         });

} // namespace

/* A host with both shipped Linux libraries loaded, each on its own virtual
 * remote served by the one interposer of the process: the parallel library
 * on the virtual kernel device /dev/parport0 (base 378), the serial library
 * on a packet remote at /dev/ttyUSB0. Used linked (the families in the
 * executable) and preloaded (the two preload libraries beside each other). */
#ifndef QX5_TESTS_TWO_REMOTES_H
#define QX5_TESTS_TWO_REMOTES_H

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace tworemotes {

const char PARPORT[] = "parport0=378;bus=port=378,size=2048,image=demo,sig=5453522D34413032";
const char PARALLEL_PORT[] = "378";
const char PARALLEL_SIGNATURE[] = "TSR-4A02";
const char SERIAL[] = "/dev/ttyUSB0=packet,adr=2,layout=sig,sig=3JAVA01,start=0x1000,size=4096";
const char SERIAL_PORT[] = "/dev/ttyUSB0";
const char SERIAL_SIGNATURE[] = "3JAVA01";
enum { SERIAL_START = 0x1000, BLOCK = 64, TURNS = 4 };

struct Library {
    explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library()
    {
        if (handle)
            dlclose(handle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    template <typename F>
    F* get(const char* name) const
    {
        return handle ? reinterpret_cast<F*>(dlsym(handle, name)) : nullptr;
    }

    void* handle;
    const char* (*openRemote)(const char*) = get<const char*(const char*)>("openRemote");
    int (*closeRemote)() = get<int()>("closeRemote");
    int (*readRemote)(int, unsigned char*, int) = get<int(int, unsigned char*, int)>("readRemote");
    const char* (*getRemoteSignature)() = get<const char*()>("getRemoteSignature");
};

struct Outcome {
    std::vector<std::string> complaints;
    std::vector<unsigned char> parallelBytes, serialBytes; // what each read, in turns
};

inline void expectText(Outcome& out, const char* got, const char* want, const char* what)
{
    if (!got || std::strcmp(got, want) != 0)
        out.complaints.push_back(std::string(what) + ": got " + (got ? got : "null") + ", want " +
                                 want);
}

/* Opens both remotes, reads a block from each in turns, closes both. */
inline Outcome useBothRemotes(const char* parallelPath, const char* serialPath)
{
    Outcome out;
    Library parallel(parallelPath), serial(serialPath);
    if (!parallel.openRemote || !serial.openRemote || !parallel.readRemote || !serial.readRemote ||
        !parallel.closeRemote || !serial.closeRemote || !parallel.getRemoteSignature ||
        !serial.getRemoteSignature) {
        out.complaints.push_back(std::string("libraries incomplete: ") + dlerror());
        return out;
    }
    expectText(out, parallel.openRemote(PARALLEL_PORT), PARALLEL_PORT, "parallel openRemote");
    expectText(out, serial.openRemote(SERIAL_PORT), SERIAL_PORT, "serial openRemote");
    expectText(out, parallel.getRemoteSignature(), PARALLEL_SIGNATURE, "parallel signature");
    expectText(out, serial.getRemoteSignature(), SERIAL_SIGNATURE, "serial signature");
    for (int turn = 0; turn < TURNS; ++turn) {
        unsigned char block[BLOCK];
        if (parallel.readRemote(turn * BLOCK, block, BLOCK) != BLOCK)
            out.complaints.push_back("parallel read " + std::to_string(turn));
        out.parallelBytes.insert(out.parallelBytes.end(), block, block + BLOCK);
        if (serial.readRemote(SERIAL_START + turn * BLOCK, block, BLOCK) != BLOCK)
            out.complaints.push_back("serial read " + std::to_string(turn));
        out.serialBytes.insert(out.serialBytes.end(), block, block + BLOCK);
    }
    if (parallel.closeRemote() != 1)
        out.complaints.push_back("parallel closeRemote");
    if (serial.closeRemote() != 1)
        out.complaints.push_back("serial closeRemote");
    return out;
}

/* Names of real devices of both kinds (none of them on the test machines,
 * so that a fault opens nothing). */
const char* const SERIAL_HIDDEN[] = {"/dev/ttyS1", "/dev/ttyUSB9", "/dev/ttyACM0"};
const char* const PARALLEL_HIDDEN[] = {"/dev/parport1", "/dev/lp0", "/dev/port"};

/* Which of those opened, or failed otherwise than as absent, by name and by
 * stream; and whether the port permission reached further than a refusal. */
inline std::vector<std::string> realDevicesSeen()
{
    std::vector<std::string> seen;
    std::vector<const char*> names(std::begin(SERIAL_HIDDEN), std::end(SERIAL_HIDDEN));
    names.insert(names.end(), std::begin(PARALLEL_HIDDEN), std::end(PARALLEL_HIDDEN));
    for (const char* name : names) {
        errno = 0;
        const int fd = open(name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT)
            seen.push_back(std::string("open ") + name);
        if (fd >= 0)
            close(fd);
        errno = 0;
        FILE* f = std::fopen(name, "re");
        if (f || errno != ENOENT)
            seen.push_back(std::string("fopen ") + name);
        if (f)
            std::fclose(f);
    }
#if defined(__i386__) || defined(__x86_64__)
    errno = 0;
    if (ioperm(0x378, 3, 1) != -1 || errno != EPERM)
        seen.push_back("ioperm");
#endif
    return seen;
}

} // namespace tworemotes

#endif

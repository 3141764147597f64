/* The virtual serial line of the fuzz builds: a clock that moves only when
 * the library waits, a few device names, and one remote whose replies,
 * delays, truncations, hang-ups and the host's short writes all come from
 * the fuzz input. The library reaches it through virtual_os.h; the fuzz
 * target configures it and reads back what happened. Single-threaded. */
#ifndef QX5_FUZZ_SERIAL_MODEL_H
#define QX5_FUZZ_SERIAL_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace model {

constexpr int64_t MS = 1000000;                  /* nanoseconds */
constexpr int64_t BYTE_NS = 286458;              /* one byte at 38400 8N2 */
constexpr int64_t FOREVER_NS = 3600000 * MS;     /* a wait that would never end */
constexpr int64_t INTER_BYTE_LIMIT_NS = 50 * MS; /* a request that stops this long is dropped */

/* Fuzz bytes in order; 0 once the input is used up (0 is honest behaviour). */
struct Stream {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    uint8_t next()
    {
        return pos < size ? data[pos++] : 0;
    }
    unsigned next16()
    {
        const unsigned high = next();
        return (high << 8) | next();
    }
    bool more() const
    {
        return pos < size;
    }
};

enum class Kind { Absent, Packet, Command, Silent, NotTerminal };

struct RemoteSetup {
    Kind kind = Kind::Absent;
    /* memory: storage from memStart, whole pages; memSize as reported */
    uint32_t memStart = 0, memSize = 0, pageSize = 1;
    bool flash = false; /* erased reads 0xFF, a write only clears bits */
    std::vector<uint8_t> storage;
    /* packet */
    int adrLen = 2;
    uint32_t infoAddress = 0;
    std::vector<uint8_t> infoBlock; /* served at infoAddress */
    /* the driver's TIOCGSERIAL / TIOCSSERIAL: 0 both work (an unprivileged
     * caller may change only ASYNC_USR_MASK and must hand back the close
     * delay and closing wait), 1 ENOTTY, 2 EINVAL, 3 TIOCSSERIAL EPERM */
    int serialCalls = 0;
    bool lowLatency = false; /* ASYNC_LOW_LATENCY before the library opens it */
    /* command */
    int wake = 2;
    std::vector<uint8_t> identity, version; /* without their check bytes */
};

/* Knobs of the host side, from the input's header. */
struct HostFaults {
    int failOpen = 0; /* opens of the remote's name that fail, from the first */
    bool failTcgetattr = false;
    int failTcsetattr = 0;      /* 0 none, 1 the first, 2 every one */
    int failLineIoctl = 0;      /* the n-th modem/break ioctl fails with EIO (0: none) */
    int64_t signalPeriodNs = 0; /* a signal every period (0: none) */
    bool signalRestarts = true; /* SA_RESTART: reads restart, their VTIME timer too */
};

struct Outcome {
    int faults = 0;         /* faults injected so far */
    int corruptions = 0;    /* of those, ones that change reply bytes in place */
    bool hung = false;      /* some wait in the library would never have ended */
    bool staleRisk = false; /* a request went out while an earlier reply was still due */
    bool babble = false; /* ... while bytes the remote sent unasked (junk, top bit set) were due */
    bool glued = false;  /* the remote took a frame built from a short write and a later one */
    bool gluedEver = false;    /* ... at any time in this input */
    bool frameDropped = false; /* the remote dropped a request whose bytes stopped halfway */
    bool vanished = false;
    bool doubleClose = false; /* close of a descriptor that was not open */
    bool latencyLeft = false; /* a port let go with its low-latency flag changed */
    std::string hangWhere;
};

void reset(Stream* stream, const HostFaults& host);
/* Adds a device name; `carriesRemote` marks the one that remote() and
 * hangUp() concern. */
void addDevice(const std::string& path, const RemoteSetup& setup, bool carriesRemote);
RemoteSetup& remote(); /* the device that carries the remote */
std::string remotePath();

/* What the remote holds at [address, address + count): its memory, or its
 * information block; false where it has neither. */
bool remoteBytes(uint32_t address, uint32_t count, std::vector<uint8_t>& out);

/* The remote is in its monitor already (a command remote left awake). */
bool remoteAwake();

int64_t now();
Outcome& outcome();
int openDescriptors();
/* The adapter is pulled out now; `replug` makes the name open again later. */
void hangUp();
void replug();
/* Forgets every descriptor the library still holds (between inputs). */
void dropDescriptors();
/* Stops counting calls between checks of a call's cost. */
void startCall();
uint64_t callsInCall();

} // namespace model

#endif

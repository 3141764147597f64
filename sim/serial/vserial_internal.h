// Inside the virtual serial line: the device record shared by the libc hooks
// (host side, any thread) and the device thread (remote side), the remote
// protocol models, and the real libc entry points the simulator itself uses.
#ifndef QX5_VSERIAL_INTERNAL_H
#define QX5_VSERIAL_INTERNAL_H

#include "interpose.h"
#include "vserial.h"

#include <dirent.h>
#include <linux/serial.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace vserial {

int64_t nowNs();

// libc as it would be without the hooks.
namespace real = ::interpose::real;

class Device : public RemoteHost {
  public:
    Device(const std::string& path, const DeviceConfig& config);
    ~Device();
    bool start(std::string* error); // pty, default settings, thread
    void stop();

    // Host side (libc hooks). Each returns what the call returns, errno set.
    int hostOpen(int flags);
    void hostAdopt(int fd); // a descriptor of the pty that another process opened
    void hostClose(int fd, bool closed = false); // closed: the descriptor is already closed
    int hostIoctl(int fd, unsigned long request, void* arg);
    int inheritedIoctl(int fd, unsigned long request, void* arg);
    int hostTcsetattr(int fd, int action, const struct termios* tio);
    int hostTcflush(int fd, int queue);
    // How many of `count` bytes a host write may put out (the short-write knob).
    size_t hostWriteLimit(size_t count);
    int queuedHostBytes();
    // While nothing takes the host's bytes (a held or stuck adapter): waits
    // (20 ms at most) until the pty shows `count` of them queued, as a
    // driver's queue holds a write's bytes when the write returns (the pty
    // hands them to its other side a moment later).
    void settleQueued(int count);
    bool vanished() const
    {
        return vanished_.load();
    }
    // In a child of fork(): the device and its remote live in the parent.
    // The child's opens reach the same pty (so the kernel's exclusive mode
    // and flock rules hold between the two processes as on one real port)
    // and its bytes reach the parent's remote, but its modem-line and break
    // changes are not heard, and nothing of the device's state or log is
    // touched (its lock may have been held by the parent's thread).
    bool inheritedByFork() const
    {
        return getpid() != ownerPid_;
    }

    // Remote side (called by the remotes under the lock).
    ReplyFaults takeReplyFaults() override;
    void reply(const std::vector<uint8_t>& bytes, const ReplyFaults& faults) override;
    void record(const Command& command) override;

    // API side.
    std::string path_;
    mutable std::mutex mu_;
    std::condition_variable idleCv_;
    std::vector<Event> log_;
    std::vector<Command> commands_;
    Faults faults_;
    unsigned lines_ = 0;
    bool brk_ = false;
    bool heldBreakOn_ = false; // a tcsendbreak break, held until the next tcsetattr
    int hostOpens_ = 0;
    FILE* logFile_ = nullptr;
    bool busy_ = false; // the thread holds bytes it has read but not yet logged/queued
    // A file that holds the memory between processes: written back (whole
    // storage) when the host's last descriptor closes and at stop, if changed
    // (imageDirty_).
    std::string imageFile_;
    // The stop-reading knob changed: the thread fills or drains the queue
    // (setFaults waits until it has).
    bool fillPending_ = false, drainPending_ = false;
    bool heldElsewhere_ = false; // every open fails with EBUSY, as for a port another process holds
    // What TIOCGSERIAL reports; TIOCSSERIAL changes the flags and the divisor.
    struct serial_struct serial_ {};
    dev_t slaveDevice_ = 0; // the pty's device number, for a linked line

    void saveImageLocked();
    // An adapter's latency timer in effect, in milliseconds (0: no adapter).
    int latencyTimerMsLocked() const;

    void setFaultsLocked(const Faults& faults);
    void hangUpLocked();
    int64_t idleHangUpAtLocked() const;
    bool idleLocked() const;

  private:
    struct Inbound {
        int64_t atNs;
        int sequence; // 0: a byte
        uint8_t byte;
    };
    struct Outbound {
        int64_t atNs;
        uint8_t byte;
    };

    void run();
    void openedLocked(int flags); // the host has a new descriptor: lines up at the first
    void fillOutputQueue();
    void dropQueuedHostBytes();
    int queuedHostBytesLocked() const; // written by the host, not yet taken from the pty
    void closingWait();                // the tty layer's wait at the last close
    void logLocked(Event event);
    void lineChangeLocked(unsigned lines, bool brk, int64_t t, bool hostAction = true);
    void recogniseLocked(int64_t t);
    void pushSequenceLocked(int code, int64_t t);
    void takeInHostBytes(const uint8_t* bytes, size_t count, int64_t t);
    void serviceLocked(int64_t t);
    int serialIoctlLocked(unsigned long request, void* arg, int64_t t);
    // The adapter's chip: a byte from the line at `atNs`, the timer's
    // expiries up to `t`, and one packet to the host.
    void chipReceiveLocked(uint8_t byte, int64_t atNs);
    void chipExpireLocked(int64_t t);
    void chipSendLocked(int64_t atNs);
    void wake();
    double byteTimeNsLocked() const;

    pid_t ownerPid_ = getpid();
    int master_ = -1;
    int keeper_ = -1;
    int wakeFd_ = -1;
    std::string slave_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> vanished_{false};
    std::deque<Inbound> inbound_;
    std::deque<Outbound> outbound_;
    int64_t lastArrivalNs_ = 0;
    int64_t lastOutboundNs_ = 0;
    int64_t hangUpNs_ = 0;
    int64_t lastEventNs_ = 0;   // the line's last event: Faults::vanishIdleMs runs from it
    std::vector<uint8_t> chip_; // received, not yet sent to the host
    int64_t lastPacketNs_ = 0;  // the chip's last packet: its timer runs from here
    std::vector<LineState> history_;
    // fault counters since setFaults
    int replyCount_ = 0, modemGetCount_ = 0, modemSetCount_ = 0, breakCount_ = 0,
        tcsetattrCount_ = 0, writeCount_ = 0;
    long sentSinceFaults_ = 0;
};

// Registry and descriptor map (vserial.cpp).
std::shared_ptr<Device> deviceForPath(const std::string& path);
// The linked device whose pty `fd` is (DeviceConfig::link); null for any other.
std::shared_ptr<Device> deviceForDescriptor(int fd);
void noteRefused(const std::string& path);
std::string devDirectory(bool* redirected);
std::string lockDirectory();
std::string consolesText(); // /proc/consoles as setConsoles made it
// The virtual adapter whose device name ends in `name` ("ttyUSB0"), if any.
std::shared_ptr<Device> adapterNamed(const std::string& name);

// Enrols the line in the interposer (interpose.cpp); also links it in.
void interposerLinked();

} // namespace vserial

#endif

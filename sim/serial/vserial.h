// Virtual serial hardware: device names mapped to ptys, emulated modem lines
// and break, a timestamped line log, and virtual remotes (packet protocol,
// command protocol of each wake generation, a silent port) served on the pty
// master by one thread per device.
//
// Two builds of the same code:
//  - qx5vserial (static): link it into a test executable; the interposed
//    libc functions (sim/interpose: open*, openat*, __open*_2, fopen*, fclose,
//    ioctl, close, read, write, poll, tcsetattr, tcflush, opendir) are then
//    the executable's and take precedence for every library the executable
//    loads.
//    Configure it with the functions below.
//  - libqx5vserial.so (in the simlib directory): LD_PRELOAD it into a JVM;
//    it configures itself from the environment variable QX5SIM_SERIAL
//    (syntax at configure()). The product libraries never read it.
//
// Two processes: a child of fork() that opens a virtual name reaches the
// parent's device through the same pty, so the kernel's exclusive mode
// (TIOCEXCL) and flock rules hold between the two as on one real port; the
// child's bytes reach the parent's remote, its modem-line and break changes
// are not heard. A forked child must end with _exit (the devices' threads
// live in the parent).
//
// The adapter model (DeviceConfig::adapter) imitates ftdi_sio and its chips:
// received bytes held until a 62-byte packet fills or the latency timer
// (default 16 ms, read from the chip at probe) runs out; TIOCSSERIAL's
// ASYNC_LOW_LATENCY sets the chip's timer to 1 ms and the sysfs attribute
// then shows 1; the tty layer's rules for TIOCGSERIAL/TIOCSSERIAL (ENOTTY
// without a driver's handler, an unprivileged caller confined to
// ASYNC_USR_MASK and to the close delay and closing wait it was given).
// Where it differs: no USB frame timing (a real packet waits for the next
// poll of the host controller, up to 1 ms at full speed), no modem-status
// bytes, no receive buffer limit of the chip (256 to 4096 bytes) and so no
// overrun, the transmit side has no packets or timer, every caller is
// treated as unprivileged, and writes to the sysfs attribute are refused.
// On the real driver (tests/kernel/scenarios/serial_latency.sh, behind
// QEMU's FTDI adapter) a user of dialout sets and clears the flag as here
// and the attribute reads 1 while it is on; QEMU's chip reports a timer of
// 0 and does not hold bytes at all.
//
// Lock files: see setLockDirectory.
//
// Hiding: while this interposer is loaded, "/dev/ttyS*", "/dev/ttyUSB*",
// "/dev/ttyACM*", "/dev/ttyAMA*", "/dev/cua*" and "/dev/cu.*" open only when
// they are virtual; any other open of such a name fails with ENOENT, and so
// does any open that would reach a real serial driver by another path, and
// of the latency_timer attribute of a USB serial adapter that is not virtual.
#ifndef QX5_VSERIAL_H
#define QX5_VSERIAL_H

#include "remote_model.h"

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vserial {

struct Event {
    enum class Kind {
        Open, // value: open flags
        Close,
        Termios, // tio: settings in effect after the call
        Modem,   // TIOCMSET/TIOCMBIS/TIOCMBIC; linesBefore -> lines
        BreakOn,
        BreakOff,
        Flush, // value: TCIFLUSH, TCOFLUSH or TCIOFLUSH
        HostBytes, // bytes the host wrote (as the remote sees them arrive); garbled: wrong framing, not heard
        RemoteBytes, // bytes the remote sent
        Sequence,    // value: a Sequence code
        HangUp,
        SerialFlags, // TIOCSSERIAL; value: the flags asked for (in effect unless refused)
        DataLatency, // the macOS receive-latency request; value: microseconds
        UsbPacket,   // an adapter's packet to the host; timeNs: when the chip sent it
    };
    Kind kind;
    int64_t timeNs = 0; // steady clock
    unsigned lines = 0; // LINE_RTS | LINE_DTR after the event
    unsigned linesBefore = 0;
    bool breakOn = false; // break state after the event
    int value = 0;
    bool failed = false; // refused by a fault knob (nothing changed)
    bool garbled = false;
    std::vector<uint8_t> bytes;
    struct termios tio {};
};

// One text per event, for readable assertions:
//   "open", "close", "termios 38400 8N2", "RTS on", "DTR off", "RTS on, DTR on",
//   "lines kept RTS=1 DTR=1", "break on", "break off", "flush in" / "flush out" /
//   "flush in+out", "host 00 02 51 53", "host(garbled) 45", "remote 06",
//   "seq qx53Connect", "hangup", "low latency on" / "low latency off" /
//   "serial flags 0x..." (a TIOCSSERIAL that leaves the low-latency flag),
//   "data latency 1 us", "usb packet 62"; a refused call gets " (refused)" appended.
// transcript() joins adjacent byte events of the same direction (the split of a
// byte stream into reads is not observable on a wire).
std::string describe(const Event& event);

class Device; // owned by the simulator

// Makes `path` virtual. Returns nullptr when the path is already virtual or
// the config is invalid (`error` says why).
Device* addDevice(const std::string& path, const DeviceConfig& config,
                  std::string* error = nullptr);
Device* findDevice(const std::string& path);
void removeDevice(Device* device);
// Removes every device, the /dev redirection and the refused-open list.
void removeAll();

// Configures from text, the syntax of QX5SIM_SERIAL: entries separated by ';',
//   <path>=<kind>[,key=value...]   kind: packet | command | silent | file
//   devdir=<directory>             opendir("/dev") opens this directory
//   lockdir=<directory>            UUCP lock files are looked for here (setLockDirectory)
//   consoles=<tty>[:<tty>...]      /proc/consoles lists these (setConsoles)
// Keys: pace=0|1  adapter=1 (USB serial adapter)  latency=ms (its timer; implies adapter=1)
//   lowlatency=0|1  serialcalls=ok|enotty|einval|eperm  start=N  size=N  page=N  memory=flash|eeprom  fill=N (image byte)
//   delay=us (replyDelayUs)  log=<file> (events appended as describe() lines)
//   image=<file> (the memory is loaded from the file when it exists, and the
//   whole storage written to it when the host's last descriptor closes, if
//   it changed or the file did not exist; a directory, a file of another
//   size than the storage, or a folder that does not exist is a bad entry)
//   busy=1 (every open fails with EBUSY, as for a port another process holds)
//   heldbreak=1 (DeviceConfig::heldBreak)
//   link=1 (DeviceConfig::link: the path is made a symbolic link to the pty)
//   packet: adr=2|4  layout=sig|length  sig=TEXT  info=N  blocklen=N  marker=0|1
//           infomem=1 (the information block lives in the memory at info=N,
//           by default at the first memory address)
//   command: wake=2..5  id=<letter>  patient=1 (DeviceConfig::patientRequests)
//   faults: corrupt=T  truncate=T[:bytes]  fail=T  replydelay=T:ms  vanish=N  vanishidle=ms
//           failmodemget=T  failmodemset=T  failbreak=T  failtcsetattr=T
//           shortwrite=T[:bytes]  stopread=0|1  stuck=0|1 (stuckOutput)  glitch=0|1
//           drop=T  pause=T:after:ms  trickle=T:ms  extra=T[:ms] (babble ms after the
//           reply; its bytes A5 5A C3)  holdout=0|1
//   where T is "N" (only the N-th), "N+" (the N-th and later) or "*" (all).
// Numbers are decimal or 0x hex. Returns false (with `error`) at the first bad entry.
bool configure(const std::string& text, std::string* error = nullptr);

// opendir("/dev") and opendir("/dev/") open `directory` instead; "" restores
// the real /dev. A directory that does not exist makes that opendir fail.
void setDevDirectory(const std::string& directory);
// UUCP lock files ("LCK..<name>" in /var/lock, /run/lock, /var/spool/lock
// or /var/spool/uucp), as other serial programs leave them: while the line
// is loaded those of the system are hidden (their opens fail with ENOENT,
// so no test sees a real program's lock or disturbs it), and after this
// call the opens of every such name go to `directory`/LCK..<name> instead
// ("" hides them again).
void setLockDirectory(const std::string& directory);
// The system consoles: while the line is loaded, /proc/consoles lists these
// ttys ("ttyS0", ...) in the kernel's format, none unless set, so a test
// does not depend on this machine's console.
void setConsoles(const std::vector<std::string>& ttys);
// Creates a fresh temporary directory holding empty files with these names,
// redirects "/dev" to it and returns its path (removed by removeAll()).
std::string makeDevDirectory(const std::vector<std::string>& entries);

// Names refused by the hiding rule since the last removeAll(), in call order.
std::vector<std::string> refusedOpens();

// Per device.
std::string path(const Device* device);
void setFaults(Device* device, const Faults& faults); // restarts the fault counters
void setPacing(Device* device, bool on);
std::vector<Event> events(const Device* device);
std::vector<std::string> transcript(const Device* device);
void clearLog(Device* device);
std::vector<Command> commands(const Device* device);
Counters counters(const Device* device);
std::vector<uint8_t> memory(const Device* device); // storage from memStart (whole pages)
void setMemory(Device* device, uint32_t address, const std::vector<uint8_t>& bytes);
uint32_t pageSize(const Device* device); // the page size in effect
bool awake(const Device* device);        // command remote woken / packet remote communicating
unsigned lines(const Device* device);    // LINE_RTS | LINE_DTR
bool breakOn(const Device* device);
int hostOpens(const Device* device); // host descriptors open now
// Waits until everything the host wrote has been taken in and every reply
// has been sent; false after timeoutMs.
bool waitIdle(Device* device, int timeoutMs);
// The adapter vanishes now, as with vanishAfterBytes: what had arrived is still read.
void hangUp(Device* device);
// The driver's serial flags now (TIOCGSERIAL's), and an adapter's latency
// timer in effect in milliseconds (what its sysfs attribute shows; 0 on a
// plain line).
int serialFlags(const Device* device);
int latencyTimerMs(const Device* device);

// Bit times of one character under these settings (start + data + parity + stop),
// and its duration in microseconds at the settings' output speed (0 for B0).
int bitsPerCharacter(const struct termios& tio);
double byteTimeUs(const struct termios& tio);
// True for 38400 baud, 8 data bits, no parity, 2 stop bits: the only framing the remotes hear.
bool framingHeard(const struct termios& tio);

} // namespace vserial

#endif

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

#include <errno.h>
#include <termios.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vserial {

// Modem-control bits as TIOCMGET/TIOCMSET carry them.
constexpr unsigned LINE_DTR = 0x002;
constexpr unsigned LINE_RTS = 0x004;

// One byte at 38400 baud, 8 data bits, no parity, 2 stop bits: 11 bit times.
constexpr double BYTE_TIME_US_38400_8N2 = 11.0 * 1e6 / 38400.0; // 286.458...

enum class Kind {
    Silent,      // a terminal that opens and configures but never answers
    Packet,      // framed packet protocol, 2- or 4-byte addresses
    Command,     // single-byte command protocol, wakes on one wake sequence
    NotTerminal, // the name opens, but it is no terminal (tcgetattr: ENOTTY)
};

// How the remotes behave:
//  - Packet: asleep until SEQ_PACKET_WAKE; then it hears only the start
//    request (0x51); after it, every request until the stop request (0x52),
//    which puts it to sleep again. Replies: length, status, data, XOR check.
//    Status PACKET_STATUS_FAIL for an address outside memory and information
//    block (or the knob), PACKET_STATUS_BAD_CHECK for a wrong request check
//    byte, PACKET_STATUS_BAD_FRAME for a length that does not fit the command.
//    Reads take a 4-byte address from every remote, a 2-byte one only from a
//    2-byte remote. An erase clears every page that its range touches.
//  - Command: asleep until its own wake sequence (DeviceConfig::wake), awake
//    until its reset sequence (SEQ_RESET_DTR for 2..4, SEQ_RESET_RTS for 5).
//    Answers 'E' with 0x06, 'I'/'V' with their data and a check byte, 'R' with
//    'r', data and check byte, 'C' (erases its count of pages from the page
//    holding the address) and 'S' with 0x06; COMMAND_NAK for a wrong request
//    check byte or an address outside memory. Other bytes are ignored.
//  - A request whose bytes stop for more than 50 ms is dropped (not by a
//    command remote with patientRequests).
//  - Default memory content (when `image` is empty): byte k of memory is
//    (k * 37 + 11) & 0xFF, except: a command remote's first 10 bytes are
//    0x12 0xED "VIRTUAL" and the identity letter; a length-prefixed packet
//    remote with the size marker has its size block (0, 0, size big-endian)
//    in its first 6 bytes. Storage beyond the reported size reads 0xFF.
constexpr uint8_t PACKET_STATUS_FAIL = 0x01;
constexpr uint8_t PACKET_STATUS_BAD_CHECK = 0x02;
constexpr uint8_t PACKET_STATUS_BAD_FRAME = 0x03;
constexpr uint8_t COMMAND_NAK = 0x15;

enum class Layout {
    SignatureFirst, // 26 signature bytes, then nine address-sized values
    LengthPrefixed, // 2 bytes, 4-byte block length, 6 signature bytes, fields at fixed offsets
};

enum class MemoryKind {
    Default, // flash for packet remotes and identities 'M' and 'S', EEPROM for 'e' and others
    Flash,   // erased page reads 0xFF; a write ANDs (only clears bits)
    Eeprom,  // a write overwrites byte by byte; erase is acknowledged and changes nothing
};

// Sequences recognised from the line changes (logged as Event::Kind::Sequence).
// Codes 2..5 equal the connection codes the library assigns after them.
enum Sequence {
    SEQ_PACKET_WAKE = 1, // RTS held on >= 64 ms with break off, then RTS off
    SEQ_QX53 = 2, // DTR off >= 8 ms, break on, DTR on, >= 80 ms, break off; RTS on throughout
    SEQ_QX52 = 3, // the same with RTS off throughout
    SEQ_QX51 = 4, // DTR off >= 8 ms, RTS on, DTR on, >= 20 ms, RTS off; break off
    SEQ_QX52_ORIGINAL = 5, // break on, RTS on >= 8 ms, RTS off, >= 80 ms, break off
    SEQ_RESET_DTR =
        6, // a clean DTR low pulse >= 8 ms with break off: returns remotes 2..4 to normal mode
    SEQ_RESET_RTS =
        7, // a clean RTS high pulse of 8..64 ms with break off: returns remote 5 to normal mode
};
const char*
sequenceName(int sequence); // "packet-wake", "qx53Connect", ..., "reset-dtr", "reset-rts"

// Which occurrences of a counted thing a fault hits. Occurrences are counted
// from 1 since the knob was set (setFaults, or device creation).
struct Trigger {
    int first = 0; // 0: never
    int count = 1; // occurrences first .. first+count-1; 0: every one from `first` on
    static Trigger never()
    {
        return {0, 1};
    }
    static Trigger nth(int n)
    {
        return {n, 1};
    }
    static Trigger from(int n)
    {
        return {n, 0};
    }
    static Trigger always()
    {
        return {1, 0};
    }
    bool fires(int n) const
    {
        return first > 0 && n >= first && (count == 0 || n < first + count);
    }
};

struct Faults {
    // Replies of the remote, counted together (every reply of any command).
    Trigger
        corruptCheck; // the check byte is flipped (XOR 0x01); a reply without one (an ack) gets its byte flipped
    Trigger truncate; // only the first `truncateTo` bytes of the reply are sent
    int truncateTo = 1;
    Trigger
        failStatus; // packet: a 4-byte reply with status 0x01; command: the byte 0x15 replaces the reply.
                    // A failed command changes no memory.
    Trigger delay; // the reply starts `delayMs` late
    int delayMs = 0;
    long vanishAfterBytes =
        -1;               // >= 0: the line hangs up once the remote has sent this many more bytes
                          // (the host still reads what had arrived; then reads, writes and line
                          // ioctls fail with EIO, and the name no longer opens: ENOENT)
    int vanishIdleMs = 0; // > 0: once the remote has sent a byte, the line hangs up (as with
                          // vanishAfterBytes) when nothing has happened on it for this long:
                          // an adapter pulled while the host holds the port between calls
    // Host calls on the device, each kind counted on its own.
    Trigger failModemGet;  // TIOCMGET fails with EIO
    Trigger failModemSet;  // TIOCMSET / TIOCMBIS / TIOCMBIC fail with EIO, lines unchanged
    Trigger failBreak;     // TIOCSBRK / TIOCCBRK fail with EIO
    Trigger failTcsetattr; // tcsetattr fails with tcsetattrErrno, settings unchanged
    int tcsetattrErrno = EIO;
    Trigger shortWrite; // host write calls: only the first `shortWriteTo` bytes go out
    int shortWriteTo = 1;
    // Desynchronising faults of the remote, counted with the replies (a
    // request the remote handles is one occurrence, answered or dropped).
    Trigger drop;  // the request is never heard: no effect, no reply
    Trigger pause; // the reply stops after `pauseAfterBytes` bytes for `pauseMs`
    int pauseAfterBytes = 1;
    int pauseMs = 0;
    Trigger trickle; // the reply's bytes leave `trickleMs` apart
    int trickleMs = 0;
    Trigger extra; // `extraBytes` follow the reply, `extraDelayMs` after its last byte
                   // (0: right behind it; later: babble between replies)
    std::vector<uint8_t> extraBytes = {0xA5, 0x5A, 0xC3};
    int extraDelayMs = 0;
    // The adapter holds what the host writes (the remote hears none of it)
    // until lowered; then the held bytes go out, in order.
    bool holdOutput = false;
    // A remote powered from the modem lines: each line change of the host's
    // makes its transmit line glitch, and the host receives a 0x00 byte.
    bool glitch = false;
    // The remote stops reading the line: nothing more is taken from the pty,
    // and its output queue is filled up at once, as after many exchanges that
    // went unheard, so the host's writes find no room. Lowered again, the
    // queued bytes are dropped (the adapter reset) and reading resumes.
    bool stopReading = false;
    // A USB adapter that has stopped taking data: what the host writes stays
    // in the driver's output queue (the remote hears none of it) and is
    // counted by TIOCOUTQ; the host's tcflush(TCOFLUSH) drops it, as the
    // driver's flush does; the last close waits for it up to the port's
    // closing wait (30 s, TIOCGSERIAL's closing_wait), as the tty layer's
    // close does, ended early by a signal. Lowered, the queue goes out.
    bool stuckOutput = false;
};

// How the driver answers TIOCGSERIAL / TIOCSSERIAL, and the macOS
// receive-latency request (IOSSDATALAT, 0x80085400).
enum class SerialCalls {
    Default,    // Supported on an adapter; NoSuchCall on a plain line
    Supported,  // as a UART's or USB serial driver's; IOSSDATALAT is taken and logged
    NoSuchCall, // ENOTTY, as a pty or a driver without the calls
    Invalid,    // EINVAL, as some drivers answer
    SetRefused, // TIOCGSERIAL works, TIOCSSERIAL fails with EPERM; IOSSDATALAT too
};

// Flags of TIOCGSERIAL / TIOCSSERIAL as Linux numbers them.
constexpr int SERIAL_LOW_LATENCY = 0x2000; // ASYNC_LOW_LATENCY
constexpr int SERIAL_USER_FLAGS = 0x3430;  // ASYNC_USR_MASK: speed bits, CALLOUT_NOHUP, low latency
constexpr int SERIAL_FLAGS = 0x1FFFF;      // ASYNC_FLAGS: the flags TIOCSSERIAL keeps
// Bytes of a USB packet from the adapter that carry received data (64 less
// the chip's two status bytes).
constexpr int ADAPTER_PACKET_BYTES = 62;

struct DeviceConfig {
    Kind kind = Kind::Silent;
    bool pacing = false; // pace both directions at the configured line rate

    // A USB serial adapter between the line and the host, as ftdi_sio drives
    // the common chips: the remote's bytes reach the host in USB packets of at
    // most ADAPTER_PACKET_BYTES, sent when one is full or when the chip's
    // latency timer runs out. The timer restarts with every packet, also the
    // empty ones the chip sends while it has nothing, so a short reply waits
    // up to one timer period. ASYNC_LOW_LATENCY (TIOCSSERIAL) makes the timer
    // 1 ms, as ftdi_sio does; the timer in effect is served read-only as
    // /sys/bus/usb-serial/devices/<name>/latency_timer (<name> the device
    // name's last part), which shows 1 while the flag is on. The host's bytes
    // go out at once, as before.
    bool adapter = false;
    int latencyTimerMs = 16; // the chip's timer without the flag, 1..255
    SerialCalls serialCalls = SerialCalls::Default;
    bool lowLatency = false; // ASYNC_LOW_LATENCY set before the host opens the port

    // Memory of packet and command remotes. 0 / empty selects the default of the kind.
    MemoryKind memory = MemoryKind::Default;
    uint32_t memStart = 0;        // first address
    uint32_t memSize = 0;         // reported size; storage is whole pages
    uint32_t pageSize = 0;        // erase page size
    std::vector<uint8_t> image;   // initial content from memStart; the rest of storage reads 0xFF
    int replyDelayUs = 0;         // the remote's own time from the last request byte to its reply
    bool pollUnsupported = false; // poll() answers POLLNVAL for the host's descriptors, as some
                                  // systems' poll does for terminals (select still works)
    bool heldBreak = false; // tcsendbreak (TCSBRK, TCSBRKP) starts a break that lasts until the
                            // host's next tcsetattr: QEMU's emulated UART turns the guest's
                            // line-control break bit into these two calls
    // The path also exists in the file system, as a symbolic link to the
    // line's pty, so a process without the interposer reaches the line (wine's
    // server opens the ports of its clients). The descriptor such a process
    // passes to this one is taken over at its first line call (ioctl,
    // tcsetattr, tcflush); from then on it is served like one opened here.
    bool link = false;

    // Packet remote.
    int adrLen = 2;
    Layout layout = Layout::SignatureFirst;
    std::string signature;    // signature-first: up to 26 characters; length-prefixed: 6
    uint32_t infoAddress = 0; // 0: 0xFF00 (adrLen 2) or 0x000F0000 (adrLen 4)
    // Signature-first: the nine values; values 4 and 5 default to the first and last memory address.
    std::array<std::optional<uint32_t>, 9> infoValues{};
    // Length-prefixed.
    uint32_t blockLength = 0; // announced block length; 0: 76 (adrLen 2) or 84 (adrLen 4)
    bool sizeMarker =
        false; // the size field holds `marker`, the size lives in a size block at memStart
    uint32_t marker = 0xFFFFFFFF;
    std::vector<uint8_t> infoBlock; // when not empty: served as the information block verbatim
    // The information block is kept in the memory at infoAddress (which must
    // lie inside it), as on remotes whose self-description sits in their
    // flash: erasing or writing that page changes what discovery reads (an
    // infoAddress of 0 then means the first memory address). It is
    // placed there at creation unless the memory came from an image file.
    bool infoInMemory = false;
    bool imageFromFile = false; // set by configure() for image=FILE that existed

    // Command remote.
    int wake = 2;        // the connection code (2..5) whose wake sequence wakes it
    char identity = 'M'; // identity letter: 'M', 'S', 'e' or any other
    std::vector<uint8_t>
        identityData; // identity reply before its check byte; empty: letter + "VRC"
    std::vector<uint8_t>
        versionData; // version reply before its check byte; empty: size/128, start high, start low, 0x01
    // A monitor that, once awake, watches no line but its reset sequence and
    // waits for the rest of a request however long it takes: a request begun
    // ends only when its last byte comes (or at the reset). A host killed
    // after a wake leaves such a remote taking the next host's bytes as the
    // rest of whatever they begin (0x53 of the packet probe: a write).
    bool patientRequests = false;
};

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

// A command the remote received (also the refused ones).
struct Command {
    uint8_t
        code; // command protocol: 'E','I','V','R','C','S'; packet: 0x01,0x02,0x03,0x50,0x51,0x52
    uint32_t address = 0;
    uint32_t count = 0; // read/write: bytes; erase: pages (command) or bytes (packet)
    bool ok = false;    // answered with success
};

struct Counters {
    int reads = 0, erases = 0, writes = 0; // successful memory commands
    int replies = 0;
    int modemGets = 0;
    uint64_t bytesFromHost = 0, bytesToHost = 0;
};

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

// The virtual remotes' side of a serial line, apart from how the line is
// carried: the configuration of a remote (its kind, memory and protocol
// details, the fault knobs), the memory model, the recogniser of wake and
// reset sequences from the modem lines and break, the remote models, and the
// text form of one line's configuration. Two lines carry it: the pty device
// of the preloaded simulator (Linux) and the in-process line that a build of
// the serial library serves its port calls from (sim/serial/inproc). Plain
// C++ and the C library only, so it builds for every target of the library.
#ifndef QX5_REMOTE_MODEL_H
#define QX5_REMOTE_MODEL_H

#include <errno.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Decisions of the reply faults for one reply.
struct ReplyFaults {
    bool fail = false, corrupt = false, truncate = false, delay = false;
    bool drop = false, pause = false, trickle = false, extra = false;
};

class Remote {
  public:
    virtual ~Remote() = default;
    // Called by the line in arrival order (the pty device: under its lock).
    virtual void heard(uint8_t byte, int64_t arrivalNs) = 0;
    virtual void sequence(int code) = 0;
    virtual bool awake() const = 0;
};

// The line end a remote is attached to: its configuration, its memory and
// counters, and the three calls by which a remote answers. Each line
// implements the replies with its own timing.
class RemoteHost {
  public:
    explicit RemoteHost(const DeviceConfig& config) : config_(config) {}
    virtual ~RemoteHost() = default;

    virtual ReplyFaults takeReplyFaults() = 0;
    virtual void reply(const std::vector<uint8_t>& bytes, const ReplyFaults& faults) = 0;
    virtual void record(const Command& command) = 0;

    // Memory model shared by both remote kinds. An erased flash page reads
    // 0xFF and a write only clears bits; an EEPROM write overwrites.
    bool inMemory(uint64_t address, uint64_t count) const;
    uint8_t peek(uint32_t address) const
    {
        return storage_[address - memStart_];
    }
    void program(uint32_t address, const uint8_t* bytes, size_t count);
    void erasePage(uint32_t pageAddress);

    // The memory of a packet or command remote from the (resolved)
    // configuration: its image, or the default content of the kind; then
    // the remote model itself.
    void setUpRemote();

    DeviceConfig config_;
    Counters counters_;
    std::vector<uint8_t> storage_;
    uint32_t memStart_ = 0;
    uint32_t pageSize_ = 1;
    bool flash_ = true;
    bool imageDirty_ = false; // the memory changed since it was loaded or saved
    std::unique_ptr<Remote> remote_;
};

std::unique_ptr<Remote> makePacketRemote(RemoteHost& host);
std::unique_ptr<Remote> makeCommandRemote(RemoteHost& host);

// ---- the modem lines as the remote hears them --------------------------------

struct LineState {
    unsigned lines;
    bool brk;
    int64_t sinceNs;
};

// Appends the state the lines entered at `t` to `history` (its first entry,
// the state before the port opened, is kept when old ones are dropped);
// false when the lines did not change.
bool appendLineState(std::vector<LineState>& history, unsigned lines, bool brk, int64_t t);

// The sequence (SEQ_...) that the history's last change completes, 0 for none.
int sequenceEnding(const std::vector<LineState>& history);

// ---- configuration ----------------------------------------------------------

// Fills in the defaults of the kind and checks what cannot work; false with
// `error` set.
bool resolveConfig(DeviceConfig& config, std::string* error);

// One entry of the configuration text, "<name>=<kind>[,key=value...]"
// (syntax at vserial::configure), as parsed: what the line needs beyond the
// remote's configuration comes with it.
struct LineEntry {
    std::string name;
    DeviceConfig config;
    Faults faults;
    std::string logPath, imagePath;
    bool held = false;
    std::vector<std::string> keys; // the keys given, in order
};

// Parses one entry; false with `error` ("'<entry>': why") at the first bad part.
// The name is not checked here: each line has its own names.
bool parseEntry(const std::string& entry, LineEntry* out, std::string* error);

// The memory file of image=FILE: read into `bytes` when it is a file
// (`missing` false); when it does not exist (`missing` true) its folder must,
// since the memory is written there at the end. False with `why` otherwise.
bool loadImageFile(const std::string& path, std::vector<uint8_t>& bytes, bool& missing,
                   std::string& why);

// `text` cut at each `separator`.
std::vector<std::string> splitText(const std::string& text, char separator);

} // namespace vserial

#endif

/* The virtual line behind virtual_os.h. Time is a counter that only waits
 * move: a read on a quiet line costs its VTIME, a sleep its length. Bytes
 * the host writes reach the remote one byte time apart; the remote's reply
 * bytes are queued with the virtual time at which each arrives, so a late
 * reply can land in the next exchange as it would on a cable. */
#include "serial_model.h"

#include "virtual_os.h"

/* the model itself calls the system's functions by their own names */
#undef open
#undef openat
#undef close
#undef read
#undef write
#undef poll
#undef ppoll
#undef select
#undef ioctl
#undef fcntl
#undef isatty
#undef fstat
#undef tcgetattr
#undef tcsetattr
#undef tcflush
#undef tcdrain
#undef tcsendbreak
#undef cfsetispeed
#undef cfsetospeed
#undef cfsetspeed
#undef usleep
#undef sleep
#undef nanosleep
#undef clock_nanosleep
#undef clock_gettime
#undef gettimeofday
#undef time
#undef opendir
#undef readdir
#undef closedir
#undef printf
#undef puts
#undef fputs
#undef putchar
#undef fflush
#undef perror

#include <linux/serial.h>
#include <sanitizer/common_interface_defs.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

namespace model {

namespace {

constexpr int FIRST_FD = 700;
constexpr int64_t START_NS = 1000 * MS;
constexpr uint64_t CALL_LIMIT = 2000000; /* model calls within one library call */

struct QueuedByte {
    int64_t at;
    uint8_t value;
    int reply;  /* which reply it belongs to */
    bool extra; /* a copy the remote sent unasked */
};

struct LineState {
    int64_t at;
    bool rts, dtr, brk;
};

/* A byte the host wrote that the adapter holds: it reaches the remote at
 * `at` unless the host flushes its output first. */
struct HeldByte {
    int64_t at;
    uint8_t value;
    bool shortTail;
};

struct Device {
    std::string path;
    RemoteSetup setup;
    bool vanished = false;
    int opens = 0;
    /* host side of the line */
    struct termios tio {};
    bool nonBlocking = false;
    int lockHolder = -1; /* the descriptor that holds the device's flock */
    int64_t txFreeNs = 0;
    std::deque<QueuedByte> rx;
    std::deque<HeldByte> held;      /* host bytes an adapter holds back, oldest first */
    std::vector<uint8_t> hostFrame; /* the request the host is writing, as far as written */
    bool rts = false, dtr = false, brk = false;
    std::vector<LineState> history;
    /* remote side */
    bool awake = false; /* command remote woken; packet remote communicating */
    bool woken = false; /* packet remote: RTS pulse seen, waits for the start request */
    std::vector<uint8_t> frame;
    bool frameHasShortTail = false;
    int64_t lastHeardNs = 0;
    int replies = 0;
    int serialFlags = 0; /* ASYNC flags of TIOCGSERIAL */
};

struct Fd {
    int number;
    size_t device;
};

struct Model {
    Stream* in = nullptr;
    HostFaults host;
    Outcome out;
    int64_t now = START_NS;
    std::vector<Device> devices;
    size_t remoteIndex = SIZE_MAX;
    std::vector<Fd> fds;
    int nextFd = FIRST_FD;
    int remoteOpens = 0;
    int tcsetattrCalls = 0;
    int lineIoctls = 0;
    uint64_t calls = 0;
};

Model m;

struct termios cookedSettings()
{
    struct termios t {};
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL | B9600;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

void deliverHeld();
int64_t nextHeld();

void countCall()
{
    deliverHeld();
    if (++m.calls > CALL_LIMIT) {
        fprintf(stderr,
                "the library made %llu calls of the line within one call without a "
                "bound\n",
                static_cast<unsigned long long>(m.calls));
        abort();
    }
}

void hang(const char* where)
{
    if (getenv("QX5_FUZZ_TRACE"))
        __sanitizer_print_stack_trace();
    m.out.hung = true;
    if (m.out.hangWhere.empty())
        m.out.hangWhere = where;
    m.now += FOREVER_NS;
}

Device* deviceOf(int fd)
{
    for (const Fd& f : m.fds)
        if (f.number == fd)
            return &m.devices[f.device];
    return nullptr;
}

int64_t nextSignalAfter(int64_t t)
{
    const int64_t p = m.host.signalPeriodNs;
    return p > 0 ? (t / p + 1) * p : INT64_MAX;
}

/* Waits until `deadline`, or until a signal comes first: false then, with
 * the clock at the signal. Bytes an adapter held that go out before the
 * deadline end the wait early (true, the clock at their time): what they
 * make the remote say must be seen when it comes. */
bool waitUntil(int64_t deadline)
{
    const int64_t release = nextHeld();
    if (release > m.now && release < deadline) {
        const int64_t signal = nextSignalAfter(m.now);
        if (signal < release) {
            m.now = signal;
            return false;
        }
        m.now = release;
        deliverHeld();
        return true;
    }
    const int64_t signal = nextSignalAfter(m.now);
    if (signal < deadline) {
        m.now = signal;
        return false;
    }
    if (deadline > INT64_MAX / 2) {
        hang("a wait without an end");
        return true;
    }
    m.now = std::max(m.now, deadline);
    return true;
}

/* ---- remote ---------------------------------------------------------- */

uint8_t xorOf(const std::vector<uint8_t>& bytes, size_t from, size_t to)
{
    uint8_t x = 0;
    for (size_t k = from; k < to; ++k)
        x ^= bytes[k];
    return x;
}

uint32_t be(const std::vector<uint8_t>& b, size_t at, int width)
{
    uint32_t v = 0;
    for (int k = 0; k < width; ++k)
        v = (v << 8) | b[at + static_cast<size_t>(k)];
    return v;
}

/* Sends a reply through the fault filter: one input byte per reply. */
void sendReply(Device& d, std::vector<uint8_t> reply, int64_t heardAt)
{
    const uint8_t f = m.in->next();
    const int type = f >> 5, param = f & 31;
    int64_t start = heardAt + 200000; /* the remote's own turnaround */
    long vanishAfter = -1;
    size_t pauseAt = SIZE_MAX;
    int64_t pauseNs = 0, trickleNs = 0, junkDelayNs = 0;
    int junk = 0;
    if (type >= 4)
        ++m.out.faults;
    switch (type) {
    case 4: /* late: by up to 180 ms, or from 0.5 s up to 5 s (an open's probes too) */
        start += param < 16 ? static_cast<int64_t>(param & 15) * 12 * MS
                            : 500 * MS + static_cast<int64_t>(param - 16) * 300 * MS;
        break;
    case 5: reply.resize(static_cast<size_t>(param) % reply.size()); break;
    case 6:
        ++m.out.corruptions;
        reply[static_cast<size_t>(param) % reply.size()] ^= static_cast<uint8_t>(1u << (f % 8));
        break;
    case 7:
        if (param < 8) { /* a refusal instead of the reply */
            if (d.setup.kind == Kind::Packet)
                reply = {0x00, 0x02, 0x01, 0x03};
            else
                reply = {0x15};
        } else if (param < 12) {
            reply.clear();
        } else if (param < 14) { /* a pause mid-reply, past the quiet window */
            pauseAt = m.in->next() % reply.size();
            pauseNs = (1 + m.in->next() % 10) * 200 * MS;
        } else if (param < 16) { /* slower than a byte a tenth of a second */
            trickleNs = 150 * MS;
        } else if (param < 24) {
            vanishAfter = param & 7;
        } else { /* bytes of the remote's own behind the reply, or a little later */
            junk = 1 + (param & 3);
            junkDelayNs = (param & 4) ? 30 * MS : 0;
        }
        break;
    default: break;
    }
    const int id = ++d.replies;
    if (getenv("QX5_FUZZ_TRACE"))
        fprintf(stderr, "%10.3f ms %s reply of %zu bytes, fault byte %02x, from %.3f ms\n",
                m.now / 1e6, d.path.c_str(), reply.size(), f, start / 1e6);
    int64_t at = std::max(start, d.rx.empty() ? start : d.rx.back().at);
    long sent = 0;
    for (size_t k = 0; k < reply.size(); ++k) {
        if (vanishAfter >= 0 && sent == vanishAfter)
            break;
        at += BYTE_NS + (k > 0 ? trickleNs : 0) + (k == pauseAt ? pauseNs : 0);
        d.rx.push_back({at, reply[k], id, false});
        ++sent;
    }
    /* junk never starts a reply of either protocol: its top bit is set */
    at += junkDelayNs;
    for (int k = 0; k < junk && !(vanishAfter >= 0 && sent == vanishAfter); ++k) {
        at += BYTE_NS;
        d.rx.push_back({at, static_cast<uint8_t>(m.in->next() | 0x80), id, true});
    }
    if (vanishAfter >= 0 && sent == vanishAfter) {
        d.vanished = true;
        m.out.vanished = true;
    }
}

void packetReplyStatus(Device& d, uint8_t status, int64_t at)
{
    std::vector<uint8_t> r = {0x00, 0x02, status};
    r.push_back(xorOf(r, 0, r.size()));
    sendReply(d, r, at);
}

/* Memory or information block bytes [address, address + count), or false. */
bool readRange(const RemoteSetup& s, uint32_t address, uint32_t count, std::vector<uint8_t>& out)
{
    const uint64_t end = static_cast<uint64_t>(address) + count;
    if (!s.infoBlock.empty() && address >= s.infoAddress &&
        end <= static_cast<uint64_t>(s.infoAddress) + 256) {
        out.assign(count, 0);
        for (uint32_t k = 0; k < count; ++k) {
            const size_t at = address - s.infoAddress + k;
            out[k] = at < s.infoBlock.size() ? s.infoBlock[at] : 0;
        }
        return true;
    }
    if (address < s.memStart || end > static_cast<uint64_t>(s.memStart) + s.storage.size())
        return false;
    out.assign(s.storage.begin() + (address - s.memStart),
               s.storage.begin() + (address - s.memStart + count));
    return true;
}

bool inStorage(const RemoteSetup& s, uint64_t address, uint64_t count)
{
    return address >= s.memStart && address + count <= s.memStart + s.storage.size();
}

void erasePagesOf(RemoteSetup& s, uint32_t first, uint32_t last)
{
    const uint32_t page = s.pageSize;
    for (uint64_t a = first - (first - s.memStart) % page; a <= last; a += page)
        if (inStorage(s, a, page) && s.flash)
            std::fill_n(s.storage.begin() + static_cast<long>(a - s.memStart), page, 0xFF);
}

void programBytes(RemoteSetup& s, uint32_t address, const uint8_t* data, size_t count)
{
    for (size_t k = 0; k < count; ++k) {
        uint8_t& cell = s.storage[address - s.memStart + k];
        cell = s.flash ? static_cast<uint8_t>(cell & data[k]) : data[k];
    }
}

void packetFrame(Device& d, const std::vector<uint8_t>& f, int64_t at)
{
    RemoteSetup& s = d.setup;
    const size_t length = be(f, 0, 2);
    const uint8_t command = f[2];
    if (!d.awake && command != 0x51)
        return; /* asleep: hears only the start request */
    if (f.back() != xorOf(f, 0, f.size() - 1))
        return packetReplyStatus(d, 0x02, at);
    switch (command) {
    case 0x51:
    case 0x52:
        d.awake = command == 0x51;
        d.woken = d.awake;
        return packetReplyStatus(d, 0x00, at);
    case 0x50: {
        std::vector<uint8_t> r = {0x00, static_cast<uint8_t>(s.adrLen == 4 ? 8 : 6), 0x00, 0x00,
                                  0x00};
        for (int k = s.adrLen - 1; k >= 0; --k)
            r.push_back(static_cast<uint8_t>(s.infoAddress >> (8 * k)));
        r.push_back(xorOf(r, 0, r.size()));
        return sendReply(d, r, at);
    }
    case 0x01: {
        const int a = static_cast<int>(length) - 4;
        if ((a != 2 && a != 4) || (a == 2 && s.adrLen != 2))
            return packetReplyStatus(d, 0x03, at);
        const uint32_t address = be(f, 3, a);
        const uint32_t count = be(f, 3 + static_cast<size_t>(a), 2);
        std::vector<uint8_t> data;
        if (!readRange(s, address, count, data))
            return packetReplyStatus(d, 0x01, at);
        std::vector<uint8_t> r = {static_cast<uint8_t>((count + 2) >> 8),
                                  static_cast<uint8_t>(count + 2), 0x00};
        r.insert(r.end(), data.begin(), data.end());
        r.push_back(xorOf(r, 0, r.size()));
        return sendReply(d, r, at);
    }
    case 0x02: {
        const size_t a = static_cast<size_t>(s.adrLen);
        if (length < a + 2)
            return packetReplyStatus(d, 0x03, at);
        const uint32_t address = be(f, 3, static_cast<int>(a));
        const size_t count = length - a - 2;
        if (!inStorage(s, address, count))
            return packetReplyStatus(d, 0x01, at);
        if (d.frameHasShortTail)
            m.out.glued = true;
        programBytes(s, address, f.data() + 3 + a, count);
        return packetReplyStatus(d, 0x00, at);
    }
    case 0x03: {
        const int a = s.adrLen;
        if (length != static_cast<size_t>(2 * a + 2))
            return packetReplyStatus(d, 0x03, at);
        const uint32_t first = be(f, 3, a), last = be(f, 3 + static_cast<size_t>(a), a);
        if (last < first || !inStorage(s, first, 1) || !inStorage(s, last, 1))
            return packetReplyStatus(d, 0x01, at);
        if (d.frameHasShortTail)
            m.out.glued = true;
        erasePagesOf(s, first, last);
        return packetReplyStatus(d, 0x00, at);
    }
    default: return packetReplyStatus(d, 0x03, at);
    }
}

/* Bytes a command request needs, known from its first bytes; 0: not yet. */
size_t commandLength(const std::vector<uint8_t>& f)
{
    switch (f[0]) {
    case 'E':
    case 'I':
    case 'V': return 1;
    case 'R': return 5;
    case 'C': return 6;
    case 'S': return f.size() >= 4 ? 5 + f[3] : 0;
    default: return 1;
    }
}

void commandFrame(Device& d, const std::vector<uint8_t>& f, int64_t at)
{
    RemoteSetup& s = d.setup;
    const std::vector<uint8_t> nak = {0x15}, ack = {0x06};
    auto withCheck = [](std::vector<uint8_t> r) {
        r.push_back(xorOf(r, 0, r.size()));
        return r;
    };
    switch (f[0]) {
    case 'E': return sendReply(d, ack, at);
    case 'I': return sendReply(d, withCheck(s.identity), at);
    case 'V': return sendReply(d, withCheck(s.version), at);
    case 'R': {
        const uint32_t address = be(f, 1, 2), count = f[3];
        std::vector<uint8_t> data;
        if (f[4] != xorOf(f, 0, 4) || !inStorage(s, address, count) ||
            !readRange(s, address, count, data))
            return sendReply(d, nak, at);
        std::vector<uint8_t> r = {'r'};
        r.insert(r.end(), data.begin(), data.end());
        return sendReply(d, withCheck(r), at);
    }
    case 'C': {
        const uint32_t address = be(f, 1, 2);
        if (f[5] != xorOf(f, 0, 5) || !inStorage(s, address, 1))
            return sendReply(d, nak, at);
        if (d.frameHasShortTail)
            m.out.glued = true;
        erasePagesOf(s, address, address);
        return sendReply(d, ack, at);
    }
    case 'S': {
        const uint32_t address = be(f, 1, 2), count = f[3];
        if (f.back() != xorOf(f, 0, f.size() - 1) || !inStorage(s, address, count))
            return sendReply(d, nak, at);
        if (d.frameHasShortTail)
            m.out.glued = true;
        programBytes(s, address, f.data() + 4, count);
        return sendReply(d, ack, at);
    }
    default: return; /* not a command: ignored */
    }
}

void heard(Device& d, uint8_t byte, int64_t at, bool shortTail)
{
    if (d.vanished || d.setup.kind == Kind::Silent || d.setup.kind == Kind::Absent)
        return;
    if (d.setup.kind == Kind::Command && !d.awake)
        return;
    if (d.setup.kind == Kind::Packet && !d.awake && !d.woken)
        return;
    if (!d.frame.empty() && at - d.lastHeardNs > INTER_BYTE_LIMIT_NS) {
        m.out.frameDropped = true;
        d.frame.clear();
        d.frameHasShortTail = false;
    }
    if (d.frame.empty())
        d.frameHasShortTail = false;
    d.lastHeardNs = at;
    d.frame.push_back(byte);
    if (d.setup.kind == Kind::Packet) {
        if (d.frame.size() < 2)
            return;
        const size_t length = be(d.frame, 0, 2);
        if (length < 2 || length > 4096) {
            d.frame.clear();
            return;
        }
        if (d.frame.size() < length + 2) {
            d.frameHasShortTail = d.frameHasShortTail || shortTail;
            return;
        }
        std::vector<uint8_t> f;
        f.swap(d.frame);
        if (d.frameHasShortTail)
            m.out.glued = m.out.gluedEver = true;
        packetFrame(d, f, at);
    } else {
        const size_t need = commandLength(d.frame);
        if (need == 0 || d.frame.size() < need) {
            d.frameHasShortTail = d.frameHasShortTail || shortTail;
            return;
        }
        std::vector<uint8_t> f;
        f.swap(d.frame);
        if (d.frameHasShortTail)
            m.out.glued = m.out.gluedEver = true;
        commandFrame(d, f, at);
    }
    d.frameHasShortTail = false;
}

int64_t nextHeld()
{
    int64_t next = INT64_MAX;
    for (const Device& d : m.devices)
        if (!d.held.empty())
            next = std::min(next, d.held.front().at);
    return next;
}

/* Held bytes whose time has come reach the remote. */
void deliverHeld()
{
    for (Device& d : m.devices)
        while (!d.held.empty() && d.held.front().at <= m.now) {
            const HeldByte b = d.held.front();
            d.held.pop_front();
            heard(d, b.value, b.at, b.shortTail);
        }
}

/* ---- wake and reset sequences, from the line states the remote sees ---- */

bool held(const LineState& s, const LineState& next, int64_t minNs)
{
    return next.at - s.at >= minNs;
}

void lineChanged(Device& d)
{
    const LineState s{m.now, d.rts, d.dtr, d.brk};
    if (!d.history.empty()) {
        const LineState& last = d.history.back();
        if (last.rts == s.rts && last.dtr == s.dtr && last.brk == s.brk)
            return;
    }
    d.history.push_back(s);
    if (getenv("QX5_FUZZ_TRACE"))
        fprintf(stderr, "%10.3f ms %s rts=%d dtr=%d brk=%d awake=%d\n", m.now / 1e6, d.path.c_str(),
                s.rts, s.dtr, s.brk, d.awake);
    if (d.history.size() > 8)
        d.history.erase(d.history.begin());
    const size_t n = d.history.size();
    auto at = [&](size_t back) -> const LineState& { return d.history[n - 1 - back]; };
    const RemoteSetup& r = d.setup;
    if (r.kind == Kind::Packet) {
        /* RTS held on for 64 ms with break off, then off */
        if (n >= 2 && !s.rts && at(1).rts && !at(1).brk && held(at(1), s, 64 * MS) && !d.awake) {
            d.woken = true;
            d.frame.clear();
        }
        return;
    }
    if (r.kind != Kind::Command)
        return;
    if (d.awake) {
        /* reset: a DTR low pulse of 8 ms (2..4), an RTS high pulse of 8 to 64 ms (5) */
        if (n >= 2 && r.wake != 5 && s.dtr && !at(1).dtr && !at(1).brk && !s.brk &&
            held(at(1), s, 8 * MS))
            d.awake = false;
        if (n >= 2 && r.wake == 5 && !s.rts && at(1).rts && !at(1).brk && !s.brk &&
            held(at(1), s, 8 * MS) && !held(at(1), s, 65 * MS))
            d.awake = false;
        return;
    }
    if (n < 4)
        return;
    const LineState &s0 = at(3), &s1 = at(2), &s2 = at(1);
    bool woke = false;
    switch (r.wake) {
    case 2:
    case 3: {
        const bool rts = r.wake == 2;
        woke = s0.rts == rts && s1.rts == rts && s2.rts == rts && s.rts == rts && !s0.dtr &&
               !s0.brk && held(s0, s1, 8 * MS) && !s1.dtr && s1.brk && s2.dtr && s2.brk &&
               held(s2, s, 80 * MS) && s.dtr && !s.brk;
        break;
    }
    case 4:
        woke = !s0.dtr && !s0.rts && !s0.brk && held(s0, s1, 8 * MS) && s1.rts && !s1.dtr &&
               s2.rts && s2.dtr && held(s2, s, 20 * MS) && !s.rts && s.dtr && !s.brk && !s1.brk &&
               !s2.brk;
        break;
    case 5:
        woke = s0.brk && !s0.rts && s1.brk && s1.rts && held(s1, s2, 8 * MS) && s2.brk && !s2.rts &&
               held(s2, s, 80 * MS) && !s.brk && !s.rts;
        break;
    default: break;
    }
    if (woke) {
        d.awake = true;
        d.frame.clear();
    }
}

/* Bytes already arrived at the host. */
size_t arrived(const Device& d)
{
    size_t n = 0;
    while (n < d.rx.size() && d.rx[n].at <= m.now)
        ++n;
    return n;
}

bool canonical(const Device& d)
{
    return (d.tio.c_lflag & ICANON) != 0;
}

/* In canonical mode a read sees data only once a line end has arrived. */
bool lineEndArrived(const Device& d, int64_t by, size_t* through)
{
    for (size_t k = 0; k < d.rx.size() && d.rx[k].at <= by; ++k)
        if (d.rx[k].value == '\n') {
            *through = k + 1;
            return true;
        }
    return false;
}

ssize_t takeBytes(Device& d, uint8_t* buffer, size_t count, size_t available)
{
    const size_t n = std::min(count, available);
    if (getenv("QX5_FUZZ_TRACE")) {
        fprintf(stderr, "%10.3f ms %s read", m.now / 1e6, d.path.c_str());
        for (size_t k = 0; k < n; ++k)
            fprintf(stderr, " %02x", d.rx[k].value);
        fprintf(stderr, "\n");
    }
    for (size_t k = 0; k < n; ++k) {
        buffer[k] = d.rx.front().value;
        d.rx.pop_front();
    }
    return static_cast<ssize_t>(n);
}

int fail(int error)
{
    errno = error;
    return -1;
}

ssize_t readDevice(Device& d, uint8_t* buffer, size_t count)
{
    if (count == 0)
        return 0;
    size_t avail = arrived(d);
    if (d.vanished) /* what had arrived, line end or not, then EIO for good */
        return avail > 0 ? takeBytes(d, buffer, count, avail) : fail(EIO);
    if (d.nonBlocking) {
        if (avail == 0)
            return fail(EAGAIN);
        return takeBytes(d, buffer, count, avail);
    }
    if (canonical(d)) {
        size_t through = 0;
        if (lineEndArrived(d, INT64_MAX, &through)) {
            m.now = std::max(m.now, d.rx[through - 1].at);
            return takeBytes(d, buffer, count, through);
        }
        hang("read in canonical mode on a line that sends no line end");
        return fail(EIO);
    }
    const cc_t vmin = d.tio.c_cc[VMIN];
    const int64_t window = static_cast<int64_t>(d.tio.c_cc[VTIME]) * 100 * MS;
    if (avail > 0 && avail >= vmin)
        return takeBytes(d, buffer, count, avail);
    if (vmin > 0 && window == 0) {
        /* waits for VMIN bytes however long that takes */
        if (d.rx.size() < vmin || d.vanished) {
            hang("read waits for VMIN bytes that never come");
            return fail(EIO);
        }
        if (!waitUntil(d.rx[vmin - 1].at) && !m.host.signalRestarts)
            return fail(EINTR);
        m.now = std::max(m.now, d.rx[vmin - 1].at);
        return takeBytes(d, buffer, count, arrived(d));
    }
    if (avail > 0)
        return takeBytes(d, buffer, count, avail);
    /* VTIME: nothing yet; the timer runs from the call (restarted by a signal
     * when the read is restarted) */
    const int64_t arrival = d.rx.empty() ? INT64_MAX : d.rx.front().at;
    for (;;) {
        countCall();
        const int64_t deadline = m.now + window;
        const int64_t until = std::min(arrival, deadline);
        if (waitUntil(until)) {
            if (arrival <= deadline)
                return takeBytes(d, buffer, count, arrived(d));
            return 0;
        }
        if (!m.host.signalRestarts)
            return fail(EINTR);
        if (arrival == INT64_MAX && m.host.signalPeriodNs < window) {
            hang("read on a quiet line restarted by every signal before its VTIME");
            return 0;
        }
    }
}

/* The write is one whole request and starts one: losing it loses exactly
 * that request (a part lost would make the rest read as a request). */
bool wholeRequest(const Device& d, const uint8_t* data, size_t count)
{
    if (!d.frame.empty() || !d.held.empty() || count == 0)
        return false;
    if (d.setup.kind == Kind::Packet)
        return count >= 2 && ((size_t(data[0]) << 8) | data[1]) + 2 == count;
    if (d.setup.kind != Kind::Command || data[0] == 'S')
        return false;
    return commandLength(std::vector<uint8_t>(data, data + count)) == count;
}

/* The write begins a request (of any kind: the open's probes too), by what
 * the host has written so far, not what the remote has heard yet. */
bool requestStart(const Device& d)
{
    return d.hostFrame.empty() && d.held.empty();
}

/* Follows the host's requests through its writes. */
void hostWrote(Device& d, const uint8_t* data, size_t count)
{
    for (size_t k = 0; k < count; ++k) {
        d.hostFrame.push_back(data[k]);
        const std::vector<uint8_t>& f = d.hostFrame;
        size_t need = 0;
        if (d.setup.kind == Kind::Packet)
            need = f.size() >= 2 ? ((size_t(f[0]) << 8) | f[1]) + 2 : 0;
        else
            need = commandLength(f);
        if (need > 0 && f.size() >= need)
            d.hostFrame.clear();
    }
}

ssize_t writeDevice(Device& d, const uint8_t* data, size_t count)
{
    if (d.vanished)
        return fail(EIO);
    if (count == 0)
        return 0;
    const uint8_t w = m.in->next();
    const int type = w >> 5;
    size_t taken = count;
    bool shortTail = false;
    int64_t holdNs = 0;
    const bool other = type == 7 && (w & 16) == 0 && m.host.signalPeriodNs == 0;
    /* a request the remote never hears: lost whole on the line */
    const bool lost = other && (w & 12) == 4 && wholeRequest(d, data, count);
    if (other && (w & 8) != 0 && requestStart(d)) /* held for 0.25 to 2 s */
        holdNs = (1 + (w & 7)) * 250 * MS;
    if (type == 5 || type == 6 || (type == 7 && ((w & 16) != 0 || m.host.signalPeriodNs > 0)) ||
        lost || holdNs > 0)
        ++m.out.faults;
    /* the host gives up on the request; whatever the remote holds of it
     * must never be completed by the next one */
    if ((type == 5 || type == 6) && !d.frame.empty())
        d.frameHasShortTail = true;
    if (type == 5) {
        taken = static_cast<size_t>(w & 31) % count;
        shortTail = true;
    } else if (type == 6) {
        return fail((w & 1) ? EIO : EAGAIN);
    } else if (type == 7 && (w & 16) != 0) {
        /* the host is not scheduled for a while before this write (a loaded
         * machine): a request sent in several writes may reach the remote
         * with a gap longer than it waits for the next byte */
        m.now += 60 * MS;
    } else if (type == 7 && m.host.signalPeriodNs > 0) {
        /* a signal arrives as the write begins: nothing is written */
        return fail(EINTR);
    }
    /* an earlier reply still unread when a new request goes out */
    for (const QueuedByte& q : d.rx) {
        if (q.extra)
            m.out.babble = true;
        else
            m.out.staleRisk = true;
    }
    if (getenv("QX5_FUZZ_TRACE")) {
        fprintf(stderr, "%10.3f ms %s host", m.now / 1e6, d.path.c_str());
        for (size_t k = 0; k < taken; ++k)
            fprintf(stderr, " %02x", data[k]);
        fprintf(stderr, "%s%s%s\n", taken < count ? " (short)" : "", lost ? " (lost)" : "",
                holdNs > 0 || !d.held.empty() ? " (held)" : "");
    }
    int64_t t = std::max(d.txFreeNs, m.now + holdNs);
    for (size_t k = 0; k < taken; ++k) {
        t += BYTE_NS;
        /* behind bytes still held, a byte waits its turn */
        if (holdNs > 0 || !d.held.empty())
            d.held.push_back({t, data[k], shortTail});
        else if (!lost)
            heard(d, data[k], t, shortTail);
    }
    d.txFreeNs = t;
    hostWrote(d, data, taken);
    return static_cast<ssize_t>(taken);
}

int lineIoctl(Device& d)
{
    if (d.vanished)
        return fail(EIO);
    ++m.lineIoctls;
    if (m.host.failLineIoctl > 0 && m.lineIoctls == m.host.failLineIoctl) {
        ++m.out.faults;
        return fail(EIO);
    }
    return 0;
}

/* TIOCGSERIAL / TIOCSSERIAL as a USB serial driver answers a caller
 * without CAP_SYS_ADMIN, or refuses them as the setup says. */
int serialInfo(Device& d, unsigned long request, void* arg)
{
    const unsigned short CLOSE_DELAY = 50, CLOSING_WAIT = 3000;
    if (d.vanished)
        return fail(EIO);
    if (d.setup.serialCalls == 1 || d.setup.serialCalls == 2)
        return fail(d.setup.serialCalls == 1 ? ENOTTY : EINVAL);
    struct serial_struct* info = static_cast<struct serial_struct*>(arg);
    if (request == TIOCGSERIAL) {
        *info = {};
        info->flags = d.serialFlags;
        info->close_delay = CLOSE_DELAY;
        info->closing_wait = CLOSING_WAIT;
        return 0;
    }
    if (d.setup.serialCalls == 3 || ((info->flags ^ d.serialFlags) & ~ASYNC_USR_MASK) != 0 ||
        info->close_delay != CLOSE_DELAY || info->closing_wait != CLOSING_WAIT)
        return fail(EPERM);
    d.serialFlags = info->flags & ASYNC_FLAGS;
    return 0;
}

int sleepFor(int64_t ns, struct timespec* left)
{
    countCall();
    const int64_t deadline = m.now + std::max<int64_t>(ns, 0);
    while (waitUntil(deadline))
        if (m.now >= deadline || m.out.hung)
            return 0;
    if (left != nullptr) {
        const int64_t rest = deadline - m.now;
        left->tv_sec = static_cast<time_t>(rest / 1000000000);
        left->tv_nsec = static_cast<long>(rest % 1000000000);
    }
    return EINTR;
}

} // namespace

void reset(Stream* stream, const HostFaults& host)
{
    const int64_t before = m.now;
    m = Model{};
    m.in = stream;
    m.host = host;
    m.now = before + START_NS; /* the clock never goes back */
}

void addDevice(const std::string& path, const RemoteSetup& setup, bool carriesRemote)
{
    Device d;
    d.path = path;
    d.setup = setup;
    d.tio = cookedSettings();
    d.serialFlags = setup.lowLatency ? ASYNC_LOW_LATENCY : 0;
    d.history.push_back({m.now, false, false, false});
    if (carriesRemote)
        m.remoteIndex = m.devices.size();
    m.devices.push_back(std::move(d));
}

RemoteSetup& remote()
{
    return m.devices[m.remoteIndex].setup;
}

std::string remotePath()
{
    return m.remoteIndex < m.devices.size() ? m.devices[m.remoteIndex].path : std::string();
}

bool remoteBytes(uint32_t address, uint32_t count, std::vector<uint8_t>& out)
{
    return m.remoteIndex < m.devices.size() && readRange(remote(), address, count, out);
}

bool remoteAwake()
{
    return m.remoteIndex < m.devices.size() && m.devices[m.remoteIndex].awake;
}

int64_t now()
{
    return m.now;
}

Outcome& outcome()
{
    return m.out;
}

int openDescriptors()
{
    return static_cast<int>(m.fds.size());
}

void hangUp()
{
    if (m.remoteIndex >= m.devices.size())
        return;
    Device& d = m.devices[m.remoteIndex];
    d.vanished = true;
    m.out.vanished = true;
    d.held.clear();
    /* what had not arrived yet is lost with the adapter */
    while (!d.rx.empty() && d.rx.back().at > m.now)
        d.rx.pop_back();
}

void replug()
{
    if (m.remoteIndex >= m.devices.size())
        return;
    Device& d = m.devices[m.remoteIndex];
    if (d.opens > 0)
        return; /* the old descriptor still holds the dead device */
    d.vanished = false;
    d.awake = false;
    d.woken = false;
    d.rx.clear();
    d.held.clear();
    d.hostFrame.clear();
    d.frame.clear();
    d.tio = cookedSettings();
    d.serialFlags = d.setup.lowLatency ? ASYNC_LOW_LATENCY : 0;
}

void dropDescriptors()
{
    m.fds.clear();
    for (Device& d : m.devices)
        d.opens = 0;
}

void startCall()
{
    m.calls = 0;
}

uint64_t callsInCall()
{
    return m.calls;
}

} // namespace model

using model::m;

extern "C" {

int vos_open(const char* path, int flags, ...)
{
    model::countCall();
    for (size_t k = 0; k < m.devices.size(); ++k) {
        model::Device& d = m.devices[k];
        if (d.path != path)
            continue;
        if (d.setup.kind == model::Kind::Absent || d.vanished)
            return model::fail(ENOENT);
        if (k == m.remoteIndex && ++m.remoteOpens <= m.host.failOpen) {
            ++m.out.faults;
            return model::fail(EBUSY);
        }
        if ((flags & O_ACCMODE) != O_RDWR)
            return model::fail(EINVAL);
        const int fd = m.nextFd++;
        m.fds.push_back({fd, k});
        /* what the lines did before this open counts for no sequence */
        d.history.assign(1, {m.now, d.rts, d.dtr, d.brk});
        d.hostFrame.clear(); /* a new session's first write begins a request */
        ++d.opens;
        d.nonBlocking = (flags & O_NONBLOCK) != 0;
        return fd;
    }
    return model::fail(ENOENT);
}

int vos_openat(int, const char* path, int flags, ...)
{
    return vos_open(path, flags);
}

int vos_close(int fd)
{
    model::countCall();
    for (size_t k = 0; k < m.fds.size(); ++k)
        if (m.fds[k].number == fd) {
            model::Device& d = m.devices[m.fds[k].device];
            if (d.lockHolder == fd)
                d.lockHolder = -1;
            if (--d.opens == 0 && !d.vanished &&
                d.serialFlags != (d.setup.lowLatency ? ASYNC_LOW_LATENCY : 0))
                m.out.latencyLeft = true;
            m.fds.erase(m.fds.begin() + static_cast<long>(k));
            return 0;
        }
    m.out.doubleClose = true;
    return model::fail(EBADF);
}

ssize_t vos_read(int fd, void* buffer, size_t count)
{
    model::countCall();
    model::Device* d = model::deviceOf(fd);
    if (d == nullptr)
        return model::fail(EBADF);
    if (d->setup.kind == model::Kind::NotTerminal)
        return 0;
    return model::readDevice(*d, static_cast<uint8_t*>(buffer), count);
}

ssize_t vos_write(int fd, const void* data, size_t count)
{
    model::countCall();
    model::Device* d = model::deviceOf(fd);
    if (d == nullptr)
        return model::fail(EBADF);
    return model::writeDevice(*d, static_cast<const uint8_t*>(data), count);
}

int vos_poll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    model::countCall();
    if (count != 1)
        return model::fail(EINVAL); /* the library waits on its one port */
    fds[0].revents = 0;
    model::Device* d = model::deviceOf(fds[0].fd);
    if (d == nullptr) {
        fds[0].revents = POLLNVAL;
        return 1;
    }
    auto ready = [&]() {
        size_t through = 0;
        const bool data = model::canonical(*d) ? model::lineEndArrived(*d, m.now, &through)
                                               : model::arrived(*d) > 0;
        if (data)
            fds[0].revents |= static_cast<short>(fds[0].events & POLLIN);
        /* the line always drains: room to write at once (a stalled output
         * is for the virtual serial line's tests, in real time) */
        fds[0].revents |= static_cast<short>(fds[0].events & POLLOUT);
        if (d->vanished)
            fds[0].revents |= POLLHUP | POLLERR;
        return fds[0].revents != 0;
    };
    if (ready())
        return 1;
    const int64_t deadline = timeoutMs < 0 ? INT64_MAX : m.now + timeoutMs * model::MS;
    int64_t arrival = INT64_MAX;
    if ((fds[0].events & POLLIN) != 0) {
        size_t through = 0;
        if (!model::canonical(*d) && !d->rx.empty())
            arrival = d->rx.front().at;
        else if (model::canonical(*d) && model::lineEndArrived(*d, INT64_MAX, &through))
            arrival = d->rx[through - 1].at;
    }
    const int64_t until = std::min(arrival, deadline);
    if (until == INT64_MAX && m.host.signalPeriodNs == 0) {
        model::hang("poll without a time-out on a quiet line");
        return 0;
    }
    if (!model::waitUntil(until))
        return model::fail(EINTR);
    return ready() ? 1 : 0;
}

int vos_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t*)
{
    const int ms = timeout == nullptr
                       ? -1
                       : static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000);
    return vos_poll(fds, count, ms);
}

int vos_select(int count, fd_set* readable, fd_set* writable, fd_set* failed,
               struct timeval* timeout)
{
    model::countCall();
    int fd = -1;
    for (int k = 0; k < count; ++k)
        if (readable != nullptr && FD_ISSET(k, readable))
            fd = k;
    for (int k = 0; k < count; ++k)
        if (writable != nullptr && FD_ISSET(k, writable) && model::deviceOf(k) != nullptr) {
            /* always room, as for poll */
            if (readable != nullptr)
                FD_ZERO(readable);
            if (failed != nullptr)
                FD_ZERO(failed);
            FD_ZERO(writable);
            FD_SET(k, writable);
            return 1;
        }
    if (writable != nullptr)
        FD_ZERO(writable);
    if (failed != nullptr)
        FD_ZERO(failed);
    if (fd < 0) {
        const int64_t ns = timeout == nullptr
                               ? model::FOREVER_NS
                               : timeout->tv_sec * 1000000000LL + timeout->tv_usec * 1000LL;
        return model::sleepFor(ns, nullptr) == 0 ? 0 : model::fail(EINTR);
    }
    struct pollfd p = {fd, POLLIN, 0};
    const int ms = timeout == nullptr
                       ? -1
                       : static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000);
    const int r = vos_poll(&p, 1, ms);
    if (r <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        FD_ZERO(readable);
    return r;
}

int vos_ioctl(int fd, unsigned long request, ...)
{
    model::countCall();
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    model::Device* d = model::deviceOf(fd);
    if (d == nullptr)
        return model::fail(EBADF);
    if (d->setup.kind == model::Kind::NotTerminal)
        return model::fail(ENOTTY);
    int* bits = static_cast<int*>(arg);
    switch (request) {
    case TIOCMGET:
        if (model::lineIoctl(*d) != 0)
            return -1;
        *bits = (d->rts ? TIOCM_RTS : 0) | (d->dtr ? TIOCM_DTR : 0) | TIOCM_DSR | TIOCM_CTS;
        return 0;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: {
        if (model::lineIoctl(*d) != 0)
            return -1;
        const int v = *bits;
        auto apply = [&](int bit, bool& line) {
            if (request == TIOCMSET)
                line = (v & bit) != 0;
            else if ((v & bit) != 0)
                line = request == TIOCMBIS;
        };
        apply(TIOCM_RTS, d->rts);
        apply(TIOCM_DTR, d->dtr);
        model::lineChanged(*d);
        return 0;
    }
    case TIOCSBRK:
    case TIOCCBRK:
        if (model::lineIoctl(*d) != 0)
            return -1;
        d->brk = request == TIOCSBRK;
        model::lineChanged(*d);
        return 0;
    case FIONREAD:
        if (d->vanished)
            return model::fail(EIO);
        *bits = static_cast<int>(model::arrived(*d));
        return 0;
    case TIOCEXCL:
    case TIOCNXCL: return 0;
    case TIOCGSERIAL:
    case TIOCSSERIAL: return model::serialInfo(*d, request, arg);
    default: return model::fail(ENOTTY);
    }
}

int vos_fcntl(int fd, int command, ...)
{
    model::countCall();
    va_list args;
    va_start(args, command);
    const long arg = va_arg(args, long);
    va_end(args);
    model::Device* d = model::deviceOf(fd);
    if (d == nullptr)
        return model::fail(EBADF);
    switch (command) {
    case F_GETFL: return O_RDWR | (d->nonBlocking ? O_NONBLOCK : 0);
    case F_SETFL: d->nonBlocking = (arg & O_NONBLOCK) != 0; return 0;
    case F_GETFD:
    case F_SETFD: return 0;
    default: return model::fail(EINVAL);
    }
}

/* flock as the kernel keeps it: one holder per device, refused to any other
 * open of it, released by its holder's unlock or close. */
int vos_flock(int fd, int operation)
{
    model::countCall();
    model::Device* d = model::deviceOf(fd);
    if (d == nullptr)
        return model::fail(EBADF);
    if ((operation & LOCK_UN) != 0) {
        if (d->lockHolder == fd)
            d->lockHolder = -1;
        return 0;
    }
    if (d->lockHolder != -1 && d->lockHolder != fd)
        return model::fail((operation & LOCK_NB) != 0 ? EWOULDBLOCK : EDEADLK);
    d->lockHolder = fd;
    return 0;
}

int vos_isatty(int fd)
{
    model::Device* d = model::deviceOf(fd);
    return d != nullptr && d->setup.kind != model::Kind::NotTerminal;
}

int vos_fstat(int fd, struct stat* st)
{
    model::Device* d = model::deviceOf(fd);
    if (d == nullptr)
        return model::fail(EBADF);
    *st = {};
    st->st_mode = d->setup.kind == model::Kind::NotTerminal ? S_IFREG : S_IFCHR;
    /* each device its own node */
    st->st_ino = static_cast<ino_t>(d - m.devices.data()) + 1;
    st->st_rdev = static_cast<dev_t>(st->st_ino);
    st->st_nlink = d->vanished ? 0 : 1;
    return 0;
}

int vos_tcgetattr(int fd, struct termios* settings)
{
    model::countCall();
    model::Device* d = model::deviceOf(fd);
    if (d == nullptr)
        return model::fail(EBADF);
    if (d->setup.kind == model::Kind::NotTerminal)
        return model::fail(ENOTTY);
    if (d->vanished)
        return model::fail(EIO);
    if (m.host.failTcgetattr) {
        ++m.out.faults;
        return model::fail(EIO);
    }
    *settings = d->tio;
    return 0;
}

int vos_tcsetattr(int fd, int, const struct termios* settings)
{
    model::countCall();
    model::Device* d = model::deviceOf(fd);
    if (d == nullptr)
        return model::fail(EBADF);
    if (d->setup.kind == model::Kind::NotTerminal)
        return model::fail(ENOTTY);
    if (d->vanished)
        return model::fail(EIO);
    ++m.tcsetattrCalls;
    if (m.host.failTcsetattr == 2 || (m.host.failTcsetattr == 1 && m.tcsetattrCalls == 1)) {
        ++m.out.faults;
        return model::fail(EIO);
    }
    d->tio = *settings;
    return 0;
}

int vos_tcflush(int fd, int queue)
{
    model::countCall();
    model::Device* d = model::deviceOf(fd);
    if (d == nullptr)
        return model::fail(EBADF);
    if (d->vanished)
        return model::fail(EIO);
    if (queue == TCIFLUSH || queue == TCIOFLUSH) {
        while (!d->rx.empty() && d->rx.front().at <= m.now)
            d->rx.pop_front();
    }
    if (queue == TCOFLUSH || queue == TCIOFLUSH)
        d->hostFrame.clear(); /* the host gave up the request it was writing */
    if ((queue == TCOFLUSH || queue == TCIOFLUSH) && !d->held.empty()) {
        /* what the adapter held never goes out; a request it cut is dropped
         * by the remote, never completed by the next one */
        d->held.clear();
        d->txFreeNs = m.now;
        if (!d->frame.empty())
            d->frameHasShortTail = true;
    }
    return 0;
}

int vos_tcdrain(int fd)
{
    model::countCall();
    model::Device* d = model::deviceOf(fd);
    if (d == nullptr)
        return model::fail(EBADF);
    if (d->vanished)
        return model::fail(EIO);
    while (m.now < d->txFreeNs)
        if (!model::waitUntil(d->txFreeNs))
            return model::fail(EINTR);
    return 0;
}

int vos_tcsendbreak(int fd, int)
{
    model::Device* d = model::deviceOf(fd);
    if (d == nullptr)
        return model::fail(EBADF);
    return model::sleepFor(250 * model::MS, nullptr) == 0 ? 0 : model::fail(EINTR);
}

int vos_cfsetispeed(struct termios* settings, speed_t speed)
{
    return cfsetispeed(settings, speed);
}

int vos_cfsetospeed(struct termios* settings, speed_t speed)
{
    return cfsetospeed(settings, speed);
}

int vos_cfsetspeed(struct termios* settings, speed_t speed)
{
    return cfsetspeed(settings, speed);
}

int vos_usleep(useconds_t microseconds)
{
    return model::sleepFor(static_cast<int64_t>(microseconds) * 1000, nullptr) == 0
               ? 0
               : model::fail(EINTR);
}

unsigned vos_sleep(unsigned seconds)
{
    struct timespec left {};
    if (model::sleepFor(static_cast<int64_t>(seconds) * 1000000000LL, &left) == 0)
        return 0;
    return static_cast<unsigned>(left.tv_sec);
}

int vos_nanosleep(const struct timespec* request, struct timespec* left)
{
    if (request == nullptr || request->tv_nsec < 0 || request->tv_nsec >= 1000000000)
        return model::fail(EINVAL);
    const int64_t ns = request->tv_sec * 1000000000LL + request->tv_nsec;
    return model::sleepFor(ns, left) == 0 ? 0 : model::fail(EINTR);
}

int vos_clock_nanosleep(clockid_t, int flags, const struct timespec* request, struct timespec* left)
{
    if (request == nullptr || request->tv_nsec < 0 || request->tv_nsec >= 1000000000)
        return EINVAL;
    int64_t ns = request->tv_sec * 1000000000LL + request->tv_nsec;
    if ((flags & TIMER_ABSTIME) != 0)
        ns -= m.now;
    return model::sleepFor(ns, (flags & TIMER_ABSTIME) != 0 ? nullptr : left);
}

int vos_clock_gettime(clockid_t, struct timespec* now)
{
    model::countCall();
    now->tv_sec = static_cast<time_t>(m.now / 1000000000);
    now->tv_nsec = static_cast<long>(m.now % 1000000000);
    return 0;
}

int vos_gettimeofday(struct timeval* now, void*)
{
    model::countCall();
    now->tv_sec = static_cast<time_t>(m.now / 1000000000);
    now->tv_usec = static_cast<suseconds_t>(m.now % 1000000000 / 1000);
    return 0;
}

time_t vos_time(time_t* now)
{
    const time_t t = static_cast<time_t>(m.now / 1000000000);
    if (now != nullptr)
        *now = t;
    return t;
}

/* The Linux build lists no directory; a /dev scan sees nothing. */
DIR* vos_opendir(const char*)
{
    errno = ENOENT;
    return nullptr;
}

struct dirent* vos_readdir(DIR*)
{
    return nullptr;
}

int vos_closedir(DIR*)
{
    return 0;
}

/* The library's messages: formatted (so a bad argument still shows under
 * the sanitizers) and dropped. */
int vos_printf(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return n;
}

int vos_puts(const char* text)
{
    return static_cast<int>(strlen(text)) + 1;
}

int vos_fputs(const char* text, FILE*)
{
    return static_cast<int>(strlen(text));
}

int vos_putchar(int c)
{
    return c;
}

int vos_fflush(FILE*)
{
    return 0;
}

void vos_perror(const char* text)
{
    if (text != nullptr)
        (void)strlen(text);
}

} // extern "C"

/* The virtual parallel port: the cable's wired-AND bus and a bit-level
 * AT24Cxx that decodes start, stop, words and acknowledges from the SCL/SDA
 * edges, with a 16-byte page buffer that rolls over within its page and a
 * write cycle during which it refuses its header. */
#include "vport.h"

#include "vport_lock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vport {
namespace {

enum {
    MAX_SIZE = 2048,
    PAGE = 16,
    DATA_SDA = 0x01,           // D0: the host's SDA drive, 1 released
    DATA_SCL = 0x02,           // D1: SCL
    DATA_INTERFACE_OFF = 0x04, // D2: interface enable, active low
    DATA_UNUSED = 0xF8,        // D3-D7: not wired on the cable
    STATUS_OTHER_LINES = 0x7F, // inputs other than BUSY, pulled up
    STATUS_LINE_LOW = 0x80,    // BUSY is inverted by the port
    NO_PORT = 0xFF,            // an address without a port reads the open bus
    WIRE_LIMIT = 4 << 20,
    TRACE_LIMIT = 1 << 14, // trace entries kept: the newest, for a host that never clears it
};

// Ignore means the EEPROM has stopped listening, after a refused byte or the end of a read, until
// a start or the interface going off. Expect matters only in Receive and tells received() what the
// next byte means.
enum class Phase { Idle, Receive, Transmit, Ignore };
enum class Expect { Header, WordAddress, Data };

// The device's state between clock edges. idle() resets only the transfer part. The address
// counter, busyLeft and dataBytes outlive a stop, so a read can go on from the last address and a
// write cycle can span transfers.
struct Eeprom {
    Phase phase = Phase::Idle;
    Expect expect = Expect::Header;
    int bit = 0;
    uint8_t shift = 0;
    bool ackPhase = false;
    bool refused = false;    // the byte just received is not acknowledged
    bool hostAck = false;    // the host's acknowledge of a byte sent
    bool turnaround = false; // a read header: send after its acknowledge
    uint8_t out = 1;         // the EEPROM's own SDA drive, 1 = released
    int address = 0;         // internal address counter
    int block = 0;           // address bits 10-8 from the header
    int pageBase = 0;
    int pageOffset = 0;
    uint8_t page[PAGE] = {};
    bool pageDirty[PAGE] = {};
    bool pageLatched = false;
    int busyLeft = 0;   // headers still refused; -1 for ever
    long dataBytes = 0; // data bytes received since reset
};

// Everything the model knows, guarded by the lock that Held takes.
struct State {
    Config config;
    Counters counters;
    uint8_t memory[MAX_SIZE];
    Eeprom eeprom;
    uint8_t data = 0xFF; // data register; at reset the interface is off
    bool scl = true;     // the bus lines as the EEPROM sees them
    bool sda = true;
    std::string wire;
    std::string accessLog;
    std::vector<uint16_t> touched;
    std::vector<std::string> trace;
    std::vector<std::pair<uint16_t, int>> grants;
};

/* Holds the model's lock for the rest of the scope. */
struct Held {
    // The public functions lock once and then call only the helpers of the unnamed namespaces,
    // none of which locks. A new helper should keep to that.
    Held()
    {
        lockModel();
    }
    ~Held()
    {
        unlockModel();
    }
    // A copy would unlock a second time at the end of its scope.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

State& state()
{
    // Built on first use, because the loader in env_config.cpp calls in from a static constructor.
    // Being complete before that object is, it is also destroyed after it, so the image can still
    // be read at unload.
    static State s;
    return s;
}

void token(const std::string& t)
{
    State& s = state();
    // The extra 1 is the separating space. A token that does not fit is dropped whole, so the
    // transcript keeps its beginning, unlike the trace, which keeps its end.
    if (s.wire.size() + t.size() + 1 > WIRE_LIMIT)
        return;
    if (!s.wire.empty())
        s.wire += ' ';
    s.wire += t;
}

void logAccess(char c)
{
    State& s = state();
    if (s.accessLog.size() < WIRE_LIMIT)
        s.accessLog += c;
}

// The direction is '>' for a byte from the host and '<' for one from the EEPROM, so an
// acknowledged 0xA0 from the host reads ">A0+".
void byteToken(char direction, uint8_t value, bool acked)
{
    char text[8];
    std::snprintf(text, sizeof text, "%c%02X%c", direction, value, acked ? '+' : '-');
    token(text);
}

bool enabled()
{
    return (state().data & DATA_INTERFACE_OFF) == 0;
}

/* The address bits 10-8 that this size decodes; the rest of the header's
 * block field are chip-select pins, tied low on the remote. */
int blockMask()
{
    // Size 2048 gives 8 blocks and mask 7, 512 gives 2 and mask 1, 256 gives 1 and mask 0.
    const int blocks = state().config.size / 256;
    return blocks >= 8 ? 7 : blocks - 1;
}

int cell(int address)
{
    // Wraps an address into the memory: at size 2048, 0x800 becomes 0. The mask works only because
    // the size is a power of two.
    return address & (state().config.size - 1);
}

// Ends a transfer without writing: a latched page is dropped here, so onStop() must commit before
// it calls this.
void idle()
{
    Eeprom& e = state().eeprom;
    e.phase = Phase::Idle;
    e.out = 1;
    e.ackPhase = false;
    e.turnaround = false;
    e.pageLatched = false;
    std::memset(e.pageDirty, 0, sizeof e.pageDirty);
}

void commitPage()
{
    State& s = state();
    Eeprom& e = s.eeprom;
    for (int i = 0; i < PAGE; ++i) {
        // Only cells that were sent are written. With word address 0x1E, four bytes land at 0x1E,
        // 0x1F, 0x10 and 0x11, and the other twelve keep their content. The stuck cell silently
        // keeps its old value although the byte was acknowledged.
        const int a = cell(e.pageBase + i);
        if (e.pageDirty[i] && a != s.config.stuckCell)
            s.memory[a] = e.page[i];
    }
    // Starts the write cycle, measured in refused headers rather than in time: with busyPolls 2
    // the next two matching headers are refused and the third is answered.
    e.busyLeft = s.config.busyPolls;
}

void onStart()
{
    Eeprom& e = state().eeprom;
    token("S");
    // A repeated start also comes through here, so page bytes not yet followed by a stop are lost,
    // while the word address survives for the read that follows.
    idle();
    e.phase = Phase::Receive;
    e.expect = Expect::Header;
    e.bit = 0;
    e.shift = 0;
}

void onStop()
{
    Eeprom& e = state().eeprom;
    token("P");
    // Latched means at least one data byte was accepted and none refused since. A stop after the
    // word address alone writes nothing and starts no write cycle.
    if (e.pageLatched)
        commitPage();
    idle();
}

/* Decides the acknowledge of a byte the host sent; true to acknowledge. */
bool received(uint8_t byte)
{
    State& s = state();
    Eeprom& e = s.eeprom;
    switch (e.expect) {
    case Expect::Header: {
        // For 0xA5 the block is 2 and the low bit asks for a read. A size of 512 has mask 1, so it
        // refuses that header; 2048 accepts it.
        const int block = (byte >> 1) & 7;
        if ((byte & 0xF0) != 0xA0 || (block & ~blockMask()) != 0)
            return false;
        // Checked after the device code and block, so headers meant for another device do not use
        // up the busy count.
        if (e.busyLeft != 0) {
            if (e.busyLeft > 0)
                --e.busyLeft;
            return false;
        }
        if (byte & 1) {
            if (s.config.nackReadHeader)
                return false;
            // A read header replaces only address bits 10-8. The low eight come from the counter,
            // which is how a random read first sets its address with a write header and a word
            // address.
            e.address = cell((block << 8) | (e.address & 0xFF));
            e.turnaround = true;
        } else {
            if (s.config.nackWriteHeader)
                return false;
            e.block = block;
            e.expect = Expect::WordAddress;
        }
        return true;
    }
    case Expect::WordAddress:
        if (s.config.nackWordAddress)
            return false;
        e.address = cell((e.block << 8) | byte);
        // Word address 0x1E splits into page base 0x10 and offset 14.
        e.pageBase = e.address & ~(PAGE - 1);
        e.pageOffset = e.address & (PAGE - 1);
        e.expect = Expect::Data;
        return true;
    case Expect::Data: {
        // Counts from zero since reset, across transfers, and includes the refused byte, so
        // nackDataByte 0 refuses the very first data byte and later ones pass.
        const long n = e.dataBytes++;
        if (n == s.config.nackDataByte)
            return false;
        e.page[e.pageOffset] = byte;
        e.pageDirty[e.pageOffset] = true;
        e.pageLatched = true;
        e.pageOffset = (e.pageOffset + 1) & (PAGE - 1); /* rolls over in the page */
        return true;
    }
    }
    return false;
}

void loadBit()
{
    Eeprom& e = state().eeprom;
    // Bits leave most significant first: bit 0 of the count is bit 7 of the cell.
    e.out = (state().memory[e.address] >> (7 - e.bit)) & 1;
}

// Both sides sample on the rising edge: the EEPROM takes a data bit here while receiving, and the
// host's acknowledge, a low line, while sending.
void onRise(bool sdaLevel)
{
    Eeprom& e = state().eeprom;
    if (e.phase == Phase::Receive && !e.ackPhase) {
        e.shift = static_cast<uint8_t>((e.shift << 1) | (sdaLevel ? 1 : 0));
        ++e.bit;
    } else if (e.phase == Phase::Transmit && e.ackPhase) {
        e.hostAck = !sdaLevel;
    }
}

/* The EEPROM changes its drive only while the clock is low. */
void onFall()
{
    State& s = state();
    Eeprom& e = s.eeprom;
    if (e.phase == Phase::Receive) {
        if (!e.ackPhase) {
            // The fall right after a start arrives with no bits counted and returns here. The
            // eighth bit's fall goes on to decide the acknowledge.
            if (e.bit < 8)
                return;
            e.refused = !received(e.shift);
            byteToken('>', e.shift, !e.refused);
            e.ackPhase = true;
            e.out = e.refused ? 1 : 0; /* acknowledge: hold the line low */
            return;
        }
        /* end of the acknowledge clock */
        e.ackPhase = false;
        e.bit = 0;
        e.shift = 0;
        e.out = 1;
        if (e.refused) {
            // Nothing more is heard in this transfer, and clearing the latch means its stop writes
            // none of the page, not even bytes accepted earlier.
            e.phase = Phase::Ignore;
            e.pageLatched = false;
        } else if (e.turnaround) {
            e.turnaround = false;
            // The first data bit must be on the line before the next rise, so it is loaded on the
            // same fall that ends the header's acknowledge.
            e.phase = Phase::Transmit;
            loadBit();
        }
    } else if (e.phase == Phase::Transmit) {
        if (!e.ackPhase) {
            if (++e.bit < 8) {
                loadBit();
            } else {
                e.out = 1; /* released for the host's acknowledge */
                e.ackPhase = true;
            }
            return;
        }
        // Logged only now because the host's acknowledge was sampled on the rise just before. The
        // address must still be that of the byte sent.
        byteToken('<', s.memory[e.address], e.hostAck);
        e.ackPhase = false;
        e.bit = 0;
        if (e.hostAck) {
            // Sequential reads run through the whole memory and wrap from the last cell to 0,
            // unlike writes, which stay in their page.
            e.address = cell(e.address + 1);
            loadBit();
        } else {
            e.phase = Phase::Ignore;
            // Without an acknowledge the line is left released, so the host can make its stop.
            e.out = 1;
        }
    }
}

// Keeps each port once, in the order of first access.
void touch(uint16_t port)
{
    State& s = state();
    for (uint16_t p : s.touched)
        if (p == port)
            return;
    s.touched.push_back(port);
}

bool grantedPort(uint16_t port)
{
    for (const auto& g : state().grants)
        if (port >= g.first && port < g.first + g.second)
            return true;
    return false;
}

void checkGrant(uint16_t port)
{
    // An access without a grant is only counted; it still takes effect.
    State& s = state();
    if (s.config.requireGrant && !grantedPort(port))
        ++s.counters.ungranted;
}

} // namespace

void reset(const Config& config)
{
    const Held held;
    State& s = state();
    s.config = config;
    // A size that is no power of two from 256 to 2048 becomes 2048, for instance 768, since 768 &
    // 767 is 512. cell() and blockMask() rely on this.
    if (s.config.size < 256 || s.config.size > MAX_SIZE || (s.config.size & (s.config.size - 1)))
        s.config.size = MAX_SIZE;
    s.counters = Counters{};
    std::memset(s.memory, 0xFF, sizeof s.memory);
    s.eeprom = Eeprom{};
    s.data = 0xFF;
    s.scl = s.sda = true;
    s.wire.clear();
    s.accessLog.clear();
    s.touched.clear();
    s.trace.clear();
    s.grants.clear();
}

// Gives the live settings, which the next port access reads. A size set through it bypasses the
// check in reset(), so it must be a power of two from 256 to 2048.
Config& config()
{
    const Held held;
    return state().config;
}

uint8_t vportIn(uint16_t port)
{
    const Held held;
    State& s = state();
    touch(port);
    checkGrant(port);
    // The status register sits at base + 1. Reading the base returns the last value written, and
    // both kinds of read other than status count as other accesses.
    if (port != s.config.base + 1) {
        ++s.counters.otherAccesses;
        return port == s.config.base ? s.data : static_cast<uint8_t>(NO_PORT);
    }
    ++s.counters.statusReads;
    logAccess('.');
    // The line reads high without a cable or with the interface off. An interface that is on but
    // does not follow reads low.
    bool line = true;
    if (s.config.cable && enabled())
        line = s.config.interfaceFollows ? s.sda : false;
    // A high line gives 0x7F and a low one 0xFF, because of the inversion.
    return static_cast<uint8_t>(STATUS_OTHER_LINES | (line ? 0 : STATUS_LINE_LOW));
}

void vportOut(uint16_t port, uint8_t value)
{
    const Held held;
    State& s = state();
    touch(port);
    checkGrant(port);
    if (port != s.config.base) {
        ++s.counters.otherAccesses;
        return;
    }
    ++s.counters.dataWrites;
    // Writes share one string with the '.' of status reads, so their interleaving shows. A value
    // of 16 or more has no single digit and becomes '?'.
    logAccess(value < 16 ? "0123456789ABCDEF"[value] : '?');
    if (value & DATA_UNUSED)
        ++s.counters.strayBits;
    const bool wasOn = enabled();
    s.data = value;
    const bool on = enabled();
    if (wasOn != on)
        token(on ? "E" : "D");
    // With no cable or a dead interface the register and the E or D token still change, but the
    // bus does not move.
    if (!s.config.cable || !s.config.interfaceFollows)
        return;
    if (!on) {
        /* the interface lets go: the remote's pull-ups idle the bus */
        if (wasOn)
            idle();
        // Both lines rest high, so switching on again with 0x03 makes no edge and no false start
        // or stop.
        s.scl = s.sda = true;
        return;
    }
    Eeprom& e = s.eeprom;
    const bool scl = (value & DATA_SCL) != 0;
    const bool masterSda = (value & DATA_SDA) != 0;
    /* data first, then clock, when one write moves both */
    const bool eepromSda = !s.config.eeprom || e.out != 0;
    const bool sda = masterSda && eepromSda;
    // Going from 0x03 to 0x00 in one write is taken as a start followed by a clock fall. The
    // counter records that the host relied on this order.
    if (sda != s.sda && scl != s.scl)
        ++s.counters.racingWrites;
    if (sda != s.sda) {
        s.sda = sda;
        // SDA moving while the clock is high is a start or a stop; while it is low it is just the
        // next data bit. s.scl must still hold the old clock level here.
        if (s.scl && s.config.eeprom) {
            if (sda)
                onStop();
            else
                onStart();
        }
    }
    if (scl != s.scl) {
        s.scl = scl;
        if (s.config.eeprom) {
            if (scl)
                onRise(s.sda);
            else
                onFall();
        }
    }
    /* the EEPROM may have changed its drive on the falling edge */
    s.sda = masterSda && (!s.config.eeprom || e.out != 0);
}

const Counters& counters()
{
    const Held held;
    return state().counters;
}

// Leaves the wire transcript, trace, grants and EEPROM alone, so nackDataByte still counts from
// the last reset.
void clearCounters()
{
    const Held held;
    state().counters = Counters{};
    state().touched.clear();
    state().accessLog.clear();
}

const std::string& accessLog()
{
    const Held held;
    return state().accessLog;
}

unsigned long accesses()
{
    const Held held;
    // The remaining counters mark properties of accesses already counted here, so adding them
    // would count twice.
    const Counters& c = state().counters;
    return c.dataWrites + c.statusReads + c.otherAccesses;
}

const std::vector<uint16_t>& firstTouch()
{
    const Held held;
    return state().touched;
}

uint8_t dataRegister()
{
    const Held held;
    return state().data;
}

// Points at the live cells: writes through it bypass the bus, the stuck cell and the write cycle.
uint8_t* memory()
{
    const Held held;
    return state().memory;
}

int memorySize()
{
    const Held held;
    return state().config.size;
}

void load(int address, const void* bytes, int count)
{
    const Held held;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    // Goes straight into memory, past the bus protocol, and wraps at the end: at size 2048, two
    // bytes at 0x7FF fill 0x7FF and 0.
    for (int i = 0; i < count; ++i)
        state().memory[cell(address + i)] = b[i];
}

void loadDemoImage(const char* signature)
{
    const Held held;
    State& s = state();
    uint8_t* m = s.memory;
    const int size = s.config.size;
    std::memset(m, 0xFF, size);
    m[0] = 0x5A; /* image marker and layout version */
    m[1] = 0x03;
    // The signature must supply at least 8 bytes; no terminator is copied. It fills cells 2 to 9.
    std::memcpy(m + 2, signature, 8);
    /* device slots: type letter and a 3-digit setup code each */
    const char slots[][5] = {"T012", "V047", "C163", "S205", "A331", "D090"};
    // Six slots of 4 bytes run from 0x10 to 0x27. The 36 records of 6 bytes after them end exactly
    // at 0xFF, so the image fits the smallest size. The first record is 05 20 00 0D 80 55, the
    // same on every run.
    int a = 0x10;
    for (const char* slot : slots) {
        std::memcpy(m + a, slot, 4);
        a += 4;
    }
    /* learned-key table: length-prefixed pulse records */
    for (int k = 0; a + 6 <= 0x100; ++k, a += 6) {
        m[a] = 5;
        m[a + 1] = static_cast<uint8_t>(0x20 + k);
        m[a + 2] = static_cast<uint8_t>((k * 37) & 0xFF);
        m[a + 3] = static_cast<uint8_t>((k * 91 + 13) & 0xFF);
        m[a + 4] = static_cast<uint8_t>(0x80 | (k & 0x0F));
        m[a + 5] = static_cast<uint8_t>(k ^ 0x55);
    }
}

bool grant(uint16_t from, int count, bool on)
{
    const Held held;
    State& s = state();
    if (on) {
        if (s.config.grantRefused)
            return false;
        for (const auto& g : s.grants)
            if (g.first == from && g.second == count)
                return true; /* granted again: the system keeps one grant */
        s.grants.emplace_back(from, count);
        return true;
    }
    // A release goes by the first port alone, ignores the count and succeeds even when nothing was
    // granted. After an erase the index stays, as the next entry has moved into its place.
    for (size_t i = 0; i < s.grants.size();) {
        if (s.grants[i].first == from)
            s.grants.erase(s.grants.begin() + static_cast<long>(i));
        else
            ++i;
    }
    return true;
}

bool granted(uint16_t port)
{
    const Held held;
    return grantedPort(port);
}

bool anyGranted()
{
    const Held held;
    return !state().grants.empty();
}

const std::string& wire()
{
    const Held held;
    return state().wire;
}

void clearWire()
{
    const Held held;
    state().wire.clear();
}

void note(const std::string& t)
{
    const Held held;
    token(t);
}

std::vector<std::string>& trace()
{
    const Held held;
    return state().trace;
}

void addTrace(const std::string& text)
{
    const Held held;
    std::vector<std::string>& trace = state().trace;
    // At 16384 entries the oldest 8192 go, so 8193 remain after the append.
    if (trace.size() >= TRACE_LIMIT) /* the older half goes, so appending stays cheap */
        trace.erase(trace.begin(), trace.begin() + TRACE_LIMIT / 2);
    trace.push_back(text);
}

namespace {

// The whole text must be a number: "278x" fails at the leftover x. The value is set even on
// failure, so callers must test the result first.
bool number(const std::string& text, int base, long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, base);
    return *end == '\0';
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Changes only the settings named in the text. It stops at the first bad item with earlier ones,
// and perhaps the bad one, already stored, so a caller must discard the config on false.
bool parse(const char* text, Config& config, std::string& signature, bool& demoImage,
           std::string& error)
{
    signature.clear();
    demoImage = false;
    std::string all = text ? text : "";
    size_t at = 0;
    while (at < all.size()) {
        size_t comma = all.find(',', at);
        if (comma == std::string::npos)
            comma = all.size();
        const std::string item = all.substr(at, comma - at);
        at = comma + 1;
        if (item.empty())
            continue;
        const size_t eq = item.find('=');
        // An item without '=' is all key with an empty value.
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        long n = 0;
        bool ok = true;
        if (key == "port") {
            // The port is hexadecimal, and the upper bound leaves room for the status register:
            // 0xFFFE has it at 0xFFFF.
            ok = number(value, 16, n) && n > 0 && n < 0xFFFF;
            config.base = static_cast<uint16_t>(n);
        } else if (key == "size") {
            ok = number(value, 10, n) && (n == 256 || n == 512 || n == 1024 || n == 2048);
            config.size = static_cast<int>(n);
        } else if (key == "sig") {
            // Sixteen hex digits make 8 bytes; "54" becomes 0x54.
            ok = value.size() == 16;
            for (size_t i = 0; ok && i < 16; i += 2) {
                const int hi = hexDigit(value[i]);
                const int lo = hexDigit(value[i + 1]);
                ok = hi >= 0 && lo >= 0;
                signature += static_cast<char>(hi * 16 + lo);
            }
        } else if (key == "image") {
            ok = value == "demo" || value == "blank";
            demoImage = value == "demo";
        } else if (key == "busy") {
            if (value == "forever") {
                // Never reaches zero, as received() counts down only positive values.
                config.busyPolls = -1;
            } else {
                ok = number(value, 10, n) && n >= 0 && n < 1000000;
                config.busyPolls = static_cast<int>(n);
            }
        } else if (key == "nackhead") {
            ok = value == "w" || value == "r";
            // Sets both flags, so choosing one header kind switches off the refusal of the other.
            config.nackWriteHeader = value == "w";
            config.nackReadHeader = value == "r";
        } else if (key == "nackdata") {
            ok = number(value, 10, n) && n >= 0;
            config.nackDataByte = n;
        } else if (key == "stuck") {
            // Hexadecimal, and compared with wrapped addresses, so a cell at or beyond the size
            // matches nothing.
            ok = number(value, 16, n) && n >= 0;
            config.stuckCell = static_cast<int>(n);
        } else if (key == "cable" || key == "follows" || key == "eeprom" || key == "nackword" ||
                   key == "grant" || key == "driver") {
            ok = value == "0" || value == "1";
            const bool on = value == "1";
            if (key == "cable")
                config.cable = on;
            if (key == "follows")
                config.interfaceFollows = on;
            if (key == "eeprom")
                config.eeprom = on;
            if (key == "nackword")
                config.nackWordAddress = on;
            // The key says whether grants work, the field whether they are refused, hence the
            // inversion.
            if (key == "grant")
                config.grantRefused = !on;
            if (key == "driver")
                config.driverOpen = on;
        } else {
            error = "unknown key: " + key;
            return false;
        }
        if (!ok) {
            error = "bad value: " + item;
            return false;
        }
    }
    return true;
}

} // namespace vport

/* Fuzz target: the serial library, built on the virtual line, against one
 * remote of any protocol variant (packet protocol with 2- or 4-byte
 * addresses and each information-block layout; command protocol with each
 * wake sequence and identity), a silent terminal or a file that is no
 * terminal. The input's first bytes choose the remote and the host's
 * faults; the rest is read as the run goes: the host's calls, and for every
 * reply and every write what goes wrong with it.
 *
 * Oracles: the sanitizers; every call ends within a bound in virtual time;
 * a success carries the remote's data (reads, signature, geometry of a
 * clean open) and a successful write left exactly its data in the remote;
 * a failed open leaves no descriptor open; no descriptor is closed twice;
 * no memory changes outside the range a write was asked for. */
#include "fuzz_oracle.h"
#include "serial_model.h"

#include "qx5_remote.h"
#include "serial_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using model::Kind;
using model::MS;

bool run_restoreAlwaysFails = false;

const char* const linuxNames[20] = {
    "/dev/ttyS0",   "/dev/ttyS1",   "/dev/ttyS2",   "/dev/ttyS3",   "/dev/ttyS4",
    "/dev/ttyS5",   "/dev/ttyS6",   "/dev/ttyS7",   "/dev/ttyS8",   "/dev/ttyS9",
    "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB4",
    "/dev/ttyUSB5", "/dev/ttyUSB6", "/dev/ttyUSB7", "/dev/ttyUSB8", "/dev/ttyUSB9",
};

struct Expected {
    bool known = false; /* the remote's geometry follows from the setup */
    int connection = 0;
    int address = 0, size = 0;
    std::string signature; /* packet remotes */
};

struct Run {
    model::Stream in;
    Expected expect;
    std::string name; /* what a named open passes */
    bool named = false;
    int portsPresent = 0;
    bool restoreAlwaysFails = false;
    bool opened = false;
    bool cleanOpen = false;   /* the last successful open met no fault */
    bool signals = false;     /* the host's threads get signals */
    int addressMask = 0xFFFF; /* address bits that reach the wire */
};

void putBe(std::vector<uint8_t>& b, size_t at, uint32_t v, int width)
{
    for (int k = width - 1; k >= 0; --k, v >>= 8)
        b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v);
}

void fillMemory(model::RemoteSetup& r, uint8_t seed)
{
    const uint32_t pages = (r.memSize + r.pageSize - 1) / r.pageSize;
    r.storage.assign(static_cast<size_t>(std::max(pages, 1u)) * r.pageSize, 0xFF);
    for (size_t k = 0; k < r.memSize; ++k)
        r.storage[k] = static_cast<uint8_t>(k * 37 + seed);
}

/* A packet remote: geometry from `g`, layout 0 signature-first,
 * 1 length-prefixed, 2 length-prefixed with the size in a size block. */
void setupPacket(Run& run, model::RemoteSetup& r, int adrLen, int layout, uint8_t g, uint8_t seed,
                 bool hostileBlock)
{
    static const char models[4] = {'3', '6', 'A', 'Z'};
    const char first = models[g & 3];
    r.kind = Kind::Packet;
    r.flash = true;
    r.adrLen = adrLen;
    r.pageSize = first == '3' ? 128 : first == '6' ? 2048 : 512;
    const uint32_t pages = 1 + ((g >> 2) & 3);
    r.memSize = pages * r.pageSize - (((g >> 4) & 1) ? 100 : 0);
    r.memStart = ((g >> 5) & 3) * r.pageSize + (adrLen == 4 && (g & 0x80) ? 0x20000 : 0);
    r.infoAddress = adrLen == 2 ? 0xFF00 : 0x000F0000;
    fillMemory(r, seed);
    run.addressMask = adrLen == 2 ? 0xFFFF : -1;

    std::string sig = std::string(1, first) + "FUZZ PACKET REMOTE";
    const bool highBits = (seed & 1) != 0;
    r.infoBlock.assign(96, 0);
    Expected& e = run.expect;
    e.address = static_cast<int>(r.memStart);
    e.size = static_cast<int>(r.memSize);
    e.known = !hostileBlock;
    if (layout == 0) {
        for (size_t k = 0; k < 26; ++k) {
            const uint8_t c = k < sig.size() ? static_cast<uint8_t>(sig[k]) : ' ';
            r.infoBlock[k] = static_cast<uint8_t>(highBits && k % 3 == 1 ? c | 0x80 : c);
        }
        for (int v = 0; v < 9; ++v)
            putBe(r.infoBlock, 26 + static_cast<size_t>(v * adrLen), 0x0101u * (v + 1), adrLen);
        putBe(r.infoBlock, 26 + static_cast<size_t>(4 * adrLen), r.memStart, adrLen);
        putBe(r.infoBlock, 26 + static_cast<size_t>(5 * adrLen), r.memStart + r.memSize - 1,
              adrLen);
        e.connection = adrLen == 2 ? 0x001 : 0x101;
        e.signature.assign(sig.begin(), sig.end());
        e.signature.resize(26, ' ');
    } else {
        static const uint32_t lengths[8] = {0, 0, 0, 0, 0, 200, 60, 40};
        uint32_t length = lengths[(seed >> 4) & 7];
        if (length == 0)
            length = adrLen == 2 ? 76 : 84;
        putBe(r.infoBlock, 2, length, 4);
        for (size_t k = 0; k < 6; ++k)
            r.infoBlock[6 + k] = static_cast<uint8_t>(sig[k] | (highBits && k == 2 ? 0x80 : 0));
        const size_t sizeAt = adrLen == 2 ? 72 : 80;
        if (layout == 1) {
            putBe(r.infoBlock, sizeAt, r.memSize, 4);
            putBe(r.infoBlock, adrLen == 2 ? 50 : 56, r.memStart, adrLen);
            e.connection = adrLen == 2 ? 0x401 : 0x501;
        } else {
            putBe(r.infoBlock, sizeAt, 0xFFFFFFFF, 4);
            putBe(r.infoBlock, adrLen == 2 ? 47 : 51, r.memStart, 4);
            putBe(r.storage, 2, r.memSize, 4); /* the size block */
            r.storage[0] = r.storage[1] = 0;
            e.connection = 0x300;
        }
        e.signature = sig.substr(0, 6);
        /* a block shorter than its fields reads as zeros beyond its end */
        if (length < sizeAt + 4)
            e.known = false;
    }
    if (hostileBlock)
        for (uint8_t& b : r.infoBlock)
            b = run.in.next();
}

void setupCommand(Run& run, model::RemoteSetup& r, int wake, uint8_t g, uint8_t seed, bool hostile)
{
    static const char letters[4] = {'M', 'S', 'e', 'X'};
    const char letter = letters[g & 3];
    r.kind = Kind::Command;
    r.wake = wake;
    r.flash = letter == 'M' || letter == 'S';
    r.pageSize = letter == 'M' ? 512 : letter == 'S' ? 128 : 128;
    r.memSize = (1 + ((g >> 2) & 7)) * (letter == 'M' ? 512 : 128);
    r.memStart = ((g >> 5) & 7) * 0x1000u;
    fillMemory(r, seed);
    const uint8_t header[10] = {0x12, 0xED, 'V', 'I', 'R',
                                'T',  'U',  'A', 'L', static_cast<uint8_t>(letter)};
    std::copy(header, header + 10, r.storage.begin());
    if (seed & 1)
        for (size_t k = 0; k < 10; ++k)
            r.storage[k] = run.in.next();
    r.identity = {static_cast<uint8_t>(letter), 'V', 'R', 'C'};
    r.version = {static_cast<uint8_t>(r.memSize / 128), static_cast<uint8_t>(r.memStart >> 8),
                 static_cast<uint8_t>(r.memStart), 0x01};
    if (hostile) {
        r.identity.resize(1 + run.in.next() % 19);
        for (uint8_t& b : r.identity)
            b = run.in.next();
        r.version.resize(1 + run.in.next() % 19);
        for (uint8_t& b : r.version)
            b = run.in.next();
    }
    run.expect = {!hostile, wake, static_cast<int>(r.memStart), static_cast<int>(r.memSize), ""};
}

void setup(Run& run)
{
    const uint8_t kind = run.in.next();
    const uint8_t geometry = run.in.next();
    const uint8_t ports = run.in.next();
    const uint8_t host = run.in.next();
    const uint8_t signals = run.in.next();
    const uint8_t seed = run.in.next();

    model::HostFaults h;
    h.failOpen = host & 3;
    h.failTcgetattr = ((host >> 2) & 7) == 7;
    h.failTcsetattr = ((host >> 5) & 7) == 7 ? 2 : ((host >> 5) & 7) == 6 ? 1 : 0;
    h.failLineIoctl = (signals & 0x80) ? 1 + (geometry ^ seed) % 40 : 0;
    h.signalPeriodNs = static_cast<int64_t>(signals & 0x3F) * MS;
    h.signalRestarts = (signals & 0x40) == 0;
    model::reset(&run.in, h);
    run.restoreAlwaysFails = h.failTcsetattr == 2;
    run.signals = h.signalPeriodNs > 0;

    model::RemoteSetup r;
    const int variant = kind % 14;
    if (variant < 6)
        setupPacket(run, r, (variant & 1) ? 4 : 2, variant / 2, geometry, seed, false);
    else if (variant < 10)
        setupCommand(run, r, variant - 4, geometry, seed, false);
    else if (variant == 10)
        r.kind = Kind::Silent;
    else if (variant == 11)
        r.kind = Kind::NotTerminal;
    else if (variant == 12)
        setupPacket(run, r, (kind & 0x10) ? 4 : 2, (kind >> 5) % 3, geometry, seed, true);
    else
        setupCommand(run, r, 2 + (kind >> 4) % 4, geometry, seed, true);
    if (r.kind == Kind::Command)
        run.addressMask = 0xFFFF;
    r.serialCalls = (seed ^ geometry) & 3;
    r.lowLatency = ((seed ^ geometry) & 4) != 0;

    const int slot = (ports & 0x1F) % 20;
    run.named = (ports & 0x80) != 0;
    /* another port that opens and stays silent, before or after the remote */
    const int silentSlot = (ports & 0x40) ? (slot + 1 + (ports >> 3) % 19) % 20 : -1;
    for (int k = 0; k < 20; ++k) {
        if (k == slot) {
            model::addDevice(linuxNames[k], r, true);
        } else if (k == silentSlot) {
            model::RemoteSetup silent;
            silent.kind = Kind::Silent;
            model::addDevice(linuxNames[k], silent, false);
        }
    }
    run.portsPresent = silentSlot >= 0 ? 2 : 1;
    run.name = (seed & 0x80) ? "/dev/ttyACM0" : linuxNames[slot];
}

void resetLibrary()
{
    model::dropDescriptors();
    qx52ResetState();
}

/* ---- one call of the host, timed in virtual time ------------------------ */

struct Call {
    const char* what;
    int64_t start;
    int faultsBefore;
    Call(const char* name) : what(name), start(model::now()), faultsBefore(model::outcome().faults)
    {
        model::startCall();
        model::outcome().staleRisk = false; /* babble stays: it can misalign every later exchange */
        model::outcome().frameDropped = false;
        model::outcome().glued = false;
        model::outcome().hung = false;
        model::outcome().hangWhere.clear();
    }
    bool clean() const
    {
        return model::outcome().faults == faultsBefore;
    }
    /* false when the run should end (a noted known fault) */
    bool withinBound(int64_t boundNs) const
    {
        const int64_t took = model::now() - start;
        if (took <= boundNs)
            return true;
        const model::Outcome& o = model::outcome();
        if (o.hung && fuzzOracleKnown(KNOWN_UNBOUNDED_READ, o.hangWhere.c_str()))
            return false;
        fuzzOracleFail("%s took %.3f s of virtual time; its bound is %.3f s%s%s", what, took / 1e9,
                       boundNs / 1e9, o.hung ? ": " : "", o.hangWhere.c_str());
        return false;
    }
};

/* The bytes a transfer must see: each 128-byte chunk is addressed with the
 * wire's address bits. */
bool expectedBytes(const Run& run, int address, int length, int chunk, std::vector<uint8_t>& out)
{
    out.clear();
    for (int done = 0; done < length; done += chunk) {
        const int n = std::min(chunk, length - done);
        const uint32_t at =
            static_cast<uint32_t>(address + done) & static_cast<uint32_t>(run.addressMask);
        std::vector<uint8_t> part;
        if (!model::remoteBytes(at, static_cast<uint32_t>(n), part))
            return false;
        out.insert(out.end(), part.begin(), part.end());
    }
    return true;
}

/* A request cut by a stall between its writes, whose rest the remote took
 * as other commands. */
bool splitFrame()
{
    if (model::outcome().gluedEver &&
        fuzzOracleKnown(KNOWN_GLUED_FRAME,
                        "a start or stop frame cut short, completed by the next"))
        return true;
    return model::outcome().frameDropped &&
           fuzzOracleKnown(KNOWN_SPLIT_FRAME, "a request cut by a stall between its writes");
}

bool staleOrGlued()
{
    const model::Outcome& o = model::outcome();
    return o.staleRisk || o.glued;
}

/* Memory outside [from, to) must be as it was. */
bool checkUntouched(const std::vector<uint8_t>& before, uint64_t from, uint64_t to,
                    const char* what)
{
    const model::RemoteSetup& r = model::remote();
    for (size_t k = 0; k < before.size(); ++k) {
        const uint64_t address = r.memStart + k;
        if (address >= from && address < to)
            continue;
        if (before[k] != r.storage[k]) {
            if (splitFrame())
                return false;
            if (staleOrGlued() &&
                fuzzOracleKnown(KNOWN_STALE_REPLY, "memory changed by a glued or mispaired frame"))
                return false;
            fuzzOracleFail("%s changed remote memory at 0x%llx, outside the range it was given",
                           what, static_cast<unsigned long long>(address));
            return false;
        }
    }
    return true;
}

bool checkDescriptorsAfterFailedOpen(bool openBefore)
{
    if (openBefore || model::openDescriptors() == 0)
        return true;
    if (run_restoreAlwaysFails)
        return true; /* a port whose settings cannot be put back stays open by design */
    if (model::outcome().vanished &&
        fuzzOracleKnown(KNOWN_VANISHED_PORT, "a failed open on a vanished adapter kept its port"))
        return false;
    fuzzOracleFail("a failed openRemote left %d descriptor(s) open", model::openDescriptors());
    return false;
}

bool doOpen(Run& run, bool named)
{
    const bool openBefore = model::openDescriptors() > 0;
    /* a command remote left in its monitor answers the first wake sequence */
    const bool awakeBefore = model::remoteAwake();
    Call call(named ? "openRemote(name)" : "openRemote(null)");
    const char* result = openRemote(named ? run.name.c_str() : nullptr);
    if (getenv("QX5_FUZZ_TRACE"))
        fprintf(stderr, "%s -> %s (code %d, faults %d in the call)\n", call.what,
                result ? result : "null", getQX52InterfaceType(),
                model::outcome().faults - call.faultsBefore);
    const int64_t perPort = 60000 * MS;
    if (!call.withinBound(perPort * (named ? 1 : run.portsPresent + 1)))
        return false;
    const bool ok = result != nullptr && result[0] != '\0';
    if (!ok) {
        /* while a port is open the scan's empty text is not activePort,
         * which keeps the open port's name */
        if (!named &&
            (result == nullptr || result[0] != '\0' || (result != activePort && !openBefore)))
            fuzzOracleFail("a scan that found nothing must return the empty text");
        if (named && result != nullptr)
            fuzzOracleFail("a named open that failed must return null");
        run.opened = openBefore;
        run.cleanOpen = false; /* a failed attempt may have rewritten the state */
        return checkDescriptorsAfterFailedOpen(openBefore);
    }
    if (openBefore)
        fuzzOracleFail("openRemote succeeded while a port was open");
    if (model::openDescriptors() != 1)
        fuzzOracleFail("an open remote holds %d descriptors", model::openDescriptors());
    if (result != model::remotePath())
        fuzzOracleFail("openRemote answered on %s, the remote is on %s", result,
                       model::remotePath().c_str());
    run.opened = true;
    run.cleanOpen = call.clean() && !awakeBefore;
    Expected e = run.expect;
    if (e.connection == 0x300) { /* the size block is memory the host may have rewritten */
        const std::vector<uint8_t>& st = model::remote().storage;
        e.size = static_cast<int>((uint32_t(st[2]) << 24) | (uint32_t(st[3]) << 16) |
                                  (uint32_t(st[4]) << 8) | st[5]);
    }
    if (e.known && run.cleanOpen) {
        const bool right = getQX52InterfaceType() == e.connection &&
                           getRemoteEepromAddress() == e.address && getRemoteEepromSize() == e.size;
        if (!right && run.signals &&
            fuzzOracleKnown(KNOWN_SIGNAL_CUTS, "a signal cut a wake sequence or a read short"))
            return false;
        if (!right && (splitFrame()))
            return false;
        if (!right && staleOrGlued() &&
            fuzzOracleKnown(KNOWN_STALE_REPLY, "the open took a late reply as its own"))
            return false;
        if (getQX52InterfaceType() != e.connection)
            fuzzOracleFail("connection code %d, the remote speaks %d", getQX52InterfaceType(),
                           e.connection);
        if (getRemoteEepromAddress() != e.address || getRemoteEepromSize() != e.size)
            fuzzOracleFail("memory 0x%x+%d, the remote has 0x%x+%d", getRemoteEepromAddress(),
                           getRemoteEepromSize(), e.address, e.size);
    }
    return true;
}

bool doRead(Run& run)
{
    const model::RemoteSetup& r = model::remote();
    const int offset = static_cast<int>(run.in.next16() % (r.storage.size() + 64)) - 32;
    const int length = static_cast<int>(run.in.next16() % 700) - 8;
    const int address = static_cast<int>(r.memStart) + offset;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max(length, 0)) + 1, 0xA5);
    const std::vector<uint8_t> before = r.storage;
    Call call("readRemote");
    const int result = readRemote(address, buffer.data(), length);
    const int chunks = std::max(length, 0) / 128 + 1;
    if (!call.withinBound(1000 * MS + chunks * 12000 * MS))
        return false;
    if (result != -1 && result != std::max(length, 0))
        fuzzOracleFail("readRemote of %d bytes returned %d", length, result);
    if (buffer.back() != 0xA5)
        fuzzOracleFail("readRemote wrote past the %d bytes it was given", length);
    if (!checkUntouched(before, 0, 0, "readRemote"))
        return false;
    if (result <= 0)
        return true;
    std::vector<uint8_t> expected;
    const bool inRemote = expectedBytes(run, address, length, 128, expected);
    if (!inRemote || memcmp(expected.data(), buffer.data(), static_cast<size_t>(length)) != 0) {
        if (splitFrame())
            return false;
        if (staleOrGlued() &&
            fuzzOracleKnown(KNOWN_STALE_REPLY, "readRemote took a late reply as its own"))
            return false;
        fuzzOracleFail("readRemote(0x%x, %d) succeeded with data the remote does not hold", address,
                       length);
    }
    return true;
}

bool doWrite(Run& run)
{
    model::RemoteSetup& r = model::remote();
    const uint8_t how = run.in.next();
    const int page = pageSize > 0 ? pageSize : 128;
    const int pages = static_cast<int>(r.storage.size()) / page;
    int address = static_cast<int>(r.memStart) + (how % std::max(pages, 1)) * page;
    int length = (1 + (how >> 4) % 2) * page;
    if (how & 0x40)
        address += 1 + (how & 7); /* misaligned */
    if (how & 0x80)
        length = (how & 0x3F) - 4;
    std::vector<uint8_t> data(static_cast<size_t>(std::max(length, 0)));
    const uint8_t seed = run.in.next();
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<uint8_t>(seed + k * 7);
    const std::vector<uint8_t> before = r.storage;
    Call call("writeRemote");
    const int result = writeRemote(address, data.data(), length);
    const int blocks = std::max(length, 0) / std::max(blockSize, 1) + 1;
    if (!call.withinBound(1000 * MS + blocks * 24000 * MS))
        return false;
    if (result != -1 && result != std::max(length, 0))
        fuzzOracleFail("writeRemote of %d bytes returned %d", length, result);
    /* a write may touch the pages of its range, and nothing else */
    const uint64_t pageBytes = std::max<uint64_t>(r.pageSize, 1);
    const uint64_t from = static_cast<uint64_t>(static_cast<uint32_t>(address)) -
                          (static_cast<uint32_t>(address) - r.memStart) % pageBytes;
    const uint64_t to = static_cast<uint64_t>(static_cast<uint32_t>(address)) +
                        static_cast<uint64_t>(std::max(length, 0)) + pageBytes;
    if (result <= 0 && result != -1)
        return true;
    if (result == -1 && !checkUntouched(before, from, to, "a failed writeRemote"))
        return false;
    if (result <= 0)
        return true;
    if (!checkUntouched(before, from, to, "writeRemote"))
        return false;
    /* A hostile information block can name a model with smaller erase pages
     * than the remote's (a signature character the library does not know
     * means 512-byte pages): each later erase of the library then clears the
     * whole remote page, the bytes written before it in that page too. Of
     * each remote page, only the range's last library page keeps its data. */
    std::vector<uint8_t> want = data;
    if (r.flash && pageSize > 1 && static_cast<uint64_t>(pageSize) < pageBytes) {
        const uint64_t end =
            static_cast<uint64_t>(static_cast<uint32_t>(address)) + static_cast<uint64_t>(length);
        for (size_t k = 0; k < want.size(); ++k) {
            const uint64_t a = static_cast<uint64_t>(static_cast<uint32_t>(address)) + k;
            const uint64_t libraryPage = a - a % static_cast<uint64_t>(pageSize);
            const uint64_t remotePageEnd = a - (a - r.memStart) % pageBytes + pageBytes;
            if (libraryPage + static_cast<uint64_t>(pageSize) < std::min(remotePageEnd, end))
                want[k] = 0xFF;
        }
    }
    /* An identity that names an EEPROM (no erase pages) on a remote whose
     * memory is flash: the library writes without erasing, and a flash cell
     * keeps the bits the old byte had cleared. */
    if (r.flash && pageSize <= 1)
        for (size_t k = 0; k < want.size(); ++k) {
            const uint64_t a = static_cast<uint64_t>(static_cast<uint32_t>(address)) + k;
            if (a >= r.memStart && a - r.memStart < before.size())
                want[k] &= before[a - r.memStart];
        }
    std::vector<uint8_t> now;
    if (!expectedBytes(run, address, length, std::max(blockSize, 1), now) || now != want) {
        if (splitFrame())
            return false;
        if (staleOrGlued() &&
            fuzzOracleKnown(KNOWN_STALE_REPLY, "writeRemote took a late reply as its own"))
            return false;
        fuzzOracleFail("writeRemote(0x%x, %d) succeeded but the remote does not hold the data",
                       address, length);
    }
    return true;
}

bool doSignature(Run& run)
{
    Call call("getRemoteSignature");
    const char* text = getRemoteSignature();
    if (!call.withinBound(15000 * MS))
        return false;
    if (text == nullptr)
        return true;
    if (strlen(text) >= QX52_SIGNATURE_SIZE)
        fuzzOracleFail("signature of %zu characters", strlen(text));
    const model::RemoteSetup& r = model::remote();
    if (r.kind == Kind::Command && getQX52InterfaceType() >= 2 && getQX52InterfaceType() <= 5) {
        std::vector<uint8_t> head;
        if (!expectedBytes(run, eepromAddress, 10, 128, head))
            return true; /* the read itself succeeded: readRemote's oracle covers it */
        const int start = head[0] + head[1] == 255 ? 2 : 0;
        char want[9] = {};
        bool printable = true;
        for (int k = 0; k < 8; ++k) {
            const uint8_t c = head[static_cast<size_t>(start + k)];
            printable = printable && c >= 32 && c <= 127;
            want[k] = printable ? static_cast<char>(c) : '_';
        }
        if (strcmp(want, text) != 0) {
            if (splitFrame())
                return false;
            if (staleOrGlued() &&
                fuzzOracleKnown(KNOWN_STALE_REPLY, "the signature came from a late reply"))
                return false;
            fuzzOracleFail("signature \"%s\", the remote's memory gives \"%s\"", text, want);
        }
    } else if (run.expect.known && run.cleanOpen && !run.expect.signature.empty() &&
               run.expect.signature != text) {
        fuzzOracleFail("signature \"%s\", the remote's block gives \"%s\"", text,
                       run.expect.signature.c_str());
    }
    return true;
}

bool doClose(Run& run)
{
    const bool openBefore = model::openDescriptors() > 0;
    Call call("closeRemote");
    const int result = closeRemote();
    if (!call.withinBound(20000 * MS))
        return false;
    if (result == 1 && model::openDescriptors() != 0)
        fuzzOracleFail("closeRemote returned 1 and left the port open");
    if (!openBefore && result != 0)
        fuzzOracleFail("closeRemote with nothing open returned %d", result);
    run.opened = model::openDescriptors() > 0;
    return true;
}

bool step(Run& run)
{
    const uint8_t op = run.in.next();
    switch (op % 11) {
    case 1:
    case 2: return doRead(run);
    case 3: return doWrite(run);
    case 4: return doSignature(run);
    case 5: {
        unsigned char info[64];
        memset(info, 0xA5, sizeof info);
        const int length = run.in.next() % 60;
        getQX6info(info, length);
        for (size_t k = static_cast<size_t>(length); k < sizeof info; ++k)
            if (info[k] != 0xA5)
                fuzzOracleFail("getQX6info wrote past the %d bytes it was given", length);
        return true;
    }
    case 6: return doClose(run) && doOpen(run, run.named);
    case 7: return doOpen(run, (op & 0x80) != 0); /* while open: must fail, keep the port */
    case 8:
        model::hangUp();
        if (op & 0x80)
            model::replug();
        return true;
    case 0:
        if (op & 0x80) { /* the text openRemote returned, given back to it */
            Call call("openRemote(activePort)");
            const bool wasOpen = model::openDescriptors() > 0;
            const bool inside = (op & 0x40) != 0 && !knownFaultOpen[KNOWN_NAME_OVERLAP];
            const char* result = openRemote(activePort + (inside ? 5 : 0));
            if (!call.withinBound(60000 * MS))
                return false;
            if (result == nullptr && !wasOpen && model::openDescriptors() != 0 &&
                !run.restoreAlwaysFails)
                fuzzOracleFail("a failed openRemote left a descriptor open");
            run.opened = model::openDescriptors() > 0;
            run.cleanOpen = false;
            return true;
        }
        return doRead(run);
    case 9: {
        Call call("resetRemote");
        resetRemote();
        return call.withinBound(20000 * MS);
    }
    case 10: {
        if (op & 0x80)
            model::replug();
        return doClose(run) && doOpen(run, !run.named);
    }
    default: return doRead(run);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Run run;
    run.in = {data, size, 0};
    resetLibrary();
    setup(run);
    run_restoreAlwaysFails = run.restoreAlwaysFails;

    bool going = doOpen(run, run.named);
    for (int steps = 0; going && run.in.more() && steps < 64; ++steps)
        going = step(run);

    /* the host ends with closeRemote; a port that stays open must say why */
    if (going) {
        for (int k = 0; k < 2 && model::openDescriptors() > 0; ++k)
            if (!doClose(run))
                break;
        if (model::openDescriptors() > 0 && !run.restoreAlwaysFails) {
            if (!(model::outcome().vanished &&
                  fuzzOracleKnown(KNOWN_VANISHED_PORT,
                                  "closeRemote cannot release a vanished adapter")))
                fuzzOracleFail("closeRemote leaves %d descriptor(s) open",
                               model::openDescriptors());
        }
    }
    if (model::outcome().doubleClose)
        fuzzOracleFail("the library closed a descriptor it did not hold");
    if (model::outcome().latencyLeft)
        fuzzOracleFail("a port was let go with its low-latency flag changed");
    resetLibrary();
    return 0;
}

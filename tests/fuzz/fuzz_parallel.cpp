/* Fuzz target: the parallel library on the virtual port (fuzz_port.cpp).
 * The input's first bytes set up the cable and the EEPROM (size, missing
 * cable or memory, refused headers, busy polls, a stuck cell, the port it
 * sits on, a refused grant) and when the data line the host reads back is
 * forced high or low; the rest is the host's calls.
 *
 * Oracles: the sanitizers; every call ends within its bound in virtual
 * time; no port is touched without its grant, no data write sets a bit
 * outside the cable's three or moves clock and data at once; a transfer
 * returns its length or -5; a success without a forced line carries the
 * EEPROM's bytes (reads, signature) or left the data in it (writes);
 * closeRemote releases the port in use. */
#include "fuzz_oracle.h"
#include "fuzz_port.h"

#include "parallel_state.h"
#include "qx5_remote.h"
#include "vport.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Stream {
    const uint8_t* data;
    size_t size;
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
};

const int bases[4] = {0x378, 0x278, 0x3BC, 0x2F8};

/* Bases of remotes opened and not closed: a later open does not close
 * them, so their grants stay. */
std::vector<int> stillOpen;

void resetLibrary()
{
    lp_baseport = 0;
    portGranted = false;
    portName[0] = '\0';
    memset(signature, 0, sizeof signature);
}

struct Call {
    const char* what;
    uint64_t start = fuzzport::nowUs();
    int firedBefore = fuzzport::fired();
    explicit Call(const char* name) : what(name) {}
    bool forced() const
    {
        return fuzzport::fired() != firedBefore;
    }
    void bound(uint64_t us) const
    {
        const uint64_t took = fuzzport::nowUs() - start;
        if (took > us)
            fuzzOracleFail("%s took %llu us of virtual time; its bound is %llu us", what,
                           static_cast<unsigned long long>(took),
                           static_cast<unsigned long long>(us));
        const vport::Counters& c = vport::counters();
        if (c.ungranted != 0)
            fuzzOracleFail("%s touched a port without its grant", what);
        if (c.strayBits != 0)
            fuzzOracleFail("%s wrote a data bit outside the cable's", what);
        if (c.racingWrites != 0)
            fuzzOracleFail("%s moved clock and data in one write", what);
    }
};

/* Whether the cable can carry an EEPROM's answers at all. A cable without a
 * memory, or whose interface holds the data line low, reads as acknowledges
 * and zero bits everywhere: the interface check at open refuses it, and only
 * an open whose check the input forced gets as far as a transfer, whose
 * data then mean nothing. */
bool busCarriesData()
{
    const vport::Config& c = vport::config();
    return c.cable && c.interfaceFollows && c.eeprom;
}

uint8_t cell(int address)
{
    return vport::memory()[address & (vport::memorySize() - 1)];
}

/* Bus time of a transfer: 9 bit cycles of 3 writes and 10 reads a byte at
 * 2 us an access, with room. */
uint64_t busUs(int bytes)
{
    return 500 + static_cast<uint64_t>(std::max(bytes, 0) + 6) * 9 * 13 * 2 * 2;
}

void doRead(Stream& in)
{
    const int address = static_cast<int>(in.next16()) - 0x100;
    const int length = static_cast<int>(in.next16() % 300) - 8;
    std::vector<unsigned char> buffer(static_cast<size_t>(std::max(length, 0)) + 1, 0xA5);
    Call call("readRemote");
    const int result = readRemote(address, buffer.data(), length);
    call.bound(11000 + busUs(length));
    if (buffer.back() != 0xA5)
        fuzzOracleFail("readRemote wrote past the %d bytes it was given", length);
    if (result != length && result != -5)
        fuzzOracleFail("readRemote of %d bytes returned %d", length, result);
    if (result <= 0 || call.forced() || !busCarriesData())
        return;
    for (int k = 0; k < length; ++k)
        if (buffer[static_cast<size_t>(k)] != cell(address + k))
            fuzzOracleFail("readRemote(0x%x, %d) succeeded; byte %d differs from the EEPROM's",
                           address, length, k);
}

void doWrite(Stream& in)
{
    const int address = static_cast<int>(in.next16() % 0x900);
    const int length = static_cast<int>(in.next() % 80) - 6;
    const uint8_t seed = in.next();
    std::vector<unsigned char> data(static_cast<size_t>(std::max(length, 0)));
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<unsigned char>(seed * 3 + k * 11);
    Call call("writeRemote");
    const int result = writeRemote(address, data.data(), length);
    const int pages = std::max(length, 0) / 16 + 2;
    /* each page: its bus time and at most 50 ms of acknowledge polling,
     * the poll that ends it included */
    call.bound(11000 + busUs(length) + static_cast<uint64_t>(pages) * 52000);
    if (result != length && result != -5)
        fuzzOracleFail("writeRemote of %d bytes returned %d", length, result);
    if (result <= 0 || call.forced() || !busCarriesData() || length > vport::memorySize())
        return;
    const int stuck = vport::config().stuckCell;
    for (int k = 0; k < length; ++k) {
        const int at = (address + k) & (vport::memorySize() - 1);
        if (at != stuck && data[static_cast<size_t>(k)] != cell(at))
            fuzzOracleFail("writeRemote(0x%x, %d) succeeded; byte %d is not in the EEPROM", address,
                           length, k);
    }
}

void doSignature()
{
    Call call("getRemoteSignature");
    const char* text = getRemoteSignature();
    call.bound(11000 + busUs(8));
    if (text == nullptr || call.forced() || !busCarriesData())
        return;
    for (int k = 0; k < 8; ++k)
        if (static_cast<uint8_t>(text[k]) != cell(2 + k))
            fuzzOracleFail("the signature's byte %d differs from the EEPROM's", k);
    if (text[8] != '\0')
        fuzzOracleFail("the signature is not ended after 8 bytes");
}

void doOpen(Stream& in, bool named)
{
    std::string name;
    if (named) {
        const uint8_t how = in.next();
        if (how < 0x80) {
            static const char* const names[] = {"378",  "278",  "3BC", "2f8",   "0x378", " 378",
                                                "-378", "FFFF", "0",   "10000", "378zz", ""};
            name = names[how % 12];
        } else {
            const size_t length = how % 32;
            for (size_t k = 0; k < length; ++k)
                name.push_back(static_cast<char>(in.next()));
        }
    }
    Call call("openRemote");
    const char* result = openRemote(named ? name.c_str() : nullptr);
    call.bound(3 * (11000 * 2 + busUs(8) + 2000));
    if (result == nullptr)
        return;
    if (strlen(result) >= PORT_NAME_SIZE)
        fuzzOracleFail("openRemote answered with a name of %zu characters", strlen(result));
    if (named && strcmp(result, name.c_str()) != 0)
        fuzzOracleFail("openRemote(\"%s\") answered \"%s\"", name.c_str(), result);
    if (!call.forced() && lp_baseport != vport::config().base)
        fuzzOracleFail("openRemote found a remote at 0x%x, the cable is at 0x%x", lp_baseport,
                       vport::config().base);
    stillOpen.push_back(lp_baseport);
}

void doClose()
{
    Call call("closeRemote");
    const int result = closeRemote();
    call.bound(1000);
    if (result != 1)
        fuzzOracleFail("closeRemote returned %d", result);
    stillOpen.erase(std::remove(stillOpen.begin(), stillOpen.end(), lp_baseport), stillOpen.end());
    for (int port : {lp_baseport, lp_baseport + 1}) {
        /* an earlier remote that a later open did not close keeps its grant */
        const bool earlier = std::any_of(stillOpen.begin(), stillOpen.end(), [&](int base) {
            return port >= base && port <= base + 1;
        });
        if (!earlier && vport::granted(static_cast<uint16_t>(port)))
            fuzzOracleFail("closeRemote left port 0x%x granted", port);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Stream in{data, size};
    const uint8_t shape = in.next();
    const uint8_t refuse = in.next();
    const uint8_t dataByte = in.next();
    const uint8_t stuck = in.next();
    const uint8_t where = in.next();
    const uint8_t seed = in.next();

    vport::Config config;
    config.size = 256 << (shape & 3);
    config.cable = (shape & 0x04) == 0;
    config.interfaceFollows = (shape & 0x08) == 0;
    config.eeprom = (shape & 0x10) == 0;
    config.nackWriteHeader = (refuse & 0x01) != 0;
    config.nackReadHeader = (refuse & 0x02) != 0;
    config.nackWordAddress = (refuse & 0x04) != 0;
    config.busyPolls = (refuse >> 3) == 31 ? -1 : (refuse >> 3) % 8;
    config.nackDataByte = dataByte < 0xF0 ? -1 : dataByte & 0x0F;
    config.stuckCell = stuck < 0xE0 ? -1 : (stuck & 0x1F) * 8;
    config.base = static_cast<uint16_t>(bases[where & 3]);
    config.grantRefused = (where & 0x04) != 0;
    vport::reset(config);
    for (int k = 0; k < vport::memorySize(); ++k)
        vport::memory()[k] = static_cast<uint8_t>(k * 29 + seed);

    std::vector<fuzzport::Force> forces;
    const int count = in.next() % 16;
    for (int k = 0; k < count; ++k) {
        const uint32_t after = in.next16();
        const uint8_t how = in.next();
        forces.push_back({after, 1 + (how & 0x3F), (how & 0x80) != 0});
    }
    fuzzport::reset(std::move(forces));
    resetLibrary();
    stillOpen.clear();

    for (int steps = 0; steps < 16; ++steps) {
        if (in.pos >= in.size && steps > 0)
            break;
        vport::clearCounters();
        const uint8_t op = in.next();
        switch (op % 8) {
        case 0: doOpen(in, false); break;
        case 1: doOpen(in, true); break;
        case 2:
        case 3: doRead(in); break;
        case 4: doWrite(in); break;
        case 5: doSignature(); break;
        case 7:
            if (!knownFaultOpen[KNOWN_NULL_BUFFER]) {
                Call call("a transfer with a null buffer");
                const int length = 1 + in.next() % 32;
                if (readRemote(0, nullptr, length) != -5 || writeRemote(0, nullptr, length) != -5)
                    fuzzOracleFail("a null buffer of %d bytes was not refused with -5", length);
                call.bound(1000);
                break;
            }
            [[fallthrough]];
        case 6: doClose(); break;
        default:
            if (getRemoteEepromAddress() != 0 || getRemoteEepromSize() != eepromSize)
                fuzzOracleFail("the memory geometry changed");
            if (strcmp(getInterfaceName(), "QX5 Parallel") != 0)
                fuzzOracleFail("the interface name changed");
            break;
        }
    }
    vport::clearCounters();
    doClose();
    resetLibrary();
    return 0;
}

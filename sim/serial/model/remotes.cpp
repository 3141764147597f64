// The virtual remotes: a packet-protocol remote (framed requests with 2- or
// 4-byte addresses, an information block in either layout) and a
// command-protocol remote (single-letter commands, XOR check bytes) that
// wakes on one wake sequence. Both serve the memory model of the line end
// they are attached to (RemoteHost).
#include "remote_model.h"

#include <algorithm>

namespace vserial {

namespace {

constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = COMMAND_NAK;
constexpr uint8_t STATUS_OK = 0x00;
constexpr uint8_t STATUS_FAIL = PACKET_STATUS_FAIL;
constexpr uint8_t STATUS_BAD_CHECK = PACKET_STATUS_BAD_CHECK;
constexpr uint8_t STATUS_BAD_FRAME = PACKET_STATUS_BAD_FRAME;
// A request whose bytes stop arriving for this long is dropped.
constexpr int64_t INTER_BYTE_LIMIT_NS = 50 * 1000000LL;
// Compared with the length field, which counts the code and check bytes too, so it bounds how far
// an unfinished frame can grow.
constexpr size_t PACKET_LENGTH_LIMIT = 4096 + 16;
constexpr size_t INFO_REGION = 256;

// A packet frame as the remote sees it: a 16-bit length of what follows it,
// the command (request) or status (reply) byte, the payload, the XOR byte.
namespace frame {
constexpr size_t LENGTH_BYTES = 2;
constexpr size_t CODE = 2;
constexpr size_t PAYLOAD = 3;
constexpr size_t CODE_AND_CHECK = 2; // counted by the length beside the payload
constexpr int COUNT_BYTES = 2;       // read count
} // namespace frame

// Packet command codes.
constexpr uint8_t PKT_READ = 0x01;
constexpr uint8_t PKT_WRITE = 0x02;
constexpr uint8_t PKT_ERASE = 0x03;
constexpr uint8_t PKT_INFO_ADDRESS = 0x50;
constexpr uint8_t PKT_START = 0x51;
constexpr uint8_t PKT_STOP = 0x52;
// The information-address reply: two bytes of no meaning before the address.
constexpr size_t INFO_ADDRESS_PAD = 2;
constexpr uint32_t INFO_ADDRESS_2 = 0xFF00;     // default for 2-byte remotes
constexpr uint32_t INFO_ADDRESS_4 = 0x000F0000; // ... and for 4-byte ones

// Signature-first information block: 26 characters, nine address-sized values.
namespace sigfirst {
constexpr size_t SIGNATURE = 0;
constexpr size_t SIGNATURE_CHARS = 26;
constexpr size_t VALUES = 26;
constexpr int VALUE_COUNT = 9;
constexpr int FIRST_ADDRESS = 4; // value numbers
constexpr int LAST_ADDRESS = 5;
constexpr uint32_t FILLER_STEP = 0x11; // the other values: 0x11 times their number
} // namespace sigfirst

// Length-prefixed information block; where an offset depends on the address
// width, the 2-byte remote's comes first.
namespace lenprefixed {
constexpr uint8_t HEAD[2] = {0x5A, 0xA5}; // the two leading bytes, not read by hosts
constexpr size_t LENGTH = 2;
constexpr int LENGTH_BYTES = 4;
constexpr size_t SIGNATURE = 6;
constexpr size_t SIGNATURE_CHARS = 6;
constexpr size_t SIZE_2 = 72, SIZE_4 = 80; // memory size, or the marker
constexpr int SIZE_BYTES = 4;
constexpr size_t START_2 = 50, START_4 = 56;                     // first address, address-sized
constexpr size_t MARKED_START_2 = 47, MARKED_START_4 = 51;       // 4 bytes, beside a marker
constexpr uint32_t DEFAULT_LENGTH_2 = 76, DEFAULT_LENGTH_4 = 84; // just past the last field
// buildInfo() allocates at least this much even when a shorter length is announced, so the fields
// at fixed offsets fit: the last one ends at 80 + 4 = 84.
constexpr size_t MIN_STORED = 96;                                // what a host may read of it
} // namespace lenprefixed

// Command-protocol requests: a letter, then for the memory commands a 2-byte
// address, high byte first, and a count, and an XOR byte over all of it.
namespace request {
constexpr size_t LETTER_ONLY = 1; // 'E', 'I', 'V'
constexpr size_t ADDRESS = 1;
constexpr size_t COUNT = 3;        // 'R' and 'S': 1 byte; 'C': pages, 2 bytes
constexpr size_t READ_BYTES = 5;   // 'R', address, count, check
constexpr size_t ERASE_BYTES = 6;  // 'C', address, pages, check
constexpr size_t WRITE_HEADER = 4; // 'S', address, count; the data and check follow
} // namespace request

// The request bytes 0x52 0x10 0x00 0x04, for example, give the check byte 0x46.
uint8_t xorOf(const uint8_t* bytes, size_t count, uint8_t start = 0)
{
    for (size_t k = 0; k < count; ++k)
        start ^= bytes[k];
    return start;
}

uint32_t bigEndian(const uint8_t* bytes, int width)
{
    uint32_t v = 0;
    for (int k = 0; k < width; ++k)
        v = (v << 8) | bytes[k];
    return v;
}

// Fills from the last byte backwards, taking the low byte of the value each time. The vector must
// already reach offset + width, and high bytes that do not fit are lost: 0x000F0000 in two bytes
// becomes 00 00.
void putBigEndian(std::vector<uint8_t>& out, size_t offset, uint32_t value, int width)
{
    for (int k = width - 1; k >= 0; --k) {
        out[offset + k] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// ---- packet protocol ------------------------------------------------------

class PacketRemote : public Remote {
  public:
    // Keeps references to the device and its configuration, so the device must outlive the remote,
    // and its memory must be set up before this runs.
    explicit PacketRemote(RemoteHost& device) : dev_(device), cfg_(device.config_)
    {
        buildInfo();
    }

    bool awake() const override
    {
        return state_ == State::Communicating;
    }

    void sequence(int code) override
    {
        // A wake sequence counts only while asleep; later ones neither restart the session nor
        // drop a frame that is partly received.
        if (code == SEQ_PACKET_WAKE && state_ == State::Asleep)
            state_ = State::Woken;
    }

    // Collects bytes until the length field says the frame is whole, then hands it to handle(). No
    // timer runs: a stalled frame is only discarded when the next byte arrives.
    void heard(uint8_t byte, int64_t at) override
    {
        if (state_ == State::Asleep)
            return;
        // The late byte itself is kept and becomes the first byte of a new frame. A gap of exactly
        // the limit still continues the old one.
        if (!frame_.empty() && at - lastNs_ > INTER_BYTE_LIMIT_NS)
            frame_.clear();
        lastNs_ = at;
        frame_.push_back(byte);
        if (frame_.size() < frame::LENGTH_BYTES)
            return;
        size_t length = bigEndian(frame_.data(), frame::LENGTH_BYTES);
        // A length below 2 cannot hold the code and check bytes. Only the two length bytes are
        // dropped, so the next byte heard is taken as the start of a new length.
        if (length < frame::CODE_AND_CHECK || length > PACKET_LENGTH_LIMIT) {
            frame_.clear();
            return;
        }
        // The start request is 00 02 51 53: length 2, so the frame is whole at 2 + 2 = 4 bytes.
        if (frame_.size() < frame::LENGTH_BYTES + length)
            return;
        std::vector<uint8_t> frame;
        // The swap leaves frame_ empty before the request is handled, ready for the next one.
        frame.swap(frame_);
        handle(frame);
    }

  private:
    // The wake sequence leads from Asleep to Woken, an accepted start request to Communicating,
    // and an accepted stop request back to Asleep.
    enum class State { Asleep, Woken, Communicating };

    void buildInfo()
    {
        const int a = cfg_.adrLen;
        const bool wide = a == 4;
        // With the block kept in memory, a configured 0 is used as it stands; otherwise 0 selects
        // the default for the address width.
        infoAddress_ = cfg_.infoAddress || cfg_.infoInMemory
                           ? cfg_.infoAddress
                           : (wide ? INFO_ADDRESS_4 : INFO_ADDRESS_2);
        if (!cfg_.infoBlock.empty()) {
            info_ = cfg_.infoBlock;
        } else if (cfg_.layout == Layout::SignatureFirst) {
            using namespace sigfirst;
            // With 2-byte addresses this is 26 + 9 * 2 = 44 bytes, with 4-byte ones 26 + 9 * 4 =
            // 62.
            info_.assign(VALUES + VALUE_COUNT * a, 0);
            for (size_t k = 0; k < cfg_.signature.size() && k < SIGNATURE_CHARS; ++k)
                info_[SIGNATURE + k] = static_cast<uint8_t>(cfg_.signature[k]);
            // The end of the reported size, not of the page-rounded storage: start 0x1000 with
            // size 0x8000 gives 0x8FFF.
            uint32_t last = dev_.memStart_ + cfg_.memSize - 1;
            for (int v = 0; v < VALUE_COUNT; ++v) {
                uint32_t value = FILLER_STEP * static_cast<uint32_t>(v);
                if (v == FIRST_ADDRESS)
                    value = dev_.memStart_;
                if (v == LAST_ADDRESS)
                    value = last;
                // Checked last, so a configured value also overrides the two memory addresses.
                if (cfg_.infoValues[v])
                    value = *cfg_.infoValues[v];
                putBigEndian(info_, VALUES + v * a, value, a);
            }
        } else {
            using namespace lenprefixed;
            // This is the length announced in the block; the bytes stored for it may be more.
            uint32_t length =
                cfg_.blockLength ? cfg_.blockLength : (wide ? DEFAULT_LENGTH_4 : DEFAULT_LENGTH_2);
            info_.assign(std::max<size_t>(length, MIN_STORED), 0);
            info_[0] = HEAD[0];
            info_[1] = HEAD[1];
            putBigEndian(info_, LENGTH, length, LENGTH_BYTES);
            for (size_t k = 0; k < cfg_.signature.size() && k < SIGNATURE_CHARS; ++k)
                info_[SIGNATURE + k] = static_cast<uint8_t>(cfg_.signature[k]);
            putBigEndian(info_, wide ? SIZE_4 : SIZE_2,
                         cfg_.sizeMarker ? cfg_.marker : cfg_.memSize, SIZE_BYTES);
            if (cfg_.sizeMarker)
                putBigEndian(info_, wide ? MARKED_START_4 : MARKED_START_2, dev_.memStart_, 4);
            else
                putBigEndian(info_, wide ? START_4 : START_2, dev_.memStart_, a);
        }
        if (cfg_.infoInMemory) {
            // The block is the memory's own bytes from here on.
            if (!cfg_.imageFromFile)
                for (size_t k = 0; k < info_.size(); ++k)
                    dev_.storage_[infoAddress_ - dev_.memStart_ + k] = info_[k];
            // An empty info_ matches no address in readable(), so reads of the block reach the
            // memory and show later writes and erases. infoAddress_ stays set for the
            // information-address reply.
            info_.clear();
            return;
        }
        // Zero padding lets a host read past the end of the block, up to this region, without a
        // failure status.
        info_.resize(std::max(info_.size(), INFO_REGION), 0);
    }

    // Each address is resolved on its own, so one read may run from the information block into
    // memory. Where both cover an address, the block wins. On false, `out` may already hold some
    // bytes, which the caller must discard.
    bool readable(uint64_t address, uint64_t count, std::vector<uint8_t>* out) const
    {
        for (uint64_t k = 0; k < count; ++k) {
            uint64_t at = address + k;
            if (at >= infoAddress_ && at < infoAddress_ + info_.size())
                out->push_back(info_[at - infoAddress_]);
            else if (dev_.inMemory(at, 1))
                out->push_back(dev_.peek(static_cast<uint32_t>(at)));
            else
                return false;
        }
        return true;
    }

    void send(uint8_t status, const std::vector<uint8_t>& data, const ReplyFaults& f)
    {
        // The length leaves out its own two bytes: four data bytes give length 6 and a reply of 8
        // bytes. A plain success is 00 02 00 02.
        const size_t length = frame::CODE_AND_CHECK + data.size();
        std::vector<uint8_t> out;
        out.reserve(frame::LENGTH_BYTES + length);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
        out.push_back(status);
        for (uint8_t b : data)
            out.push_back(b);
        out.push_back(xorOf(out.data(), out.size()));
        dev_.reply(out, f);
    }

    // Takes the command by value to mark it refused, logs it, then answers with a status and no
    // data.
    void fail(uint8_t status, const ReplyFaults& f, Command c)
    {
        c.ok = false;
        dev_.record(c);
        send(status, {}, f);
    }

    // Checks run in a fixed order: session state, dropped request, check byte, forced failure,
    // then the command itself. Each refusal returns before the state or memory is changed.
    void handle(const std::vector<uint8_t>& frame)
    {
        const size_t length = frame.size() - frame::LENGTH_BYTES;
        const uint8_t code = frame[frame::CODE];
        const uint8_t* p = frame.data() + frame::PAYLOAD;
        const size_t payload = length - frame::CODE_AND_CHECK;
        // This comes before takeReplyFaults(), so a request ignored here does not use up an
        // occurrence of a fault.
        if (state_ == State::Woken && code != PKT_START)
            return; // not yet communicating: only the start request is heard
        // Called once per request, before the check byte is verified, so requests with a bad check
        // byte count as occurrences too.
        ReplyFaults f = dev_.takeReplyFaults();
        if (f.drop)
            return; // never heard
        Command c{code};
        if (xorOf(frame.data(), frame.size() - 1) != frame.back())
            return fail(STATUS_BAD_CHECK, f, c);
        if (f.fail)
            return fail(STATUS_FAIL, f, c);
        const int a = cfg_.adrLen;
        switch (code) {
        case PKT_START:
        case PKT_STOP:
            if (payload != 0)
                return fail(STATUS_BAD_FRAME, f, c);
            // Reached only after the checks above, so a refused start leaves the remote Woken and
            // a refused stop leaves it Communicating.
            state_ = code == PKT_START ? State::Communicating : State::Asleep;
            break;
        case PKT_INFO_ADDRESS: {
            if (payload != 0)
                return fail(STATUS_BAD_FRAME, f, c);
            // With 2-byte addresses and the default address the data is 00 00 FF 00.
            std::vector<uint8_t> data(INFO_ADDRESS_PAD + a, 0);
            putBigEndian(data, INFO_ADDRESS_PAD, infoAddress_, a);
            c.address = infoAddress_;
            c.ok = true;
            dev_.record(c);
            return send(STATUS_OK, data, f);
        }
        case PKT_READ: {
            // A 4-byte address is accepted from every remote (the size block is
            // read that way); a 2-byte address only from a 2-byte remote.
            int width = static_cast<int>(payload) - frame::COUNT_BYTES;
            // The width follows from the payload: 6 bytes mean a 4-byte address, 4 bytes a 2-byte
            // one. It is signed so that a payload shorter than the count gives a negative width
            // and is refused here.
            if (width != 4 && !(width == 2 && a == 2))
                return fail(STATUS_BAD_FRAME, f, c);
            c.address = bigEndian(p, width);
            c.count = bigEndian(p + width, frame::COUNT_BYTES);
            std::vector<uint8_t> data;
            if (!readable(c.address, c.count, &data))
                return fail(STATUS_FAIL, f, c);
            c.ok = true;
            dev_.record(c);
            dev_.counters_.reads++;
            return send(STATUS_OK, data, f);
        }
        case PKT_ERASE: { // first and last address
            if (payload != static_cast<size_t>(2 * a))
                return fail(STATUS_BAD_FRAME, f, c);
            uint32_t first = bigEndian(p, a), last = bigEndian(p + a, a);
            c.address = first;
            // A reversed range gets count 0, so the logged command does not carry a wrapped
            // number.
            c.count = last >= first ? last - first + 1 : 0;
            if (last < first || !dev_.inMemory(first, c.count))
                return fail(STATUS_FAIL, f, c);
            const uint32_t page = dev_.pageSize_;
            // With memory from 0 and 128-byte pages, 0x90 to 0x110 clears the pages at 0x80 and
            // 0x100 whole, including bytes outside the range. The 64-bit counter can step past the
            // top 32-bit address, where a 32-bit one would wrap and stay below `last`.
            for (uint64_t at = first - (first - dev_.memStart_) % page; at <= last; at += page)
                dev_.erasePage(static_cast<uint32_t>(at));
            dev_.counters_.erases++;
            break;
        }
        case PKT_WRITE: {
            if (payload < static_cast<size_t>(a))
                return fail(STATUS_BAD_FRAME, f, c);
            c.address = bigEndian(p, a);
            // The request has no count field; whatever follows the address is data.
            c.count = static_cast<uint32_t>(payload - a);
            if (!dev_.inMemory(c.address, c.count))
                return fail(STATUS_FAIL, f, c);
            dev_.program(c.address, p + a, c.count);
            dev_.counters_.writes++;
            break;
        }
        default: return fail(STATUS_BAD_FRAME, f, c);
        }
        // Start, stop, erase and write end here with an empty success reply; the commands that
        // return data have already returned.
        c.ok = true;
        dev_.record(c);
        send(STATUS_OK, {}, f);
    }

    RemoteHost& dev_;
    const DeviceConfig& cfg_;
    State state_ = State::Asleep;
    std::vector<uint8_t> frame_;
    int64_t lastNs_ = 0;
    uint32_t infoAddress_ = 0;
    // Holds the block when it is served apart from the memory; empty when it lives in the memory.
    std::vector<uint8_t> info_;
};

// ---- command protocol -----------------------------------------------------

class CommandRemote : public Remote {
  public:
    // Both replies are built once here, from the configuration and memStart_. By default 'M'
    // answers "MVRC", and 16384 bytes starting at 0x1000 give the version bytes 80 10 00 01.
    explicit CommandRemote(RemoteHost& device) : dev_(device), cfg_(device.config_)
    {
        identity_ = cfg_.identityData;
        if (identity_.empty())
            identity_ = {static_cast<uint8_t>(cfg_.identity), 'V', 'R', 'C'};
        version_ = cfg_.versionData;
        if (version_.empty())
            version_ = {static_cast<uint8_t>(cfg_.memSize / 128),
                        static_cast<uint8_t>(dev_.memStart_ >> 8),
                        static_cast<uint8_t>(dev_.memStart_), 0x01};
    }

    bool awake() const override
    {
        return awake_;
    }

    void sequence(int code) override
    {
        // Wake code 5 has its own reset pulse on RTS; the others share the one on DTR.
        const int reset = cfg_.wake == 5 ? SEQ_RESET_RTS : SEQ_RESET_DTR;
        if (cfg_.patientRequests && awake_ && code != reset)
            return; // an awake monitor watches only for its reset
        if (code == cfg_.wake)
            awake_ = true;
        else if (code == reset)
            awake_ = false;
        // A sequence that gets this far drops a partly received request, even if it neither wakes
        // nor resets this remote.
        request_.clear();
    }

    void heard(uint8_t byte, int64_t at) override
    {
        if (!awake_)
            return;
        // The gap is judged when the next byte arrives, and that byte then starts a new request.
        // Patient remotes skip this and keep waiting.
        if (!request_.empty() && !cfg_.patientRequests && at - lastNs_ > INTER_BYTE_LIMIT_NS)
            request_.clear();
        lastNs_ = at;
        request_.push_back(byte);
        // The first byte decides the length, and `need` is worked out again for each byte that
        // arrives.
        const uint8_t letter = request_[0];
        size_t need;
        switch (letter) {
        case 'E':
        case 'I':
        case 'V': need = request::LETTER_ONLY; break;
        case 'R': need = request::READ_BYTES; break;
        case 'C': need = request::ERASE_BYTES; break;
        case 'S':
            // The total is unknown until the count byte is in, so the header is asked for first. A
            // count of 16 then gives 4 + 16 + 1 = 21 bytes; as the total always exceeds 4, the
            // bare header is never handled as a request.
            need = request_.size() >= request::WRITE_HEADER
                       ? request::WRITE_HEADER + request_[request::COUNT] + 1
                       : request::WRITE_HEADER;
            break;
        default:
            request_.clear(); // not a command letter: the monitor ignores it
            return;
        }
        if (request_.size() < need)
            return;
        std::vector<uint8_t> request;
        request.swap(request_);
        handle(request);
    }

  private:
    // Takes a copy of the data so that the check byte can be appended without changing the stored
    // identity_ or version_.
    void withCheck(std::vector<uint8_t> data, const ReplyFaults& f)
    {
        data.push_back(xorOf(data.data(), data.size()));
        dev_.reply(data, f);
    }

    void refuse(Command c, const ReplyFaults& f)
    {
        c.ok = false;
        dev_.record(c);
        // The faults are passed on, so a refusal can also be delayed or cut short.
        dev_.reply({NAK}, f);
    }

    // Expects a complete request, as heard() delivers it, and so indexes the address and count
    // without further length checks.
    void handle(const std::vector<uint8_t>& r)
    {
        ReplyFaults f = dev_.takeReplyFaults();
        if (f.drop)
            return; // never heard
        Command c{r[0]};
        // Single-letter requests carry no address, count or check byte, so the fields are read and
        // the check is made only for longer ones.
        const bool memoryCommand = r.size() > request::LETTER_ONLY;
        if (memoryCommand) {
            c.address = bigEndian(&r[request::ADDRESS], 2);
            c.count = bigEndian(&r[request::COUNT], r[0] == 'C' ? 2 : 1);
        }
        // Checked before any address is used, so a damaged request is refused without touching
        // memory.
        if (memoryCommand && xorOf(r.data(), r.size() - 1) != r.back())
            return refuse(c, f);
        if (f.fail)
            return refuse(c, f);
        switch (r[0]) {
        case 'E':
            c.ok = true;
            dev_.record(c);
            return dev_.reply({ACK}, f);
        case 'I':
            c.ok = true;
            dev_.record(c);
            return withCheck(identity_, f);
        case 'V':
            c.ok = true;
            dev_.record(c);
            return withCheck(version_, f);
        case 'R': {
            if (!dev_.inMemory(c.address, c.count))
                return refuse(c, f);
            // The leading 'r' is part of the data that withCheck() covers. A count of 0 gives just
            // 'r' and its check byte.
            std::vector<uint8_t> data{'r'};
            for (uint32_t k = 0; k < c.count; ++k)
                data.push_back(dev_.peek(c.address + k));
            c.ok = true;
            dev_.record(c);
            dev_.counters_.reads++;
            return withCheck(data, f);
        }
        case 'C': {
            const uint32_t page = dev_.pageSize_;
            // Rounds down to the page start: with memory from 0x1000 and 128-byte pages, 0x1085
            // gives 0x1080.
            uint32_t first = c.address - (c.address - dev_.memStart_) % page;
            // An address below memStart_ makes the unsigned subtraction above wrap, so it is
            // refused on its own. The size is multiplied in 64 bits to keep a large page size
            // times the count from overflowing.
            if (c.address < dev_.memStart_ || !dev_.inMemory(first, uint64_t(page) * c.count))
                return refuse(c, f);
            // For EEPROM erasePage() returns at once, yet the command is still acknowledged and
            // counted.
            for (uint32_t k = 0; k < c.count; ++k)
                dev_.erasePage(first + k * page);
            c.ok = true;
            dev_.record(c);
            dev_.counters_.erases++;
            return dev_.reply({ACK}, f);
        }
        case 'S': {
            if (!dev_.inMemory(c.address, c.count))
                return refuse(c, f);
            // The data starts right after the four header bytes; the count leaves out the check
            // byte at the end.
            dev_.program(c.address, r.data() + request::WRITE_HEADER, c.count);
            c.ok = true;
            dev_.record(c);
            dev_.counters_.writes++;
            return dev_.reply({ACK}, f);
        }
        }
    }

    RemoteHost& dev_;
    const DeviceConfig& cfg_;
    bool awake_ = false;
    // The request received so far; its first byte is always a known command letter once heard()
    // returns.
    std::vector<uint8_t> request_;
    int64_t lastNs_ = 0;
    std::vector<uint8_t> identity_, version_;
};

} // namespace

// The remote refers back to `device`, which must stay alive as long as the remote does. RemoteHost
// declares remote_ last, so it is destroyed before the memory and configuration it uses.
std::unique_ptr<Remote> makePacketRemote(RemoteHost& device)
{
    return std::make_unique<PacketRemote>(device);
}

// The device's memStart_ must be final by now, since the default version reply copies it.
std::unique_ptr<Remote> makeCommandRemote(RemoteHost& device)
{
    return std::make_unique<CommandRemote>(device);
}

} // namespace vserial

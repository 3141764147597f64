// The virtual remotes: a packet-protocol remote (framed requests with 2- or
// 4-byte addresses, an information block in either layout) and a
// command-protocol remote (single-letter commands, XOR check bytes) that
// wakes on one wake sequence. Both serve the device's memory model.
#include "vserial_internal.h"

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
// Upper bound for a frame's length field, which counts code, payload and check byte. A write of
// 4096 data bytes to a 4-byte address has length 1 + 4 + 4096 + 1 = 4102 and still fits.
constexpr size_t PACKET_LENGTH_LIMIT = 4096 + 16;
// Smallest size of the information region. Shorter blocks are padded with zeros, so a read beyond
// the block but within 256 bytes of its address still succeeds.
constexpr size_t INFO_REGION = 256;

// XOR of the bytes, folded into `start`; an empty range returns `start` unchanged. For the frame
// 00 02 51 the result is 0x53, its check byte.
uint8_t xorOf(const uint8_t* bytes, size_t count, uint8_t start = 0)
{
    for (size_t k = 0; k < count; ++k)
        start ^= bytes[k];
    return start;
}

// Reads `width` bytes, most significant first. Widths up to 4 fit the result; a larger one would
// shift the leading bytes out.
uint32_t bigEndian(const uint8_t* bytes, int width)
{
    uint32_t v = 0;
    for (int k = 0; k < width; ++k)
        v = (v << 8) | bytes[k];
    return v;
}

// Overwrites bytes in place from the last to the first, so `out` must already hold offset + width
// bytes. With width 2 only the low half of the value is stored: 0x000F1234 becomes 12 34.
void putBigEndian(std::vector<uint8_t>& out, size_t offset, uint32_t value, int width)
{
    for (int k = width - 1; k >= 0; --k, value >>= 8)
        out[offset + k] = static_cast<uint8_t>(value);
}

// ---- packet protocol ------------------------------------------------------

class PacketRemote : public Remote {
  public:
    // Keeps references to the device and its configuration, so the device must outlive the remote.
    // The information block is built once, here, from the memory start and configuration of that
    // moment.
    explicit PacketRemote(Device& device) : dev_(device), cfg_(device.config_)
    {
        buildInfo();
    }

    bool awake() const override
    {
        return state_ == State::Communicating;
    }

    // A wake counts only while asleep, so a wake heard during a session does not throw it back to
    // Woken. No other sequence has an effect here; a session ends by request 0x52.
    void sequence(int code) override
    {
        if (code == SEQ_PACKET_WAKE && state_ == State::Asleep)
            state_ = State::Woken;
    }

    // Collects one frame: two length bytes, then as many bytes as they say. The frame is handled
    // as soon as its last byte arrives.
    void heard(uint8_t byte, int64_t at) override
    {
        if (state_ == State::Asleep)
            return;
        // Tested before the byte is stored, so a late byte becomes the first of a new frame
        // instead of being lost with the old one.
        if (!frame_.empty() && at - lastNs_ > INTER_BYTE_LIMIT_NS)
            frame_.clear();
        lastNs_ = at;
        frame_.push_back(byte);
        if (frame_.size() < 2)
            return;
        size_t length = bigEndian(frame_.data(), 2);
        // The shortest frame has a code and a check byte. A length of 0 or 1 must not pass,
        // because handle() subtracts 2 from it to get the payload size and would wrap.
        if (length < 2 || length > PACKET_LENGTH_LIMIT) {
            frame_.clear();
            return;
        }
        if (frame_.size() < length + 2)
            return;
        std::vector<uint8_t> frame;
        frame.swap(frame_);
        handle(frame);
    }

  private:
    // Woken is the stage between the wake sequence and an accepted 0x51; awake() does not yet
    // report true there.
    enum class State { Asleep, Woken, Communicating };

    void buildInfo()
    {
        const int a = cfg_.adrLen;
        // Zero stands for "not configured" and picks the default for the address width.
        infoAddress_ = cfg_.infoAddress ? cfg_.infoAddress : (a == 4 ? 0x000F0000u : 0xFF00u);
        if (!cfg_.infoBlock.empty()) {
            info_ = cfg_.infoBlock;
        } else if (cfg_.layout == Layout::SignatureFirst) {
            // A 26-byte signature field, zero-padded, then nine addresses of `a` bytes: 44 bytes
            // in total for 2-byte addresses, 62 for 4-byte ones.
            info_.assign(26 + 9 * a, 0);
            for (size_t k = 0; k < cfg_.signature.size() && k < 26; ++k)
                info_[k] = static_cast<uint8_t>(cfg_.signature[k]);
            uint32_t last = dev_.memStart_ + cfg_.memSize - 1;
            for (int v = 0; v < 9; ++v) {
                uint32_t value = v == 4   ? dev_.memStart_
                                 : v == 5 ? last
                                          : 0x11u * static_cast<uint32_t>(v);
                // A configured value wins over every default, including the memory bounds in slots
                // 4 and 5.
                if (cfg_.infoValues[v])
                    value = *cfg_.infoValues[v];
                putBigEndian(info_, 26 + v * a, value, a);
            }
        } else {
            uint32_t length = cfg_.blockLength ? cfg_.blockLength : (a == 4 ? 84u : 76u);
            // At least 96 bytes are allocated even if a shorter length is configured, because the
            // fields below are written at fixed offsets up to byte 83. The length field still
            // carries the configured length.
            info_.assign(std::max<size_t>(length, 96), 0);
            info_[0] = 0x5A;
            info_[1] = 0xA5;
            putBigEndian(info_, 2, length, 4);
            for (size_t k = 0; k < cfg_.signature.size() && k < 6; ++k)
                info_[6 + k] = static_cast<uint8_t>(cfg_.signature[k]);
            // With a size marker, the marker takes the place of the memory size, and the start
            // address moves to another offset and is always 4 bytes wide.
            putBigEndian(info_, a == 4 ? 80 : 72, cfg_.sizeMarker ? cfg_.marker : cfg_.memSize, 4);
            if (cfg_.sizeMarker)
                putBigEndian(info_, a == 4 ? 51 : 47, dev_.memStart_, 4);
            else
                putBigEndian(info_, a == 4 ? 56 : 50, dev_.memStart_, a);
        }
        info_.resize(std::max(info_.size(), INFO_REGION), 0);
    }

    // Resolves each byte separately, so a range may run from the information region into memory.
    // Where both cover an address, the information region wins. On false, `out` may hold the bytes
    // found so far. The 64-bit sum keeps a range at the top of the address space from wrapping to
    // 0.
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

    // The length counts status, data and check byte but not itself, while the check covers the
    // length bytes too. A bare STATUS_OK goes out as 00 02 00 02.
    void send(uint8_t status, const std::vector<uint8_t>& data, const ReplyFaults& f)
    {
        const size_t length = data.size() + 2;
        std::vector<uint8_t> out;
        out.reserve(length + 2);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
        out.push_back(status);
        for (uint8_t b : data)
            out.push_back(b);
        out.push_back(xorOf(out.data(), out.size()));
        dev_.reply(out, f);
    }

    void fail(uint8_t status, const ReplyFaults& f, Command c)
    {
        c.ok = false;
        dev_.record(c);
        send(status, {}, f);
    }

    // Takes a complete frame of at least 4 bytes. Cases that reply with data return by themselves;
    // the others break to the shared record and empty reply at the end.
    void handle(const std::vector<uint8_t>& frame)
    {
        const size_t length = frame.size() - 2;
        const uint8_t code = frame[2];
        const uint8_t* p = frame.data() + 3; // payload
        const size_t payload = length - 2;
        if (state_ == State::Woken && code != 0x51)
            return; // not yet communicating: only the start request is heard
        // Comes after the silent return above, so a request ignored before the session takes no
        // reply faults and is not recorded.
        ReplyFaults f = dev_.takeReplyFaults();
        Command c{code};
        if (xorOf(frame.data(), frame.size() - 1) != frame.back())
            return fail(STATUS_BAD_CHECK, f, c);
        // Placed before the switch, so a request made to fail changes neither the session state
        // nor memory.
        if (f.fail)
            return fail(STATUS_FAIL, f, c);
        const int a = cfg_.adrLen;
        switch (code) {
        case 0x51:
        case 0x52:
            if (payload != 0)
                return fail(STATUS_BAD_FRAME, f, c);
            // The state changes before the reply is sent; 0x52 is therefore still answered
            // although the remote is already asleep.
            state_ = code == 0x51 ? State::Communicating : State::Asleep;
            break;
        case 0x50: {
            if (payload != 0)
                return fail(STATUS_BAD_FRAME, f, c);
            std::vector<uint8_t> data(2 + a, 0);
            putBigEndian(data, 2, infoAddress_, a);
            c.address = infoAddress_;
            c.ok = true;
            dev_.record(c);
            return send(STATUS_OK, data, f);
        }
        case 0x01: {
            // A 4-byte address is accepted from every remote (the size block is
            // read that way); a 2-byte address only from a 2-byte remote.
            int width = static_cast<int>(payload) - 2;
            // The payload is an address and a 2-byte count, so 6 bytes mean width 4. The width is
            // signed so that a payload under 2 bytes turns negative and is refused.
            if (width != 4 && !(width == 2 && a == 2))
                return fail(STATUS_BAD_FRAME, f, c);
            c.address = bigEndian(p, width);
            c.count = bigEndian(p + width, 2);
            std::vector<uint8_t> data;
            if (!readable(c.address, c.count, &data))
                return fail(STATUS_FAIL, f, c);
            c.ok = true;
            dev_.record(c);
            dev_.counters_.reads++;
            return send(STATUS_OK, data, f);
        }
        case 0x03: {
            if (payload != static_cast<size_t>(2 * a))
                return fail(STATUS_BAD_FRAME, f, c);
            uint32_t first = bigEndian(p, a), last = bigEndian(p + a, a);
            c.address = first;
            // Both ends are inclusive: equal addresses give a count of 1. A reversed range is
            // recorded with count 0 and refused.
            c.count = last >= first ? last - first + 1 : 0;
            if (last < first || !dev_.inMemory(first, c.count))
                return fail(STATUS_FAIL, f, c);
            const uint32_t page = dev_.pageSize_;
            // Rounds down to a page boundary counted from the memory start, then erases every page
            // the range touches. With start 0x8000 and page 0x80, the range 0x80A0 to 0x8110
            // erases the pages at 0x8080 and 0x8100. The 64-bit counter cannot wrap when `last` is
            // near the top of the address space.
            for (uint64_t at = first - (first - dev_.memStart_) % page; at <= last; at += page)
                dev_.erasePage(static_cast<uint32_t>(at));
            dev_.counters_.erases++;
            break;
        }
        case 0x02: {
            if (payload < static_cast<size_t>(a))
                return fail(STATUS_BAD_FRAME, f, c);
            c.address = bigEndian(p, a);
            c.count = static_cast<uint32_t>(payload - a);
            if (!dev_.inMemory(c.address, c.count))
                return fail(STATUS_FAIL, f, c);
            dev_.program(c.address, p + a, c.count);
            dev_.counters_.writes++;
            break;
        }
        default: return fail(STATUS_BAD_FRAME, f, c);
        }
        c.ok = true;
        dev_.record(c);
        send(STATUS_OK, {}, f);
    }

    Device& dev_;
    const DeviceConfig& cfg_;
    State state_ = State::Asleep;
    std::vector<uint8_t> frame_;
    // Arrival time of the latest byte; it matters only while frame_ holds a partial frame.
    int64_t lastNs_ = 0;
    uint32_t infoAddress_ = 0;
    std::vector<uint8_t> info_;
};

// ---- command protocol -----------------------------------------------------

class CommandRemote : public Remote {
  public:
    // Empty identity or version data is replaced by four-byte defaults. A 4096-byte memory
    // starting at 0x8000 gives the version 20 80 00 01.
    explicit CommandRemote(Device& device) : dev_(device), cfg_(device.config_)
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

    // Which reset sequence ends the session depends on the configured wake. Any sequence, even one
    // that changes nothing else, drops a half-received request.
    void sequence(int code) override
    {
        if (code == cfg_.wake)
            awake_ = true;
        else if (code == (cfg_.wake == 5 ? SEQ_RESET_RTS : SEQ_RESET_DTR))
            awake_ = false;
        request_.clear();
    }

    void heard(uint8_t byte, int64_t at) override
    {
        if (!awake_)
            return;
        if (!request_.empty() && at - lastNs_ > INTER_BYTE_LIMIT_NS)
            request_.clear();
        lastNs_ = at;
        request_.push_back(byte);
        const uint8_t letter = request_[0];
        size_t need;
        switch (letter) {
        case 'E':
        case 'I':
        case 'V': need = 1; break;
        case 'R': need = 5; break;
        case 'C': need = 6; break;
        // Letter, two address bytes, count, data, check: a count of 2 needs 7 bytes. Until the
        // count has arrived, 4 keeps the request waiting.
        case 'S': need = request_.size() >= 4 ? 5u + request_[3] : 4u; break;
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
    // Takes the data by value, so the check byte is added to a copy and identity_ and version_
    // stay the same for the next request.
    void withCheck(std::vector<uint8_t> data, const ReplyFaults& f)
    {
        data.push_back(xorOf(data.data(), data.size()));
        dev_.reply(data, f);
    }

    void refuse(Command c, const ReplyFaults& f)
    {
        c.ok = false;
        dev_.record(c);
        dev_.reply({NAK}, f);
    }

    void handle(const std::vector<uint8_t>& r)
    {
        ReplyFaults f = dev_.takeReplyFaults();
        Command c{r[0]};
        // Single-letter requests carry neither address nor check byte. The longer ones have at
        // least 5 bytes here, so these indexes exist.
        if (r.size() > 1) {
            c.address = (static_cast<uint32_t>(r[1]) << 8) | r[2];
            c.count = r[0] == 'C' ? ((static_cast<uint32_t>(r[3]) << 8) | r[4]) : r[3];
        }
        if (r.size() > 1 && xorOf(r.data(), r.size() - 1) != r.back())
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
            // An address below the memory start makes this subtraction wrap; the next line refuses
            // that case before `first` is used. The 64-bit product keeps a large page count from
            // overflowing into a small, acceptable size.
            uint32_t first = c.address - (c.address - dev_.memStart_) % page;
            if (c.address < dev_.memStart_ || !dev_.inMemory(first, uint64_t(page) * c.count))
                return refuse(c, f);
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
            // The data starts after the letter, two address bytes and count; the trailing check
            // byte is not part of c.count.
            dev_.program(c.address, r.data() + 4, c.count);
            c.ok = true;
            dev_.record(c);
            dev_.counters_.writes++;
            return dev_.reply({ACK}, f);
        }
        }
    }

    Device& dev_;
    const DeviceConfig& cfg_;
    bool awake_ = false;
    std::vector<uint8_t> request_;
    int64_t lastNs_ = 0;
    std::vector<uint8_t> identity_, version_;
};

} // namespace

// The returned remote refers to `device`, which must live at least as long.
std::unique_ptr<Remote> makePacketRemote(Device& device)
{
    return std::make_unique<PacketRemote>(device);
}

std::unique_ptr<Remote> makeCommandRemote(Device& device)
{
    return std::make_unique<CommandRemote>(device);
}

} // namespace vserial

// The ports of the in-process virtual line (virtual_line.h): each a remote
// model of sim/serial/model on a line whose bytes and line changes carry the
// time they reach the other side. Nothing runs between the library's calls:
// each call first lets the remote hear what has reached it by now, in the
// order it arrived, and the remote's replies are stamped with the times
// their bytes will have come, counted from the request's last byte.
#include "virtual_line.h"

#include "remote_model.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>

namespace inproc {

namespace {

constexpr int64_t NS_PER_SECOND = 1000000000;
// One character at 38400 baud, 8N2: start bit, 8 data bits, 2 stop bits.
constexpr int64_t BYTE_NS = 11 * NS_PER_SECOND / 38400;
constexpr int64_t NO_EVENT = INT64_MAX;
constexpr unsigned LINE_RTS = vserial::LINE_RTS;
constexpr unsigned LINE_DTR = vserial::LINE_DTR;
constexpr int HANDLE_BASE = 0x5100; // no real descriptor: clear of -1 and of 0..2

// The keys this line serves; the rest need the preloaded Linux line.
const char* const servedKeys[] = {
    "pace",   "start", "size", "page",     "memory", "fill",    "delay", "image", "busy",    "adr",
    "layout", "sig",   "info", "blocklen", "marker", "infomem", "wake",  "id",    "patient",
};

} // namespace

struct Port : vserial::RemoteHost {
    Port(const std::string& name, const vserial::DeviceConfig& config)
        : RemoteHost(config), name_(name)
    {
    }

    // The remote's replies: due from the moment the request was heard.
    vserial::ReplyFaults takeReplyFaults() override
    {
        return {};
    }
    void reply(const std::vector<uint8_t>& bytes, const vserial::ReplyFaults&) override
    {
        counters_.replies++;
        int64_t start = hearingNs_ + static_cast<int64_t>(config_.replyDelayUs) * 1000;
        start = std::max(start, lastOutboundNs_);
        for (size_t k = 0; k < bytes.size(); ++k)
            outbound_.push_back({start + BYTE_NS * static_cast<int64_t>(k + 1), bytes[k]});
        if (!outbound_.empty())
            lastOutboundNs_ = outbound_.back().atNs;
    }
    void record(const vserial::Command&) override {}

    // Everything that has reached the remote by `t`, heard in arrival order.
    void advance(int64_t t)
    {
        while (!inbound_.empty() && inbound_.front().atNs <= t) {
            const Inbound in = inbound_.front();
            inbound_.pop_front();
            if (!remote_)
                continue;
            hearingNs_ = in.atNs;
            if (in.sequence)
                remote_->sequence(in.sequence);
            else
                remote_->heard(in.byte, in.atNs);
        }
    }

    int takeDue(int64_t t, unsigned char* buffer, int length)
    {
        int n = 0;
        while (n < length && !outbound_.empty() && outbound_.front().atNs <= t) {
            buffer[n++] = outbound_.front().byte;
            outbound_.pop_front();
        }
        return n;
    }

    int64_t nextEventNs() const
    {
        int64_t next = NO_EVENT;
        if (!inbound_.empty())
            next = inbound_.front().atNs;
        if (!outbound_.empty())
            next = std::min(next, outbound_.front().atNs);
        return next;
    }

    // The lines as the host set them; `hostAction` false for the driver's
    // own changes at open and close, which make up no sequence.
    void changeLines(unsigned newLines, bool newBreak, int64_t t, bool hostAction)
    {
        lines_ = newLines;
        brk_ = newBreak;
        if (!vserial::appendLineState(history_, newLines, newBreak, t) || !hostAction)
            return;
        const int code = vserial::sequenceEnding(history_);
        if (code == 0)
            return;
        // The remote notices the lines at once, before bytes still on the wire.
        auto at = std::find_if(inbound_.begin(), inbound_.end(),
                               [&](const Inbound& i) { return i.atNs > t; });
        inbound_.insert(at, Inbound{t, code, 0});
    }

    void saveImage()
    {
        if (imageFile_.empty() || !imageDirty_)
            return;
        // Written beside the file and moved over it: a crash never leaves half an image.
        const std::string temporary = imageFile_ + ".tmp";
        FILE* out = fopen(temporary.c_str(), "wb");
        if (!out)
            return;
        const bool written = fwrite(storage_.data(), 1, storage_.size(), out) == storage_.size();
        const bool closed = fclose(out) == 0;
        if (written && closed && replaceFile(temporary.c_str(), imageFile_.c_str()))
            imageDirty_ = false;
        else
            remove(temporary.c_str());
    }

    struct Inbound {
        int64_t atNs; // when it reaches the remote
        int sequence; // 0: a byte
        uint8_t byte;
    };
    struct Outbound {
        int64_t atNs; // when the host has it
        uint8_t byte;
    };

    std::string name_;
    std::string imageFile_;
    bool held_ = false; // busy=1: another program has the port
    bool open_ = false;
    bool sessionSettings_ = false;
    int index_ = 0;
    std::deque<Inbound> inbound_;
    std::deque<Outbound> outbound_;
    int64_t lastArrivalNs_ = 0;
    int64_t lastOutboundNs_ = 0;
    int64_t hearingNs_ = 0;
    unsigned lines_ = 0;
    bool brk_ = false;
    std::vector<vserial::LineState> history_;
};

namespace {

// Made at load and kept past the static destructors: the library's last
// calls (its close at unload) may come after them. releasePorts, the very
// last act of an unload where the system runs one, gives them back.
std::vector<Port*>* allPorts = nullptr;

std::vector<Port*>& ports()
{
    if (allPorts == nullptr)
        allPorts = new std::vector<Port*>;
    return *allPorts;
}

bool served(const std::string& key)
{
    for (const char* k : servedKeys)
        if (key == k)
            return true;
    return false;
}

// One entry of QX5SIM_SERIAL as a port; false with `error` as the Linux line words it.
bool addEntry(const std::string& entry, std::vector<Port*>& made, std::string* error)
{
    auto bad = [&](const std::string& why) {
        *error = "'" + entry + "': " + why;
        return false;
    };
    vserial::LineEntry parsed;
    if (!vserial::parseEntry(entry, &parsed, error))
        return false;
    if (parsed.name.empty())
        return bad("a port needs a name");
    for (const std::string& key : parsed.keys)
        if (!served(key))
            return bad("'" + key + "' is served only by the preloaded line (Linux)");
    for (const Port* p : made)
        if (p->name_ == parsed.name)
            return bad(parsed.name + " is already virtual");
    vserial::DeviceConfig& c = parsed.config;
    bool imageMissing = false;
    if (!parsed.imagePath.empty()) {
        // The memory from an earlier process, when the file exists yet.
        std::string why;
        if (!vserial::loadImageFile(parsed.imagePath, c.image, imageMissing, why))
            return bad(why);
        c.imageFromFile = !imageMissing;
    }
    std::string why;
    if (!vserial::resolveConfig(c, &why))
        return bad(why);
    Port* port = new Port(parsed.name, c);
    port->setUpRemote();
    if (c.imageFromFile && c.image.size() != port->storage_.size()) {
        char sizes[80];
        snprintf(sizes, sizeof sizes, "%zu bytes, the memory %zu", c.image.size(),
                 port->storage_.size());
        delete port;
        return bad("image " + parsed.imagePath + " holds " + std::string(sizes));
    }
    port->imageFile_ = parsed.imagePath;
    port->imageDirty_ = imageMissing; // the file is made at the first close
    port->held_ = parsed.held;
    port->index_ = static_cast<int>(made.size());
    port->history_.push_back({0, false, clockNs()});
    made.push_back(port);
    return true;
}

// All entries or none: a refused configuration leaves no ports.
void configureFromEnvironment()
{
    const char* text = getenv("QX5SIM_SERIAL");
    if (!text || !*text)
        return;
    std::vector<Port*> made;
    std::string error;
    for (const std::string& entry : vserial::splitText(text, ';')) {
        if (entry.empty())
            continue;
        if (!addEntry(entry, made, &error)) {
            for (Port* p : made)
                delete p;
            setEnvironment("QX5SIM_SERIAL_ERROR", error.c_str());
            if (!getenv("QX5SIM_ERRORS_TAKEN"))
                fprintf(stderr, "qx5vserial: QX5SIM_SERIAL: %s\n", error.c_str());
            return;
        }
    }
    ports() = made;
}

struct ConfigureAtLoad {
    ConfigureAtLoad()
    {
        configureFromEnvironment();
    }
} configureAtLoad;

} // namespace

void releasePorts()
{
    if (allPorts == nullptr)
        return;
    for (Port* p : *allPorts)
        delete p;
    delete allPorts;
    allPorts = nullptr;
}

Port* portNamed(const char* name)
{
    for (Port* p : ports())
        if (namesMatch(p->name_.c_str(), name))
            return p;
    return nullptr;
}

Port* portAt(int index)
{
    return index >= 0 && index < portCount() ? ports()[static_cast<size_t>(index)] : nullptr;
}

int portCount()
{
    return static_cast<int>(ports().size());
}

const char* portName(const Port* port)
{
    return port->name_.c_str();
}

int portHandle(const Port* port)
{
    return port ? HANDLE_BASE + port->index_ : -1;
}

Port* portOfHandle(int handle)
{
    Port* port = portAt(handle - HANDLE_BASE);
    return port && port->open_ ? port : nullptr;
}

int openPort(Port* port)
{
    if (port->held_) {
        errno = EBUSY;
        return 0;
    }
    if (port->open_) {
        errno = EBUSY;
        return 0;
    }
    if (port->config_.kind == vserial::Kind::NotTerminal) {
        errno = ENOTTY;
        return 0;
    }
    const int64_t t = clockNs();
    port->advance(t);
    port->outbound_.clear(); // what came while the port was closed is lost
    port->open_ = true;
    // Opening a port raises DTR and RTS, as the serial drivers do.
    port->changeLines(LINE_DTR | LINE_RTS, port->brk_, t, false);
    return 1;
}

void closePort(Port* port)
{
    const int64_t t = clockNs();
    port->advance(t);
    port->outbound_.clear();
    port->open_ = false;
    // The close drops the modem lines; a break ends with the port.
    port->changeLines(0, false, t, false);
    port->saveImage();
}

int readBefore(Port* port, unsigned char* buffer, int length, int64_t deadlineNs)
{
    for (;;) {
        const int64_t t = clockNs();
        port->advance(t);
        const int got = port->takeDue(t, buffer, length);
        if (got > 0 || t >= deadlineNs)
            return got;
        sleepUntilNs(std::min(port->nextEventNs(), deadlineNs));
    }
}

int takeArrived(Port* port, unsigned char* buffer, int length)
{
    const int64_t t = clockNs();
    port->advance(t);
    return port->takeDue(t, buffer, length);
}

bool inputArrived(Port* port)
{
    const int64_t t = clockNs();
    port->advance(t);
    return !port->outbound_.empty() && port->outbound_.front().atNs <= t;
}

void write(Port* port, const unsigned char* data, int length)
{
    const int64_t t = clockNs();
    port->advance(t);
    for (int k = 0; k < length; ++k) {
        // A byte reaches the remote one character time after the line is free.
        const int64_t at = std::max(port->lastArrivalNs_, t) + BYTE_NS;
        port->lastArrivalNs_ = at;
        port->inbound_.push_back({at, 0, data[k]});
    }
}

int outputQueued(Port* port)
{
    const int64_t t = clockNs();
    port->advance(t);
    int queued = 0;
    for (const Port::Inbound& in : port->inbound_)
        queued += in.sequence == 0 && in.atNs > t;
    return queued;
}

void dropInput(Port* port)
{
    const int64_t t = clockNs();
    port->advance(t);
    while (!port->outbound_.empty() && port->outbound_.front().atNs <= t)
        port->outbound_.pop_front();
}

void dropOutput(Port* port)
{
    const int64_t t = clockNs();
    port->advance(t);
    auto unsent = [&](const Port::Inbound& in) { return in.sequence == 0 && in.atNs > t; };
    port->inbound_.erase(std::remove_if(port->inbound_.begin(), port->inbound_.end(), unsent),
                         port->inbound_.end());
    port->lastArrivalNs_ = std::min(port->lastArrivalNs_, t);
}

void setLines(Port* port, bool rts, bool dtr, bool brk)
{
    const int64_t t = clockNs();
    port->advance(t);
    port->changeLines((rts ? LINE_RTS : 0) | (dtr ? LINE_DTR : 0), brk, t, true);
}

void lines(const Port* port, bool* rts, bool* dtr, bool* brk)
{
    *rts = port->lines_ & LINE_RTS;
    *dtr = port->lines_ & LINE_DTR;
    *brk = port->brk_;
}

bool sessionSettings(const Port* port)
{
    return port->sessionSettings_;
}

void setSessionSettings(Port* port, bool on)
{
    port->sessionSettings_ = on;
}

} // namespace inproc

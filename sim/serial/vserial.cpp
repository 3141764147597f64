// The simulator's registry of virtual devices and its public functions:
// creating devices with the defaults of each remote kind, the text
// configuration, the /dev redirection, and the views of log and memory.
#include "vserial_internal.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace vserial {

namespace {

struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Device>> devices;
    std::atomic<int> count{0};
    bool redirect = false;
    std::string devDir;
    std::string lockDir;               // "": the system's lock files are hidden
    std::vector<std::string> consoles; // the ttys /proc/consoles lists
    std::vector<std::string> tempDirs;
    std::vector<std::string> refused;
};

Registry* theRegistry = nullptr;

// A fork() while another thread works on the registry: the child's copy is
// whole and its lock free.
void lockRegistryForFork()
{
    theRegistry->mu.lock();
}
void unlockRegistryAfterFork()
{
    theRegistry->mu.unlock();
}

Registry& registry()
{
    static Registry* r = [] {
        theRegistry = new Registry; // hooks may run during and after static destruction
        pthread_atfork(lockRegistryForFork, unlockRegistryAfterFork, unlockRegistryAfterFork);
        return theRegistry;
    }();
    return *r;
}

uint8_t patternByte(uint32_t offset)
{
    return static_cast<uint8_t>(offset * 37u + 11u);
}

uint32_t roundUp(uint32_t value, uint32_t unit)
{
    return unit <= 1 ? value : (value + unit - 1) / unit * unit;
}

// Fills in the defaults of the kind and checks what cannot work.
bool resolve(DeviceConfig& c, std::string* error)
{
    auto bad = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    if (c.kind == Kind::Packet) {
        if (c.adrLen != 2 && c.adrLen != 4)
            return bad("adrLen must be 2 or 4");
        if (c.signature.empty())
            c.signature = c.layout == Layout::SignatureFirst ? "QX6 VIRTUAL REMOTE" : "QX6VRT";
        if (!c.pageSize)
            c.pageSize = c.signature[0] == '3' ? 128 : c.signature[0] == '6' ? 2048 : 512;
        if (!c.memSize)
            c.memSize = c.adrLen == 4 ? 0x10000 : 0x8000;
        if (c.memory == MemoryKind::Default)
            c.memory = MemoryKind::Flash;
        uint64_t end = uint64_t(c.memStart) + roundUp(c.memSize, c.pageSize);
        if (end > (c.adrLen == 2 ? 0x10000ull : 0x100000000ull))
            return bad("memory does not fit the address width");
        if (c.infoInMemory && !c.infoAddress)
            c.infoAddress = c.memStart;
        if (c.infoInMemory && (c.infoAddress < c.memStart || c.infoAddress + 96ull > end))
            return bad("infomem=1 needs info=N inside the memory, 96 bytes before its end");
    } else if (c.kind == Kind::Command) {
        if (c.wake < 2 || c.wake > 5)
            return bad("wake must be a connection code 2..5");
        bool flashKind = c.identity == 'M' || c.identity == 'S';
        if (c.memory == MemoryKind::Default)
            c.memory = flashKind ? MemoryKind::Flash : MemoryKind::Eeprom;
        if (!c.pageSize)
            c.pageSize = c.identity == 'M' ? 512 : c.identity == 'S' ? 128 : 1;
        if (!c.memSize)
            c.memSize = c.identity == 'M' ? 8192 : c.identity == 'S' ? 4096 : 2048;
        if (uint64_t(c.memStart) + roundUp(c.memSize, c.pageSize) > 0x10000)
            return bad("memory does not fit 16-bit addresses");
    }
    if (c.adapter && (c.latencyTimerMs < 1 || c.latencyTimerMs > 255))
        return bad("the latency timer runs from 1 to 255 ms");
    return true;
}

// The memory file of image=FILE: read when it is a file; when it does not
// exist its folder must, since the memory is written there at the end.
bool loadImageFile(const std::string& path, std::vector<uint8_t>& bytes, bool& missing,
                   std::string& why)
{
    struct stat st;
    missing = ::stat(path.c_str(), &st) != 0;
    if (missing) {
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            return why = "image " + path + ": no folder to keep it in (" + folder + ")", false;
        return true;
    }
    if (!S_ISREG(st.st_mode))
        return why = "image " + path + " is not a file", false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return why = "image " + path + " cannot be read", false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", v);
        out += b;
    }
    return out;
}

} // namespace

// ---- registry -------------------------------------------------------------

std::shared_ptr<Device> deviceForPath(const std::string& path)
{
    Registry& r = registry();
    if (r.count.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.devices.find(path);
    return it == r.devices.end() ? nullptr : it->second;
}

std::shared_ptr<Device> adapterNamed(const std::string& name)
{
    Registry& r = registry();
    if (r.count.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(r.mu);
    for (const auto& entry : r.devices) {
        const std::string& path = entry.first;
        const size_t slash = path.rfind('/');
        if (entry.second->config_.adapter && path.compare(slash + 1, std::string::npos, name) == 0)
            return entry.second;
    }
    return nullptr;
}

std::shared_ptr<Device> deviceForDescriptor(int fd)
{
    Registry& r = registry();
    if (r.count.load(std::memory_order_acquire) == 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return nullptr;
    std::lock_guard<std::mutex> lock(r.mu);
    for (const auto& entry : r.devices)
        if (entry.second->config_.link && entry.second->slaveDevice_ == st.st_rdev)
            return entry.second;
    return nullptr;
}

void noteRefused(const std::string& path)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.refused.push_back(path);
}

std::string devDirectory(bool* redirected)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    *redirected = r.redirect;
    return r.devDir;
}

Device* addDevice(const std::string& path, const DeviceConfig& config, std::string* error)
{
    interposerLinked();
    DeviceConfig c = config;
    if (!resolve(c, error))
        return nullptr;
    auto device = std::make_shared<Device>(path, c);
    if (c.kind == Kind::Packet || c.kind == Kind::Command) {
        device->memStart_ = c.memStart;
        device->pageSize_ = std::max<uint32_t>(1, c.pageSize);
        device->flash_ = c.memory == MemoryKind::Flash;
        device->storage_.assign(roundUp(c.memSize, device->pageSize_), 0xFF);
        if (!c.image.empty()) {
            std::copy_n(c.image.begin(), std::min(c.image.size(), device->storage_.size()),
                        device->storage_.begin());
        } else {
            for (uint32_t k = 0; k < c.memSize; ++k)
                device->storage_[k] = patternByte(k);
            if (c.kind == Kind::Command) {
                // What the host reads as the signature: 0x12 0xED, then 8 characters.
                const char text[] = "VIRTUAL";
                device->storage_[0] = 0x12;
                device->storage_[1] = 0xED;
                std::copy_n(text, 7, device->storage_.begin() + 2);
                device->storage_[9] = static_cast<uint8_t>(c.identity);
            } else if (c.layout == Layout::LengthPrefixed && c.sizeMarker) {
                std::vector<uint8_t> block(6, 0);
                for (int k = 0; k < 4; ++k)
                    block[2 + k] = static_cast<uint8_t>(c.memSize >> (24 - 8 * k));
                std::copy(block.begin(), block.end(), device->storage_.begin());
            }
        }
        device->remote_ =
            c.kind == Kind::Packet ? makePacketRemote(*device) : makeCommandRemote(*device);
    }
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        if (r.devices.count(path)) {
            if (error)
                *error = path + " is already virtual";
            return nullptr;
        }
    }
    if (!device->start(error))
        return nullptr;
    std::lock_guard<std::mutex> lock(r.mu);
    r.devices[path] = device;
    r.count.store(static_cast<int>(r.devices.size()), std::memory_order_release);
    return device.get();
}

Device* findDevice(const std::string& path)
{
    return deviceForPath(path).get();
}

void removeDevice(Device* device)
{
    Registry& r = registry();
    std::shared_ptr<Device> keep;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        for (auto it = r.devices.begin(); it != r.devices.end(); ++it) {
            if (it->second.get() == device) {
                keep = it->second;
                r.devices.erase(it);
                break;
            }
        }
        r.count.store(static_cast<int>(r.devices.size()), std::memory_order_release);
    }
    if (keep)
        keep->stop(); // descriptors the host still holds keep the record alive
}

void removeAll()
{
    Registry& r = registry();
    std::map<std::string, std::shared_ptr<Device>> devices;
    std::vector<std::string> dirs;
    {
        std::lock_guard<std::mutex> lock(r.mu);
        devices.swap(r.devices);
        dirs.swap(r.tempDirs);
        r.count.store(0, std::memory_order_release);
        r.redirect = false;
        r.devDir.clear();
        r.lockDir.clear();
        r.consoles.clear();
        r.refused.clear();
    }
    for (auto& entry : devices)
        entry.second->stop();
    for (const std::string& dir : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

void setLockDirectory(const std::string& directory)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.lockDir = directory;
}

void setConsoles(const std::vector<std::string>& ttys)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.consoles = ttys;
}

std::string consolesText()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    std::string text;
    for (const std::string& tty : r.consoles) {
        std::string line = tty;
        line.resize(std::max<size_t>(line.size() + 1, 21), ' ');
        text += line + "-W- (EC p a)    4:64\n";
    }
    return text;
}

std::string lockDirectory()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.lockDir;
}

void setDevDirectory(const std::string& directory)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.redirect = !directory.empty();
    r.devDir = directory;
}

std::string makeDevDirectory(const std::vector<std::string>& entries)
{
    char dir[] = "/tmp/qx5vserial-dev-XXXXXX";
    if (!mkdtemp(dir))
        return "";
    for (const std::string& name : entries) {
        if (name.empty() || name.find('/') != std::string::npos)
            continue;
        int fd = real::openat(AT_FDCWD, (std::string(dir) + "/" + name).c_str(),
                              O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0)
            real::close(fd);
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.tempDirs.push_back(dir);
    r.redirect = true;
    r.devDir = dir;
    return dir;
}

std::vector<std::string> refusedOpens()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.refused;
}

// ---- per device -----------------------------------------------------------

std::string path(const Device* device)
{
    return device->path_;
}

void setFaults(Device* device, const Faults& faults)
{
    std::unique_lock<std::mutex> lock(device->mu_);
    device->setFaultsLocked(faults);
    // a read of the pty begun under the old knobs ends before the new ones hold
    device->idleCv_.wait_for(lock, std::chrono::seconds(2), [device] {
        return !device->fillPending_ && !device->drainPending_ && !device->busy_;
    });
}

void setPacing(Device* device, bool on)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    device->config_.pacing = on;
}

std::vector<Event> events(const Device* device)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    return device->log_;
}

std::vector<std::string> transcript(const Device* device)
{
    std::vector<Event> log = events(device);
    std::vector<std::string> out;
    for (size_t i = 0; i < log.size(); ++i) {
        Event e = log[i];
        bool bytes = e.kind == Event::Kind::HostBytes || e.kind == Event::Kind::RemoteBytes;
        while (bytes && i + 1 < log.size() && log[i + 1].kind == e.kind &&
               log[i + 1].garbled == e.garbled) {
            ++i;
            e.bytes.insert(e.bytes.end(), log[i].bytes.begin(), log[i].bytes.end());
        }
        out.push_back(describe(e));
    }
    return out;
}

void clearLog(Device* device)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    device->log_.clear();
    device->commands_.clear();
    device->counters_ = Counters{};
}

std::vector<Command> commands(const Device* device)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    return device->commands_;
}

Counters counters(const Device* device)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    return device->counters_;
}

std::vector<uint8_t> memory(const Device* device)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    return device->storage_;
}

void setMemory(Device* device, uint32_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    for (size_t k = 0; k < bytes.size(); ++k)
        if (device->inMemory(uint64_t(address) + k, 1))
            device->storage_[address + k - device->memStart_] = bytes[k];
}

uint32_t pageSize(const Device* device)
{
    return device->pageSize_;
}

bool awake(const Device* device)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    return device->remote_ && device->remote_->awake();
}

unsigned lines(const Device* device)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    return device->lines_;
}

bool breakOn(const Device* device)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    return device->brk_;
}

int hostOpens(const Device* device)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    return device->hostOpens_;
}

bool waitIdle(Device* device, int timeoutMs)
{
    int64_t deadline = nowNs() + int64_t(timeoutMs) * 1000000;
    int quiet = 0;
    while (quiet < 2) { // twice, 1 ms apart: a pty hands bytes over asynchronously
        {
            std::lock_guard<std::mutex> lock(device->mu_);
            quiet = device->idleLocked() ? quiet + 1 : 0;
        }
        if (quiet >= 2)
            break;
        if (nowNs() > deadline)
            return false;
        usleep(1000);
    }
    return true;
}

void hangUp(Device* device)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    device->hangUpLocked();
}

int serialFlags(const Device* device)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    return device->serial_.flags;
}

int latencyTimerMs(const Device* device)
{
    std::lock_guard<std::mutex> lock(device->mu_);
    return device->latencyTimerMsLocked();
}

// ---- texts and line figures ----------------------------------------------

const char* sequenceName(int sequence)
{
    switch (sequence) {
    case SEQ_PACKET_WAKE: return "packet-wake";
    case SEQ_QX53: return "qx53Connect";
    case SEQ_QX52: return "qx52Connect";
    case SEQ_QX51: return "qx51Connect";
    case SEQ_QX52_ORIGINAL: return "qx52OriginalConnect";
    case SEQ_RESET_DTR: return "reset-dtr";
    case SEQ_RESET_RTS: return "reset-rts";
    }
    return "?";
}

int bitsPerCharacter(const struct termios& tio)
{
    const tcflag_t size = tio.c_cflag & CSIZE;
    int data = size == CS8 ? 8 : size == CS7 ? 7 : size == CS6 ? 6 : 5;
    return 1 + data + ((tio.c_cflag & PARENB) ? 1 : 0) + ((tio.c_cflag & CSTOPB) ? 2 : 1);
}

namespace {
long baud(speed_t speed)
{
    static const std::pair<speed_t, long> table[] = {
        {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},      {B150, 150},
        {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},    {B1800, 1800},
        {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},  {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}};
    for (const auto& entry : table)
        if (entry.first == speed)
            return entry.second;
    return 0;
}
} // namespace

double byteTimeUs(const struct termios& tio)
{
    long rate = baud(cfgetospeed(&tio));
    return rate ? bitsPerCharacter(tio) * 1e6 / static_cast<double>(rate) : 0.0;
}

bool framingHeard(const struct termios& tio)
{
    return cfgetospeed(&tio) == B38400 && cfgetispeed(&tio) == B38400 &&
           (tio.c_cflag & CSIZE) == CS8 && !(tio.c_cflag & PARENB) && (tio.c_cflag & CSTOPB);
}

std::string describe(const Event& e)
{
    std::string text;
    auto lineText = [](unsigned before, unsigned after) {
        std::string out;
        for (auto bit : {std::make_pair(LINE_RTS, "RTS"), std::make_pair(LINE_DTR, "DTR")}) {
            if ((before ^ after) & bit.first) {
                if (!out.empty())
                    out += ", ";
                out += std::string(bit.second) + ((after & bit.first) ? " on" : " off");
            }
        }
        if (out.empty())
            out = std::string("lines kept RTS=") + ((after & LINE_RTS) ? "1" : "0") +
                  " DTR=" + ((after & LINE_DTR) ? "1" : "0");
        return out;
    };
    switch (e.kind) {
    case Event::Kind::Open: text = "open"; break;
    case Event::Kind::Close: text = "close"; break;
    case Event::Kind::Termios: {
        char b[64];
        const tcflag_t size = e.tio.c_cflag & CSIZE;
        int data = size == CS8 ? 8 : size == CS7 ? 7 : size == CS6 ? 6 : 5;
        char parity = !(e.tio.c_cflag & PARENB) ? 'N' : (e.tio.c_cflag & PARODD) ? 'O' : 'E';
        std::snprintf(b, sizeof b, "termios %ld %d%c%d", baud(cfgetospeed(&e.tio)), data, parity,
                      (e.tio.c_cflag & CSTOPB) ? 2 : 1);
        text = b;
        break;
    }
    case Event::Kind::Modem:
        text = lineText(e.linesBefore, e.failed ? static_cast<unsigned>(e.value) : e.lines);
        break;
    case Event::Kind::BreakOn: text = "break on"; break;
    case Event::Kind::BreakOff: text = "break off"; break;
    case Event::Kind::Flush:
        text = e.value == TCIFLUSH   ? "flush in"
               : e.value == TCOFLUSH ? "flush out"
                                     : "flush in+out";
        break;
    case Event::Kind::HostBytes:
        text = (e.garbled ? "host(garbled) " : "host ") + hex(e.bytes);
        break;
    case Event::Kind::RemoteBytes: text = "remote " + hex(e.bytes); break;
    case Event::Kind::Sequence: text = std::string("seq ") + sequenceName(e.value); break;
    case Event::Kind::HangUp: text = "hangup"; break;
    case Event::Kind::SerialFlags: {
        char b[40];
        std::snprintf(b, sizeof b, "serial flags 0x%X", static_cast<unsigned>(e.value));
        text = e.value == SERIAL_LOW_LATENCY ? "low latency on"
               : e.value == 0                ? "low latency off"
                                             : b;
        break;
    }
    case Event::Kind::DataLatency: text = "data latency " + std::to_string(e.value) + " us"; break;
    case Event::Kind::UsbPacket: text = "usb packet " + std::to_string(e.bytes.size()); break;
    }
    if (e.failed)
        text += " (refused)";
    return text;
}

// ---- text configuration ---------------------------------------------------

namespace {

bool number(const std::string& text, uint64_t* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || text[0] == '-')
        return false;
    *out = v;
    return true;
}

bool trigger(const std::string& text, Trigger* out)
{
    if (text == "*") {
        *out = Trigger::always();
        return true;
    }
    bool later = !text.empty() && text.back() == '+';
    uint64_t n;
    if (!number(later ? text.substr(0, text.size() - 1) : text, &n) || n == 0 || n > 1000000000)
        return false;
    *out = later ? Trigger::from(static_cast<int>(n)) : Trigger::nth(static_cast<int>(n));
    return true;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

} // namespace

bool configure(const std::string& text, std::string* error)
{
    for (const std::string& entry : split(text, ';')) {
        if (entry.empty())
            continue;
        auto bad = [&](const std::string& why) {
            if (error)
                *error = "'" + entry + "': " + why;
            return false;
        };
        size_t eq = entry.find('=');
        if (eq == std::string::npos)
            return bad("expected name=value");
        std::string name = entry.substr(0, eq);
        std::vector<std::string> items = split(entry.substr(eq + 1), ',');
        if (name == "devdir") {
            setDevDirectory(entry.substr(eq + 1));
            continue;
        }
        if (name == "lockdir") {
            setLockDirectory(entry.substr(eq + 1));
            continue;
        }
        if (name == "consoles") {
            setConsoles(split(entry.substr(eq + 1), ':'));
            continue;
        }
        if (name.empty() || name[0] != '/')
            return bad("a device name is an absolute path");
        if (items.empty())
            return bad("missing kind");
        DeviceConfig c;
        Faults faults;
        std::string logPath, imagePath;
        bool held = false, imageMissing = false;
        const std::string& kind = items[0];
        if (kind == "packet")
            c.kind = Kind::Packet;
        else if (kind == "command")
            c.kind = Kind::Command;
        else if (kind == "silent")
            c.kind = Kind::Silent;
        else if (kind == "file")
            c.kind = Kind::NotTerminal;
        else
            return bad("unknown kind '" + kind + "'");
        for (size_t i = 1; i < items.size(); ++i) {
            size_t at = items[i].find('=');
            std::string key = items[i].substr(0, at);
            std::string value = at == std::string::npos ? "" : items[i].substr(at + 1);
            uint64_t n = 0;
            bool isNumber = number(value, &n);
            auto needNumber = [&](uint64_t limit) { return isNumber && n <= limit; };
            if (key == "pace" && needNumber(1))
                c.pacing = n;
            else if (key == "adapter" && needNumber(1))
                c.adapter = n;
            else if (key == "latency" && isNumber && n >= 1 && n <= 255) {
                c.adapter = true;
                c.latencyTimerMs = static_cast<int>(n);
            } else if (key == "lowlatency" && needNumber(1))
                c.lowLatency = n;
            else if (key == "serialcalls" && value == "ok")
                c.serialCalls = SerialCalls::Supported;
            else if (key == "serialcalls" && value == "enotty")
                c.serialCalls = SerialCalls::NoSuchCall;
            else if (key == "serialcalls" && value == "einval")
                c.serialCalls = SerialCalls::Invalid;
            else if (key == "serialcalls" && value == "eperm")
                c.serialCalls = SerialCalls::SetRefused;
            else if (key == "start" && needNumber(0xFFFFFFFF))
                c.memStart = static_cast<uint32_t>(n);
            else if (key == "size" && needNumber(0xFFFFFFFF))
                c.memSize = static_cast<uint32_t>(n);
            else if (key == "page" && needNumber(0x1000000))
                c.pageSize = static_cast<uint32_t>(n);
            else if (key == "memory" && value == "flash")
                c.memory = MemoryKind::Flash;
            else if (key == "memory" && value == "eeprom")
                c.memory = MemoryKind::Eeprom;
            else if (key == "fill" && needNumber(255))
                c.image.assign(0x100000, static_cast<uint8_t>(n));
            else if (key == "delay" && needNumber(10000000))
                c.replyDelayUs = static_cast<int>(n);
            else if (key == "log" && !value.empty())
                logPath = value;
            else if (key == "image" && !value.empty())
                imagePath = value;
            else if (key == "stopread" && needNumber(1))
                faults.stopReading = n;
            else if (key == "holdout" && needNumber(1))
                faults.holdOutput = n;
            else if (key == "stuck" && needNumber(1))
                faults.stuckOutput = n;
            else if (key == "glitch" && needNumber(1))
                faults.glitch = n;
            else if (key == "drop" && trigger(value, &faults.drop)) {
            } else if (key == "pause" || key == "trickle" || key == "extra") {
                // T:ms for trickle, T:after:ms for pause, T[:ms] for extra
                std::vector<uint64_t> args;
                size_t colon = value.find(':');
                Trigger* t = key == "pause"     ? &faults.pause
                             : key == "trickle" ? &faults.trickle
                                                : &faults.extra;
                bool ok = trigger(value.substr(0, colon), t);
                while (ok && colon != std::string::npos) {
                    size_t next = value.find(':', colon + 1);
                    uint64_t v = 0;
                    ok = number(value.substr(colon + 1, next == std::string::npos
                                                            ? std::string::npos
                                                            : next - colon - 1),
                                &v) &&
                         v <= 100000;
                    args.push_back(v);
                    colon = next;
                }
                const size_t want = key == "pause" ? 2 : 1;
                if (!ok || args.size() > want || (key != "extra" && args.size() != want))
                    return bad("bad value of " + key);
                if (key == "pause") {
                    faults.pauseAfterBytes = static_cast<int>(args[0]);
                    faults.pauseMs = static_cast<int>(args[1]);
                } else if (key == "trickle") {
                    faults.trickleMs = static_cast<int>(args[0]);
                } else if (!args.empty()) {
                    faults.extraDelayMs = static_cast<int>(args[0]);
                }
            } else if (key == "busy" && needNumber(1))
                held = n;
            else if (key == "heldbreak" && needNumber(1))
                c.heldBreak = n;
            else if (key == "link" && needNumber(1))
                c.link = n;
            else if (key == "adr" && isNumber && (n == 2 || n == 4))
                c.adrLen = static_cast<int>(n);
            else if (key == "layout" && value == "sig")
                c.layout = Layout::SignatureFirst;
            else if (key == "layout" && value == "length")
                c.layout = Layout::LengthPrefixed;
            else if (key == "sig")
                c.signature = value;
            else if (key == "info" && needNumber(0xFFFFFFFF))
                c.infoAddress = static_cast<uint32_t>(n);
            else if (key == "blocklen" && needNumber(0xFFFFFFFF))
                c.blockLength = static_cast<uint32_t>(n);
            else if (key == "marker" && needNumber(1))
                c.sizeMarker = n;
            else if (key == "infomem" && needNumber(1))
                c.infoInMemory = n;
            else if (key == "wake" && isNumber && n >= 2 && n <= 5)
                c.wake = static_cast<int>(n);
            else if (key == "id" && value.size() == 1)
                c.identity = value[0];
            else if (key == "patient" && needNumber(1))
                c.patientRequests = n;
            else if (key == "corrupt" && trigger(value, &faults.corruptCheck)) {
            } else if (key == "fail" && trigger(value, &faults.failStatus)) {
            } else if (key == "failmodemget" && trigger(value, &faults.failModemGet)) {
            } else if (key == "failmodemset" && trigger(value, &faults.failModemSet)) {
            } else if (key == "failbreak" && trigger(value, &faults.failBreak)) {
            } else if (key == "failtcsetattr" && trigger(value, &faults.failTcsetattr)) {
            } else if (key == "vanish" && needNumber(1u << 30))
                faults.vanishAfterBytes = static_cast<long>(n);
            else if (key == "vanishidle" && isNumber && n >= 1 && n <= 3600000)
                faults.vanishIdleMs = static_cast<int>(n);
            else if (key == "truncate" || key == "replydelay" || key == "shortwrite") {
                size_t colon = value.find(':');
                Trigger* t = key == "truncate"     ? &faults.truncate
                             : key == "shortwrite" ? &faults.shortWrite
                                                   : &faults.delay;
                uint64_t extra = key == "replydelay" ? 0 : 1;
                if (!trigger(value.substr(0, colon), t) ||
                    (colon != std::string::npos && !number(value.substr(colon + 1), &extra)) ||
                    (key == "replydelay" && colon == std::string::npos) || extra > 100000)
                    return bad("bad value of " + key);
                if (key == "truncate")
                    faults.truncateTo = static_cast<int>(extra);
                else if (key == "shortwrite")
                    faults.shortWriteTo = static_cast<int>(extra);
                else
                    faults.delayMs = static_cast<int>(extra);
            } else {
                return bad("bad option '" + items[i] + "'");
            }
        }
        if (!imagePath.empty()) {
            // The memory from an earlier process, when the file exists yet.
            std::string why;
            if (!loadImageFile(imagePath, c.image, imageMissing, why))
                return bad(why);
            c.imageFromFile = !imageMissing;
        }
        std::string why;
        Device* device = addDevice(name, c, &why);
        if (!device)
            return bad(why);
        if (c.imageFromFile && c.image.size() != device->storage_.size()) {
            const std::string sizes = std::to_string(c.image.size()) + " bytes, the memory " +
                                      std::to_string(device->storage_.size());
            removeDevice(device);
            return bad("image " + imagePath + " holds " + sizes);
        }
        setFaults(device, faults);
        if (!logPath.empty()) {
            std::lock_guard<std::mutex> lock(device->mu_);
            device->logFile_ = std::fopen(logPath.c_str(), "a");
        }
        {
            std::lock_guard<std::mutex> lock(device->mu_);
            device->imageFile_ = imagePath;
            device->imageDirty_ = imageMissing; // the file is made at the first chance
            device->heldElsewhere_ = held;
        }
    }
    return true;
}

} // namespace vserial

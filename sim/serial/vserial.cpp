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
    if (!resolveConfig(c, error))
        return nullptr;
    auto device = std::make_shared<Device>(path, c);
    device->setUpRemote();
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

} // namespace

bool configure(const std::string& text, std::string* error)
{
    for (const std::string& entry : splitText(text, ';')) {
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
        if (name == "devdir") {
            setDevDirectory(entry.substr(eq + 1));
            continue;
        }
        if (name == "lockdir") {
            setLockDirectory(entry.substr(eq + 1));
            continue;
        }
        if (name == "consoles") {
            setConsoles(splitText(entry.substr(eq + 1), ':'));
            continue;
        }
        if (name.empty() || name[0] != '/')
            return bad("a device name is an absolute path");
        LineEntry parsed;
        if (!parseEntry(entry, &parsed, error))
            return false;
        DeviceConfig& c = parsed.config;
        const Faults& faults = parsed.faults;
        const std::string& logPath = parsed.logPath;
        const std::string& imagePath = parsed.imagePath;
        const bool held = parsed.held;
        bool imageMissing = false;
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

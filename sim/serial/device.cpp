// One virtual serial device: a pty whose slave the host opens, the emulated
// modem lines and break with the recogniser of wake and reset sequences, the
// line log, and the thread that carries bytes between the pty master and the
// remote model, paced at the line rate when asked.
#include "vserial_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vserial {

namespace {

constexpr int64_t MS = 1000000;
// The macOS serial family's receive-latency request, _IOW('T', 0, unsigned
// long) in the BSD encoding; a Linux tty driver would refuse the number.
constexpr unsigned long MACOS_IOSSDATALAT = 0x80085400UL;

Event blankEvent(Event::Kind kind)
{
    Event e;
    e.kind = kind;
    return e;
}

} // namespace

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Device::Device(const std::string& path, const DeviceConfig& config)
    : RemoteHost(config), path_(path)
{
}

Device::~Device()
{
    stop();
}

bool Device::start(std::string* error)
{
    faults_ = Faults{};
    history_.push_back({0, false, nowNs()});
    lastPacketNs_ = history_.front().sinceNs;
    // What a USB serial driver reports (the line number aside): a 16654-like
    // port, close delay 0.5 s and closing wait 30 s in hundredths.
    serial_.type = 14; /* PORT_16654 */
    serial_.xmit_fifo_size = 64;
    serial_.baud_base = 3000000;
    serial_.close_delay = 50;
    serial_.closing_wait = 3000;
    serial_.flags = config_.lowLatency ? SERIAL_LOW_LATENCY : 0;
    if (config_.kind == Kind::NotTerminal)
        return true;
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        if (error)
            *error = std::string("pty: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        if (error)
            *error = "ptsname failed";
        return false;
    }
    slave_ = name;
    if (config_.link) {
        struct stat st;
        unlink(path_.c_str());
        if (stat(slave_.c_str(), &st) != 0 || symlink(slave_.c_str(), path_.c_str()) != 0) {
            if (error)
                *error = "cannot link " + path_ + " to " + slave_ + ": " + std::strerror(errno);
            return false;
        }
        slaveDevice_ = st.st_rdev;
    }
    // The simulator keeps one slave descriptor of its own, so the master never
    // sees a hang-up between the host's opens and the line keeps its settings.
    keeper_ = real::openat(AT_FDCWD, slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC, 0);
    if (keeper_ < 0) {
        if (error)
            *error = "cannot open " + slave_;
        return false;
    }
    // Settings of an unconfigured port: 9600 baud 8N1, canonical, no echo
    // (nothing the remote sends comes back to it), hang up on last close.
    struct termios tio;
    real::tcgetattr(keeper_, &tio);
    tio.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE);
    tio.c_cflag = (tio.c_cflag & ~(CSIZE | CSTOPB | PARENB)) | CS8 | CREAD | HUPCL;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    real::tcsetattr(keeper_, TCSANOW, &tio);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
    return true;
}

void Device::stop()
{
    if (config_.link) { // the link goes with the line, unless another has replaced it
        char target[128] = {};
        if (readlink(path_.c_str(), target, sizeof target - 1) > 0 && slave_ == target)
            unlink(path_.c_str());
    }
    if (thread_.joinable()) {
        stopping_ = true;
        wake();
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (int* fd : {&master_, &keeper_, &wakeFd_}) {
        if (*fd >= 0)
            real::close(*fd);
        *fd = -1;
    }
    vanished_ = true;
    saveImageLocked();
    if (logFile_) {
        std::fclose(logFile_);
        logFile_ = nullptr;
    }
}

void Device::wake()
{
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t n = real::write(wakeFd_, &one, sizeof one);
        (void)n;
    }
}

void Device::logLocked(Event event)
{
    if (logFile_) {
        std::fprintf(logFile_, "%.3f %s\n", (event.timeNs - history_.front().sinceNs) / 1e6,
                     describe(event).c_str());
        std::fflush(logFile_);
    }
    lastEventNs_ = std::max(lastEventNs_, event.timeNs);
    log_.push_back(std::move(event));
}

// When the line, quiet since the remote's last byte, hangs up by itself
// (Faults::vanishIdleMs); -1: not armed.
int64_t Device::idleHangUpAtLocked() const
{
    if (vanished_ || faults_.vanishIdleMs <= 0 || sentSinceFaults_ == 0)
        return -1;
    return lastEventNs_ + static_cast<int64_t>(faults_.vanishIdleMs) * MS;
}

double Device::byteTimeNsLocked() const
{
    struct termios tio;
    if (master_ < 0 || real::tcgetattr(master_, &tio) != 0)
        return BYTE_TIME_US_38400_8N2 * 1000.0;
    double us = byteTimeUs(tio);
    return us > 0 ? us * 1000.0 : BYTE_TIME_US_38400_8N2 * 1000.0;
}

void Device::setFaultsLocked(const Faults& faults)
{
    if (faults.stopReading != faults_.stopReading) {
        fillPending_ = faults.stopReading;
        drainPending_ = !faults.stopReading;
        wake(); // the thread may be waiting on the pty with the old knob
    }
    if (faults_.holdOutput != faults.holdOutput || faults_.stuckOutput != faults.stuckOutput)
        wake(); // the thread may be waiting on the pty with the old knob; lowered, the held
                // bytes go out now
    faults_ = faults;
    replyCount_ = modemGetCount_ = modemSetCount_ = breakCount_ = tcsetattrCount_ = writeCount_ = 0;
    sentSinceFaults_ = 0;
}

// ---- host side ------------------------------------------------------------

int Device::hostOpen(int flags)
{
    const char* target = config_.kind == Kind::NotTerminal ? "/dev/null" : slave_.c_str();
    if (inheritedByFork()) {
        if (vanished_ || heldElsewhere_) {
            errno = vanished_ ? ENOENT : EBUSY;
            return -1;
        }
        return real::openat(AT_FDCWD, target, flags, 0);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (vanished_) {
        errno = ENOENT;
        return -1;
    }
    if (heldElsewhere_) {
        errno = EBUSY;
        return -1;
    }
    // The kernel refuses this open itself (EBUSY) while another descriptor
    // holds the terminal in exclusive mode and this process lacks
    // CAP_SYS_ADMIN, as it does for a real serial port.
    int fd = real::openat(AT_FDCWD, target, flags, 0);
    if (fd < 0)
        return -1;
    openedLocked(flags);
    return fd;
}

void Device::hostAdopt(int fd)
{
    std::lock_guard<std::mutex> lock(mu_);
    openedLocked(fcntl(fd, F_GETFL));
}

void Device::openedLocked(int flags)
{
    int64_t t = nowNs();
    if (hostOpens_++ == 0 && config_.kind != Kind::NotTerminal) {
        // Opening a port raises DTR and RTS, as the serial drivers do.
        struct termios tio;
        if (real::tcgetattr(keeper_, &tio) == 0 && cfgetospeed(&tio) != B0)
            lineChangeLocked(LINE_DTR | LINE_RTS, brk_, t, false);
    }
    Event e = blankEvent(Event::Kind::Open);
    e.timeNs = t;
    e.lines = e.linesBefore = lines_;
    e.breakOn = brk_;
    e.value = flags;
    logLocked(std::move(e));
}

int Device::queuedHostBytesLocked() const
{
    int pending = 0;
    if (vanished_ || master_ < 0 || real::ioctl(master_, FIONREAD, &pending) != 0)
        return 0;
    return pending;
}

int Device::queuedHostBytes()
{
    std::lock_guard<std::mutex> lock(mu_);
    return queuedHostBytesLocked();
}

void Device::settleQueued(int count)
{
    const int64_t end = nowNs() + 20 * MS;
    std::unique_lock<std::mutex> lock(mu_);
    while (!vanished_ && (faults_.stuckOutput || faults_.holdOutput || faults_.stopReading) &&
           queuedHostBytesLocked() < count && nowNs() < end) {
        lock.unlock();
        usleep(200);
        lock.lock();
    }
}

// The tty layer's close of a port's last descriptor waits up to the port's
// closing wait for the output still queued (an adapter that takes nothing:
// Faults::stuckOutput); a signal ends the wait.
void Device::closingWait()
{
    std::unique_lock<std::mutex> lock(mu_);
    if (hostOpens_ != 1 || !faults_.stuckOutput || serial_.closing_wait == 65535 /* NONE */)
        return;
    const int64_t end = nowNs() + static_cast<int64_t>(serial_.closing_wait) * 10 * MS;
    while (queuedHostBytesLocked() > 0 && faults_.stuckOutput && nowNs() < end) {
        lock.unlock();
        const struct timespec tick = {0, 1000000};
        const bool interrupted = ppoll(nullptr, 0, &tick, nullptr) < 0 && errno == EINTR;
        lock.lock();
        if (interrupted)
            return;
    }
}

void Device::hostClose(int fd, bool closed)
{
    if (!closed && !inheritedByFork())
        closingWait();
    if (!closed)
        real::close(fd);
    if (inheritedByFork())
        return;
    std::lock_guard<std::mutex> lock(mu_);
    int64_t t = nowNs();
    unsigned before = lines_;
    if (--hostOpens_ == 0 && keeper_ >= 0) {
        // Last close: HUPCL drops the modem lines; a break ends with the port.
        struct termios tio;
        bool hupcl = real::tcgetattr(keeper_, &tio) == 0 && (tio.c_cflag & HUPCL);
        lineChangeLocked(hupcl ? 0 : lines_, false, t, false);
        // A real port's terminal is released at its last close, and its
        // exclusive mode with it; the simulator's own descriptor keeps the
        // pty's terminal alive, so the mode is ended here.
        real::ioctl(keeper_, TIOCNXCL, nullptr);
    }
    if (hostOpens_ == 0)
        saveImageLocked();
    Event e = blankEvent(Event::Kind::Close);
    e.timeNs = t;
    e.linesBefore = before;
    e.lines = lines_;
    e.breakOn = brk_;
    logLocked(std::move(e));
    wake();
}

int Device::hostIoctl(int fd, unsigned long request, void* arg)
{
    if (config_.kind == Kind::NotTerminal)
        return real::ioctl(fd, request, arg);
    if (inheritedByFork())
        return inheritedIoctl(fd, request, arg);
    std::unique_lock<std::mutex> lock(mu_);
    int64_t t = nowNs();
    bool emulatorBreak = false; // tcsendbreak of QEMU's UART (DeviceConfig::heldBreak)
    switch (request) {
    case TIOCMGET: {
        counters_.modemGets++;
        if (vanished_ || faults_.failModemGet.fires(++modemGetCount_)) {
            errno = EIO;
            return -1;
        }
        *static_cast<int*>(arg) = static_cast<int>(lines_);
        return 0;
    }
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: {
        unsigned bits =
            static_cast<unsigned>(*static_cast<const int*>(arg)) & (LINE_RTS | LINE_DTR);
        unsigned next = request == TIOCMSET   ? bits
                        : request == TIOCMBIS ? (lines_ | bits)
                                              : (lines_ & ~bits);
        bool refused = vanished_ || faults_.failModemSet.fires(++modemSetCount_);
        Event e = blankEvent(Event::Kind::Modem);
        e.timeNs = t;
        e.linesBefore = lines_;
        e.lines = refused ? lines_ : next;
        e.value = static_cast<int>(next);
        e.breakOn = brk_;
        e.failed = refused;
        logLocked(std::move(e));
        if (refused) {
            errno = EIO;
            return -1;
        }
        lineChangeLocked(next, brk_, t);
        return 0;
    }
    case TCSBRK:  // argument 0: a break; any other: tcdrain
    case TCSBRKP: // tcsendbreak with a duration
        if (!config_.heldBreak || (request == TCSBRK && arg != nullptr))
            break;
        heldBreakOn_ = true;
        emulatorBreak = true;
        [[fallthrough]];
    case TIOCSBRK:
    case TIOCCBRK: {
        bool on = request != TIOCCBRK;
        if (on && !vanished_) {
            // The kernel first waits, with no time limit, until everything
            // written has gone out (the driver's queue, then the
            // transmitter's last character), and gives up with EINTR when a
            // signal arrives meanwhile. The emulator's break (QEMU's UART
            // held by a line that takes nothing) waits for the character
            // alone: QEMU makes the call in its main loop, and a wait
            // without end there would stop the whole guest.
            bool interrupted = false;
            for (bool queued = true; queued && !interrupted && !vanished_;) {
                queued = !emulatorBreak && queuedHostBytesLocked() > 0;
                const int64_t waitNs = queued ? 1000000 : static_cast<int64_t>(byteTimeNsLocked());
                lock.unlock();
                const struct timespec drain = {0, static_cast<long>(waitNs)};
                interrupted = ppoll(nullptr, 0, &drain, nullptr) < 0 && errno == EINTR;
                lock.lock();
            }
            if (interrupted) {
                heldBreakOn_ = false;
                errno = EINTR;
                return -1;
            }
        }
        bool refused = vanished_ || faults_.failBreak.fires(++breakCount_);
        Event e = blankEvent(on ? Event::Kind::BreakOn : Event::Kind::BreakOff);
        e.timeNs = t;
        e.lines = e.linesBefore = lines_;
        e.breakOn = refused ? brk_ : on;
        e.failed = refused;
        logLocked(std::move(e));
        if (refused) {
            errno = EIO;
            return -1;
        }
        lineChangeLocked(lines_, on, t);
        return 0;
    }
    case TIOCOUTQ: {
        if (vanished_) {
            errno = EIO;
            return -1;
        }
        *static_cast<int*>(arg) = queuedHostBytesLocked();
        return 0;
    }
    case TCFLSH: {
        lock.unlock();
        return hostTcflush(fd, static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    }
    case TIOCGSERIAL:
    case TIOCSSERIAL:
    case MACOS_IOSSDATALAT: return serialIoctlLocked(request, arg, t);
    default: break;
    }
    lock.unlock();
    return real::ioctl(fd, request, arg);
}

int Device::inheritedIoctl(int fd, unsigned long request, void* arg)
{
    switch (request) {
    case TIOCMGET: *static_cast<int*>(arg) = static_cast<int>(lines_); return 0;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCSBRK:
    case TIOCCBRK: return 0; // taken, but the parent's remote never hears it
    case TCFLSH: return real::tcflush(fd, static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    default: return real::ioctl(fd, request, arg);
    }
}

int Device::hostTcsetattr(int fd, int action, const struct termios* tio)
{
    if (inheritedByFork())
        return real::tcsetattr(fd, action, tio);
    std::lock_guard<std::mutex> lock(mu_);
    Event e = blankEvent(Event::Kind::Termios);
    e.timeNs = nowNs();
    e.lines = e.linesBefore = lines_;
    e.breakOn = brk_;
    e.value = action;
    int result;
    int saved = 0;
    if (heldBreakOn_) {
        // The guest cleared its line-control break bit (every line-control
        // write reaches the host as a tcsetattr).
        heldBreakOn_ = false;
        Event off = blankEvent(Event::Kind::BreakOff);
        off.timeNs = e.timeNs;
        off.lines = off.linesBefore = lines_;
        logLocked(std::move(off));
        lineChangeLocked(lines_, false, e.timeNs);
        e.breakOn = false;
    }
    if (config_.kind != Kind::NotTerminal &&
        (vanished_ || faults_.failTcsetattr.fires(++tcsetattrCount_))) {
        e.failed = true;
        saved = vanished_ ? EIO : faults_.tcsetattrErrno;
        result = -1;
    } else {
        result = real::tcsetattr(fd, action, tio);
        saved = errno;
        e.failed = result != 0;
    }
    real::tcgetattr(fd, &e.tio);
    logLocked(std::move(e));
    errno = saved;
    return result;
}

int Device::hostTcflush(int fd, int queue)
{
    if (inheritedByFork())
        return real::tcflush(fd, queue);
    std::lock_guard<std::mutex> lock(mu_);
    Event e = blankEvent(Event::Kind::Flush);
    e.timeNs = nowNs();
    e.lines = e.linesBefore = lines_;
    e.breakOn = brk_;
    e.value = queue;
    int result = real::tcflush(fd, queue);
    int saved = errno;
    e.failed = result != 0;
    if (result == 0 && queue != TCIFLUSH && faults_.stuckOutput && !vanished_)
        dropQueuedHostBytes(); // the driver's queue: the pty's flush leaves what the master holds
    logLocked(std::move(e));
    errno = saved;
    return result;
}

// TIOCGSERIAL, TIOCSSERIAL and the macOS receive latency, as the tty layer
// and a USB serial driver answer them: the tty layer refuses drivers without
// the calls (ENOTTY); a caller without CAP_SYS_ADMIN (the user a host runs
// as) may change only the flags of ASYNC_USR_MASK and must hand back the
// close delay and closing wait it was given (EPERM otherwise); the driver
// keeps the flags of ASYNC_FLAGS.
int Device::serialIoctlLocked(unsigned long request, void* arg, int64_t t)
{
    SerialCalls calls = config_.serialCalls;
    if (calls == SerialCalls::Default)
        calls = config_.adapter ? SerialCalls::Supported : SerialCalls::NoSuchCall;
    if (vanished_) {
        errno = EIO;
        return -1;
    }
    if (calls == SerialCalls::NoSuchCall || calls == SerialCalls::Invalid) {
        errno = calls == SerialCalls::Invalid ? EINVAL : ENOTTY;
        return -1;
    }
    if (request == TIOCGSERIAL) {
        *static_cast<struct serial_struct*>(arg) = serial_;
        return 0;
    }
    Event e =
        blankEvent(request == TIOCSSERIAL ? Event::Kind::SerialFlags : Event::Kind::DataLatency);
    e.timeNs = t;
    e.lines = e.linesBefore = lines_;
    e.breakOn = brk_;
    bool refused = calls == SerialCalls::SetRefused;
    if (request == TIOCSSERIAL) {
        const struct serial_struct& asked = *static_cast<const struct serial_struct*>(arg);
        e.value = asked.flags;
        refused = refused || ((asked.flags ^ serial_.flags) & ~SERIAL_USER_FLAGS) != 0 ||
                  asked.close_delay != serial_.close_delay ||
                  asked.closing_wait != serial_.closing_wait;
        if (!refused) {
            serial_.flags = asked.flags & SERIAL_FLAGS;
            serial_.custom_divisor = asked.custom_divisor;
            wake(); // the chip's timer may have changed
        }
    } else {
        e.value = static_cast<int>(*static_cast<const unsigned long*>(arg));
    }
    e.failed = refused;
    logLocked(std::move(e));
    if (refused) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

int Device::latencyTimerMsLocked() const
{
    if (!config_.adapter)
        return 0;
    return (serial_.flags & SERIAL_LOW_LATENCY) ? 1 : config_.latencyTimerMs;
}

size_t Device::hostWriteLimit(size_t count)
{
    if (inheritedByFork())
        return count;
    std::lock_guard<std::mutex> lock(mu_);
    if (!faults_.shortWrite.fires(++writeCount_))
        return count;
    return std::min(count, static_cast<size_t>(std::max(0, faults_.shortWriteTo)));
}

// ---- line changes and the sequences they make up -------------------------

// Only the host's own line actions make up sequences; the driver's changes at
// open and last close are recorded in the history but recognise nothing.
void Device::lineChangeLocked(unsigned lines, bool brk, int64_t t, bool hostAction)
{
    lines_ = lines;
    brk_ = brk;
    if (!appendLineState(history_, lines, brk, t)) // keeps the first entry: the log's time origin
        return;
    if (hostAction)
        recogniseLocked(t);
    if (hostAction && faults_.glitch && !vanished_) {
        const int64_t at = std::max(t, lastOutboundNs_);
        outbound_.push_back({at, 0x00});
        lastOutboundNs_ = at;
        wake();
    }
}

// The states that just ended, matched against every sequence's table.
void Device::recogniseLocked(int64_t t)
{
    if (const int code = sequenceEnding(history_))
        pushSequenceLocked(code, t);
}

void Device::pushSequenceLocked(int code, int64_t t)
{
    Event e = blankEvent(Event::Kind::Sequence);
    e.timeNs = t;
    e.lines = e.linesBefore = lines_;
    e.breakOn = brk_;
    e.value = code;
    logLocked(std::move(e));
    // The remote notices the lines at once, before bytes still on the wire.
    auto at = std::find_if(inbound_.begin(), inbound_.end(),
                           [&](const Inbound& i) { return i.atNs > t; });
    inbound_.insert(at, Inbound{t, code, 0});
    wake();
}

// ---- remote side ----------------------------------------------------------

ReplyFaults Device::takeReplyFaults()
{
    int n = ++replyCount_;
    ReplyFaults f;
    f.fail = faults_.failStatus.fires(n);
    f.corrupt = faults_.corruptCheck.fires(n);
    f.truncate = faults_.truncate.fires(n);
    f.delay = faults_.delay.fires(n);
    f.drop = faults_.drop.fires(n);
    f.pause = faults_.pause.fires(n);
    f.trickle = faults_.trickle.fires(n);
    f.extra = faults_.extra.fires(n);
    return f;
}

void Device::reply(const std::vector<uint8_t>& bytes, const ReplyFaults& f)
{
    std::vector<uint8_t> out = bytes;
    if (f.corrupt && !out.empty())
        out.back() ^= 0x01;
    if (f.truncate && out.size() > static_cast<size_t>(std::max(0, faults_.truncateTo)))
        out.resize(static_cast<size_t>(std::max(0, faults_.truncateTo)));
    counters_.replies++;
    int64_t t = nowNs();
    int64_t start = t + static_cast<int64_t>(config_.replyDelayUs) * 1000;
    if (f.delay)
        start += static_cast<int64_t>(faults_.delayMs) * MS;
    start = std::max(start, lastOutboundNs_);
    double byteNs = config_.pacing ? byteTimeNsLocked() : 0.0;
    for (size_t k = 0; k < out.size(); ++k) {
        int64_t at = start + static_cast<int64_t>(byteNs * static_cast<double>(k + 1));
        if (f.trickle)
            at += static_cast<int64_t>(faults_.trickleMs) * MS * static_cast<int64_t>(k);
        if (f.pause && k >= static_cast<size_t>(std::max(0, faults_.pauseAfterBytes)))
            at += static_cast<int64_t>(faults_.pauseMs) * MS;
        outbound_.push_back({at, out[k]});
        lastOutboundNs_ = at;
    }
    if (!f.extra)
        return;
    int64_t at = lastOutboundNs_ + static_cast<int64_t>(faults_.extraDelayMs) * MS;
    for (uint8_t b : faults_.extraBytes) {
        at += static_cast<int64_t>(byteNs);
        outbound_.push_back({at, b});
        lastOutboundNs_ = at;
    }
}

void Device::record(const Command& command)
{
    commands_.push_back(command);
}

void Device::saveImageLocked()
{
    if (imageFile_.empty() || !imageDirty_)
        return;
    // Written beside the file and renamed over it: a crash never leaves half an
    // image. The real libc calls, so that no hook runs under the device lock.
    std::string temporary = imageFile_ + ".tmp" + std::to_string(getpid());
    int fd =
        real::openat(AT_FDCWD, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < storage_.size()) {
        ssize_t n = real::write(fd, storage_.data() + done, storage_.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bool ok = real::close(fd) == 0 && done == storage_.size();
    if (ok && std::rename(temporary.c_str(), imageFile_.c_str()) == 0)
        imageDirty_ = false;
    else
        std::remove(temporary.c_str());
}

void Device::hangUpLocked()
{
    if (vanished_)
        return;
    // The pty stays until the host has read what had already arrived; the
    // thread then closes it (see run), and the hooks fail reads and writes.
    vanished_ = true;
    hangUpNs_ = nowNs();
    inbound_.clear();
    outbound_.clear();
    chip_.clear();
    Event e = blankEvent(Event::Kind::HangUp);
    e.timeNs = nowNs();
    e.lines = e.linesBefore = lines_;
    e.breakOn = brk_;
    logLocked(std::move(e));
    idleCv_.notify_all();
    wake(); // the thread may be waiting with no deadline: let it close the pty
}

bool Device::idleLocked() const
{
    if (vanished_ || master_ < 0)
        return true;
    if (busy_ || !inbound_.empty() || !outbound_.empty() || !chip_.empty())
        return false;
    struct pollfd p {
        master_, POLLIN, 0
    };
    return ::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN);
}

void Device::takeInHostBytes(const uint8_t* bytes, size_t count, int64_t t)
{
    struct termios tio;
    bool heard = real::tcgetattr(master_, &tio) == 0 && framingHeard(tio);
    Event e = blankEvent(Event::Kind::HostBytes);
    e.timeNs = t;
    e.lines = e.linesBefore = lines_;
    e.breakOn = brk_;
    e.garbled = !heard;
    e.bytes.assign(bytes, bytes + count);
    logLocked(std::move(e));
    counters_.bytesFromHost += count;
    if (!heard)
        return; // wrong speed or framing: the remote hears nothing it can decode
    double byteNs = config_.pacing ? byteTimeUs(tio) * 1000.0 : 0.0;
    for (size_t k = 0; k < count; ++k) {
        // A byte reaches the remote one character time after the line is free.
        int64_t at = std::max(lastArrivalNs_, t) + static_cast<int64_t>(byteNs);
        lastArrivalNs_ = at;
        inbound_.push_back({at, 0, bytes[k]});
    }
}

void Device::serviceLocked(int64_t t)
{
    const int64_t idleEnd = idleHangUpAtLocked();
    if (idleEnd >= 0 && t >= idleEnd && inbound_.empty() && outbound_.empty() && chip_.empty())
        hangUpLocked();
    while (!inbound_.empty() && inbound_.front().atNs <= t && !vanished_) {
        Inbound in = inbound_.front();
        inbound_.pop_front();
        if (!remote_)
            continue;
        if (in.sequence)
            remote_->sequence(in.sequence);
        else
            remote_->heard(in.byte, in.atNs);
    }
    if (vanished_)
        return;
    if (outbound_.empty() || outbound_.front().atNs > t) {
        if (config_.adapter)
            chipExpireLocked(t);
        return;
    }
    std::vector<Outbound> due;
    while (!outbound_.empty() && outbound_.front().atNs <= t) {
        if (faults_.vanishAfterBytes >= 0 && sentSinceFaults_ >= faults_.vanishAfterBytes)
            break;
        due.push_back(outbound_.front());
        outbound_.pop_front();
        sentSinceFaults_++;
    }
    if (!due.empty()) {
        Event e = blankEvent(Event::Kind::RemoteBytes);
        e.timeNs = std::max(due.front().atNs, t);
        e.lines = e.linesBefore = lines_;
        e.breakOn = brk_;
        for (const Outbound& o : due)
            e.bytes.push_back(o.byte);
        counters_.bytesToHost += due.size();
        if (!config_.adapter) {
            ssize_t n = real::write(master_, e.bytes.data(), e.bytes.size());
            (void)n;
        }
        logLocked(std::move(e));
    }
    if (config_.adapter) {
        for (const Outbound& o : due)
            chipReceiveLocked(o.byte, o.atNs);
        chipExpireLocked(t);
    }
    if (faults_.vanishAfterBytes >= 0 && sentSinceFaults_ >= faults_.vanishAfterBytes &&
        !outbound_.empty())
        hangUpLocked();
}

// ---- the adapter's chip ---------------------------------------------------

void Device::chipReceiveLocked(uint8_t byte, int64_t atNs)
{
    chipExpireLocked(atNs); // the timer ran out before this byte came
    chip_.push_back(byte);
    if (chip_.size() >= static_cast<size_t>(ADAPTER_PACKET_BYTES))
        chipSendLocked(atNs);
}

// The timer's expiries up to `t`: the first sends what the chip holds, the
// others (with nothing to send) only restart the timer.
void Device::chipExpireLocked(int64_t t)
{
    const int64_t period = static_cast<int64_t>(latencyTimerMsLocked()) * MS;
    if (period <= 0 || t < lastPacketNs_ + period)
        return;
    if (!chip_.empty())
        chipSendLocked(lastPacketNs_ + period);
    if (t >= lastPacketNs_ + period)
        lastPacketNs_ += (t - lastPacketNs_) / period * period;
}

void Device::chipSendLocked(int64_t atNs)
{
    lastPacketNs_ = atNs;
    if (chip_.empty())
        return;
    ssize_t n = real::write(master_, chip_.data(), chip_.size());
    (void)n;
    Event e = blankEvent(Event::Kind::UsbPacket);
    e.timeNs = atNs;
    e.lines = e.linesBefore = lines_;
    e.breakOn = brk_;
    e.bytes = std::move(chip_);
    chip_.clear();
    logLocked(std::move(e));
}

// Fills the pty's queue towards the remote until the kernel takes no more,
// through the simulator's own descriptor of the slave (non-blocking for the
// fill). Only the device thread reads the master, so none of it is heard.
// The kernel moves queued bytes on to the master's line discipline a moment
// after they were written, which makes room again, and a pty stops reporting
// POLLOUT well before its writes stop: the fill goes on until writes have
// been refused for 20 ms (1 s at most).
void Device::fillOutputQueue()
{
    const int flags = ::fcntl(keeper_, F_GETFL);
    ::fcntl(keeper_, F_SETFL, flags | O_NONBLOCK);
    const uint8_t filler[256] = {};
    const int64_t limit = nowNs() + 1000 * MS;
    for (int64_t lastTaken = nowNs(); nowNs() - lastTaken < 20 * MS && nowNs() < limit;) {
        if (real::write(keeper_, filler, sizeof filler) > 0)
            lastTaken = nowNs();
        else
            usleep(1000);
    }
    ::fcntl(keeper_, F_SETFL, flags);
}

// Reads and drops whatever waits on the master, until nothing more has come
// for 20 ms (queued bytes reach the master a moment late).
void Device::dropQueuedHostBytes()
{
    uint8_t scrap[4096];
    struct pollfd p {
        master_, POLLIN, 0
    };
    while (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN) &&
           real::read(master_, scrap, sizeof scrap) > 0) {}
}

void Device::run()
{
    prctl(PR_SET_TIMERSLACK, 1UL); // byte-time deadlines need wake-ups to the microsecond
    uint8_t buffer[4096];
    while (!stopping_) {
        int64_t deadline = -1;
        bool reading = true;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!inbound_.empty())
                deadline = inbound_.front().atNs;
            if (!outbound_.empty() && (deadline < 0 || outbound_.front().atNs < deadline))
                deadline = outbound_.front().atNs;
            if (!chip_.empty()) {
                const int64_t expiry =
                    lastPacketNs_ + static_cast<int64_t>(latencyTimerMsLocked()) * MS;
                if (deadline < 0 || expiry < deadline)
                    deadline = expiry;
            }
            const int64_t idleEnd = idleHangUpAtLocked();
            if (idleEnd >= 0 && (deadline < 0 || idleEnd < deadline))
                deadline = idleEnd;
            if (!vanished_ && fillPending_)
                fillOutputQueue();
            if (!vanished_ && drainPending_)
                dropQueuedHostBytes();
            if (fillPending_ || drainPending_)
                idleCv_.notify_all();
            fillPending_ = drainPending_ = false;
            reading = !faults_.stopReading && !faults_.holdOutput && !faults_.stuckOutput;
            if (idleLocked())
                idleCv_.notify_all();
        }
        struct pollfd fds[2] = {{wakeFd_, POLLIN, 0},
                                {vanished_ || !reading ? -1 : master_, POLLIN, 0}};
        struct timespec timeout;
        struct timespec* tp = nullptr;
        if (deadline >= 0) {
            int64_t wait = std::max<int64_t>(0, deadline - nowNs());
            timeout.tv_sec = wait / 1000000000;
            timeout.tv_nsec = wait % 1000000000;
            tp = &timeout;
        }
        if (vanished_) {
            std::lock_guard<std::mutex> lock(mu_);
            int pending = 0;
            // Bytes written just before the hang-up reach the slave side a moment later.
            bool settled = nowNs() - hangUpNs_ > 20 * MS;
            if (keeper_ >= 0 && settled &&
                (real::ioctl(keeper_, FIONREAD, &pending) != 0 || pending == 0)) {
                real::close(master_);
                real::close(keeper_);
                master_ = keeper_ = -1;
            }
            if (master_ >= 0) {
                timeout = {0, 1000000};
                tp = &timeout;
            }
        }
        int ready = ppoll(fds, 2, tp, nullptr);
        if (ready < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t n = real::read(wakeFd_, &count, sizeof count);
            (void)n;
        }
        bool held = false;
        if (fds[1].revents & POLLIN) {
            // a knob that stops the reading may have come during the wait
            std::lock_guard<std::mutex> lock(mu_);
            held = faults_.stopReading || faults_.holdOutput || faults_.stuckOutput;
        }
        if ((fds[1].revents & POLLIN) && !held) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                busy_ = true;
            }
            ssize_t n = real::read(master_, buffer, sizeof buffer);
            int64_t t = nowNs();
            std::lock_guard<std::mutex> lock(mu_);
            busy_ = false;
            idleCv_.notify_all();
            if (n > 0 && !vanished_)
                takeInHostBytes(buffer, static_cast<size_t>(n), t);
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            usleep(1000); // no slave side at the moment
        }
        std::lock_guard<std::mutex> lock(mu_);
        serviceLocked(nowNs());
    }
}

} // namespace vserial

/* Preloaded into qemu-system-aarch64 before the virtual serial line: gives
 * the host side of the guest's PL011 the line state a real PL011's pins
 * would give it. QEMU's PL011 model passes only the data bytes (and one
 * fixed break each time the guest sets the break bit); its register writes
 * reach the host only as trace events. QEMU writes those ("-trace
 * enable=pl011_write -D PATH") to the log file PATH, which this library
 * makes a stream of its own: each event is applied to the line on QEMU's
 * own thread, before the guest's next register access, so the line state
 * and the data keep the guest's order.
 *
 *   QX5K_PL011_LOG   the log path given to -D (nothing of it is written)
 *   QX5K_PL011_PORT  the host path of the PL011's chardev (serial,path=...)
 *
 * Applied: the divisors and the line control (speed, word length, parity,
 * stop bits) as tcsetattr, the break bit as TIOCSBRK/TIOCCBRK (QEMU's own
 * fixed break is dropped), DTR and RTS of the control register as
 * TIOCMSET. */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum : unsigned {
    IBRD = 0x24,
    FBRD = 0x28,
    LCR_H = 0x2C,
    CR = 0x30,
    LCR_BRK = 1u << 0,
    LCR_PEN = 1u << 1,
    LCR_EPS = 1u << 2,
    LCR_STP2 = 1u << 3,
    CR_DTR = 1u << 10,
    CR_RTS = 1u << 11,
};
constexpr double UART_CLOCK_HZ = 24000000.0; // the virt machine's apb-pclk

struct State {
    int fd = -1;
    unsigned ibrd = 0, fbrd = 0, lcr = 0, cr = 0;
    bool lcrSeen = false, crSeen = false;
    std::string pending; // a trace line not yet ended
};
State state;

const char* env(const char* name)
{
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

template <typename F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

speed_t nearestSpeed(double baud)
{
    static const struct {
        double rate;
        speed_t code;
    } table[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
                 {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
                 {230400, B230400}, {460800, B460800}, {921600, B921600}};
    speed_t best = B9600;
    double bestError = 1e18;
    for (const auto& t : table) {
        const double error = baud > t.rate ? baud - t.rate : t.rate - baud;
        if (error < bestError) {
            bestError = error;
            best = t.code;
        }
    }
    return best;
}

void applyFrame()
{
    termios tio{};
    if (state.fd < 0 || tcgetattr(state.fd, &tio) != 0)
        return;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CMSPAR);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= sizes[(state.lcr >> 5) & 3];
    if (state.lcr & LCR_PEN)
        tio.c_cflag |= PARENB | ((state.lcr & LCR_EPS) ? 0 : PARODD);
    if (state.lcr & LCR_STP2)
        tio.c_cflag |= CSTOPB;
    const double divisor = state.ibrd + state.fbrd / 64.0;
    if (divisor > 0) {
        const speed_t s = nearestSpeed(UART_CLOCK_HZ / (16.0 * divisor));
        cfsetispeed(&tio, s);
        cfsetospeed(&tio, s);
    }
    tcsetattr(state.fd, TCSANOW, &tio);
}

void applyModem()
{
    int lines = 0;
    if (state.fd < 0 || ioctl(state.fd, TIOCMGET, &lines) != 0)
        return;
    lines &= ~(TIOCM_DTR | TIOCM_RTS);
    if (state.cr & CR_DTR)
        lines |= TIOCM_DTR;
    if (state.cr & CR_RTS)
        lines |= TIOCM_RTS;
    ioctl(state.fd, TIOCMSET, &lines);
}

/* One register write of the guest. The line control latches the divisors,
 * as on the real part. */
void registerWrite(unsigned addr, unsigned value)
{
    switch (addr) {
    case IBRD: state.ibrd = value & 0xFFFF; break;
    case FBRD: state.fbrd = value & 0x3F; break;
    case LCR_H: {
        const bool breakWas = state.lcrSeen && (state.lcr & LCR_BRK);
        state.lcr = value;
        state.lcrSeen = true;
        applyFrame();
        const bool breakNow = value & LCR_BRK;
        if (state.fd >= 0 && breakNow != breakWas)
            ioctl(state.fd, breakNow ? TIOCSBRK : TIOCCBRK);
        break;
    }
    case CR: {
        const bool changed = !state.crSeen || ((state.cr ^ value) & (CR_DTR | CR_RTS));
        state.cr = value;
        state.crSeen = true;
        if (changed)
            applyModem();
        break;
    }
    default: break;
    }
}

void traceLine(const std::string& line)
{
    unsigned addr = 0, value = 0;
    if (std::sscanf(line.c_str(), "pl011_write addr 0x%x value 0x%x", &addr, &value) == 2)
        registerWrite(addr, value);
}

ssize_t logWrite(void*, const char* data, size_t size)
{
    state.pending.append(data, size);
    size_t end;
    while ((end = state.pending.find('\n')) != std::string::npos) {
        traceLine(state.pending.substr(0, end));
        state.pending.erase(0, end + 1);
    }
    return static_cast<ssize_t>(size);
}

bool isPort(const char* path)
{
    const char* port = env("QX5K_PL011_PORT");
    return path && port && std::strcmp(path, port) == 0;
}

int openAndNote(int (*real)(const char*, int, ...), const char* path, int flags, mode_t mode)
{
    const int fd = real(path, flags, mode);
    if (fd >= 0 && isPort(path))
        state.fd = fd;
    return fd;
}

} // namespace

extern "C" __attribute__((visibility("default"))) FILE* fopen(const char* path, const char* mode)
{
    static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
    const char* log = env("QX5K_PL011_LOG");
    if (path && log && std::strcmp(path, log) == 0) {
        cookie_io_functions_t io{};
        io.write = logWrite;
        FILE* f = fopencookie(nullptr, "w", io);
        if (f)
            setvbuf(f, nullptr, _IOLBF, 0);
        return f;
    }
    return real(path, mode);
}

extern "C" __attribute__((visibility("default"))) FILE* fopen64(const char* path, const char* mode)
{
    return fopen(path, mode);
}

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...)
{
    static auto real = next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return openAndNote(real, path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int open64(const char* path, int flags, ...)
{
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return openAndNote(real, path, flags, mode);
}

/* QEMU's fixed break for each setting of the break bit: the bit itself is
 * applied above, for as long as the guest holds it. */
extern "C" __attribute__((visibility("default"))) int tcsendbreak(int fd, int duration)
{
    static auto real = next<int (*)(int, int)>("tcsendbreak");
    if (fd >= 0 && fd == state.fd)
        return 0;
    return real(fd, duration);
}

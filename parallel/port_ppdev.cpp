/* The port through the kernel's parallel-port device: /dev/parportN is found
 * by the base address the kernel lists for it, claimed for the whole time
 * the port is granted, and every data write and status read is one ioctl.
 * Only those two registers are reached; nothing else of the port is touched. */
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "port_ppdev.h"

namespace {

enum {
    DEVICE_COUNT = PARPORT_MAX, // /dev/parport0 to /dev/parport15
    REGISTERS = 2,              // data and status
    CLAIM_TIMEOUT_MS = 1000,    // how long another client may keep the port
    CLAIM_TICK_MS = 20,         // a lost wake-up of the claim timer costs this
    EINTR_TRIES = 8,
    LINE_HIGH = 0x00,     // status with BUSY low reads as the data line high
    INTERFACE_OFF = 0x07, // data register: clock and data released, interface disabled
};

struct Claim {
    int base = 0;
    int fd = -1;
    bool faulted = false;
    int number = -1; // N of /dev/parportN
};

Claim claims[DEVICE_COUNT];

bool ioctlByte(int fd, unsigned long request, unsigned char* byte)
{
    for (int tries = 0; tries < EINTR_TRIES; ++tries) {
        if (ioctl(fd, request, byte) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
    return false;
}

/* After a failed or refused access the transfer is lost: the interface is
 * switched off, as after any failed transfer, if the device still takes a
 * write, and nothing more is sent until the claim is released. */
void fault(Claim& c)
{
    c.faulted = true;
    unsigned char off = INTERFACE_OFF;
    ioctlByte(c.fd, PPWDATA, &off);
}

Claim* claimAt(int base)
{
    for (Claim& c : claims)
        if (c.fd >= 0 && c.base == base)
            return &c;
    return nullptr;
}

Claim* claimServing(int port)
{
    for (Claim& c : claims)
        if (c.fd >= 0 && port >= c.base && port < c.base + REGISTERS)
            return &c;
    return nullptr;
}

/* The kernel lists each port's base address (decimal) as the first number of
 * /proc/sys/dev/parport/parportN/base-addr, followed by its upper range. */
bool listedAt(int number, int base)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/sys/dev/parport/parport%d/base-addr", number);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[64];
    ssize_t got;
    do
        got = read(fd, text, sizeof text - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    char* end = nullptr;
    errno = 0;
    const unsigned long listed = std::strtoul(text, &end, 10);
    return end != text && errno == 0 && listed == static_cast<unsigned long>(base);
}

int openDevice(int number)
{
    char path[32];
    std::snprintf(path, sizeof path, "/dev/parport%d", number);
    int fd;
    do
        fd = open(path, O_RDWR | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

uint64_t nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void onClaimTick(int) {}

/* The timer call below is the kernel's with its native time layout. */
static_assert(sizeof(itimerspec) == 4 * sizeof(long), "itimerspec is not the kernel's");

/* PPCLAIM of a port that another client holds sleeps in the kernel until
 * that client releases it; only a signal ends the sleep early (EINTR). So
 * while a claim is tried, a timer sends this thread a real-time signal
 * every CLAIM_TICK_MS; the signal is one the process leaves at its default
 * action, given a do-nothing handler for that time and its old action back
 * after. A tick that comes before the ioctl sleeps is lost, the next one
 * ends it. The timer and the thread id are the kernel's own calls, so the
 * library asks no more of the C library than the rest of it does (timer
 * functions moved into libc only lately). sigprocmask acts on the calling
 * thread on Linux. */
class ClaimTicks {
  public:
    ClaimTicks()
    {
        for (int s = SIGRTMAX; s >= SIGRTMIN && signal_ == 0; --s) {
            struct sigaction now {};
            if (sigaction(s, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
                now.sa_handler == SIG_DFL)
                signal_ = s;
        }
        if (signal_ == 0)
            return;
        struct sigaction tick {};
        tick.sa_handler = onClaimTick;
        sigemptyset(&tick.sa_mask);
        tick.sa_flags = 0; /* no SA_RESTART: the claim must return */
        sigaction(signal_, &tick, &savedAction_);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal_);
        sigprocmask(SIG_UNBLOCK, &only, &savedMask_);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = signal_;
        event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid)); /* the claimer */
        if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer_) != 0) {
            restore();
            return;
        }
        itimerspec every{};
        every.it_value.tv_nsec = CLAIM_TICK_MS * 1000000L;
        every.it_interval = every.it_value;
        syscall(SYS_timer_settime, timer_, 0, &every, nullptr);
        armed_ = true;
    }
    ~ClaimTicks()
    {
        if (armed_)
            syscall(SYS_timer_delete, timer_); /* a tick already sent has been taken by now */
        restore();
    }
    ClaimTicks(const ClaimTicks&) = delete;
    ClaimTicks& operator=(const ClaimTicks&) = delete;

    bool armed() const
    {
        return armed_;
    }

  private:
    void restore()
    {
        if (signal_ == 0)
            return;
        sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
        sigaction(signal_, &savedAction_, nullptr);
        signal_ = 0;
    }

    int signal_ = 0;
    bool armed_ = false;
    int timer_ = -1; // the kernel's timer id
    struct sigaction savedAction_ {};
    sigset_t savedMask_{};
};

/* Opens device `number` and claims its port before the deadline; the open
 * descriptor, or -1. An interrupted claim leaves the descriptor waiting in
 * the kernel's queue for the port, so it is closed (which takes it out) and
 * the claim is tried afresh on a new one while time is left. */
int claimDevice(int number)
{
    const uint64_t deadline = nowMs() + CLAIM_TIMEOUT_MS;
    ClaimTicks ticks;
    for (;;) {
        const int fd = openDevice(number);
        if (fd < 0)
            return -1;
        /* Without a timer for the claim, only an exclusive claim is safe:
         * it is refused at once when any other client is registered. */
        if (!ticks.armed() && ioctl(fd, PPEXCL) != 0) {
            close(fd);
            return -1;
        }
        if (ioctl(fd, PPCLAIM) == 0)
            return fd;
        const int error = errno;
        close(fd);
        if (error != EINTR || nowMs() >= deadline)
            return -1;
    }
}

} // namespace

bool ppdev_claim(int base)
{
    if (const Claim* held = claimAt(base)) {
        if (!held->faulted)
            return true;
        ppdev_release(base); /* an access failed on it: claim the port afresh */
    }
    Claim* slot = nullptr;
    for (Claim& c : claims)
        if (c.fd < 0 && slot == nullptr)
            slot = &c;
    if (slot == nullptr)
        return false;
    for (int number = 0; number < DEVICE_COUNT; ++number) {
        if (!listedAt(number, base))
            continue;
        const int fd = claimDevice(number);
        if (fd < 0)
            return false;
        *slot = Claim{base, fd, false, number};
        return true;
    }
    return false;
}

bool ppdev_serves(int port)
{
    return claimServing(port) != nullptr;
}

int ppdev_inportb(int port)
{
    Claim* c = claimServing(port);
    if (c == nullptr || c->faulted)
        return LINE_HIGH;
    unsigned char status = 0;
    /* only the status register is ever read */
    if (port == c->base + 1 && ioctlByte(c->fd, PPRSTATUS, &status))
        return status;
    fault(*c);
    return LINE_HIGH;
}

void ppdev_outportb(int port, int value)
{
    Claim* c = claimServing(port);
    if (c == nullptr || c->faulted)
        return;
    unsigned char data = static_cast<unsigned char>(value);
    /* only the data register is ever written */
    if (port != c->base || !ioctlByte(c->fd, PPWDATA, &data))
        fault(*c);
}

/* A port that went away under its clients (its driver let go of it) still
 * answers every request, through operations that do nothing and read 0, so
 * nothing fails: only the kernel's listing of the port, gone with it, tells. */
bool ppdev_faulted(int base)
{
    Claim* c = claimAt(base);
    if (c != nullptr && !c->faulted && !listedAt(c->number, base))
        c->faulted = true;
    return c != nullptr && c->faulted;
}

void ppdev_release(int base)
{
    Claim* c = claimAt(base);
    if (c == nullptr)
        return;
    ioctl(c->fd, PPRELEASE);
    close(c->fd);
    *c = Claim{};
}

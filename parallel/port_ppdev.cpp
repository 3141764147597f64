/* The port through the kernel's parallel-port device: /dev/parportN is found
 * by the base address the kernel lists for it when the port is granted, and
 * opened and claimed for each call that drives the bus, from before its
 * first access to after its last; closing the device ends the claim. Every
 * data write and status read is one ioctl. Only those two registers are
 * reached; nothing else of the port is touched.
 *
 * What the kernel's driver (drivers/char/ppdev.c) does that shapes this:
 * one mutex serialises every ioctl of every /dev/parportN, and a PPCLAIM of
 * a port another client holds sleeps inside it until that client lets go or
 * a signal ends the sleep, so while such a claim waits, every other ioctl,
 * PPRELEASE included, waits for it without a way out. A close releases the
 * claim without that mutex, so the claim is ended by closing the device,
 * never by PPRELEASE. An interrupted claim leaves the device queued for the
 * port, so that descriptor is closed too. And since a claim asleep in that
 * mutex stops every other program's ioctls, the holder's included, the
 * claim is not tried while the kernel lists another device as holding the
 * port (drivers/parport/procfs.c, devices/active): that is looked at again
 * every ACTIVE_POLL_MS until the port is free or the bound has passed. A
 * claim that sleeps all the same (another program took the port just
 * before it, or the kernel lists no holder) is stopped after
 * CLAIM_SLEEP_MS, and tried afresh on a new descriptor CLAIM_SLEEP_MS later
 * (the holder it stalled goes on meanwhile) while time is left. */
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "port_ppdev.h"

namespace {

enum {
    DEVICE_COUNT = PARPORT_MAX, // /dev/parport0 to /dev/parport15
    REGISTERS = 2,              // data and status
    CLAIM_TIMEOUT_MS = 1000,    // how long another client may keep the port
    STOP_AGAIN_MS = 20,         // a stop that came before the claim slept is sent again
    ACTIVE_POLL_MS = 2,         // how often a held port is looked at again
    CLAIM_SLEEP_MS = 50,        // a claim asleep in the kernel's ioctl mutex is stopped after
                                // this, so a holder it blocks is not stalled longer
    EINTR_TRIES = 8,
    LINE_HIGH = 0x00,     // status with BUSY low reads as the data line high
    INTERFACE_OFF = 0x07, // data register: clock and data released, interface disabled
    CLAIMER_STACK = 256 * 1024,
    CLAIMER_STOP = SIGUSR1, // the claimer's own; the host's handlers are not shared
};

/* A port granted through the device: its device number, and whether an
 * access has failed since the grant. */
struct Grant {
    int base = 0;
    bool faulted = false;
};

Grant grants[DEVICE_COUNT]; // by device number; base 0: none

/* The claim of the call in progress. */
struct Held {
    int number = -1;
    int fd = -1;
    int depth = 0; // nested claims of one call
};

Held held;

/* The descriptor of the claim being made (claimDevice), until the call
 * holds it: a child forked meanwhile closes its copy too. */
int claiming = -1;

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

int grantedAt(int base)
{
    for (int n = 0; n < DEVICE_COUNT; ++n)
        if (grants[n].base == base)
            return n;
    return -1;
}

int grantServing(int port)
{
    for (int n = 0; n < DEVICE_COUNT; ++n)
        if (grants[n].base != 0 && port >= grants[n].base && port < grants[n].base + REGISTERS)
            return n;
    return -1;
}

/* The claimed descriptor when `port` is one of its registers, else -1. */
int heldServing(int port)
{
    const int n = grantServing(port);
    return n >= 0 && n == held.number ? held.fd : -1;
}

/* After a failed or refused access the transfer is lost: the interface is
 * switched off, as after any failed transfer, if the device still takes a
 * write, and nothing more is sent until the port is granted afresh. */
void fault(int number)
{
    grants[number].faulted = true;
    unsigned char off = INTERFACE_OFF;
    if (held.number == number)
        ioctlByte(held.fd, PPWDATA, &off);
}

/* The start of the kernel's entry /proc/sys/dev/parport/parportN/`entry`
 * as text ending in a null; false when it cannot be read or is empty. */
bool readPortEntry(int number, const char* entry, char* text, size_t size)
{
    char path[80];
    std::snprintf(path, sizeof path, "/proc/sys/dev/parport/parport%d/%s", number, entry);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t got;
    do
        got = read(fd, text, size - 1);
    while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    return true;
}

/* The kernel lists each port's base address (decimal) as the first number of
 * /proc/sys/dev/parport/parportN/base-addr, followed by its upper range. */
bool listedAt(int number, int base)
{
    char text[64];
    if (!readPortEntry(number, "base-addr", text, sizeof text))
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long listed = std::strtoul(text, &end, 10);
    return end != text && errno == 0 && listed == static_cast<unsigned long>(base);
}

/* Whether the kernel lists another device as holding port `number` now:
 * /proc/sys/dev/parport/parportN/devices/active holds its name, or "none".
 * Without that entry the port is not known to be held. */
bool heldByAnother(int number)
{
    char text[32];
    if (!readPortEntry(number, "devices/active", text, sizeof text))
        return false;
    return std::strncmp(text, "none\n", 5) != 0 && text[0] != '\n';
}

void pauseMs(unsigned int ms)
{
    const timespec pause{0, static_cast<long>(ms) * 1000000L};
    nanosleep(&pause, nullptr); /* an interrupted pause only looks again sooner */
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

/* PPCLAIM of a port another client holds sleeps in the kernel, and only a
 * signal ends that sleep early. So the claim is made by a claimer: a
 * process of our own that shares this one's memory and descriptors (clone
 * with CLONE_VM | CLONE_FILES) but has its own signal handlers and its own
 * signals. The calling thread waits for it on the kernel's exit notice
 * (CLONE_CHILD_CLEARTID, a futex) for CLAIM_TIMEOUT_MS; a claim still asleep
 * then is stopped with CLAIMER_STOP, sent to the claimer alone, whose only
 * handler for it is its own. No signal of the host's is used, blocked,
 * unblocked or given a handler, and the claimer, a clone child that
 * signals no one at its exit, is invisible to the host's waits for its own
 * children. The claimer calls nothing but sigaction, sigprocmask and the
 * ioctl; it reports only whether the claim succeeded. */
struct Claimer {
    int fd = -1;
    int claimed = 0;
    int running = 0; // cleared by the kernel when the claimer has ended
};

Claimer claimer;
alignas(64) unsigned char claimerStack[CLAIMER_STACK];

void onClaimerStop(int) {}

int claimerMain(void* arg)
{
    Claimer* c = static_cast<Claimer*>(arg);
    struct sigaction stop {};
    stop.sa_handler = onClaimerStop;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = 0; /* no SA_RESTART: the claim must return */
    sigaction(CLAIMER_STOP, &stop, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, CLAIMER_STOP);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    const int claimed = ioctl(c->fd, PPCLAIM) == 0;
    __atomic_store_n(&c->claimed, claimed, __ATOMIC_RELEASE);
    return 0;
}

/* The kernel's relative timeout for futex(2): two longs on both x86 ABIs. */
struct FutexTimeout {
    long seconds;
    long nanoseconds;
};

void waitWhileRunning(const int* word, uint64_t ms)
{
    const FutexTimeout timeout{static_cast<long>(ms / 1000),
                               static_cast<long>(ms % 1000) * 1000000L};
    syscall(SYS_futex, word, FUTEX_WAIT, 1, &timeout, nullptr, 0);
}

enum class Claimed { YES, REFUSED, STOPPED, NO_CLAIMER };

Claimed claimWithin(int fd, uint64_t deadline)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(claimerStack, sizeof claimerStack);
#endif
    claimer.fd = fd;
    claimer.claimed = 0;
    __atomic_store_n(&claimer.running, 1, __ATOMIC_RELEASE);
    /* The claimer starts with every signal blocked; it unblocks its own
     * stop signal once its handler is in place. The calling thread's
     * signals are held back for the few instructions of the clone only. */
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t pid = clone(claimerMain, claimerStack + sizeof claimerStack,
                            CLONE_VM | CLONE_FILES | CLONE_CHILD_CLEARTID, &claimer, nullptr,
                            nullptr, &claimer.running);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        claimer.running = 0;
        return Claimed::NO_CLAIMER;
    }
    bool stopped = false;
    while (__atomic_load_n(&claimer.running, __ATOMIC_ACQUIRE) != 0) {
        const uint64_t now = nowMs();
        if (now < deadline) {
            waitWhileRunning(&claimer.running, deadline - now);
            continue;
        }
        /* Ends a claim asleep in the kernel; one that is waiting for the
         * kernel's ioctl mutex (another program's claim sleeps in it) ends
         * only when that mutex is free. */
        kill(pid, CLAIMER_STOP);
        stopped = true;
        waitWhileRunning(&claimer.running, STOP_AGAIN_MS);
    }
    int status = 0;
    while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {}
    if (__atomic_load_n(&claimer.claimed, __ATOMIC_ACQUIRE))
        return Claimed::YES;
    return stopped ? Claimed::STOPPED : Claimed::REFUSED;
}

/* Opens device `number` and claims its port within the bound; the open
 * descriptor, or -1 with nothing open. */
int claimDevice(int number)
{
    const uint64_t deadline = nowMs() + CLAIM_TIMEOUT_MS;
    for (;;) {
        while (heldByAnother(number)) {
            if (nowMs() >= deadline)
                return -1;
            pauseMs(ACTIVE_POLL_MS);
        }
        const int fd = openDevice(number);
        if (fd < 0)
            return -1;
        claiming = fd;
        const uint64_t now = nowMs();
        const uint64_t sleepUntil =
            now + CLAIM_SLEEP_MS < deadline ? now + CLAIM_SLEEP_MS : deadline;
        const Claimed claimed = claimWithin(fd, sleepUntil);
        if (claimed == Claimed::YES)
            return fd;
        /* Without a claimer only an exclusive claim is safe: it is refused
         * at once when any other client is registered, and never sleeps. */
        if (claimed == Claimed::NO_CLAIMER && ioctl(fd, PPEXCL) == 0 && ioctl(fd, PPCLAIM) == 0)
            return fd;
        claiming = -1;
        close(fd); /* an interrupted claim stays queued on this descriptor */
        if (claimed != Claimed::STOPPED || nowMs() >= deadline)
            return -1;
        /* the holder, stalled while the claim slept, goes on meanwhile */
        const uint64_t left = deadline - nowMs();
        pauseMs(static_cast<unsigned int>(
            left < uint64_t{CLAIM_SLEEP_MS} ? left : uint64_t{CLAIM_SLEEP_MS}));
    }
}

/* A child forked while another thread was inside a call has a copy of that
 * call's claim, but not the thread: it forgets the claim (its copy of the
 * descriptor is closed, the parent's claim stays the parent's), so its own
 * calls claim the port afresh and wait for the parent's call to end. The
 * same for a claim still being made: a copy left open would keep the
 * parent's claim alive after the parent's close, and every later claim of
 * the port would wait for the child's end. */
void forgetClaimInChild()
{
    if (claiming >= 0 && claiming != held.fd)
        close(claiming);
    claiming = -1;
    if (held.fd >= 0)
        close(held.fd);
    held = Held{};
}

__attribute__((constructor)) void watchForks()
{
    pthread_atfork(nullptr, nullptr, forgetClaimInChild);
}

} // namespace

bool ppdev_grant(int base)
{
    ppdev_release(base);
    for (int number = 0; number < DEVICE_COUNT; ++number) {
        if (!listedAt(number, base))
            continue;
        ppdev_release(grants[number].base); /* one grant per device */
        grants[number] = Grant{base, false};
        return true;
    }
    return false;
}

bool ppdev_serves(int port)
{
    return grantServing(port) >= 0;
}

bool ppdev_claim(int base)
{
    const int number = grantedAt(base);
    if (number < 0)
        return false;
    if (held.depth > 0) {
        if (held.number != number)
            return false;
        ++held.depth;
        return true;
    }
    if (grants[number].faulted)
        return false;
    const int fd = claimDevice(number);
    if (fd < 0)
        return false;
    held = Held{number, fd, 1};
    claiming = -1;
    return true;
}

void ppdev_unclaim(int base)
{
    if (held.depth == 0 || held.number != grantedAt(base))
        return;
    if (--held.depth > 0)
        return;
    close(held.fd); /* releases the port without the kernel's ioctl mutex */
    held = Held{};
}

int ppdev_inportb(int port)
{
    const int number = grantServing(port);
    const int fd = heldServing(port);
    if (number < 0 || grants[number].faulted)
        return LINE_HIGH;
    unsigned char status = 0;
    /* only the status register is ever read */
    if (fd >= 0 && port == grants[number].base + 1 && ioctlByte(fd, PPRSTATUS, &status))
        return status;
    fault(number);
    return LINE_HIGH;
}

void ppdev_outportb(int port, int value)
{
    const int number = grantServing(port);
    const int fd = heldServing(port);
    if (number < 0 || grants[number].faulted)
        return;
    unsigned char data = static_cast<unsigned char>(value);
    /* only the data register is ever written */
    if (fd < 0 || port != grants[number].base || !ioctlByte(fd, PPWDATA, &data))
        fault(number);
}

/* A port that went away under its clients (its driver let go of it) still
 * answers every request, through operations that do nothing and read 0, so
 * nothing fails: only the kernel's listing of the port, gone with it, tells. */
bool ppdev_faulted(int base)
{
    const int number = grantedAt(base);
    if (number >= 0 && !grants[number].faulted && !listedAt(number, base))
        grants[number].faulted = true;
    return number >= 0 && grants[number].faulted;
}

void ppdev_release(int base)
{
    const int number = base == 0 ? -1 : grantedAt(base);
    if (number < 0)
        return;
    if (held.number == number) {
        close(held.fd);
        held = Held{};
    }
    grants[number] = Grant{};
}

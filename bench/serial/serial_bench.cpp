/* Serial library figures on virtual remotes that pace every byte at
 * 38400 baud 8N2, on a plain line and behind the USB serial adapter model
 * (16 ms latency timer; the library asks for low latency, which makes it
 * 1 ms, and once more with a driver that refuses): whole-memory reads and
 * writes as a ratio to the line-rate bound (bytes on the wire x 11 bits /
 * 38400 plus the remote's reply delay per reply), opens per generation as a
 * ratio to the waits the sequences and read time-outs mandate plus the
 * bytes on the wire, and the caller's CPU time per wall time (the library,
 * the virtual line's hooks and the kernel's calls on the caller's thread).
 * Then (alone with the argument "bounds") the worst time of each line step
 * under a reply trickling a byte every 90 ms and an adapter that has
 * stopped taking data, beside the figure the README states for it. */
#include "line.h"
#include "qx5_remote.h"
#include "serial_state.h"
#include "vserial.h"

#include <poll.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const double BYTE_SECONDS = 11.0 / 38400.0;
const int REPLY_DELAY_US = 200;

double now(clockid_t clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Span {
    double wall, user, system; /* the caller's thread: its own code, and the kernel's for it */
};

double threadSeconds(bool user)
{
    struct rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    const struct timeval& t = user ? usage.ru_utime : usage.ru_stime;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

template <typename F>
Span timed(F run)
{
    const double w = now(CLOCK_MONOTONIC), u = threadSeconds(true), k = threadSeconds(false);
    run();
    return {now(CLOCK_MONOTONIC) - w, threadSeconds(true) - u, threadSeconds(false) - k};
}

double bound(double wireBytes, int replies)
{
    return wireBytes * BYTE_SECONDS + replies * REPLY_DELAY_US * 1e-6;
}

/* How the line reaches the host. */
struct Line {
    const char* name;
    bool adapter;
    vserial::SerialCalls calls;
    uint32_t packetBytes; /* memory of the packet remote */
};

const Line LINES[] = {
    {"plain line", false, vserial::SerialCalls::Default, 65536},
    {"adapter, 16 ms timer", true, vserial::SerialCalls::Supported, 65536},
    {"adapter, 16 ms timer, low latency refused", true, vserial::SerialCalls::NoSuchCall, 16384},
};

vserial::DeviceConfig onLine(vserial::DeviceConfig config, const Line& line)
{
    config.adapter = line.adapter;
    config.latencyTimerMs = 16;
    config.serialCalls = line.calls;
    return config;
}

vserial::Device* device(const vserial::DeviceConfig& config)
{
    std::string error;
    vserial::Device* d = vserial::addDevice("/dev/ttyUSB0", config, &error);
    if (d == nullptr)
        fprintf(stderr, "serial_bench: %s\n", error.c_str());
    return d;
}

void report(const char* what, Span span, double limit)
{
    printf("  %-34s %7.3f s  bound %7.3f s  ratio %6.3f  cpu/wall %.3f (user %.3f)\n", what,
           span.wall, limit, span.wall / limit, (span.user + span.system) / span.wall,
           span.user / span.wall);
}

/* One request out and its one-byte acknowledge back, by plain system calls:
 * a host that does nothing between a reply and the next request. */
bool bareExchange(int fd, const std::vector<unsigned char>& header, const unsigned char* data,
                  int count)
{
    unsigned char check = 0;
    for (unsigned char b : header)
        check ^= b;
    for (int k = 0; k < count; ++k)
        check ^= data[k];
    if (write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()) ||
        (count > 0 && write(fd, data, static_cast<size_t>(count)) != count) ||
        write(fd, &check, 1) != 1)
        return false;
    struct pollfd p = {fd, POLLIN, 0};
    unsigned char ack = 0;
    return poll(&p, 1, 1000) == 1 && read(fd, &ack, 1) == 1 && ack == 0x06;
}

/* The command write's bytes, writes and reads as the library makes them
 * (erase per page, then header, data and check byte per block), without
 * the library: what the line itself costs. */
Span bareCommandWrite(int start, int size, const unsigned char* data)
{
    return timed([&] {
        for (int done = 0; done < size; done += 128) {
            const int at = start + done;
            const unsigned char high = static_cast<unsigned char>(at >> 8),
                                low = static_cast<unsigned char>(at);
            if (done % pageSize == 0 &&
                !bareExchange(hSerial, {'C', high, low, 0x00, 0x01}, nullptr, 0))
                return;
            if (!bareExchange(hSerial, {'S', high, low, 128}, data + done, 128))
                return;
        }
    });
}

void transfers(const char* name, const vserial::DeviceConfig& config, bool packet)
{
    if (device(config) == nullptr || openRemote("/dev/ttyUSB0") == nullptr) {
        printf("%s: open failed\n", name);
        vserial::removeAll();
        return;
    }
    const int start = getRemoteEepromAddress();
    const int size = getRemoteEepromSize();
    const int blocks = size / 128;
    const int pages = size / pageSize;
    std::vector<unsigned char> buffer(static_cast<size_t>(size), 0x5A);

    /* read: request + reply per 128-byte chunk */
    const double readRequest = packet ? 2 + 1 + adrLen + 2 + 1 : 5;
    const double readReply = packet ? 3 + 128 + 1 : 1 + 128 + 1;
    Span read = timed([&] { readRemote(start, buffer.data(), size); });
    report((std::string(name) + " read").c_str(), read,
           bound(blocks * (readRequest + readReply), blocks));

    /* write: an erase and its reply per page, header + data + check and a reply per block */
    const double erase = packet ? (2 + 1 + 2 * adrLen + 1) + 4 : 6 + 1;
    const double block = packet ? (2 + 1 + adrLen + 128 + 1) + 4 : (4 + 128 + 1) + 1;
    Span write = timed([&] { writeRemote(start, buffer.data(), size); });
    report((std::string(name) + " write").c_str(), write,
           bound(pages * erase + blocks * block, pages + blocks));
    if (!packet)
        report("... the same bytes, bare host", bareCommandWrite(start, size, buffer.data()),
               bound(pages * erase + blocks * block, pages + blocks));
    closeRemote();
    vserial::removeAll();
}

void opens(const Line& line)
{
    /* sleeps of each wake sequence, and one 100 ms read time-out per reply that
     * must end in silence (unanswered start exchange or test, identity, version) */
    const double PACKET_WAKE = 0.160, SILENCE = 0.100;
    const double wakeSleeps[] = {0, 0, 0.220, 0.220, 0.045, 0.120};
    for (int code = 1; code <= 5; ++code) {
        vserial::DeviceConfig config;
        config.pacing = true;
        config.replyDelayUs = REPLY_DELAY_US;
        double mandated = PACKET_WAKE;
        if (code == 1) {
            config.kind = vserial::Kind::Packet;
            config.signature = "ABENCH";
        } else {
            config.kind = vserial::Kind::Command;
            config.wake = code;
            mandated += SILENCE; /* the start exchange goes unanswered */
            for (int earlier = 2; earlier < code; ++earlier)
                mandated += wakeSleeps[earlier] + SILENCE;
            mandated += wakeSleeps[code] + 2 * SILENCE;
        }
        vserial::Device* d = device(onLine(config, line));
        if (d == nullptr)
            continue;
        Span span = timed([] { openRemote("/dev/ttyUSB0"); });
        const vserial::Counters wire = vserial::counters(d);
        mandated += bound(static_cast<double>(wire.bytesFromHost + wire.bytesToHost), wire.replies);
        char what[64];
        snprintf(what, sizeof what, "open, connection code %d", getQX52InterfaceType());
        report(what, span, mandated);
        closeRemote();
        vserial::removeAll();
    }
}

/* ---- bounds under slow-downs: the worst time of each call beside its bound ---- */

/* The figures the README states: a read of N bytes ends within its time-out
 * (at least a tenth of a second) + N x 1.15 ms + 0.55 s (the library's own
 * deadline, qx52ReadBoundNs, is 0.05 s inside it); a break within twice the
 * line time of the bytes queued + 0.15 s. */
const double READ_SECONDS_PER_BYTE_BOUND = 4 * BYTE_SECONDS;
const double READ_MARGIN_SECONDS = 0.55;
const double BREAK_MARGIN_SECONDS = 0.15;
const double QUIET_SECONDS = 0.1;
const int ROUNDS = 3;

double readBound(int bytes, double timeoutSeconds = 0)
{
    return (timeoutSeconds > QUIET_SECONDS ? timeoutSeconds : QUIET_SECONDS) +
           bytes * READ_SECONDS_PER_BYTE_BOUND + READ_MARGIN_SECONDS;
}

void reportWorst(const char* what, double worst, double limit)
{
    printf("  %-52s worst %7.3f s  bound %7.3f s  ratio %6.3f\n", what, worst, limit,
           worst / limit);
}

vserial::DeviceConfig benchCommandRemote()
{
    vserial::DeviceConfig c;
    c.kind = vserial::Kind::Command;
    c.pacing = true;
    c.wake = 2; /* its wake sequence holds a break */
    c.identity = 'M';
    c.memSize = 8192;
    c.replyDelayUs = REPLY_DELAY_US;
    return c;
}

/* One command read request ('R', address, count, check) by the line layer,
 * and the timed read of its reply ('r', data, check). */
double timedCommandRead(int count)
{
    const unsigned char request[5] = {'R', 0, 0, static_cast<unsigned char>(count),
                                      static_cast<unsigned char>('R' ^ count)};
    int written = 0, received = 0;
    std::vector<unsigned char> reply(static_cast<size_t>(count) + 2);
    WriteSerial(hSerial, request, sizeof request, &written);
    return timed([&] { ReadSerial(hSerial, reply.data(), count + 2, &received, 0); }).wall;
}

void boundsUnderSlowDowns()
{
    printf("bounds under slow-downs (worst of %d)\n", ROUNDS);
    /* a reply trickling one byte every 90 ms, just inside the quiet window */
    vserial::Faults trickle;
    trickle.trickle = vserial::Trigger::always();
    trickle.trickleMs = 90;
    for (int count : {1, 32, 128}) {
        double worst = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            vserial::Device* d = device(benchCommandRemote());
            if (d == nullptr || openRemote("/dev/ttyUSB0") == nullptr)
                break;
            vserial::setFaults(d, trickle);
            const double t = timedCommandRead(count);
            worst = t > worst ? t : worst;
            qx52ClosePort(); /* the trickle is not waited for */
            qx52ResetState();
            vserial::removeAll();
        }
        char what[96];
        snprintf(what, sizeof what, "ReadSerial of %d bytes, 90 ms trickle", count + 2);
        reportWorst(what, worst, readBound(count + 2));
    }
    for (int length : {128, 512}) {
        double worst = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            vserial::Device* d = device(benchCommandRemote());
            if (d == nullptr || openRemote("/dev/ttyUSB0") == nullptr)
                break;
            vserial::setFaults(d, trickle);
            std::vector<unsigned char> buffer(static_cast<size_t>(length));
            const double t = timed([&] { readRemote(0, buffer.data(), length); }).wall;
            worst = t > worst ? t : worst;
            qx52ClosePort();
            qx52ResetState();
            vserial::removeAll();
        }
        char what[96];
        snprintf(what, sizeof what, "readRemote of %d bytes, 90 ms trickle (fails)", length);
        /* the first block's reply read (as one read: the command remote's 'r'
         * and data come in two, the trickle cuts the second), then the drain
         * after the failure (2 s) */
        reportWorst(what, worst, readBound(130) + 2.0);
    }

    /* an adapter that has stopped taking data: a request stuck in its queue */
    vserial::Faults stuck;
    stuck.stuckOutput = true;
    const unsigned char probe[4] = {0x00, 0x02, 0x51, 0x53};
    double worstBreak = 0, worstClose = 0, worstOpen = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        vserial::Device* d = device(benchCommandRemote());
        if (d == nullptr || qx52Init(const_cast<char*>("/dev/ttyUSB0")) != 1)
            break;
        vserial::setFaults(d, stuck);
        int written = 0;
        WriteSerial(hSerial, probe, sizeof probe, &written);
        const double b = timed([] { qx52EscapeComm(QX52_BREAK_ON); }).wall;
        const double c = timed([] { qx52ClosePort(); }).wall;
        worstBreak = b > worstBreak ? b : worstBreak;
        worstClose = c > worstClose ? c : worstClose;
        qx52ResetState();
        vserial::removeAll();

        d = device(benchCommandRemote());
        if (d == nullptr)
            break;
        vserial::setFaults(d, stuck);
        const double o = timed([] { openRemote("/dev/ttyUSB0"); }).wall;
        worstOpen = o > worstOpen ? o : worstOpen;
        closeRemote();
        qx52ResetState();
        vserial::removeAll();
    }
    /* the exported calls on an adapter that gets stuck in the session */
    double worstWrite = 0, worstCloseRemote = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        vserial::Device* d = device(benchCommandRemote());
        if (d == nullptr || openRemote("/dev/ttyUSB0") == nullptr)
            break;
        vserial::setFaults(d, stuck);
        std::vector<unsigned char> data(512, 0x5A);
        const double w = timed([&] { writeRemote(0, data.data(), 512); }).wall;
        const double c = timed([] { closeRemote(); }).wall;
        worstWrite = w > worstWrite ? w : worstWrite;
        worstCloseRemote = c > worstCloseRemote ? c : worstCloseRemote;
        qx52ResetState();
        vserial::removeAll();
    }
    /* one exchange (three writes, an acknowledge), then the drain */
    reportWorst("writeRemote of 512 bytes, adapter stuck (fails)", worstWrite,
                3 * 2.0 + readBound(1) + 2.0);
    /* a resynchronisation (a write, 6 s), the reset sequence, the close */
    reportWorst("closeRemote out of step, adapter stuck", worstCloseRemote, 2.0 + 6.0 + 0.11 + 0.1);

    /* the break: twice the queued bytes' line time and a tenth of a second */
    reportWorst("break, 4 bytes stuck in the adapter (fails)", worstBreak,
                2 * 4 * BYTE_SECONDS + BREAK_MARGIN_SECONDS);
    reportWorst("line close, 4 bytes stuck (was: closing wait 30 s)", worstClose, 0.1);
    printf("  %-52s worst %7.3f s  (was: no end)\n", "openRemote, wake 2, adapter stuck (fails)",
           worstOpen);
}

} // namespace

/* With an argument, only the lines whose name begins with it ("plain", "adapter",
 * "bounds"). */
int main(int argc, char** argv)
{
    if (argc > 1 && std::string("bounds").rfind(argv[1], 0) == 0) {
        boundsUnderSlowDowns();
        return 0;
    }
    for (const Line& line : LINES) {
        if (argc > 1 && std::string(line.name).rfind(argv[1], 0) != 0)
            continue;
        printf("%s\n", line.name);
        vserial::DeviceConfig packet;
        packet.kind = vserial::Kind::Packet;
        packet.pacing = true;
        packet.adrLen = 4;
        packet.signature = "ABENCH"; /* 512-byte pages */
        packet.memStart = 0x10000;
        packet.memSize = line.packetBytes;
        packet.replyDelayUs = REPLY_DELAY_US;
        transfers(("packet remote, " + std::to_string(line.packetBytes / 1024) + " KiB").c_str(),
                  onLine(packet, line), true);

        vserial::DeviceConfig command;
        command.kind = vserial::Kind::Command;
        command.pacing = true;
        command.wake = 2;
        command.identity = 'M';
        command.memStart = 0;
        command.memSize = 8192;
        command.replyDelayUs = REPLY_DELAY_US;
        transfers("command remote M, 8 KiB", onLine(command, line), false);

        if (line.calls != vserial::SerialCalls::NoSuchCall)
            opens(line);
    }
    if (argc <= 1)
        boundsUnderSlowDowns();
    return 0;
}

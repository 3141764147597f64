/* Serial library figures on virtual remotes that pace every byte at
 * 38400 baud 8N2: whole-memory reads and writes as a ratio to the line-rate
 * bound (bytes on the wire x 11 bits / 38400 plus the remote's reply delay
 * per reply), opens per generation as a ratio to the waits the sequences
 * and read time-outs mandate, and the caller's CPU time per wall time. */
#include "qx5_remote.h"
#include "serial_state.h"
#include "vserial.h"

#include <stdio.h>
#include <time.h>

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
    double wall, cpu;
};

template <typename F>
Span timed(F run)
{
    const double w = now(CLOCK_MONOTONIC), c = now(CLOCK_THREAD_CPUTIME_ID);
    run();
    return {now(CLOCK_MONOTONIC) - w, now(CLOCK_THREAD_CPUTIME_ID) - c};
}

double bound(double wireBytes, int replies)
{
    return wireBytes * BYTE_SECONDS + replies * REPLY_DELAY_US * 1e-6;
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
    printf("%-44s %8.3f s  bound %8.3f s  ratio %5.2f  cpu/wall %.3f\n", what, span.wall, limit,
           span.wall / limit, span.cpu / span.wall);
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
    closeRemote();
    vserial::removeAll();
}

void opens()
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
        if (device(config) == nullptr)
            continue;
        Span span = timed([] { openRemote("/dev/ttyUSB0"); });
        char what[64];
        snprintf(what, sizeof what, "open, connection code %d", getQX52InterfaceType());
        report(what, span, mandated);
        closeRemote();
        vserial::removeAll();
    }
}

} // namespace

int main()
{
    vserial::DeviceConfig packet;
    packet.kind = vserial::Kind::Packet;
    packet.pacing = true;
    packet.adrLen = 4;
    packet.signature = "ABENCH"; /* 512-byte pages */
    packet.memStart = 0x10000;
    packet.memSize = 65536;
    packet.replyDelayUs = REPLY_DELAY_US;
    transfers("packet remote, 64 KiB", packet, true);

    vserial::DeviceConfig command;
    command.kind = vserial::Kind::Command;
    command.pacing = true;
    command.wake = 2;
    command.identity = 'M';
    command.memStart = 0;
    command.memSize = 8192;
    command.replyDelayUs = REPLY_DELAY_US;
    transfers("command remote M, 8 KiB", command, false);

    opens();
    return 0;
}

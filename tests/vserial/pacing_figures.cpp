// Pacing figures of the virtual line (printed, never judged): how close the
// paced remote comes to the line rate in each direction, as ratios to the
// bound of 11 bit times a byte at 38400 baud.
#include "host.h"

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace vstest;
using Clock = std::chrono::steady_clock;

namespace {

double us(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

} // namespace

int main()
{
    vserial::DeviceConfig c;
    c.kind = vserial::Kind::Command;
    c.wake = 2;
    c.identity = 'e';
    c.pacing = true;
    vserial::Device* dev = vserial::addDevice("/dev/ttyUSB0", c);
    Host h("/dev/ttyUSB0");
    if (!dev || !h.configure() || !h.run(wakeSequence(2)))
        return 1;
    const double byteUs = vserial::BYTE_TIME_US_38400_8N2;
    const int rounds = 20;

    // Remote to host: a 128-byte read; spacing of the arriving bytes, each
    // read's interval shared by the bytes it delivered.
    double totalRatio = 0;
    std::vector<double> spacing;
    for (int r = 0; r < rounds; ++r) {
        Bytes request = withCheck({'R', 0x00, 0x00, 128});
        auto start = Clock::now();
        h.send(request);
        Clock::time_point previous{}, last{};
        size_t got = 0;
        uint8_t buf[256];
        while (got < 130) {
            struct pollfd p {
                h.fd, POLLIN, 0
            };
            if (poll(&p, 1, 1000) <= 0)
                return 1;
            ssize_t n = ::read(h.fd, buf, sizeof buf);
            if (n <= 0)
                return 1;
            last = Clock::now();
            if (got > 0)
                for (ssize_t k = 0; k < n; ++k)
                    spacing.push_back(us(last - previous) / static_cast<double>(n) / byteUs);
            previous = last;
            got += static_cast<size_t>(n);
        }
        totalRatio += us(last - start) / ((request.size() + 130) * byteUs);
    }
    std::sort(spacing.begin(), spacing.end());
    double mean = 0;
    for (double v : spacing)
        mean += v;
    mean /= static_cast<double>(spacing.size());
    std::printf("read 128 bytes (5 + 130 bytes on the wire): time / line-rate bound = %.3f\n",
                totalRatio / rounds);
    std::printf(
        "remote byte spacing / %.2f us: mean %.3f, median %.3f, 1st %.3f, 99th percentile %.3f\n",
        byteUs, mean, spacing[spacing.size() / 2], spacing[spacing.size() / 100],
        spacing[spacing.size() * 99 / 100]);

    // Host to remote: a 32-byte write sent in one go; the acknowledge comes
    // only after the last byte has crossed the line.
    double writeRatio = 0;
    for (int r = 0; r < rounds; ++r) {
        Bytes frame{'S', 0x00, 0x00, 32};
        frame.insert(frame.end(), 32, 0x5A);
        frame = withCheck(frame);
        auto start = Clock::now();
        Bytes ack = h.exchange(frame, 1, 1000);
        if (ack != Bytes{0x06})
            return 1;
        writeRatio += us(Clock::now() - start) / ((frame.size() + 1) * byteUs);
    }
    std::printf("write 32 bytes (37 + 1 bytes on the wire): time / line-rate bound = %.3f\n",
                writeRatio / rounds);
    vserial::removeAll();
    return 0;
}

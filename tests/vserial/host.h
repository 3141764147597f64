// A minimal host for the simulator's own tests: opens a device name through
// the interposer, configures the line, drives the modem lines as the serial
// library's line codes do, writes requests and reads replies.
#pragma once

#include "vserial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vstest {

using Bytes = std::vector<uint8_t>;

inline uint8_t xorOf(const Bytes& b, size_t from = 0, size_t to = SIZE_MAX)
{
    uint8_t x = 0;
    for (size_t k = from; k < b.size() && k < to; ++k)
        x ^= b[k];
    return x;
}

inline Bytes withCheck(Bytes b)
{
    b.push_back(xorOf(b));
    return b;
}

struct Step {
    int code; // line code 0..5, or -1 for a wait
    int waitMs;
};

// The wake and reset sequences as the library runs them.
inline const std::vector<Step>& packetWake()
{
    static const std::vector<Step> s{{0, 0}, {-1, 80}, {1, 0}, {-1, 80}};
    return s;
}
inline const std::vector<Step>& wakeSequence(int code)
{
    static const std::vector<Step> qx53{{0, 0}, {5, 0}, {-1, 100}, {3, 0}, {-1, 10},
                                        {4, 0}, {2, 0}, {-1, 100}, {5, 0}, {-1, 10}};
    static const std::vector<Step> qx52{{1, 0}, {5, 0}, {-1, 100}, {3, 0}, {-1, 10},
                                        {4, 0}, {2, 0}, {-1, 100}, {5, 0}, {-1, 10}};
    static const std::vector<Step> qx51{{3, 0},   {-1, 10}, {0, 0},  {2, 0},
                                        {-1, 25}, {1, 0},   {-1, 10}};
    static const std::vector<Step> orig{{4, 0},    {0, 0}, {-1, 10}, {1, 0},
                                        {-1, 100}, {5, 0}, {-1, 10}};
    return code == 2 ? qx53 : code == 3 ? qx52 : code == 4 ? qx51 : orig;
}
inline const std::vector<Step>& resetSequence(int code)
{
    static const std::vector<Step> dtr{{5, 0}, {3, 0}, {-1, 10}, {2, 0}, {-1, 100}};
    static const std::vector<Step> rts{{5, 0}, {0, 0}, {-1, 10}, {1, 0}, {-1, 100}};
    return code == 5 ? rts : dtr;
}

class Host {
  public:
    explicit Host(const std::string& path)
    {
        fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    ~Host()
    {
        closeNow();
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool ok() const
    {
        return fd >= 0;
    }
    void closeNow()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // 38400 baud (or `speed`), 8 data bits, no parity, two stop bits unless told otherwise, raw.
    bool configure(speed_t speed = B38400, bool twoStop = true)
    {
        struct termios t;
        if (tcgetattr(fd, &t) != 0)
            return false;
        cfmakeraw(&t);
        t.c_cflag |= CREAD | CLOCAL;
        t.c_cflag &= ~(CRTSCTS | HUPCL);
        if (twoStop)
            t.c_cflag |= CSTOPB;
        else
            t.c_cflag &= ~CSTOPB;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 1;
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        if (tcsetattr(fd, TCSANOW, &t) != 0)
            return false;
        return fcntl(fd, F_SETFL, 0) == 0;
    }

    // Line code as the library numbers them: 0/1 RTS on/off, 2/3 DTR on/off, 4/5 break on/off.
    bool line(int code)
    {
        if (code >= 4)
            return ioctl(fd, code == 4 ? TIOCSBRK : TIOCCBRK) == 0;
        int bits = 0;
        if (ioctl(fd, TIOCMGET, &bits) != 0)
            return false;
        int bit = code < 2 ? TIOCM_RTS : TIOCM_DTR;
        bits = (code % 2 == 0) ? (bits | bit) : (bits & ~bit);
        return ioctl(fd, TIOCMSET, &bits) == 0;
    }

    bool run(const std::vector<Step>& steps)
    {
        for (const Step& s : steps) {
            if (s.code < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(s.waitMs));
            else if (!line(s.code))
                return false;
        }
        return true;
    }

    bool send(const Bytes& b)
    {
        return ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    }

    // Reads until `count` bytes arrived or the line stayed quiet for quietMs.
    Bytes recv(size_t count, int quietMs = 300)
    {
        Bytes out;
        uint8_t buf[512];
        while (out.size() < count) {
            struct pollfd p {
                fd, POLLIN, 0
            };
            if (poll(&p, 1, quietMs) <= 0)
                break;
            ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
            if (n <= 0) {
                lastReadFailed = n < 0;
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    Bytes exchange(const Bytes& request, size_t replyCount, int quietMs = 300)
    {
        send(request);
        return recv(replyCount, quietMs);
    }

    int fd = -1;
    bool lastReadFailed = false;
};

} // namespace vstest

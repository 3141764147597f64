/* A host with many files open: the port's descriptor lands at or beyond
 * FD_SETSIZE, on a system whose poll cannot wait on terminals (the wait
 * falls back to select). Every bound holds as it does for a low descriptor:
 * a silent port under a host's signals, settings the port refuses, an
 * adapter that stopped draining; and transfers work. */
#include "bounded_call.h"
#include "serial_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <functional>

using vserial::Layout;

namespace {

const int HIGH_DESCRIPTOR = 1075;

/* Fills every descriptor below `target` (the limit raised as needed), so
 * the next open gets `target`. */
class DescriptorsInUse {
  public:
    explicit DescriptorsInUse(int target)
    {
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &saved_);
        limit = saved_;
        if (limit.rlim_cur < static_cast<rlim_t>(target) + 64) {
            limit.rlim_cur = static_cast<rlim_t>(target) + 64;
            if (limit.rlim_max < limit.rlim_cur)
                limit.rlim_max = limit.rlim_cur;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            if (fd >= target) {
                close(fd);
                break;
            }
            fillers_.push_back(fd);
        }
    }
    ~DescriptorsInUse()
    {
        for (int fd : fillers_)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    /* The descriptor the next open gets. */
    static int next()
    {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(fd);
        return fd;
    }

  private:
    std::vector<int> fillers_;
    struct rlimit saved_ {};
};

struct BoundCase {
    const char* name;
    vserial::DeviceConfig config;
    std::function<void(vserial::Device*)> run; /* the calls, with their expected results */
    int signalEveryMs;
};

void PrintTo(const BoundCase& c, std::ostream* os)
{
    *os << c.name;
}

vserial::DeviceConfig refusingPoll(vserial::DeviceConfig c)
{
    c.pollUnsupported = true;
    return c;
}

std::vector<BoundCase> boundCases()
{
    const char* path = "/dev/ttyUSB0";
    return {
        {"silent_port_under_signals", refusingPoll(silentPort()),
         [=](vserial::Device*) { EXPECT_EQ(openRemote(path), nullptr); }, 50},
        {"settings_refused", refusingPoll(packetRemote(2, Layout::SignatureFirst, "3RMT")),
         [=](vserial::Device* d) {
             vserial::Faults faults;
             faults.failTcsetattr = vserial::Trigger::always();
             vserial::setFaults(d, faults);
             stdoutOf([&] {
                 openRemote(path);
                 closeRemote();
             });
         },
         0},
        {"adapter_stopped_draining", refusingPoll(commandRemote(2, 'e')),
         [=](vserial::Device* d) {
             ASSERT_STREQ(openRemote(path), path);
             EXPECT_GE(hSerial, FD_SETSIZE);
             vserial::Faults faults;
             faults.stopReading = true;
             vserial::setFaults(d, faults);
             const std::vector<uint8_t> data = pattern(32, 5);
             EXPECT_EQ(writeRemote(0, data.data(), 32), -1);
         },
         0},
        {"transfers", refusingPoll(packetRemote(4, Layout::LengthPrefixed, "WIDE01", 0x8000, 4096)),
         [=](vserial::Device* d) {
             ASSERT_STREQ(openRemote(path), path);
             EXPECT_GE(hSerial, FD_SETSIZE);
             std::vector<uint8_t> bytes(300);
             EXPECT_EQ(readRemote(0x8000, bytes.data(), 300), 300);
             const std::vector<uint8_t> memory = vserial::memory(d);
             EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory.begin()));
         },
         20},
    };
}

class WideDescriptor : public SerialTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(WideDescriptor, EveryCallEndsWithinItsBound)
{
    const BoundCase& c = GetParam();
    vserial::Device* port = add("/dev/ttyUSB0", c.config);
    DescriptorsInUse busy(HIGH_DESCRIPTOR);
    ASSERT_EQ(DescriptorsInUse::next(), HIGH_DESCRIPTOR);

    const BoundedCall r = runBounded([&] { c.run(port); }, 15.0, {port}, c.signalEveryMs);

    EXPECT_TRUE(r.finished) << "overran 15 s";
    closeRemote();
}

INSTANTIATE_TEST_SUITE_P(Cases, WideDescriptor, ::testing::ValuesIn(boundCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

/* The macOS build's receive latency (IOSSDATALAT), compiled for Linux with
 * the rest of that build's logic and run on the virtual line, which takes
 * the macOS request number: 1 us asked for at open, 0 at every close, and
 * a device that refuses the request opens and closes as before. */
#include "serial_fixture.h"

using vserial::Layout;

namespace {

const char* const PORT = "/dev/cu.usbserial-A1";

std::vector<std::string> latencyLog(const vserial::Device* device)
{
    return linesWhere(device, [](const std::string& l) {
        return l.rfind("data latency", 0) == 0 || l == "close";
    });
}

TEST_F(SerialTest, ReceiveLatencyAskedAtOpenAndPutBackAtClose)
{
    vserial::DeviceConfig config = packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0, 1024);
    config.adapter = true;
    vserial::Device* port = add(PORT, config);
    ASSERT_STREQ(openRemote(PORT), PORT);
    EXPECT_TRUE(latencyChanged);
    EXPECT_EQ(closeRemote(), 1);
    EXPECT_EQ(latencyLog(port),
              (std::vector<std::string>{"data latency 1 us", "data latency 0 us", "close"}));

    /* a failed open is a session too */
    vserial::clearLog(port);
    vserial::Faults faults;
    faults.truncate = vserial::Trigger::always();
    vserial::setFaults(port, faults);
    EXPECT_EQ(openRemote(PORT), nullptr);
    EXPECT_EQ(latencyLog(port),
              (std::vector<std::string>{"data latency 1 us", "data latency 0 us", "close"}));
    EXPECT_FALSE(latencyChanged);
}

TEST_F(SerialTest, DeviceWithoutTheRequestRunsAsBefore)
{
    vserial::DeviceConfig config = packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0, 1024);
    config.adapter = true;
    config.serialCalls = vserial::SerialCalls::NoSuchCall;
    vserial::Device* port = add(PORT, config);
    unsigned char bytes[200];
    const std::string out = stdoutOf([&] {
        ASSERT_STREQ(openRemote(PORT), PORT);
        EXPECT_EQ(readRemote(0, bytes, 200), 200);
        EXPECT_EQ(closeRemote(), 1);
    });
    EXPECT_EQ(out, "");
    EXPECT_FALSE(latencyChanged);
    EXPECT_EQ(latencyLog(port), (std::vector<std::string>{"close"}));
}

} // namespace

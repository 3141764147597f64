/* Host threads calling at once: one caller at a time holds the library, so
 * a port list during a session, or two transfers on the one remote, each
 * get a whole and correct result, and no call closes another's descriptor. */
#include "serial_fixture.h"

#include "fake_jni.h"

#include <atomic>
#include <thread>

using vserial::Layout;

// Declared here so that the test can call the JNI entry point directly, with the environment of
// FakeJni in place of a virtual machine's.
extern "C" jobjectArray Java_com_tessaline_qx5_io_QX52Serial_getPortNames(JNIEnv*, jobject);

namespace {

class Threads : public SerialTest {};

TEST_F(Threads, PortListDuringSessionsSeesNoOpenPortAndClosesNothing)
{
    vserial::Device* remote = add("/dev/ttyUSB0", commandRemote(2, 'e', 0, 2048));
    vserial::Device* other = add("/dev/ttyUSB1", silentPort());
    const std::vector<uint8_t> memory = vserial::memory(remote);
    std::atomic<bool> stop{false};
    // Needs no lock: only the lister writes it, and the test reads it after the join.
    std::vector<std::vector<std::string>> seen;

    std::thread lister([&] {
        FakeJni jni;
        while (!stop) {
            jobjectArray names =
                Java_com_tessaline_qx5_io_QX52Serial_getPortNames(jni.env(), nullptr);
            // A null result is kept as a one-name list, which is neither empty nor equal to both
            // ports, so the final check fails on it.
            seen.push_back(names ? jni.strings(names) : std::vector<std::string>{"<null>"});
        }
    });
    for (int session = 0; session < 3; ++session) {
        EXPECT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
        EXPECT_EQ(getQX52InterfaceType(), 2);
        for (int k = 0; k < 5; ++k) {
            std::vector<uint8_t> bytes(300);
            EXPECT_EQ(readRemote(100 * k, bytes.data(), 300), 300);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory.begin() + 100 * k));
        }
        // Taken while the lister is still running: 0 would mean that a listing closed the
        // session's descriptor, 2 that it had the port open as well.
        EXPECT_EQ(vserial::hostOpens(remote), 1);
        EXPECT_EQ(closeRemote(), 1);
    }
    stop = true;
    lister.join();

    EXPECT_EQ(vserial::hostOpens(remote), 0);
    EXPECT_EQ(vserial::hostOpens(other), 0);
    EXPECT_EQ(hSerial, -1);
    const std::vector<std::string> both = {"/dev/ttyUSB0", "/dev/ttyUSB1"};
    EXPECT_FALSE(seen.empty());
    // A listing finds either nothing or both ports. A list with only /dev/ttyUSB1 would mean that
    // it ran in the middle of a session and met the busy port.
    for (const std::vector<std::string>& names : seen)
        EXPECT_TRUE(names.empty() || names == both) << names.size() << " names";
}

TEST_F(Threads, TwoTransfersAtOnceEachGetTheirOwnBytes)
{
    vserial::Device* remote =
        add("/dev/ttyUSB0", packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0x1000, 4096));
    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    const std::vector<uint8_t> memory = vserial::memory(remote);
    const int rounds = 8;

    // The reads end below 0x115D (0x1000 + 49 + 300) and the writer starts at 0x1E00, so the
    // memory copied before the threads began stays valid for the reader's comparison.
    std::thread reader([&] {
        for (int k = 0; k < rounds; ++k) {
            std::vector<uint8_t> bytes(300);
            EXPECT_EQ(readRemote(0x1000 + 7 * k, bytes.data(), 300), 300);
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory.begin() + 7 * k)) << k;
        }
    });
    std::thread writer([&] {
        for (int k = 0; k < rounds; ++k) {
            // A new seed each round changes every byte, so data left from the round before cannot
            // pass the read-back.
            const std::vector<uint8_t> data = pattern(256, static_cast<unsigned>(k));
            std::vector<uint8_t> back(256);
            EXPECT_EQ(writeRemote(0x1E00, data.data(), 256), 256);
            EXPECT_EQ(readRemote(0x1E00, back.data(), 256), 256);
            EXPECT_EQ(back, data) << k;
        }
    });
    reader.join();
    writer.join();

    EXPECT_EQ(vserial::hostOpens(remote), 1);
    EXPECT_EQ(closeRemote(), 1);
}

} // namespace

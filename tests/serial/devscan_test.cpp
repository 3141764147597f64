/* The /dev scan of the macOS build, compiled for Linux and run against a
 * directory of the test's making: the listing behind getPortNames, the
 * scan of openRemote, and the 7-character serial-path test. */
#include "serial_fixture.h"

#include "fake_jni.h"

#include <dirent.h>

extern "C" jobjectArray Java_com_tessaline_qx5_io_QX52Serial_getPortNames(JNIEnv*, jobject);

namespace {

const std::string LONG_ENTRY =
    "cu.usbserial-" + std::string(110, 'L'); /* "/dev/" + 123 = 128 characters */

/* The candidate entries of `directory` in the order it yields them. */
std::vector<std::string> candidatesIn(const std::string& directory)
{
    std::vector<std::string> out;
    DIR* dir = opendir(directory.c_str());
    while (dir != nullptr) {
        const struct dirent* e = readdir(dir);
        if (e == nullptr)
            break;
        const std::string name = e->d_name;
        if (name.rfind("cu.usbserial", 0) == 0 && name != LONG_ENTRY)
            out.push_back("/dev/" + name);
    }
    if (dir != nullptr)
        closedir(dir);
    return out;
}

class DevScan : public SerialTest {
  protected:
    FakeJni jni;
    std::string dir;
    void SetUp() override
    {
        SerialTest::SetUp();
        dir = vserial::makeDevDirectory({"cu.usbserial-A1", "tty.usbserial-A1",
                                         "cu.Bluetooth-Incoming", "cu.usbserial-B2", "cuaa0",
                                         LONG_ENTRY, "cu.usbserialC3"});
    }
};

TEST_F(DevScan, ListsTheUsbSerialCallOutEntriesInDirectoryOrder)
{
    const std::vector<std::string> expected = candidatesIn(dir);
    ASSERT_EQ(expected.size(), 3u);
    jobjectArray names = Java_com_tessaline_qx5_io_QX52Serial_getPortNames(jni.env(), nullptr);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(jni.strings(names), expected);
}

TEST_F(DevScan, UnopenableDevGivesNoCandidates)
{
    vserial::setDevDirectory("/nonexistent-dev-directory");
    jobjectArray names = Java_com_tessaline_qx5_io_QX52Serial_getPortNames(jni.env(), nullptr);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(jni.strings(names), std::vector<std::string>{});
    EXPECT_STREQ(openRemote(nullptr), "");
}

TEST_F(DevScan, OpenRemoteTriesTheCandidatesInTurn)
{
    const std::vector<std::string> order = candidatesIn(dir);
    ASSERT_EQ(order.size(), 3u);
    /* the remote on the last candidate; the others silent */
    add(order[0], silentPort());
    add(order[1], silentPort());
    vserial::Device* remote = add(order[2], commandRemote(3, 'S'));

    EXPECT_EQ(std::string(openRemote(nullptr)), order[2]);
    EXPECT_EQ(getQX52InterfaceType(), 3);
    EXPECT_EQ(vserial::hostOpens(remote), 1);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(vserial::hostOpens(vserial::findDevice(order[i])), 0);
}

TEST_F(DevScan, ScanWithNoRemoteGivesTheEmptyText)
{
    EXPECT_STREQ(openRemote(nullptr), "");
    EXPECT_STREQ(activePort, "");
    const std::vector<std::string> refused = vserial::refusedOpens();
    EXPECT_EQ(refused, candidatesIn(dir)) << "each candidate tried once, the overlong one never";
}

/* A directory entry whose name is UTF-8 beyond ASCII is listed as it is
 * spelled, so the host can open the name it was given. */
TEST_F(DevScan, NonAsciiEntryIsListedAsSpelled)
{
    dir =
        vserial::makeDevDirectory({"cu.usbserial-\xC3\xA9t\xC3\xA9", "cu.usbserial-\xE2\x82\xAC"});
    jobjectArray names = Java_com_tessaline_qx5_io_QX52Serial_getPortNames(jni.env(), nullptr);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(jni.strings(names), candidatesIn(dir));
    EXPECT_EQ(jni.strings(names).size(), 2u);
}

TEST(SerialPortLikeDevScanBuild, SevenCharacterPrefix)
{
    const struct {
        const char* name;
        bool like;
    } cases[] = {
        {"/dev/ttyUSB0", true}, {"/dev/cu.usbserial-A1", true},
        {"/dev/cua0", true},    {"/dev/cu", true},
        {"/dev/c", false},      {"/tmp/cu.usbserial", false},
        {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serialPortLike(c.name), c.like) << (c.name ? c.name : "(null)");
}

} // namespace

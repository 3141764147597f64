/* Port enumeration of the Linux build: the listing behind getPortNames (on
 * a fake JNIEnv), the serial-path test, and the system consoles a scan
 * leaves alone. */
#include "consoles.h"
#include "serial_fixture.h"

#include "fake_jni.h"

extern "C" jobjectArray Java_com_tessaline_qx5_io_QX52Serial_getPortNames(JNIEnv*, jobject);

namespace {

class PortList : public SerialTest {
  protected:
    FakeJni jni;
    std::vector<std::string> list()
    {
        jobjectArray names = Java_com_tessaline_qx5_io_QX52Serial_getPortNames(jni.env(), nullptr);
        EXPECT_NE(names, nullptr);
        return names ? jni.strings(names) : std::vector<std::string>{"<null array>"};
    }
};

TEST_F(PortList, OpenableEntriesInTableOrderWithoutTouchingThem)
{
    vserial::Device* usb = add("/dev/ttyUSB0", commandRemote(2, 'M'));
    vserial::Device* uart = add("/dev/ttyS0", silentPort());

    EXPECT_EQ(list(), (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyUSB0"}));

    EXPECT_EQ(hSerial, -1);
    for (vserial::Device* d : {usb, uart}) {
        EXPECT_EQ(linesWhere(d, [](const std::string&) { return true; }),
                  (std::vector<std::string>{"open", "close"}))
            << "a probe only opens and closes";
    }
    EXPECT_EQ(vserial::refusedOpens().size(), 18u);
}

TEST_F(PortList, EmptyWhileARemoteIsOpenOrNothingOpens)
{
    EXPECT_EQ(list(), std::vector<std::string>{});

    vserial::Device* remote = add("/dev/ttyUSB1", commandRemote(2, 'M'));
    add("/dev/ttyS3", silentPort());
    ASSERT_NE(openRemote("/dev/ttyUSB1"), nullptr);
    const int fd = hSerial;
    vserial::clearLog(remote);
    const size_t refused = vserial::refusedOpens().size();

    EXPECT_EQ(list(), std::vector<std::string>{});

    EXPECT_EQ(hSerial, fd);
    EXPECT_TRUE(vserial::events(remote).empty());
    EXPECT_EQ(vserial::refusedOpens().size(), refused) << "nothing probed";
}

TEST_F(PortList, FailedJniCallGivesNull)
{
    add("/dev/ttyS0", silentPort());
    add("/dev/ttyS1", silentPort());
    jni.failNewStringUTFAt = 1;
    EXPECT_EQ(Java_com_tessaline_qx5_io_QX52Serial_getPortNames(jni.env(), nullptr), nullptr);
    jni.failNewStringUTFAt = -1;
    jni.failFindClass = true;
    EXPECT_EQ(Java_com_tessaline_qx5_io_QX52Serial_getPortNames(jni.env(), nullptr), nullptr);
    EXPECT_EQ(hSerial, -1);
}

/* A scan never touches a system console: not its settings, lines or
 * bytes, also when it is the remembered port; named, it opens as any port. */
TEST_F(SerialTest, ScanLeavesTheSystemConsolesAlone)
{
    vserial::Device* console = add("/dev/ttyS0", commandRemote(2, 'M'));
    vserial::Device* alsoConsole = add("/dev/ttyS3", silentPort());
    vserial::Device* remote = add("/dev/ttyUSB1", commandRemote(3, 'S'));
    vserial::setConsoles({"ttyS0", "ttyS3"});
    strcpy(activePort, "/dev/ttyS0");

    EXPECT_STREQ(openRemote(nullptr), "/dev/ttyUSB1");
    EXPECT_EQ(closeRemote(), 1);

    for (vserial::Device* d : {console, alsoConsole})
        EXPECT_TRUE(vserial::transcript(d).empty()) << vserial::path(d) << " was touched";
    EXPECT_EQ(vserial::refusedOpens().size(), 9u) << "every other entry before the remote";
    EXPECT_STREQ(openRemote("/dev/ttyS0"), "/dev/ttyS0");
    EXPECT_EQ(getQX52InterfaceType(), 2);
}

TEST(SystemConsoles, ListedByTheFirstFieldOfEachLine)
{
    const char* list = "tty0                 -WU (E  p  )    4:1\n"
                       "ttyS0                -W- (EC p a)    4:64\n"
                       "ttyUSB10 -W- (E) 188:10";
    struct Case {
        const char* path;
        bool listed;
    };
    const Case cases[] = {
        {"/dev/ttyS0", true}, {"/dev/tty0", true},    {"/dev/ttyUSB10", true},
        {"/dev/ttyS", false}, {"/dev/ttyS01", false}, {"/dev/ttyUSB1", false},
        {"ttyS0", false},     {"/dev/", false},       {"/dev/tty", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qx52ConsoleListed(list, c.path), c.listed) << c.path;
    EXPECT_FALSE(qx52ConsoleListed("", "/dev/ttyS0"));
    EXPECT_FALSE(qx52ConsoleListed(nullptr, "/dev/ttyS0"));
}

TEST(SerialPortLike, LinuxPrefixes)
{
    const struct {
        const char* name;
        bool like;
    } cases[] = {
        {"/dev/ttyUSB0", true},
        {"/dev/ttyS3", true},
        {"/dev/cua0", true},
        {"/dev/cuau1", true},
        {"/dev/cu.usbserial-A1", false},
        {"/dev/tt", false},
        {"/dev/", false},
        {"COM1", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serialPortLike(c.name), c.like) << (c.name ? c.name : "(null)");
}

} // namespace

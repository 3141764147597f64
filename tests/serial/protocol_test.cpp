/* Both wire protocols on virtual remotes: the frames as they go out, the
 * reply rules, and the discovery of the packet remote's information block. */
#include "serial_fixture.h"

#include <fcntl.h>

#include <algorithm>

using vserial::Layout;

namespace {

bool hasLine(const vserial::Device* device, const std::string& line)
{
    const std::vector<std::string> t = vserial::transcript(device);
    return std::find(t.begin(), t.end(), line) != t.end();
}

TEST(CheckSum, IsTheXorOfTheBytes)
{
    const unsigned char bytes[] = {0x00, 0x06, 0x03, 0x10, 0x00, 0x11, 0xFF};
    EXPECT_EQ(qx52ComputeCheckSum(bytes, 7), 0xFB);
    EXPECT_EQ(qx52ComputeCheckSum(bytes, 0), 0x00);
}

class CommandProtocol : public OpenedRemoteTest {
  protected:
    void open(char identity = 'M')
    {
        OpenedRemoteTest::open(commandRemote(2, identity, 0x0000, 0x8000));
    }
};

TEST_F(CommandProtocol, ReadSendsLow16AddressBitsAndLow8CountBits)
{
    open();
    std::vector<uint8_t> image = pattern(0x8000, 3);
    vserial::setMemory(remote, 0, image);
    unsigned char block[128];

    EXPECT_EQ(readBlock(0x12345, 16, block), 16);

    EXPECT_TRUE(hasLine(remote, "host 52 23 45 10 24"));
    EXPECT_TRUE(std::equal(block, block + 16, image.begin() + 0x2345));
    EXPECT_EQ(readBlock(0x100, 0, block), 0) << "a count of 0 is no success";
}

TEST_F(CommandProtocol, BadReplyFailsTheRead)
{
    open();
    unsigned char block[16];
    vserial::Faults faults;
    faults.corruptCheck = vserial::Trigger::nth(1);
    vserial::setFaults(remote, faults);
    EXPECT_EQ(readBlock(0, 16, block), 0);

    faults = {};
    faults.failStatus = vserial::Trigger::nth(1); /* 0x15 for 'r': nothing more is read */
    vserial::setFaults(remote, faults);
    memset(block, 0xAA, sizeof block);
    EXPECT_EQ(readBlock(0, 16, block), 0);
    EXPECT_TRUE(std::all_of(block, block + 16, [](unsigned char b) { return b == 0; }));
}

TEST_F(CommandProtocol, TestNeedsTheAcknowledgeByte)
{
    open();
    EXPECT_TRUE(qx52Test());
    EXPECT_TRUE(hasLine(remote, "flush in"));
    vserial::Faults faults;
    faults.corruptCheck = vserial::Trigger::nth(1); /* 0x07 instead of 0x06 */
    vserial::setFaults(remote, faults);
    EXPECT_FALSE(qx52Test());
}

TEST_F(CommandProtocol, VersionMessages)
{
    open();
    unsigned char reply[20];
    vserial::Faults faults;
    faults.corruptCheck = vserial::Trigger::nth(1);
    vserial::setFaults(remote, faults);
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(qx52GetVersion(reply), 0); }),
              "Version checksum mismatch!\n");

    faults = {};
    faults.truncate = vserial::Trigger::nth(1);
    faults.truncateTo = 0;
    vserial::setFaults(remote, faults);
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(qx52GetVersion(reply), 0); }),
              "Error reading 'V'ersion results: Success\n");

    const int port = hSerial;
    hSerial = ::open("/dev/null", O_RDONLY); /* a descriptor that refuses writes */
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(qx52GetVersion(reply), 0); }),
              "Error sending 'V'ersion command: Bad file descriptor\n");
    ::close(hSerial);
    hSerial = port;
}

TEST_F(CommandProtocol, WriteAndEraseFrames)
{
    open('M');
    const unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(erasePages(0x0200), 1);
    EXPECT_EQ(writeBlock(0x0200, data, 4), 1);
    /* erase: 'C', address, one page, check; write: 'S', address, count, data, check */
    EXPECT_TRUE(hasLine(remote, "host 43 02 00 00 01 40"));
    EXPECT_TRUE(hasLine(remote, "host 53 02 00 04 01 02 03 04 51"));
    EXPECT_EQ(vserial::memory(remote)[0x200 + 3], 4);
}

TEST_F(CommandProtocol, NothingIsSentWithoutAPort)
{
    unsigned char reply[20];
    EXPECT_FALSE(qx52Test());
    EXPECT_EQ(qx52GetIdentity(reply), 0);
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(qx52GetVersion(reply), 0); }), "");
    EXPECT_EQ(readBlock(0, 4, reply), 0);
    EXPECT_EQ(erasePages(0), 0);
    EXPECT_EQ(writeBlock(0, reply, 4), 0);
    EXPECT_EQ(readQX6_14Block(0, 4, reply), 0);
    EXPECT_FALSE(QX6_14StartOrStopComm(true));
}

using PacketProtocol = OpenedRemoteTest;

TEST_F(PacketProtocol, EraseAndWriteFramesForBothAddressWidths)
{
    open(packetRemote(2, Layout::SignatureFirst, "AREMOTE", 0x0000, 0x2000));
    std::vector<unsigned char> data(128, 0x5A);
    EXPECT_EQ(erasePages(0x1000), 1);
    EXPECT_TRUE(hasLine(remote, "host 00 06 03 10 00 11 FF FB"));
    EXPECT_EQ(writeBlock(0x1000, data.data(), 128), 1);
    const std::vector<std::string> t = vserial::transcript(remote);
    auto write = std::find_if(t.begin(), t.end(), [](const std::string& l) {
        return l.rfind("host 00 84 02 10 00 5A", 0) == 0;
    });
    EXPECT_NE(write, t.end());
    closeRemote();
    vserial::removeAll();

    open(packetRemote(4, Layout::SignatureFirst, "AREMOTE", 0x10000, 0x2000));
    EXPECT_EQ(erasePages(0x10200), 1);
    EXPECT_TRUE(hasLine(remote, "host 00 0A 03 00 01 02 00 00 01 03 FF F7"));
    EXPECT_EQ(writeBlock(0x10200, data.data(), 128), 1);
    const std::vector<std::string> t4 = vserial::transcript(remote);
    EXPECT_NE(std::find_if(t4.begin(), t4.end(),
                           [](const std::string& l) {
                               return l.rfind("host 00 86 02 00 01 02 00 5A", 0) == 0;
                           }),
              t4.end());
}

TEST_F(PacketProtocol, FailedReadReplyIsConsumedWhole)
{
    open(packetRemote(2, Layout::SignatureFirst, "AREMOTE"));
    unsigned char block[16];
    vserial::Faults faults;
    faults.failStatus = vserial::Trigger::nth(1);
    vserial::setFaults(remote, faults);
    EXPECT_EQ(readQX6_14Block(0, 16, block), 0);
    ASSERT_TRUE(vserial::waitIdle(remote, 1000));
    /* nothing of the error reply is left for the next command */
    EXPECT_EQ(readQX6_14Block(0, 16, block), 1);

    faults = {};
    faults.corruptCheck = vserial::Trigger::nth(1);
    vserial::setFaults(remote, faults);
    EXPECT_EQ(readQX6_14Block(0, 16, block), 0);
}

TEST_F(PacketProtocol, StopExchangeSucceedsWithoutAReply)
{
    open(packetRemote(2, Layout::SignatureFirst, "AREMOTE"));
    vserial::Faults faults;
    faults.truncate = vserial::Trigger::always();
    faults.truncateTo = 0;
    vserial::setFaults(remote, faults);
    EXPECT_TRUE(QX6_14StartOrStopComm(false));
    EXPECT_FALSE(QX6_14StartOrStopComm(true));
    EXPECT_TRUE(hasLine(remote, "host 00 02 52 50"));
}

/* Discovery: information blocks of the test's making. */
struct DiscoveryCase {
    const char* name;
    vserial::DeviceConfig config;
    bool opens;
    int connection, adrLen, eepromAddress, eepromSize, pageSize;
    const char* signature;
};

/* names the case in test lists instead of dumping its bytes */
void PrintTo(const DiscoveryCase& c, std::ostream* os)
{
    *os << c.name;
}

vserial::DeviceConfig withInfoAddress(vserial::DeviceConfig c, uint32_t address)
{
    c.infoAddress = address;
    return c;
}

vserial::DeviceConfig withValues(vserial::DeviceConfig c, uint32_t first, uint32_t last)
{
    c.infoValues[4] = first;
    c.infoValues[5] = last;
    return c;
}

vserial::DeviceConfig withBlockLength(vserial::DeviceConfig c, uint32_t length)
{
    c.blockLength = length;
    return c;
}

vserial::DeviceConfig withBlock(vserial::DeviceConfig c, uint32_t address,
                                std::vector<uint8_t> block)
{
    c.infoAddress = address;
    c.infoBlock = std::move(block);
    return c;
}

/* what an erased block's 26 characters read as */
const std::string DELS(26, '\x7F');

std::vector<uint8_t> erasedButLast(size_t erased)
{
    std::vector<uint8_t> block(96, 0xFF);
    block[erased] = 0xFE;
    return block;
}

std::vector<DiscoveryCase> discoveryCases()
{
    const auto sig2 = packetRemote(2, Layout::SignatureFirst, "3ABC", 0x1000, 0x1000);
    const auto sig4 = packetRemote(4, Layout::SignatureFirst, "6ABC", 0x1000, 0x1000);
    const auto len2 = packetRemote(2, Layout::LengthPrefixed, "ALPHA1", 0x0000, 0x2000);
    return {
        {"sig_values_4_and_5", withValues(sig2, 0x1000, 0x1FFF), true, 1, 2, 0x1000, 0x1000, 128,
         "3ABC"},
        {"sig_empty_range", withValues(sig2, 0x1000, 0x0FFF), true, 1, 2, 0x1000, 0, 128, "3ABC"},
        {"sig_range_below_start", withValues(sig2, 0x1000, 0x0FFE), false, 0, 2, 0, 0, 0, ""},
        {"sig_start_at_limit", withValues(sig4, 0xFFFFF, 0xFFFFF), true, 257, 4, 0xFFFFF, 1, 2048,
         "6ABC"},
        {"sig_start_beyond_limit", withValues(sig4, 0x100000, 0x100001), false, 0, 4, 0, 0, 0, ""},
        {"info_address_at_limit", withInfoAddress(sig4, 0x100000), true, 257, 4, 0x1000, 0x1000,
         2048, "6ABC"},
        {"info_address_beyond_limit", withInfoAddress(sig4, 0x100001), false, 0, 4, 0, 0, 0, ""},
        {"top_bit_cleared", packetRemote(2, Layout::SignatureFirst, "\xC1QX", 0, 0x1000), true, 1,
         2, 0, 0x1000, 512, "AQX"},
        {"length_capped_at_96", withBlockLength(len2, 200), true, 1025, 2, 0, 0x2000, 512,
         "ALPHA1"},
        {"short_block_reads_zeros", withBlockLength(len2, 20), true, 1025, 2, 0, 0, 512, "ALPHA1"},
        /* the reply's check byte lands where the start address would be: not a block byte */
        {"check_byte_is_no_block_byte", withBlockLength(len2, 50), true, 1025, 2, 0, 0, 512,
         "ALPHA1"},
        /* an erased block shows the erase page that holds it */
        {"erased_block_a2", withBlock(sig2, 0xFF00, std::vector<uint8_t>(96, 0xFF)), true, 1, 2,
         0xFE00, 512, 512, DELS.c_str()},
        {"erased_block_a4", withBlock(sig4, 0xF0123, std::vector<uint8_t>(96, 0xFF)), true, 257, 4,
         0xF0000, 512, 512, DELS.c_str()},
        /* one byte of the 44 read is not erased: the block describes itself */
        {"erased_but_one_byte_a2", withBlock(sig2, 0xFF00, erasedButLast(43)), true, 1, 2, 0xFFFF,
         1, 512, DELS.c_str()},
        {"erased_but_one_byte_a4", withBlock(sig4, 0xF0000, erasedButLast(63)), false, 0, 4, 0, 0,
         0, ""},
    };
}

class Discovery : public SerialTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, FillsTheStateFromTheInformationBlock)
{
    const DiscoveryCase& c = GetParam();
    vserial::Device* device = add("/dev/ttyUSB0", c.config);

    const char* port = openRemote("/dev/ttyUSB0");

    EXPECT_EQ(port != nullptr, c.opens);
    EXPECT_EQ(getQX52InterfaceType(), c.connection);
    if (!c.opens) {
        EXPECT_EQ(hSerial, -1);
        EXPECT_EQ(vserial::hostOpens(device), 0);
        return;
    }
    EXPECT_EQ(adrLen, c.adrLen);
    EXPECT_EQ(getRemoteEepromAddress(), c.eepromAddress);
    EXPECT_EQ(getRemoteEepromSize(), c.eepromSize);
    EXPECT_EQ(pageSize, c.pageSize);
    EXPECT_EQ(blockSize, 128);
    EXPECT_STREQ(getRemoteSignature(), c.signature);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Discovery, ::testing::ValuesIn(discoveryCases()),
                         [](const auto& info) { return std::string(info.param.name); });

/* An information block kept in the memory, its page erased as a write cut
 * between that page's erase and its first block leaves it. */
class ErasedInformationPage : public SerialTest, public ::testing::WithParamInterface<int> {};

TEST_P(ErasedInformationPage, IsTheMemoryShownAndAWholePageWritePutsTheBlockBack)
{
    const int a = GetParam();
    const uint32_t start = a == 4 ? 0x10000 : 0x1000, page = start + 0x200;
    auto config = packetRemote(a, Layout::SignatureFirst, "QX6 ERASED", start, 0x2000);
    config.infoInMemory = true;
    config.infoAddress = start + 0x340;
    vserial::Device* device = add("/dev/ttyUSB0", config);
    const std::vector<uint8_t> before = vserial::memory(device);
    vserial::setMemory(device, page, std::vector<uint8_t>(512, 0xFF));

    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    EXPECT_EQ(getQX52InterfaceType(), a == 4 ? 257 : 1);
    EXPECT_EQ(getRemoteEepromAddress(), static_cast<int>(page));
    EXPECT_EQ(getRemoteEepromSize(), 512);
    EXPECT_EQ(getRemoteSignature(), DELS);
    std::vector<uint8_t> bytes(before.begin() + 0x200, before.begin() + 0x400), back(512);
    EXPECT_EQ(readRemote(static_cast<int>(page) + 512, back.data(), 1), -1);
    EXPECT_EQ(writeRemote(static_cast<int>(page), bytes.data(), 512), 512);
    EXPECT_EQ(readRemote(static_cast<int>(page), back.data(), 512), 512);
    EXPECT_EQ(back, bytes);
    closeRemote();

    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    EXPECT_EQ(getRemoteEepromAddress(), static_cast<int>(start));
    EXPECT_EQ(getRemoteEepromSize(), 0x2000);
    EXPECT_STREQ(getRemoteSignature(), "QX6 ERASED");
    EXPECT_TRUE(vserial::memory(device) == before) << "the memory is not as it was";
}

INSTANTIATE_TEST_SUITE_P(AddressWidths, ErasedInformationPage, ::testing::Values(2, 4),
                         [](const auto& info) { return "a" + std::to_string(info.param); });

TEST_F(PacketProtocol, LengthPrefixedBlockReadAsksForAtMost96Bytes)
{
    auto config = packetRemote(2, Layout::LengthPrefixed, "ALPHA1", 0x0000, 0x2000);
    config.blockLength = 200;
    config.infoAddress = 0x1F00;
    vserial::Device* device = add("/dev/ttyUSB0", config);
    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    /* probe read of 6 bytes, then the block read of 96 */
    EXPECT_TRUE(hasLine(device, "host 00 06 01 1F 00 00 06 1E"));
    EXPECT_TRUE(hasLine(device, "host 00 06 01 1F 00 00 60 78"));
}

TEST_F(PacketProtocol, SizeMarkerReadsTheSizeBlockWithAFourByteAddress)
{
    auto config = packetRemote(2, Layout::LengthPrefixed, "ALPHA1", 0x0400, 0x1000);
    config.sizeMarker = true;
    vserial::Device* device = add("/dev/ttyUSB0", config);
    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    EXPECT_EQ(getQX52InterfaceType(), 768);
    EXPECT_EQ(adrLen, 2);
    EXPECT_TRUE(hasLine(device, "host 00 08 01 00 00 04 00 00 06 0B"));
    EXPECT_EQ(getRemoteEepromSize(), 0x1000);
}

TEST_F(PacketProtocol, NoRemoteLeavesRtsOnAndTheFlagDown)
{
    vserial::Device* silent = add("/dev/ttyUSB0", silentPort());
    char path[] = "/dev/ttyUSB0";
    ASSERT_EQ(qx52Init(path), 1);
    vserial::clearLog(silent);

    EXPECT_FALSE(qx6_14Connect());

    EXPECT_FALSE(flagAbort);
    EXPECT_EQ(vserial::lines(silent) & vserial::LINE_RTS, vserial::LINE_RTS);
    EXPECT_EQ(linesWhere(silent, [](const std::string& l) { return l.rfind("seq", 0) != 0; }),
              (std::vector<std::string>{"lines kept RTS=1 DTR=1", "RTS off", "flush in",
                                        "host 00 02 51 53", "RTS on"}))
        << "RTS is asserted from the open on; the pulse keeps it, drops it, raises it again";
}

} // namespace

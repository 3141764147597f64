/* Memory access on virtual remotes: whole-memory reads and write-then-read
 * for each remote kind and page size, the range, alignment and erase rules,
 * the signature text and the information bytes. */
#include "serial_fixture.h"

#include <limits.h>

using vserial::Layout;

namespace {

struct KindCase {
    const char* name;
    vserial::DeviceConfig config;
    int pageSize;
};

/* names the case in test lists instead of dumping its bytes */
void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<KindCase> kindCases()
{
    return {
        {"packet_page128", packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0x1000, 4096), 128},
        {"packet_page512", packetRemote(4, Layout::LengthPrefixed, "ALPHA1", 0x10000, 4096), 512},
        {"packet_page2048", packetRemote(2, Layout::SignatureFirst, "6REMOTE", 0x0000, 8192), 2048},
        {"command_M", commandRemote(2, 'M', 0x0000, 4096), 512},
        {"command_S", commandRemote(3, 'S', 0x0800, 2048), 128},
        {"command_e", commandRemote(4, 'e', 0x0000, 1024), 1},
    };
}

class WholeMemory : public SerialTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(WholeMemory, ReadsAndWritesBackEveryByte)
{
    const KindCase& c = GetParam();
    vserial::Device* remote = add("/dev/ttyUSB0", c.config);
    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    ASSERT_EQ(pageSize, c.pageSize);
    const int start = getRemoteEepromAddress();
    const int size = getRemoteEepromSize();
    vserial::setMemory(remote, static_cast<uint32_t>(start), pattern(static_cast<size_t>(size), 1));

    std::vector<unsigned char> image(static_cast<size_t>(size));
    ASSERT_EQ(readRemote(start, image.data(), size), size);
    EXPECT_EQ(image, pattern(static_cast<size_t>(size), 1));

    /* a new image over the old one: flash shows damage unless each page was erased */
    const std::vector<uint8_t> fresh = pattern(static_cast<size_t>(size), 2);
    ASSERT_EQ(writeRemote(start, fresh.data(), size), size);
    std::vector<uint8_t> stored = vserial::memory(remote);
    stored.resize(static_cast<size_t>(size));
    EXPECT_EQ(stored, fresh);
    std::vector<unsigned char> back(static_cast<size_t>(size));
    ASSERT_EQ(readRemote(start, back.data(), size), size);
    EXPECT_EQ(back, fresh);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WholeMemory, ::testing::ValuesIn(kindCases()),
                         [](const auto& info) { return std::string(info.param.name); });

/* {remote, address offset, length} -> result, then erases and writes on the wire */
struct WriteCase {
    const char* name;
    vserial::DeviceConfig config;
    int offset;
    int length;
    int result;
    std::vector<std::string>
        commands; /* "C+0" erase at start+0, "S+0/128" write of 128 at start+0 */
};

/* names the case in test lists instead of dumping its bytes */
void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<WriteCase> writeCases()
{
    const auto M = commandRemote(2, 'M', 0x0000, 4096);
    const auto S = commandRemote(3, 'S', 0x0000, 2048);
    const auto e = commandRemote(4, 'e', 0x0000, 1024);
    const auto other = commandRemote(5, 'x', 0x0000, 1024);
    const auto pkt = packetRemote(2, Layout::SignatureFirst, "AREMOTE", 0x0000, 1000);
    return {
        {"M_two_pages",
         M,
         512,
         1024,
         1024,
         {"C+512", "S+512/128", "S+640/128", "S+768/128", "S+896/128", "C+1024", "S+1024/128",
          "S+1152/128", "S+1280/128", "S+1408/128"}},
        {"S_erase_per_block", S, 128, 256, 256, {"C+128", "S+128/128", "C+256", "S+256/128"}},
        {"e_blocks_of_32_no_erase", e, 3, 100, 100, {"S+3/32", "S+35/32", "S+67/32", "S+99/4"}},
        {"M_unaligned_address", M, 128, 512, -1, {}},
        {"S_length_not_whole_pages", S, 0, 100, -1, {}},
        {"M_length_zero", M, 512, 0, 0, {}},
        {"other_letter_cannot_write", other, 0, 32, -1, {}},
        {"packet_last_page_beyond_size",
         pkt,
         512,
         512,
         512,
         {"E+512", "W+512/128", "W+640/128", "W+768/128", "W+896/128"}},
        {"packet_beyond_last_page", pkt, 1024, 512, -1, {}},
    };
}

std::vector<std::string> memoryCommands(const vserial::Device* remote, int start)
{
    std::vector<std::string> out;
    for (const vserial::Command& c : vserial::commands(remote)) {
        const int at = static_cast<int>(c.address) - start;
        switch (c.code) {
        case 'C': out.push_back("C+" + std::to_string(at)); break;
        case 'S': out.push_back("S+" + std::to_string(at) + "/" + std::to_string(c.count)); break;
        case 0x03: out.push_back("E+" + std::to_string(at)); break;
        case 0x02: out.push_back("W+" + std::to_string(at) + "/" + std::to_string(c.count)); break;
        default: break;
        }
    }
    return out;
}

class WriteRules : public SerialTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteRules, ErasesEachPageBeforeItsFirstBlock)
{
    const WriteCase& c = GetParam();
    vserial::Device* remote = add("/dev/ttyUSB0", c.config);
    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    const int start = getRemoteEepromAddress();
    const std::vector<uint8_t> before = vserial::memory(remote);
    const std::vector<uint8_t> data = pattern(static_cast<size_t>(c.length > 0 ? c.length : 1), 5);

    EXPECT_EQ(writeRemote(start + c.offset, data.data(), c.length), c.result);

    EXPECT_EQ(memoryCommands(remote, start), c.commands) << "the open sends no erase or write";
    std::vector<uint8_t> expected = before;
    if (c.result > 0)
        std::copy(data.begin(), data.begin() + c.length, expected.begin() + c.offset);
    EXPECT_EQ(vserial::memory(remote), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteRules, ::testing::ValuesIn(writeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

using Transfers = OpenedRemoteTest;

TEST_F(Transfers, RangeIsCheckedBeforeAnythingIsSent)
{
    open(commandRemote(2, 'e', 0x0100, 1024));
    const size_t sent = vserial::commands(remote).size();
    std::vector<unsigned char> buffer(2048);
    const struct {
        int address, length, result;
    } cases[] = {
        {0x00FF, 1, -1},            /* below the start */
        {0x0100 + 1024 - 4, 4, 4},  /* ends at the end */
        {0x0100 + 1024 - 4, 5, -1}, /* one byte more */
        {0x0100, 0, 0},
        {0x0100, -5, 0},
        {INT_MAX - 16, 64, -1}, /* the 32-bit end would wrap below the limit */
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readRemote(c.address, buffer.data(), c.length), c.result)
            << c.address << "+" << c.length;
        EXPECT_EQ(writeRemote(c.address, buffer.data(), c.length), c.result)
            << c.address << "+" << c.length;
    }
    EXPECT_EQ(vserial::commands(remote).size(), sent + 2)
        << "only the two in-range transfers went out";
    EXPECT_EQ(readRemote(0x0100, nullptr, 4), -1);
    EXPECT_EQ(writeRemote(0x0100, nullptr, 4), -1);
}

TEST_F(Transfers, ReadsGoInChunksOf128)
{
    open(commandRemote(2, 'M', 0x0000, 4096));
    std::vector<unsigned char> buffer(300);
    const size_t before = vserial::commands(remote).size();
    ASSERT_EQ(readRemote(0x0010, buffer.data(), 300), 300);
    std::vector<vserial::Command> sent = vserial::commands(remote);
    sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
    ASSERT_EQ(sent.size(), 3u);
    const uint32_t at[] = {0x10, 0x90, 0x110}, count[] = {128, 128, 44};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].code, 'R');
        EXPECT_EQ(sent[i].address, at[i]);
        EXPECT_EQ(sent[i].count, count[i]);
    }
}

TEST_F(Transfers, FailingBlockEndsTheTransfer)
{
    open(packetRemote(2, Layout::SignatureFirst, "AREMOTE", 0x0000, 4096));
    std::vector<unsigned char> buffer(1024, 0xEE);
    vserial::Faults faults;
    faults.corruptCheck = vserial::Trigger::nth(2);
    vserial::setFaults(remote, faults);
    EXPECT_EQ(readRemote(0, buffer.data(), 1024), -1);
    EXPECT_EQ(buffer[1023], 0xEE) << "the chunks after the failing one stay untouched";
    vserial::setFaults(remote, {});
    ASSERT_EQ(readRemote(0, buffer.data(), 128), 128) << "back in step";

    /* an erase that fails stops the write before a block goes into the unerased page */
    faults = {};
    faults.failStatus = vserial::Trigger::nth(1);
    vserial::setFaults(remote, faults);
    const size_t before = vserial::commands(remote).size();
    EXPECT_EQ(writeRemote(0, buffer.data(), 512), -1);
    std::vector<vserial::Command> sent = vserial::commands(remote);
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().code, 0x03);
}

TEST_F(Transfers, VanishingRemoteFailsTheTransfer)
{
    open(commandRemote(2, 'M', 0x0000, 4096));
    vserial::Faults faults;
    faults.vanishAfterBytes = 200;
    vserial::setFaults(remote, faults);
    std::vector<unsigned char> buffer(4096);
    EXPECT_EQ(readRemote(0, buffer.data(), 4096), -1);
    EXPECT_EQ(readRemote(0, buffer.data(), 128), -1);
}

struct SignatureCase {
    const char* name;
    std::vector<uint8_t> head;
    const char* text;
};

/* names the case in test lists instead of dumping its bytes */
void PrintTo(const SignatureCase& c, std::ostream* os)
{
    *os << c.name;
}

class CommandSignature : public SerialTest, public ::testing::WithParamInterface<SignatureCase> {};

TEST_P(CommandSignature, IsEightPrintableCharacters)
{
    vserial::Device* remote = add("/dev/ttyUSB0", commandRemote(2, 'M', 0x0400, 1024));
    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    std::vector<uint8_t> head = GetParam().head;
    head.resize(10, 'Z');
    vserial::setMemory(remote, 0x0400, head);
    EXPECT_STREQ(getRemoteSignature(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CommandSignature,
    ::testing::Values(SignatureCase{"plain", {'R', 'E', 'M', 'O', 'T', 'E', '0', '1'}, "REMOTE01"},
                      SignatureCase{"after_header",
                                    {0x12, 0xED, 'Q', 'X', '5', '2', 'A', 'B', 'C', 'D'},
                                    "QX52ABCD"},
                      SignatureCase{"ends_at_first_unprintable",
                                    {'A', 'B', 'C', 0x00, 'D', 'E', 'F', 'G'},
                                    "ABC_____"},
                      SignatureCase{"del_kept_high_bytes_not",
                                    {'A', 0x7F, 'B', 0x80, 'C'},
                                    "A\x7F"
                                    "B_____"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfers, SignatureReadFailsWithTheMemory)
{
    open(commandRemote(2, 'M', 0x0000, 1024));
    strcpy(signature, "KEPT");
    vserial::Faults faults;
    faults.corruptCheck = vserial::Trigger::always();
    vserial::setFaults(remote, faults);
    EXPECT_EQ(getRemoteSignature(), nullptr);
    EXPECT_STREQ(signature, "KEPT");
}

TEST_F(Transfers, InformationBytesOfThePacketRemote)
{
    auto config = packetRemote(4, Layout::SignatureFirst, "AREMOTE", 0x1000, 0x1000);
    for (uint32_t v = 0; v < 9; ++v)
        if (v != 4 && v != 5)
            config.infoValues[v] = 0x01020300u + v;
    open(config);
    std::vector<unsigned char> info(50, 0xAA);
    EXPECT_TRUE(getQX6info(info.data(), 50));
    const unsigned char value0[] = {0x01, 0x02, 0x03, 0x00};
    const unsigned char value4[] = {0x00, 0x00, 0x10, 0x00};
    EXPECT_EQ(memcmp(info.data(), value0, 4), 0);
    EXPECT_EQ(memcmp(info.data() + 16, value4, 4), 0);
    EXPECT_TRUE(std::all_of(info.begin() + 36, info.end(), [](unsigned char b) { return b == 0; }));

    std::vector<unsigned char> small(12, 0xAA);
    EXPECT_TRUE(getQX6info(small.data(), 10));
    EXPECT_EQ(memcmp(small.data(), info.data(), 10), 0);
    EXPECT_EQ(small[10], 0xAA);
    EXPECT_TRUE(getQX6info(small.data(), -3));
    EXPECT_EQ(small[10], 0xAA);
}

} // namespace

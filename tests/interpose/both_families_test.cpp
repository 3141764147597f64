/* The virtual serial line and the virtual kernel parallel-port device linked
 * into one executable, one interposer serving both: the shipped serial and
 * parallel libraries each open, read and close their own remote in turns,
 * each family sees only its own descriptors, and every real device of
 * either kind stays hidden. */
#include <gtest/gtest.h>

#include "two_remotes.h"
#include "vparport.h"
#include "vport.h"
#include "vserial.h"

namespace {

using namespace tworemotes;

class BothFamilies : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(vparport::configure(PARPORT, &error)) << error;
        ASSERT_TRUE(vserial::configure(SERIAL, &error)) << error;
        line = vserial::findDevice(SERIAL_PORT);
        ASSERT_NE(line, nullptr);
    }
    void TearDown() override
    {
        EXPECT_EQ(vparport::openDevices(), 0);
        EXPECT_EQ(vparport::misuse(), std::vector<std::string>{});
        if (line) {
            EXPECT_EQ(vserial::hostOpens(line), 0);
        }
        vserial::removeAll();
    }
    vserial::Device* line = nullptr;
};

TEST_F(BothFamilies, EachLibraryReadsItsOwnRemote)
{
    const Outcome out = useBothRemotes(QX5_PARALLEL_LIBRARY, QX52_SERIAL_LIBRARY);
    EXPECT_EQ(out.complaints, std::vector<std::string>{});

    /* block by block, each read is the image of its own remote */
    const std::vector<unsigned char> eeprom(vport::memory(),
                                            vport::memory() + out.parallelBytes.size());
    EXPECT_EQ(out.parallelBytes, eeprom);
    std::vector<uint8_t> flash = vserial::memory(line);
    flash.resize(out.serialBytes.size());
    EXPECT_EQ(out.serialBytes, flash);

    /* the device was opened, claimed and closed for each call; the line saw
     * its one host open and close, and the remote every read */
    const std::string ioctls = vparport::ioctls();
    EXPECT_EQ(ioctls.rfind("open0 CLAIM", 0), 0u) << ioctls;
    EXPECT_EQ(ioctls.size() - ioctls.rfind(" close0"), sizeof " close0" - 1) << ioctls;
    size_t deviceOpens = 0, claims = 0, deviceCloses = 0;
    for (size_t at = 0; (at = ioctls.find("open0 CLAIM ", at)) != std::string::npos; ++at)
        ++claims;
    for (size_t at = 0; (at = ioctls.find("open0", at)) != std::string::npos; ++at)
        ++deviceOpens;
    for (size_t at = 0; (at = ioctls.find("close0", at)) != std::string::npos; ++at)
        ++deviceCloses;
    EXPECT_EQ(claims, deviceOpens) << ioctls;
    EXPECT_EQ(deviceCloses, deviceOpens) << ioctls;
    EXPECT_EQ(vparport::openDevices(), 0);
    int opens = 0, closes = 0;
    for (const vserial::Event& e : vserial::events(line)) {
        opens += e.kind == vserial::Event::Kind::Open;
        closes += e.kind == vserial::Event::Kind::Close;
    }
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(closes, 1);
}

TEST_F(BothFamilies, RealDevicesOfEitherKindStayHidden)
{
    EXPECT_EQ(realDevicesSeen(), std::vector<std::string>{});

    /* refused by the family whose names they are, not absent from /dev */
    const std::vector<std::string> refused = vserial::refusedOpens();
    for (const char* name : SERIAL_HIDDEN)
        EXPECT_NE(std::find(refused.begin(), refused.end(), name), refused.end()) << name;
    const std::vector<std::string> hidden = vparport::hidden();
    for (const char* name : PARALLEL_HIDDEN)
        EXPECT_NE(std::find(hidden.begin(), hidden.end(), name), hidden.end()) << name;
#if defined(__i386__) || defined(__x86_64__)
    EXPECT_EQ(vparport::iopermCalls(), "378,3,1");
#else
    EXPECT_EQ(vparport::iopermCalls(), ""); /* no port instructions to ask for */
#endif
}

} // namespace

/* The shipped Linux library, loaded with dlopen as a host would load it, on a
 * machine where neither way to a port is open: the stand-in ioperm refuses
 * and no kernel parallel-port device exists (every real one is hidden). Every
 * probe must then fail without any port access; a port instruction without
 * the grant would kill this process. */
#include "shipped_library.h"
#include "vparport.h"
#include "vport.h"

namespace {

TEST(RealLinuxBuild, WithNeitherWayToAPortEveryOpenFailsWithoutTouchingOne)
{
    ASSERT_TRUE(vparport::configure("bus=port=378", nullptr));
    ShippedLibrary lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    ASSERT_TRUE(lib.complete());

    EXPECT_EQ(lib.openRemote(nullptr), nullptr);
    for (const char* name : {"378", "0x278", "3BC", "zz"})
        EXPECT_EQ(lib.openRemote(name), nullptr) << name;
    unsigned char buffer[8] = {};
    EXPECT_EQ(lib.readRemote(2, buffer, 8), -5);
    EXPECT_EQ(lib.writeRemote(0, buffer, 8), -5);
    EXPECT_EQ(lib.getRemoteSignature(), nullptr);
    EXPECT_EQ(lib.closeRemote(), 1);
    EXPECT_STREQ(lib.getInterfaceVersion(), "0.02");
    EXPECT_EQ(lib.getRemoteEepromSize(), 0);

    EXPECT_EQ(vparport::iopermCalls(),
              HAS_DIRECT_PATH ? "378,2,1 278,2,1 3BC,2,1 378,2,1 278,2,1 3BC,2,1" : "")
        << "each probe asks for the direct grant first, where there is one";
    EXPECT_EQ(vport::accesses(), 0u);
    EXPECT_EQ(vparport::ioctls(), "");
    EXPECT_FALSE(vparport::hidden().empty()) << "the device listing was looked for";
}

} // namespace

// The macOS build's candidate ports: the USB serial call-out entries of a
// folder, and the checks that open nothing, run against folders made here.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ports_macos.h"

namespace fs = std::filesystem;

namespace {

// Tests get a folder of their own under /tmp, filled with plain files by touch(), so no device is
// ever opened.
class MacosPorts : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char name[] = "/tmp/qx5-macos-ports-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        fs::remove_all(dir);
    }
    void touch(const std::string& name)
    {
        // One byte goes in and the temporary stream closes at the end of the statement, so the
        // entry exists when the listing runs.
        std::ofstream(dir / name).put('x');
    }
    fs::path dir;
};

TEST_F(MacosPorts, OnlyTheUsbSerialCallOutEntriesAreCandidates)
{
    // The last name is one letter short of the prefix usbserial, and the tty. twin shares its
    // suffix with a wanted cu. entry.
    for (const char* name : {"cu.usbserial-A10K1", "tty.usbserial-A10K1", "cu.Bluetooth-Incoming",
                             "cu.usbserial-1420", "cu.usbmodem1101", "cu.usbseria"})
        touch(name);
    // Sorted because a directory is read in no fixed order.
    std::vector<std::string> found = qx5::usbSerialEntries(dir.string());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{(dir / "cu.usbserial-1420").string(),
                                               (dir / "cu.usbserial-A10K1").string()}));
    EXPECT_TRUE(qx5::usbSerialEntries((dir / "none").string()).empty());
}

TEST_F(MacosPorts, TheDeviceCheckTellsAMissingDeviceWithoutOpeningIt)
{
    touch("cu.usbserial-1");
    EXPECT_EQ(qx5::deviceCheckAt((dir / "cu.usbserial-1").string()), 0);
    EXPECT_EQ(qx5::deviceCheckAt((dir / "cu.usbserial-2").string()), ENOENT);
    // A path that goes on below a plain file gives ENOTDIR, not ENOENT.
    EXPECT_EQ(qx5::deviceCheckAt((dir / "cu.usbserial-1" / "x").string()), ENOTDIR);
}

} // namespace

// qx5 run as a user runs it: a fresh directory per test, the tool's exit
// code, stdout and stderr, and the files it leaves. Every run is on the
// virtual hardware (run() refuses anything else); HEX and S-record files
// are cross-checked with srecord's srec_cat.
#include <ctime>
#include <fcntl.h>
#include <link.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qx5_run.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using namespace qx5test;

// The fixture most tests here build on: run() starts the tool in the test's folder, srecCat()
// makes or reads the text formats independently of it, and file() fetches what either left. Runs
// are separate processes, so what a virtual memory holds carries over from one to the next only
// through the --sim-image file a test names.
class Qx5 : public InFreshFolder {
  protected:
    // qx5 with `args`; the first must be a --simulate option.
    Result run(std::vector<std::string> args)
    {
        // An EXPECT does not return, so the next condition tests for an empty list again before it
        // looks at args[0]. The default Result handed back has the code -1, which matches no exit
        // code a caller expects, so the caller's own check fails too.
        EXPECT_FALSE(args.empty());
        if (args.empty() || args[0].rfind("--simulate", 0) != 0) {
            ADD_FAILURE() << "a test runs qx5 only on the virtual hardware";
            return {};
        }
        // The program's path goes in after the check, since the check needs the first option at
        // index 0. The relative file names in `args` then refer to the test's folder, where
        // runProgram() starts the tool.
        args.insert(args.begin(), QX5_TOOL);
        return runProgram(args, dir);
    }
    // Runs srec_cat in the same folder as the tool, so both see the same relative names. The
    // ASSERT ends this helper alone: the calling test goes on, and then sees a file that does not
    // exist as an empty string from file().
    void srecCat(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{QX5_SREC_CAT};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = runProgram(argv, dir);
        ASSERT_EQ(r.code, 0) << r.err;
    }
    // A file that does not exist reads as an empty string, so two absent files would compare
    // equal. That is why tests assert the exit code of the run that makes a file before they
    // compare its bytes.
    std::string file(const std::string& name)
    {
        return slurp(dir / name);
    }
};

// Upper-case digits without padding, as the tool prints addresses: 511 gives 0x1FF and 0 gives
// 0x0. The result serves both as an srec_cat argument and inside expected messages. The buffer
// holds the longest case, two characters of prefix, sixteen digits and the terminator.
std::string hexText(long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", value);
    return text;
}

// ---- round trips on every kind of remote and every file format -------------

struct Kind {
    // Becomes the last part of the test's name, where googletest takes letters, digits and
    // underscores alone, and no two cases of a suite may share it.
    const char* name;
    std::vector<std::string> options; // --simulate=..., --cable ..., --size ...
    // Without the dot. It selects the tool's file format through the file name and the srec_cat
    // flag through a comparison: hex is -intel, bin skips srec_cat, and what remains is -motorola.
    const char* extension;
};

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as the raw bytes of the struct. The other PrintTo
// functions below do the same for their parameter types.
void PrintTo(const Kind& kind, std::ostream* os)
{
    *os << kind.name;
}

class RoundTrip : public Qx5, public ::testing::WithParamInterface<Kind> {};

// The start and size come from the remote's own info answer, so one body serves all the kinds
// listed below. The order matters: the plain binary read is the reference for the srec_cat
// comparison, for the changed image and for the backup.
TEST_P(RoundTrip, InfoReadChangedWriteVerifyAndReadBack)
{
    const Kind& kind = GetParam();
    // The kind's options go first because run() insists on a leading --simulate. Every call names
    // the same image file: without it the reads after the write would start a new virtual memory
    // and could not see what was written.
    auto with = [&](std::vector<std::string> args) {
        std::vector<std::string> all = kind.options;
        all.insert(all.end(), {"--sim-image", "memory.img"});
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    };
    Result info = with({"--json", "info"});
    ASSERT_EQ(info.code, 0) << info.err;
    json j = json::parse(info.out);
    const long start = j["start"], size = j["size"];
    ASSERT_GT(size, 0);
    ASSERT_FALSE(j["signature"].get<std::string>().empty());

    const std::string ext = kind.extension, image = std::string("memory.") + ext;
    Result read = with({"-q", "read", image});
    ASSERT_EQ(read.code, 0) << read.err;
    // The reference copy is binary whatever the kind's format. It involves no address records, so
    // a fault in the text formats cannot hide in it.
    ASSERT_EQ(with({"-q", "read", "plain.bin"}).code, 0);
    std::string plain = file("plain.bin");
    ASSERT_EQ(plain.size(), static_cast<size_t>(size));
    if (ext != "bin") {
        // srec_cat reads our file back to the same bytes, at the remote's addresses.
        const char* kindFlag = ext == "hex" ? "-intel" : "-motorola";
        // The negative offset moves the data down to address 0. With a start of 0xF000 the binary
        // would otherwise begin with 0xF000 bytes of filler and could not equal the plain read.
        srecCat({image, kindFlag, "-offset", "-" + hexText(start), "-o", "theirs.bin", "-binary"});
        // Compared inside EXPECT_TRUE, so a mismatch prints the message alone and not two whole
        // memory images. The other comparisons of images in this file are written the same way.
        EXPECT_TRUE(file("theirs.bin") == plain) << "srec_cat reads other bytes from " << image;
    }

    // Change bytes in the middle page and at the very end, then write the
    // changed image in the same format, made by srec_cat for text formats.
    std::string changed = plain;
    // The complement always differs from the old byte, and so does the exclusive-or with 0x5A
    // below, so neither change can be lost to a lucky value. For 4096 bytes they fall on offsets
    // 2048 and 4095, in two different pages of 512.
    changed[size / 2] = static_cast<char>(~changed[size / 2]);
    changed[size - 1] = static_cast<char>(changed[size - 1] ^ 0x5A);
    spit(dir / "changed.bin", changed);
    std::string input = "changed.bin";
    if (ext != "bin") {
        input = "changed." + ext;
        const char* kindFlag = ext == "hex" ? "-intel" : "-motorola";
        // The offset is positive here: the binary starts at 0 and its records must carry the
        // remote's addresses. The tool therefore reads a file that another program wrote, not one
        // it could misread in the same way it wrote it.
        srecCat({"changed.bin", "-binary", "-offset", hexText(start), "-o", input, kindFlag});
    }
    // Neither --full nor --no-backup is given, so this is the default write with a named backup.
    // The backup must hold the memory from before the change, which is what plain.bin has.
    Result write = with({"write", input, "--backup", "before.bin"});
    ASSERT_EQ(write.code, 0) << write.err;
    EXPECT_TRUE(file("before.bin") == plain) << "the backup is not the memory as it was";
    EXPECT_NE(write.err.find("verified"), std::string::npos) << write.err;

    // Verify and the read that follows check different things. Verify parses the input with the
    // tool's own reader, so an error shared by write and verify would pass it; after.bin is
    // compared with bytes that never went through that reader.
    Result verify = with({"verify", input});
    EXPECT_EQ(verify.code, 0) << verify.err;
    ASSERT_EQ(with({"-q", "read", "after.bin"}).code, 0);
    EXPECT_TRUE(file("after.bin") == changed) << "the memory is not the file written";
}

// The starts and sizes put the text formats under strain. From 0x10000 on, an address no longer
// fits in the 16 bits of a plain HEX record. A start of 0xF000 with 8192 bytes ends at 0x10FFF, so
// that image crosses the 64 KiB border in the middle. The parallel cases name the cable, since
// their hardware description names no serial port.
INSTANTIATE_TEST_SUITE_P(
    Remotes, RoundTrip,
    ::testing::Values(
        Kind{"PacketSignatureFirst", {"--simulate=/dev/ttyUSB0=packet,size=4096"}, "bin"},
        Kind{"PacketFourByteLengthPrefixedHighStart",
             {"--simulate=/dev/ttyUSB0=packet,adr=4,layout=length,start=0x10000,size=8192"},
             "hex"},
        Kind{"PacketAcross64KiB",
             {"--simulate=/dev/ttyUSB1=packet,adr=4,start=0xF000,size=8192"},
             "srec"},
        Kind{"CommandM", {"--simulate=/dev/ttyS0=command,wake=2,id=M"}, "srec"},
        Kind{"CommandS", {"--simulate=/dev/ttyS1=command,wake=4,id=S,size=2048"}, "hex"},
        Kind{"CommandEepromPageOfOneByte",
             {"--simulate=/dev/ttyUSB3=command,wake=5,id=e,size=1024"},
             "bin"},
        Kind{"Parallel2K", {"--simulate", "--cable", "parallel"}, "srec"},
        Kind{
            "Parallel512", {"--simulate=size=512", "--cable", "parallel", "--size", "512"}, "hex"}),
    [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// ---- writes ------------------------------------------------------------------

// Erase frames of a 2-byte-address packet remote in the line log: "00 06 03 A1 A0 ...".
std::vector<std::string> erasedPages(const std::string& log)
{
    // The pages come out in the order they were erased, and one erased twice appears twice, so a
    // test can compare the whole list. The two captured bytes are joined high byte first: "04 00"
    // becomes "0400".
    std::vector<std::string> pages;
    std::regex erase("host 00 06 03 ([0-9A-F]{2}) ([0-9A-F]{2})");
    // The iterator keeps a pointer to the regex and to the text, so both have to outlive the loop.
    // A temporary regex in this place would leave it dangling.
    for (auto it = std::sregex_iterator(log.begin(), log.end(), erase);
         it != std::sregex_iterator(); ++it)
        pages.push_back((*it)[1].str() + (*it)[2].str());
    return pages;
}

// Counts the erase frames in the line log instead of trusting the tool's summary alone. The remote
// has 4096 bytes in pages of 512, which makes the 8 pages expected below.
TEST_F(Qx5, DiffWriteSendsOnlyThePageThatChangedAndFullWriteSendsAll)
{
    const std::string spec =
        "--simulate=/dev/ttyUSB0=packet,size=4096,log=" + (dir / "line.log").string();
    ASSERT_EQ(run({spec, "--sim-image", "m.img", "-q", "read", "now.bin"}).code, 0);
    std::string bytes = file("now.bin");
    // At least one of the two bytes has to differ from what the memory holds, or there would be no
    // page to send. Offset 1500 divided by 512 gives page 2, which starts at 0x400.
    bytes[1500] = 'X'; // page 0x400-0x5FF of 512 bytes
    bytes[1501] = 'Y';
    spit(dir / "new.bin", bytes);
    // Drops the log of the first read, so that what is counted afterwards was sent by the write.
    fs::remove(dir / "line.log");
    Result diff = run({spec, "--sim-image", "m.img", "write", "--no-backup", "new.bin"});
    ASSERT_EQ(diff.code, 0) << diff.err;
    EXPECT_EQ(erasedPages(file("line.log")), std::vector<std::string>{"0400"});
    EXPECT_NE(diff.err.find("1 of 8 pages"), std::string::npos) << diff.err;

    fs::remove(dir / "line.log");
    // The memory already equals new.bin at this point, so a write of differences would have
    // nothing to send. Eight erases therefore show that --full ignores the comparison.
    Result full =
        run({spec, "--sim-image", "m.img", "-q", "write", "--no-backup", "--full", "new.bin"});
    ASSERT_EQ(full.code, 0) << full.err;
    EXPECT_EQ(erasedPages(file("line.log")).size(), 8u);
}

// A page is erased as a whole, so the tool has to fill up the bytes the file does not give from
// the memory itself. The test fails if they come out as 0xFF, as zeros, or as data of another
// page.
TEST_F(Qx5, FileWithHolesChangesOnlyItsBytesAndKeepsTheRestOfItsPages)
{
    const std::string sim = "--simulate=/dev/ttyUSB0=packet,size=4096";
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "before.bin"}).code, 0);
    // Two records at the two ends of the memory, nothing between them.
    spit(dir / "patch.hex", ":0200000041427B\n:020FFE0043446A\n:00000001FF\n");
    // The first record puts 41 42 at 0x0000 and the second puts 43 44 at 0x0FFE, the last two
    // bytes of the 4096. Each covers two bytes of a 512-byte page, and the pages between them are
    // not named at all.
    Result write = run({sim, "--sim-image", "m.img", "-q", "write", "--no-backup", "patch.hex"});
    ASSERT_EQ(write.code, 0) << write.err;
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "after.bin"}).code, 0);
    // The expected image is the memory as it was read before, with the four bytes laid over it. It
    // depends on no knowledge of what the virtual remote starts with.
    std::string expected = file("before.bin");
    expected.replace(0, 2, "AB");
    expected.replace(0xFFE, 2, "CD");
    EXPECT_TRUE(file("after.bin") == expected) << "bytes outside the file's records changed";
}

struct Failing {
    const char* name;
    // Working hardware for the first read. `faulty` must describe the same cable and memory size
    // with a fault added, because both use the same image file.
    std::vector<std::string> options;
    std::vector<std::string> faulty;
};

void PrintTo(const Failing& f, std::ostream* os)
{
    *os << f.name;
}

class FailingWrite : public Qx5, public ::testing::WithParamInterface<Failing> {};

// The memory is first read over a working line and then written over one that breaks down. The
// backup has to be complete and correct although the write after it fails, and the message has to
// name it.
TEST_P(FailingWrite, StopsWithExit3NamingTheAddressAndTheBackupHoldsTheMemoryAsItWas)
{
    const Failing& f = GetParam();
    // Takes the hardware as an argument, unlike the helper of the round trips, because the read
    // and the write of one case run on different descriptions.
    auto with = [&](const std::vector<std::string>& sim, std::vector<std::string> args) {
        std::vector<std::string> all = sim;
        all.insert(all.end(), {"--sim-image", "m.img"});
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    };
    ASSERT_EQ(with(f.options, {"-q", "read", "orig.bin"}).code, 0);
    std::string changed = file("orig.bin");
    // Every byte is inverted, so every page differs and the write has work wherever the fault sets
    // in.
    for (char& c : changed)
        c = static_cast<char>(~c);
    spit(dir / "new.bin", changed);
    Result write = with(f.faulty, {"write", "new.bin", "--backup", "backup.bin"});
    EXPECT_EQ(write.code, 3) << write.err;
    // The address is left open, since the two cables do not have to fail at the same place. Its
    // form and the words around it are fixed.
    EXPECT_TRUE(std::regex_search(write.err, std::regex("write failed at 0x[0-9A-F]+ on ")))
        << write.err;
    EXPECT_NE(write.err.find("the memory as it was is in backup.bin"), std::string::npos);
    EXPECT_TRUE(file("backup.bin") == file("orig.bin")) << "the backup is not the memory as it was";
}

// The fault has to spare the backup and outlast the retries. On the serial line the backup is over
// after 36 replies (4 of discovery, 32 reads), and pages take 5 replies each, so 50 falls in the
// third page. The plus sign keeps the refusals coming; a single failed reply would be made good by
// sending the page again.
INSTANTIATE_TEST_SUITE_P(
    Cables, FailingWrite,
    ::testing::Values(Failing{"Serial",
                              {"--simulate=/dev/ttyUSB0=packet,size=4096"},
                              {"--simulate=/dev/ttyUSB0=packet,size=4096,fail=50+"}},
                      Failing{"Parallel",
                              {"--simulate", "--cable", "parallel"},
                              {"--simulate=busy=forever", "--cable", "parallel"}}),
    [](const ::testing::TestParamInfo<Failing>& info) { return std::string(info.param.name); });

// ---- a remote that describes itself with bytes of its own memory -------------

// Its signature-first information block sits at its first address, inside
// the first 512-byte erase page: writing that page rewrites what the next
// open learns. Replies of a backed-up write of all 8 pages: 4 of discovery,
// 32 backup reads, then 5 per page (erase, four blocks); the first page goes
// last, so its replies are 72 to 76.
const char SELF_DESCRIBED[] = "--simulate=/dev/ttyUSB0=packet,size=4096,infomem=1";

// Holds the starting point of the tests below: `image` is the untouched memory, m.img the file the
// tool works on, and orig.bin the tool's own read of it. Tests put `image` back into m.img or
// compare with it at the end.
class SelfDescribed : public Qx5 {
  protected:
    void SetUp() override
    {
        // The base call makes the folder, so it has to come before the first run. A fatal failure
        // in SetUp keeps googletest from running the test body.
        Qx5::SetUp();
        ASSERT_EQ(run({SELF_DESCRIBED, "--sim-image", "m.img", "-q", "read", "orig.bin"}).code, 0);
        // Confirms that the block really lies at offset 0. The offsets used further on (34, 36 and
        // the length 44) would otherwise patch ordinary data and prove nothing.
        ASSERT_EQ(file("orig.bin").substr(0, 18), "QX6 VIRTUAL REMOTE");
        image = file("m.img");
    }
    // The memory changed everywhere but in its information block (44 bytes).
    std::string changed() const
    {
        // Starts from the original and inverts from offset 44 on. The first page keeps its
        // description but differs in bytes 44 to 511, so all 8 pages have to be sent, the
        // describing page among them.
        std::string bytes = image;
        for (size_t k = 44; k < bytes.size(); ++k)
            bytes[k] = static_cast<char>(~bytes[k]);
        return bytes;
    }
    std::string image;
};

// Replies 72 to 76 belong to the first page: 4 of discovery, 32 of the backup and 7 other pages of
// 5 make 71. Reply 72 answers the erase and the next four answer the blocks. The failure has to be
// mended before the session ends, since a new open would read a page that is erased or half
// written.
TEST_F(SelfDescribed, AFaultAtAnyStepOfTheDescribingPageIsSentAgainInTheSameSession)
{
    spit(dir / "new.bin", changed());
    for (const char* fault : {"fail=72", "fail=73", "fail=74", "fail=75", "fail=76",
                              "truncate=72:1", "truncate=74:2", "truncate=76:3"}) {
        SCOPED_TRACE(fault);
        // Puts the original memory back. After the first case it would already equal new.bin,
        // nothing would be sent, and the later faults would never be reached.
        spit(dir / "m.img", image);
        // A backup file that exists is refused, so the one of the previous case has to go.
        fs::remove(dir / "b.bin");
        Result w = run({std::string(SELF_DESCRIBED) + "," + fault, "--sim-image", "m.img", "write",
                        "--backup", "b.bin", "new.bin"});
        EXPECT_EQ(w.code, 0) << w.err;
        // Address 0x0 shows that the fault hit the describing page, and "2 of 3" that the second
        // of three attempts was the one that worked.
        EXPECT_NE(w.err.find("write at 0x0 failed; sending it again (2 of 3)"), std::string::npos)
            << w.err;
        EXPECT_TRUE(file("m.img") == file("new.bin")) << "the memory is not the file";
    }
}

TEST_F(SelfDescribed, AWriteThatFailsLeavesTheDescriptionAsItWasAndTheNamedCommandRestores)
{
    // The new file also describes the remote anew: 2 KiB instead of 4 (value 5,
    // the last address, at bytes 36 and 37 of the block).
    std::string bytes = changed();
    // 0x07 and 0xFF form the last address 0x07FF, high byte first, so the block speaks of 2048
    // bytes from address 0.
    bytes[36] = 0x07;
    bytes[37] = static_cast<char>(0xFF);
    spit(dir / "new.bin", bytes);
    // The backup ends with reply 36 and four pages take replies 37 to 56, so reply 60 lies in the
    // fifth page. The describing page would start at 72 and is not touched, which leaves the old
    // description in force.
    const std::string faulty = std::string(SELF_DESCRIBED) + ",fail=60+";
    // --force is needed because the file describes less than the memory has; without it the write
    // would be refused before the fault is reached.
    Result w = run(
        {faulty, "--sim-image", "m.img", "write", "--force", "--backup", "backup.bin", "new.bin"});
    ASSERT_EQ(w.code, 3) << w.err;
    // The command repeats the simulation options as given, adds the cable and port that were
    // found, and ends in a line break, so an extra option after --force would make the search
    // fail.
    const std::string command = "put it back with: qx5 " + faulty +
                                " --sim-image m.img --cable serial --port /dev/ttyUSB0 write "
                                "backup.bin --force\n";
    EXPECT_NE(w.err.find(command), std::string::npos) << w.err;
    EXPECT_TRUE(file("backup.bin") == file("orig.bin"));

    // The fault is left out here, or it would strike again. --force is left out as well, although
    // the printed command has it: the remote still describes all 4 KiB, so the backup fits as an
    // ordinary write.
    Result again = run({SELF_DESCRIBED, "--sim-image", "m.img", "--cable", "serial", "--port",
                        "/dev/ttyUSB0", "write", "backup.bin"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(file("m.img") == image) << "the memory was not put back";
}

// Files whose information block (bytes 0-43: value 4, the first address, at
// 34-35, value 5, the last, at 36-37) would leave a remote that nothing
// reaches, or one that describes less than its memory: refused before
// anything is written, --force only where the description still lets the
// block's page be written back.
struct Described {
    const char* name;
    std::vector<std::pair<size_t, std::string>> patch; // offset, bytes
    // Whether --force is on the command line. The refusal is expected either way, so a case with
    // true shows a description that force does not get through.
    bool force;
    // A part of the expected error text, enough to tell which of the checks refused the file.
    const char* message;
};

void PrintTo(const Described& d, std::ostream* os)
{
    *os << d.name;
}

class DescribedAfterTheWrite : public SelfDescribed,
                               public ::testing::WithParamInterface<Described> {};

// Exit code 5 alone would not show that nothing happened. The test also compares the image with
// the original and looks for a backup file, because a refusal must come before the first side
// effect.
TEST_P(DescribedAfterTheWrite, IsRefusedBeforeAnythingIsWritten)
{
    const Described& d = GetParam();
    std::string bytes = changed();
    // Replaces as many bytes as the patch has, so the file keeps its 4096 bytes and is not refused
    // for its length instead.
    for (const auto& [at, patch] : d.patch)
        bytes.replace(at, patch.size(), patch);
    spit(dir / "new.bin", bytes);
    std::vector<std::string> args{SELF_DESCRIBED, "--sim-image", "m.img", "write", "new.bin"};
    if (d.force)
        args.push_back("--force");
    Result w = run(args);
    EXPECT_EQ(w.code, 5) << w.err;
    EXPECT_NE(w.err.find(d.message), std::string::npos) << w.err;
    EXPECT_NE(w.err.find("; nothing was sent"), std::string::npos) << w.err;
    EXPECT_TRUE(file("m.img") == image) << "the memory changed";
    // No --backup is given, so a backup would have a generated name with "-backup-" in it. Finding
    // one would mean that the check ran after the memory had been read and saved.
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find("-backup-"), std::string::npos)
            << "a backup was left by a refused write: " << entry.path();
}

// The patches are 16-bit addresses, high byte first. 08 00 00 10 at offset 34 gives the first
// address 0x800 and the last 0x10, a range that runs backwards. 02 00 0F FF gives 0x200-0xFFF,
// which leaves the block's own page at 0x0 outside. The strings with zero bytes are built with an
// explicit length, since a plain literal would end at the first zero. Replacing the signature's
// first character changes the page size that is derived from it, from 512 to 128 bytes.
INSTANTIATE_TEST_SUITE_P(
    Blocks, DescribedAfterTheWrite,
    ::testing::Values(
        Described{"Zeros",
                  {{0, std::string(4096, '\0')}},
                  false,
                  "new.bin would leave an information block at 0x0 that describes the memory as "
                  "empty (a size of 0)"},
        Described{"ZerosForced",
                  {{0, std::string(4096, '\0')}},
                  true,
                  "the library would then let no write reach 0x0-0x1FF to put the memory back"},
        Described{"LastBelowFirstForced",
                  {{34, std::string("\x08\x00\x00\x10", 4)}},
                  true,
                  "that the library does not take (its last address 0x10 lies below its first, "
                  "0x800): no command would reach the remote"},
        Described{"FirstPastTheBlock",
                  {{34, std::string("\x02\x00\x0F\xFF", 4)}},
                  true,
                  "describes the memory as 0x200-0xFFF"},
        Described{"Smaller",
                  {{36, std::string("\x07\xFF", 2)}},
                  false,
                  "describes the memory as 0x0-0x7FF in pages of 512 bytes, not as 0x0-0xFFF in "
                  "pages of 512; --force writes it all the same (those pages last)"},
        Described{"OtherPageSize",
                  {{0, "3"}},
                  false,
                  "in pages of 128 bytes, not as 0x0-0xFFF in pages of 512"},
        Described{"Erased",
                  {{0, std::string(44, '\xFF')}},
                  false,
                  "would leave an information block at 0x0 erased (all 0xFF)"}),
    [](const ::testing::TestParamInfo<Described>& info) { return std::string(info.param.name); });

// A description that differs but still holds the pages that describe the
// remote: a smaller memory needs --force, a larger one (in the same pages)
// does not. Either way the printed command puts the memory back.
struct Redescribed {
    const char* name;
    const char* last; // value 5, bytes 36 and 37
    // Given to the write, not to the restore; what the restore needs is in `restoreOptions`.
    bool force;
    // The size that follows from `last` when the first address is 0: 0x07FF gives 2048 and 0x1FFF
    // gives 8192.
    long size;
    // The exact end of the printed command, with its leading space, because the whole command is
    // compared.
    const char* restoreOptions;
    const char* first; // what the restore says it writes first, if anything
};

void PrintTo(const Redescribed& r, std::ostream* os)
{
    *os << r.name;
}

class Redescribing : public SelfDescribed, public ::testing::WithParamInterface<Redescribed> {};

// The printed command is taken apart and run, so the test proves that it works and not merely that
// it looks right. Both cases end with the original 4 KiB in place, although the remote shows 2 KiB
// or 8 KiB when the restore begins.
TEST_P(Redescribing, AWriteSaysWhatTheRemoteDescribesAndThePrintedCommandPutsItBack)
{
    const Redescribed& r = GetParam();
    std::string bytes = changed();
    bytes.replace(36, 2, r.last, 2);
    spit(dir / "new.bin", bytes);
    std::vector<std::string> args{SELF_DESCRIBED, "--sim-image", "m.img",      "--json",
                                  "write",        "--backup",    "backup.bin", "new.bin"};
    if (r.force)
        args.push_back("--force");
    Result w = run(args);
    ASSERT_EQ(w.code, 0) << w.err;
    EXPECT_TRUE(file("m.img") == bytes);
    const json j = json::parse(w.out);
    // The JSON result has to report the new description, not the one the session was opened with.
    EXPECT_EQ(j["describes"], json({{"start", 0}, {"size", r.size}}));
    const std::string restore = j["restore"];
    const std::string expected = "qx5 " + std::string(SELF_DESCRIBED) +
                                 " --sim-image m.img --cable serial --port /dev/ttyUSB0 write "
                                 "backup.bin" +
                                 r.restoreOptions;
    // Fatal on a mismatch, because the string is run as a command a few lines on.
    ASSERT_EQ(restore, expected);
    // A separate process opens the remote again and so learns the new description. The last
    // address is the size less one: 2048 gives 0x7FF.
    Result info = run({SELF_DESCRIBED, "--sim-image", "m.img", "info"});
    EXPECT_NE(info.out.find("memory:      0x0-" + hexText(r.size - 1)), std::string::npos)
        << info.out;

    std::vector<std::string> words;
    // Drops "qx5 ", which run() replaces with the built tool, so --simulate becomes the first word
    // as run() requires. Splitting at blanks suffices while no argument holds a blank or needs
    // quotes; a file name with one would break this.
    std::istringstream split(restore.substr(4));
    for (std::string word; split >> word;)
        words.push_back(word);
    Result back = run(words);
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_NE(back.err.find(r.first), std::string::npos) << back.err;
    // 4096 is the size of the backup and of the real memory. A count of 2048 would mean that the
    // restore stopped at what the remote described when it was opened.
    EXPECT_NE(back.err.find("wrote 4096 bytes"), std::string::npos) << back.err;
    EXPECT_TRUE(file("m.img") == image) << "the memory was not put back";
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, Redescribing,
    ::testing::Values(
        // The backup holds 4 KiB, the remote shows 2: its first page goes first.
        Redescribed{"Smaller", "\x07\xFF", true, 2048, " --force",
                    "describes its memory as 0x0-0x7FF, backup.bin holds 0x0-0xFFF: 0x0-0x1FF "
                    "(where the remote describes itself) is written from backup.bin first"},
        // More than the remote holds: the restore reads nothing past 4 KiB.
        Redescribed{"Larger", "\x1F\xFF", false, 8192, " --force --no-backup", ""}),
    [](const ::testing::TestParamInfo<Redescribed>& info) { return std::string(info.param.name); });

// The other layouts: a length-prefixed block in the memory, and the size
// block at the first address of a remote whose block gives the size there.
TEST_F(Qx5, AFileThatEmptiesTheDescriptionOfEitherLayoutIsRefused)
{
    const struct {
        std::string sim;
        // The range set to zero: the whole file in the first case, but bytes 2 to 5 alone in the
        // second, where the rest of the file stays as it was read.
        size_t at, length;
        const char* message;
    } cases[] = {
        {"--simulate=/dev/ttyUSB0=packet,adr=4,layout=length,size=4096,infomem=1", 0, 4096,
         "would leave an information block at 0x0 that describes the memory as empty"},
        {"--simulate=/dev/ttyUSB0=packet,layout=length,marker=1,size=4096", 2, 4,
         "would leave a size block at 0x0 that describes the memory as empty (a size of 0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sim);
        // The two cases describe different remotes, so each starts with a new image. The read then
        // needs --force, because orig.bin is there from the case before.
        fs::remove(dir / "m.img");
        ASSERT_EQ(run({c.sim, "--sim-image", "m.img", "-q", "read", "--force", "orig.bin"}).code,
                  0);
        std::string bytes = file("orig.bin");
        bytes.replace(c.at, c.length, std::string(c.length, '\0'));
        spit(dir / "new.bin", bytes);
        // --force is given and the refusal still expected: an empty description is not a thing
        // force may write.
        Result w =
            run({c.sim, "--sim-image", "m.img", "write", "--no-backup", "--force", "new.bin"});
        EXPECT_EQ(w.code, 5) << w.err;
        EXPECT_NE(w.err.find(c.message), std::string::npos) << w.err;
        EXPECT_TRUE(file("m.img") == file("orig.bin")) << "the memory changed";
    }
}

// With --no-backup --full nothing of the memory is read: the file's bytes
// are checked where the library read the information block at open, so a
// file without the remote's block is refused there too, whatever it holds
// elsewhere, and a good file still goes out without a single memory read.
TEST_F(Qx5, AWholeWriteWithoutBackupChecksTheBlockWhereTheLibraryReadIt)
{
    // These two strings have to live as long as the table, whose `sim` members are references to
    // them. The second remote keeps its block at 0x440, inside the third page of 512 bytes, so a
    // check that looks at the start of the file alone would miss it.
    const std::string first = SELF_DESCRIBED,
                      inside =
                          "--simulate=/dev/ttyUSB0=packet,adr=4,size=4096,infomem=1,info=0x440";
    const size_t insideAt = 0x440;
    const struct {
        const char* name;
        const std::string& sim;
        size_t block; // where the remote's block is in its memory
        int fill;     // the whole file is this byte; -1: the memory, block moved
        bool force;
        // 0 marks the one case that is written; the memory must then equal the file. With 5 it
        // must equal what was there before.
        int code;
        const char* message;
    } cases[] = {
        {"zeros", first, 0, 0, false, 5,
         "would leave an information block at 0x0 that describes the memory as empty"},
        {"zeros forced", first, 0, 0, true, 5,
         "the library would then let no write reach 0x0-0x1FF to put the memory back"},
        {"0xFF", first, 0, 0xFF, false, 5,
         "would leave an information block at 0x0 erased (all 0xFF); --force writes it"},
        {"0xFF forced", first, 0, 0xFF, true, 0, "the remote now describes its memory as erased"},
        {"block elsewhere", first, 0, -1, false, 5,
         "would leave an information block at 0x0 that describes the memory as empty"},
        {"zeros, 4-byte block inside", inside, insideAt, 0, true, 5,
         "would leave an information block at 0x440 that describes the memory as empty"},
        {"block elsewhere, 4-byte block inside", inside, insideAt, -1, false, 5,
         "would leave an information block at 0x440 that describes the memory as empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "m.img");
        ASSERT_EQ(run({c.sim, "--sim-image", "m.img", "-q", "read", "--force", "orig.bin"}).code,
                  0);
        const std::string orig = file("orig.bin");
        // Gives the file the size of the memory, filled with one byte. For a fill of -1 the
        // content is thrown away a few lines below.
        std::string bytes(orig.size(), static_cast<char>(c.fill));
        if (c.fill < 0) {
            // The remote's block 0x100 bytes further on, zeros in its place.
            bytes = orig;
            // Copies the 96 bytes from the block's place to 0x100 further on, 0x440 to 0x540 for
            // instance, which stays in the same page. The file then does hold a valid block, but
            // not where the library read it, so searching the file for a block must not be enough
            // to accept it.
            bytes.replace(c.block + 0x100, 96, orig.substr(c.block, 96));
            bytes.replace(c.block, 96, std::string(96, '\0'));
        }
        spit(dir / "new.bin", bytes);
        std::vector<std::string> args{c.sim,         "--sim-image", "m.img",  "write",
                                      "--no-backup", "--full",      "new.bin"};
        if (c.force)
            args.push_back("--force");
        Result w = run(args);
        EXPECT_EQ(w.code, c.code) << w.err;
        EXPECT_NE(w.err.find(c.message), std::string::npos) << w.err;
        // One expression for both outcomes: the new bytes after the forced write, the old ones
        // after a refusal.
        EXPECT_TRUE(file("m.img") == (c.code == 0 ? bytes : orig)) << "the memory is not as meant";
    }

    // A good file: written, and the only reads on the line are discovery's.
    const std::string logged = first + ",log=" + (dir / "line.log").string();
    // The last case of the table left the image of the other remote, with its block at 0x440, so
    // it cannot serve here.
    fs::remove(dir / "m.img");
    ASSERT_EQ(run({logged, "--sim-image", "m.img", "-q", "read", "--force", "orig.bin"}).code, 0);
    std::string bytes = file("orig.bin");
    // The first 44 bytes stay, so the file has the remote's own block in its place and passes the
    // check without --force.
    for (size_t k = 44; k < bytes.size(); ++k)
        bytes[k] = static_cast<char>(~bytes[k]);
    spit(dir / "new.bin", bytes);
    fs::remove(dir / "line.log");
    // --no-backup, --full and --no-verify each take away a reason to read the memory: the backup,
    // the comparison and the read-back. What is left in the log are the reads made while opening.
    Result w = run({logged, "--sim-image", "m.img", "write", "--no-backup", "--full", "--no-verify",
                    "new.bin"});
    ASSERT_EQ(w.code, 0) << w.err;
    EXPECT_TRUE(file("m.img") == bytes);
    const std::string log = file("line.log");
    // The first pattern is a read of 0x80 bytes at any address, the block size of ordinary memory
    // reads; none may occur. The second is a read of 0x2C, that is 44, bytes at address 0: the
    // information block. Its presence shows that the log really recorded the session.
    EXPECT_FALSE(std::regex_search(log, std::regex("host 00 06 01 .. .. 00 80"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("host 00 06 01 00 00 00 2C"))) << log;
}

// A backup is known by its name, or by the attribute qx5 gives it where the
// file system keeps attributes.
class ChainOfBackups : public SelfDescribed, public ::testing::WithParamInterface<const char*> {};

// Three writes in a row: one is cut, its restore is cut too, and the last completes. The second
// makes a backup of its own, but that one holds a memory already half changed, so the advice has
// to keep pointing at the first.
TEST_P(ChainOfBackups, ARestoreCutInItsReadBackNamesTheFirstBackupOfTheChain)
{
    const std::string saved = GetParam();
    // A name without "backup" in it can be recognized by the attribute alone. The probe file tells
    // whether this file system takes user attributes; where it does not, the case cannot hold and
    // is skipped.
    if (saved.find("backup") == std::string::npos) {
        spit(dir / "probe", "");
        if (setxattr((dir / "probe").c_str(), "user.probe", "1", 1, 0) != 0)
            GTEST_SKIP() << "no extended attributes here";
    }
    spit(dir / "new.bin", changed());
    // Unplugged in the 23rd acknowledge of the pages: four pages and a half written.
    const std::string faulty = std::string(SELF_DESCRIBED) + ",vanish=4388";
    Result w = run({faulty, "--sim-image", "m.img", "write", "--backup", saved, "new.bin"});
    ASSERT_EQ(w.code, 3) << w.err;
    // The printed command, cut once more in its read-back: unplugged in the
    // first reply after discovery (70 bytes), the backup (32 reads of 132)
    // and the five pages the cut left changed (25 acknowledges of 4).
    Result again = run({std::string(SELF_DESCRIBED) + ",vanish=4400", "--sim-image", "m.img",
                        "--json", "--cable", "serial", "--port", "/dev/ttyUSB0", "write", saved});
    ASSERT_EQ(again.code, 3) << again.err;
    const json j = json::parse(again.out); // one object, nothing else
    EXPECT_EQ(j["exitCode"], 3);
    // The member names the file to restore from, the first backup, and not the one this run has
    // just made.
    EXPECT_EQ(j["backup"], saved);
    EXPECT_EQ(j["restore"], "qx5 " + std::string(SELF_DESCRIBED) +
                                ",vanish=4400 --sim-image m.img --cable serial --port "
                                "/dev/ttyUSB0 write " +
                                saved);
    const std::string error = j["error"];
    // Takes off ".bin", since a generated name puts its addition before the extension: backup.bin
    // leads to backup-backup-, then date and time.
    const std::string stem = saved.substr(0, saved.size() - 4);
    EXPECT_NE(error.find("the memory as it was before the first write is in " + saved +
                         ", the backup this write puts back (" + stem + "-backup-"),
              std::string::npos)
        << error;
    // A search from the end limited to position 0 succeeds when the text begins with the phrase.
    // The address is 0x200 and not 0x0 because the page at 0x0 is written last and had not been
    // changed by the cut write.
    EXPECT_EQ(error.rfind("read-back failed at 0x200 on /dev/ttyUSB0; ", 0), 0u) << error;
    std::smatch made;
    ASSERT_TRUE(
        std::regex_search(error, made, std::regex("\\((" + stem + "-backup-[0-9-]+\\.bin) holds")))
        << error;
    // The whole of stderr is compared: the line about the new backup, then the same text as the
    // JSON error. With --json a user still gets the message in plain words, and nothing beyond it.
    EXPECT_EQ(again.err,
              "qx5: backup of the memory as it was: " + made[1].str() + "\nqx5: " + error + "\n");
    // The first backup is still good after two broken sessions, and without a fault one more write
    // of it brings the original back.
    Result last = run({SELF_DESCRIBED, "--sim-image", "m.img", "--cable", "serial", "--port",
                       "/dev/ttyUSB0", "write", saved});
    EXPECT_EQ(last.code, 0) << last.err;
    EXPECT_TRUE(file("m.img") == image) << "the memory was not put back";
}

INSTANTIATE_TEST_SUITE_P(Names, ChainOfBackups, ::testing::Values("backup.bin", "saved.bin"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Takes the first five letters, "backu" and "saved", because the dot
                             // of the file name may not appear in a test's name.
                             return std::string(info.param).substr(0, 5);
                         });

// A write cut between the erase of the page that holds the information block
// (at the first address) and that page's first block: a refusal of every
// request from the first block on, or an unplug while the erase's
// acknowledge is on its way, its last byte never sent (counted in the
// remote's bytes: discovery, 32 backup reads of 132, 35 acknowledges of the
// other pages, 3 of the erase's). The page goes last (after the first page,
// when it is another): its erase is reply 72.
struct Cut {
    const char* name;
    std::string sim;
    // Added to `sim` for the interrupted write alone. The runs that follow use `sim` by itself, as
    // if the cable had been plugged in again.
    std::string cut;
    long page = 0; // of the information block
    long info = 0; // where the block lies
};

void PrintTo(const Cut& c, std::ostream* os)
{
    *os << c.name;
}

class CutInformationPage : public Qx5, public ::testing::WithParamInterface<Cut> {};

// Checks the state after the cut before it checks the repair: the block reads erased, info still
// opens the remote and shows one page, and a single write of the backup does the rest.
TEST_P(CutInformationPage, LeavesItErasedAndOneWriteOfTheBackupPutsTheWholeMemoryBack)
{
    const Cut& c = GetParam();
    ASSERT_EQ(run({c.sim, "--sim-image", "m.img", "-q", "read", "orig.bin"}).code, 0);
    const std::string image = file("m.img");
    // Changed everywhere but in the 96 bytes from the information block, so
    // that it still describes the memory.
    std::string changed = image;
    // The 96 bytes that stay are fewer than the smallest page used here, 128 bytes. So the page
    // with the block differs too and has to be erased, which is the moment the cut aims at.
    for (size_t k = 0; k < changed.size(); ++k)
        if (k < static_cast<size_t>(c.info) || k >= static_cast<size_t>(c.info) + 96)
            changed[k] = static_cast<char>(~changed[k]);
    spit(dir / "new.bin", changed);

    Result w = run({c.sim + "," + c.cut, "--sim-image", "m.img", "write", "--backup", "backup.bin",
                    "new.bin"});
    ASSERT_EQ(w.code, 3) << w.err;
    // The printed command carries the fault along, because it repeats the options as they were
    // given. No --force appears in the expected text.
    EXPECT_NE(w.err.find("write failed at " + hexText(c.page) +
                         " on /dev/ttyUSB0; the memory as it was is in backup.bin; put it back "
                         "with: qx5 " +
                         c.sim + "," + c.cut +
                         " --sim-image m.img --cable serial --port /dev/ttyUSB0 write backup.bin"),
              std::string::npos)
        << w.err;
    // Fatal, because the remaining checks mean nothing if the cut fell elsewhere. Bytes of 0xFF
    // here show that the erase took effect and the first block did not arrive.
    ASSERT_EQ(file("m.img").substr(c.page, 96), std::string(96, '\xFF')) << "not cut there";
    // For a page at 0x400 this gives 0x400-0x5FF. The range is 512 bytes in every case, also in
    // those whose remote has pages of 128 or 2048: with the block erased, its page size cannot be
    // read.
    const std::string page = hexText(c.page) + "-" + hexText(c.page + 511);

    Result info = run({c.sim, "--sim-image", "m.img", "info"});
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("memory:      " + page + " only: the information block reads erased"),
              std::string::npos)
        << info.out;

    // Neither --force nor --address is given. The backup alone has to suffice: its describing page
    // is written first, and with that the remote shows its whole memory again for the rest.
    Result again = run({c.sim, "--sim-image", "m.img", "--cable", "serial", "--port",
                        "/dev/ttyUSB0", "write", "backup.bin"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_NE(again.err.find("the information block in " + page + " reads erased: " + page +
                             " is written from backup.bin first"),
              std::string::npos)
        << again.err;
    EXPECT_TRUE(file("m.img") == image) << "the memory was not put back";
}

// The vanish values follow from the page size. Discovery and backup take 70 + 4224 = 4294 bytes.
// With pages of 512, 35 acknowledges of 4 bytes and 3 bytes more give 4437. With 128 there are 31
// other pages of an erase and one block, 62 acknowledges, so 4545. With 2048 there is one other
// page of an erase and 16 blocks, 17 acknowledges, so 4365. A change in the number of replies
// shifts these figures.
INSTANTIATE_TEST_SUITE_P(
    Remotes, CutInformationPage,
    ::testing::Values(
        Cut{"Refused", "--simulate=/dev/ttyUSB0=packet,size=4096,infomem=1", "fail=73+"},
        Cut{"Unplugged", "--simulate=/dev/ttyUSB0=packet,size=4096,infomem=1", "vanish=4437"},
        // a binary backup's place then comes from the block it holds
        Cut{"InsideTheMemory", "--simulate=/dev/ttyUSB0=packet,size=4096,infomem=1,info=0x440",
            "vanish=4437", 0x400, 0x440},
        Cut{"Refused4", "--simulate=/dev/ttyUSB0=packet,adr=4,size=4096,infomem=1", "fail=73+"},
        Cut{"Unplugged4", "--simulate=/dev/ttyUSB0=packet,adr=4,size=4096,infomem=1",
            "vanish=4459"},
        Cut{"LengthPrefixed4",
            "--simulate=/dev/ttyUSB0=packet,adr=4,layout=length,size=4096,infomem=1",
            "vanish=4479"},
        Cut{"PagesOf128", "--simulate=/dev/ttyUSB0=packet,sig=3SMALL,size=4096,infomem=1",
            "vanish=4545"},
        Cut{"PagesOf2048", "--simulate=/dev/ttyUSB0=packet,sig=6LARGE,size=4096,infomem=1",
            "vanish=4365"}),
    [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

TEST_F(SelfDescribed, AnErasedInformationBlockIsPutBackOnlyFromAFileThatHoldsItsPage)
{
    std::string erased = image;
    // Erases the first page by hand, which gives the same state as a write cut after the erase,
    // without depending on a reply count.
    std::fill_n(erased.begin(), 512, '\xFF');
    spit(dir / "m.img", erased);
    Result r = run({SELF_DESCRIBED, "--sim-image", "m.img", "read", "page.bin"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("describes itself erased: its information block reads erased (all "
                         "0xFF), so it shows only 0x0-0x1FF"),
              std::string::npos)
        << r.err;
    // The read succeeds but covers the one page the remote still shows, so the file has 512 bytes
    // and not 4096.
    EXPECT_EQ(file("page.bin"), std::string(512, '\xFF'));
    // A binary file that is not the whole memory: nothing places it.
    spit(dir / "part.bin", image.substr(0, 1024));
    Result w = run({SELF_DESCRIBED, "--sim-image", "m.img", "write", "part.bin"});
    EXPECT_EQ(w.code, 5) << w.err;
    EXPECT_NE(w.err.find("holds no information block that places it"), std::string::npos) << w.err;
    // Placed by --address, but without the page.
    spit(dir / "late.bin", image.substr(512, 512));
    // The address places the file, but its 512 bytes belong to the second page. Writing them would
    // leave the remote as unreadable as before, so the tool refuses although the file itself is in
    // order.
    w = run({SELF_DESCRIBED, "--sim-image", "m.img", "write", "--address", "0x200", "late.bin"});
    EXPECT_EQ(w.code, 5) << w.err;
    EXPECT_NE(w.err.find("and late.bin does not hold 0x0-0x1FF to put it back; nothing was sent"),
              std::string::npos)
        << w.err;
    // Neither of the two refused writes may have touched the memory, not even to repair it in
    // part.
    EXPECT_TRUE(file("m.img") == erased);
    // Only that page differs from the backup: the summary counts it.
    w = run({SELF_DESCRIBED, "--sim-image", "m.img", "write", "orig.bin"});
    EXPECT_EQ(w.code, 0) << w.err;
    // 512 bytes are the one page that differed. The total of 8 pages shows that the tool counts
    // the memory as described after the repair, not the single page it saw at first.
    EXPECT_NE(w.err.find("wrote 512 bytes in 1 of 8 pages"), std::string::npos) << w.err;
    EXPECT_TRUE(file("m.img") == image);
}

TEST_F(Qx5, AnErasedSizeBlockIsPutBackFromTheFileBeforeTheWrite)
{
    // Size from the size block at the first address (connection 768); an
    // unplug between the first page's erase and its rewrite leaves it erased.
    const std::string sim = "--simulate=/dev/ttyUSB0=packet,layout=length,marker=1,size=4096";
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "orig.bin"}).code, 0);
    std::string erased = file("m.img");
    std::fill_n(erased.begin(), 512, '\xFF');
    spit(dir / "m.img", erased);
    // The exit code is not checked here; what matters is that info names the reason for the
    // unknown size instead of printing -1 alone.
    Result info = run({sim, "--sim-image", "m.img", "info"});
    EXPECT_NE(info.out.find("size not reported (-1): the size block at 0x0 reads erased"),
              std::string::npos)
        << info.out;

    // An ordinary write without --force has to do. The file's first page restores the size block,
    // and the rest of the write then knows how large the memory is.
    Result w = run({sim, "--sim-image", "m.img", "write", "orig.bin"});
    EXPECT_EQ(w.code, 0) << w.err;
    EXPECT_NE(w.err.find("the size block at 0x0 reads erased: 0x0-0x1FF is written from orig.bin "
                         "first"),
              std::string::npos)
        << w.err;
    EXPECT_TRUE(file("m.img") == file("orig.bin")) << "the memory was not put back";
}

// ---- backups -------------------------------------------------------------------

TEST_F(Qx5, BackupNamesAreFreshAndNoBackupIsEverReplaced)
{
    const std::string sim = "--simulate=/dev/ttyUSB0=packet,size=4096";
    // new.bin equals the memory, so the write below has nothing to change. It must make its backup
    // all the same.
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "new.bin"}).code, 0);
    // Another write's backups, of this second and the next few.
    std::vector<std::string> taken;
    // A generated name holds the second in which the tool made it, which the test cannot know
    // beforehand. Taking the names of six seconds in a row makes a collision sure as long as the
    // run reaches its backup within them.
    for (int s = 0; s < 6; ++s) {
        std::time_t t = std::time(nullptr) + s;
        std::tm local{};
        // Local time, since the tool's names are in local time too; in UTC the names would not
        // collide in other time zones.
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof name, "new-backup-%Y%m%d-%H%M%S.bin", &local);
        taken.push_back(name);
        spit(dir / name, "another remote's memory");
    }
    Result w = run({sim, "--sim-image", "m.img", "write", "new.bin"});
    ASSERT_EQ(w.code, 0) << w.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(w.err, m, std::regex("backup of the memory as it was: (\\S+)")));
    // The suffix -2 is the answer to the collision. A name without it would mean that the test ran
    // past its six seconds or that a file was replaced.
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"(new-backup-\d{8}-\d{6}-2\.bin)")))
        << m[1];
    EXPECT_TRUE(file(m[1].str()) == file("new.bin"));
    for (const std::string& name : taken)
        EXPECT_EQ(file(name), "another remote's memory") << name;

    // A named backup that exists, or that is the input itself, is refused
    // before the remote is opened, and no advice offers to replace it.
    Result named = run({sim, "--sim-image", "m.img", "write", "--backup", taken[0], "new.bin"});
    EXPECT_EQ(named.code, 5);
    EXPECT_NE(named.err.find("a backup is never replaced"), std::string::npos) << named.err;
    // Advice to use --force would be wrong here, as the last run of this test shows: force does
    // not replace a backup.
    EXPECT_EQ(named.err.find("--force"), std::string::npos) << named.err;
    // The two spellings ./new.bin and new.bin name one file, so comparing the texts would not find
    // the clash. The exit code is 1, for a wrong command line, and not the 5 of a refused file.
    Result input = run({sim, "--sim-image", "m.img", "write", "--backup", "./new.bin", "new.bin"});
    EXPECT_EQ(input.code, 1);
    EXPECT_NE(input.err.find("--backup names the input file"), std::string::npos) << input.err;
    Result forced =
        run({sim, "--sim-image", "m.img", "write", "--force", "--backup", taken[0], "new.bin"});
    EXPECT_EQ(forced.code, 5) << "--force replaced a backup";
    EXPECT_EQ(file(taken[0]), "another remote's memory");
}

TEST_F(Qx5, VerifyReportsEveryDifferingRangeWithExit4)
{
    const std::string sim = "--simulate=/dev/ttyUSB0=packet,size=4096";
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "m.bin"}).code, 0);
    std::string bytes = file("m.bin");
    // Flipping the lowest bit always changes the byte. Three neighbours must be reported as one
    // range and the last byte of the memory as another, which tests the end of a range both inside
    // the memory and at its border.
    for (int k : {0x100, 0x101, 0x102, 0xFFF})
        bytes[k] = static_cast<char>(bytes[k] ^ 1);
    spit(dir / "other.bin", bytes);
    Result text = run({sim, "--sim-image", "m.img", "verify", "other.bin"});
    EXPECT_EQ(text.code, 4);
    // The whole of stdout is compared, so a third range or a heading would fail. Both ends of a
    // range are inclusive, and a single byte gets the singular.
    EXPECT_EQ(text.out, "differs: 0x100-0x102 (3 bytes)\ndiffers: 0xFFF-0xFFF (1 byte)\n");
    Result asJson = run({sim, "--sim-image", "m.img", "--json", "verify", "other.bin"});
    EXPECT_EQ(asJson.code, 4);
    // The same ranges in numbers: 0x100 is 256, 0xFFF is 4095. JSON gives the length instead of
    // the last address.
    EXPECT_EQ(json::parse(asJson.out)["differences"],
              json::parse(R"([{"address":256,"length":3},{"address":4095,"length":1}])"));
}

struct Refusal {
    const char* name;
    // The input file is written before the run, if a name is given. Cases that work on orig.bin or
    // taken.bin leave it out.
    std::string fileName, contents;
    std::vector<std::string> args;
    int code;
    // Part of the expected message. Several cases share the exit code 5, so the text is what tells
    // one refusal from another.
    const char* message;
};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

class Refused : public Qx5, public ::testing::WithParamInterface<Refusal> {};

// Each case runs against an existing memory and an existing file taken.bin, and neither may
// change. A binary read of the whole memory has the same bytes as the image file, so m.img can be
// compared with orig.bin directly.
TEST_P(Refused, BeforeAnythingIsSentOrOverwritten)
{
    const Refusal& r = GetParam();
    const std::string sim = "--simulate=/dev/ttyUSB0=packet,size=4096";
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "orig.bin"}).code, 0);
    spit(dir / "taken.bin", "keep me");
    if (!r.fileName.empty())
        spit(dir / r.fileName, r.contents);
    std::vector<std::string> args{sim, "--sim-image", "m.img"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    Result result = run(args);
    EXPECT_EQ(result.code, r.code) << result.err;
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    EXPECT_TRUE(file("m.img") == file("orig.bin")) << "the memory changed";
    EXPECT_EQ(file("taken.bin"), "keep me");
}

// The contents are made to fail in one point each. 4097 bytes reach 0x1000, one past the last
// address. In the HEX record 01 and 41 add up to 42, so the check byte should be BE and BF is
// wrong. In the first S-record file the data record is sound, but the count record speaks of two.
// In the second the lines are sound and nothing marks the end, as when a copy stops between two
// lines.
INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    ::testing::Values(
        Refusal{"LargerThanTheMemory",
                "big.bin",
                std::string(4097, 'x'),
                {"write", "big.bin"},
                5,
                "outside the memory 0x0-0xFFF"},
        Refusal{
            "BelowTheStart", "low.hex", ":00000001FF\n", {"write", "low.hex"}, 5, "holds no data"},
        Refusal{"StartOffAPage",
                "mid.bin",
                std::string(512, 'x'),
                {"write", "mid.bin", "--address", "0x100"},
                5,
                "whole pages of 512 bytes"},
        Refusal{"LengthOffAPage",
                "short.bin",
                std::string(100, 'x'),
                {"write", "short.bin"},
                5,
                "whole pages of 512 bytes"},
        Refusal{"BadCheckByte",
                "bad.hex",
                ":0100000041BF\n:00000001FF\n",
                {"write", "bad.hex"},
                5,
                "line 1: bad check byte"},
        Refusal{"CutShortSRecord",
                "cut.srec",
                "S1051000414267\nS5030002FA\n",
                {"verify", "cut.srec"},
                5,
                "line 2: the count record says 2 data records"},
        Refusal{"SRecordCutAtALineBoundary",
                "cut.srec",
                "S1050100414276\n",
                {"verify", "cut.srec"},
                5,
                "no termination record (S7, S8 or S9) and no count record"},
        Refusal{
            "ExistingOutput", "", "", {"read", "taken.bin"}, 5, "taken.bin exists (use --force"},
        Refusal{"ExistingBackup",
                "",
                "",
                {"write", "orig.bin", "--backup", "taken.bin"},
                5,
                "backup file taken.bin exists"},
        Refusal{"UnknownFormat", "", "", {"read", "memory.xyz"}, 1, "cannot tell the format"},
        Refusal{"MisspeltCommand", "", "", {"raed", "x.bin"}, 1, "unknown command 'raed'"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The memory runs from 0x1000 to 0x10FFF. The bytes 41 42 land on its last two addresses, and 43
// 44 wrap to its first two; a reader that counts on would put them at 0x11000, outside the memory,
// and the write would be refused.
TEST_F(Qx5, HexSegmentsWrapAsSrecCatReadsThemAndACountRecordEndsAnSRecordFile)
{
    // Segment 0x0100 (base 0x1000), four bytes from offset 0xFFFE: the last
    // two wrap to the segment's start, 0x1000, not on to 0x11000.
    const std::string sim = "--simulate=/dev/ttyUSB0=packet,adr=4,start=0x1000,size=0x10000";
    spit(dir / "wrap.hex", ":020000020100FB\n:04FFFE0041424344F5\n:00000001FF\n");
    Result w = run({sim, "--sim-image", "m.img", "-q", "write", "--no-backup", "wrap.hex"});
    ASSERT_EQ(w.code, 0) << w.err;
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "--address", "0x1000", "--length",
                   "2", "low.bin"})
                  .code,
              0);
    EXPECT_EQ(file("low.bin"), "CD");
    // srec_cat reads the same file and writes it with absolute addresses, so the verify below
    // compares the tool's view of the wrap with that of another program.
    srecCat({"wrap.hex", "-intel", "-o", "theirs.srec", "-motorola"});
    Result verify = run({sim, "--sim-image", "m.img", "verify", "theirs.srec"});
    EXPECT_EQ(verify.code, 0) << verify.err << file("theirs.srec");

    // Without a termination record, a count record that agrees shows the file whole.
    spit(dir / "counted.srec", "S1050100414276\nS5030001FB\n");
    // Exit code 4 is the success looked for: the file was accepted and compared, and differs from
    // the memory. A file judged incomplete would give 5, as the same data record does in the
    // refusals above when no count follows it.
    EXPECT_EQ(run({"--simulate=/dev/ttyUSB0=packet,size=4096", "verify", "counted.srec"}).code, 4);
}

// Without a page size the tool cannot know what an erase would take with it. Reading needs no such
// knowledge and has to go on working, so info and read are expected to succeed before the write
// fails with code 3.
TEST_F(Qx5, ARemoteThatReportsNoPageSizeIsNeverWritten)
{
    const std::string sim = "--simulate=/dev/ttyS0=command,wake=2,id=X,size=1024";
    Result info = run({sim, "--sim-image", "m.img", "info"});
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_NE(info.out.find("erase page:  none"), std::string::npos) << info.out;
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "orig.bin"}).code, 0);
    spit(dir / "new.bin", std::string(1024, 'n'));
    Result write = run({sim, "--sim-image", "m.img", "write", "--no-backup", "new.bin"});
    EXPECT_EQ(write.code, 3);
    EXPECT_NE(write.err.find("reported no page size"), std::string::npos) << write.err;
    EXPECT_TRUE(file("m.img") == file("orig.bin")) << "the memory changed";
}

TEST_F(Qx5, ForceReplacesAnExistingOutputWholeAndLeavesNoTemporaryFile)
{
    // Longer than the 4096 bytes to be read, so a file overwritten in place without being cut
    // would keep a tail and show 10000 bytes.
    spit(dir / "m.bin", std::string(10000, 'z'));
    Result r = run({"--simulate=/dev/ttyUSB0=packet,size=4096", "-q", "read", "--force", "m.bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(file("m.bin").size(), 4096u);
    // Looks for names that go on after "m.bin.", the form a temporary file beside the output would
    // have.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("m.bin."), std::string::npos) << e.path();
}

// ---- finding a remote, doctor, ports ------------------------------------------

TEST_F(Qx5, ScanFindsTheRemoteBehindSilentPortsAndNothingGivesExit2)
{
    // Two silent ports come first, so the search has to give each of them up and go on. The port
    // in the answer proves that the third was reached.
    Result found = run(
        {"--simulate=/dev/ttyS0=silent;/dev/ttyS3=silent;/dev/ttyUSB2=packet", "--json", "info"});
    ASSERT_EQ(found.code, 0) << found.err;
    EXPECT_EQ(json::parse(found.out)["port"], "/dev/ttyUSB2");

    Result none = run({"--simulate=/dev/ttyS0=silent", "info"});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("no remote answered on /dev/ttyS0 (packet probe and four wake "
                            "sequences tried)"),
              std::string::npos)
        << none.err;
    // A failed read must not leave an empty output file, which a later command could take for a
    // real one.
    Result named = run({"--simulate=/dev/ttyS0=silent", "--port", "/dev/ttyS0", "read", "x.bin"});
    EXPECT_EQ(named.code, 2);
    EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

TEST_F(Qx5, APortAnotherProcessLocksIsNamedInUseByThatProcess)
{
    // Serial programs take their port with an exclusive flock: this test's
    // process holds one on a pty of its own.
    int master = -1, fd = -1;
    char name[64];
    ASSERT_EQ(openpty(&master, &fd, name, nullptr, nullptr), 0);
    const fs::path port = name;
    // The lock belongs to the open descriptor, so `fd` has to stay open until the run has ended;
    // both ends are closed after it.
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    Result r = run({"--simulate", "--port", port.string(), "info"});
    close(fd);
    close(master);
    EXPECT_EQ(r.code, 2);
    const std::string self = std::to_string(getpid());
    // The message holds the name this test process runs under and its process number. A test
    // executable of another name would need another text here.
    EXPECT_NE(r.err.find(port.string() + " is in use by qx5_tool_test (pid " + self + ")"),
              std::string::npos)
        << r.err;
}

TEST_F(Qx5, DoctorAccountsForASilentPortABusyPortANonTerminalAndTheRemote)
{
    // Four ports in four states, so one report has to keep them apart: silent, held by another
    // program, not a terminal, and answering. The exit code is 0 because one remote was found,
    // whatever the other ports did.
    Result r = run({"--simulate=/dev/ttyS0=silent;/dev/ttyS1=silent,busy=1;/dev/ttyS2=file;"
                    "/dev/ttyUSB0=command,wake=4",
                    "--cable", "serial", "--json", "doctor"});
    ASSERT_EQ(r.code, 0) << r.err;
    json j = json::parse(r.out);
    json silent = stepsOf(j, "/dev/ttyS0");
    // Compares the first three letters, since the tool may add details after the yes.
    EXPECT_EQ(silent["line settings applied"].get<std::string>().substr(0, 3), "yes");
    EXPECT_EQ(silent["packet probe answered"], "no");
    EXPECT_EQ(silent["wake sequence qx52OriginalConnect answered"], "no");
    json busy = stepsOf(j, "/dev/ttyS1");
    EXPECT_EQ(busy["held by another process"].get<std::string>().substr(0, 3), "yes");
    // Checked with contains(), since [] on an object that is not const would add the name with a
    // null value. The step must be absent: a port that is held or is no terminal is not probed,
    // and "no" would claim a probe.
    EXPECT_FALSE(busy.contains("packet probe answered"));
    json file = stepsOf(j, "/dev/ttyS2");
    EXPECT_EQ(file["line settings applied"].get<std::string>().substr(0, 3), "no:");
    EXPECT_FALSE(file.contains("packet probe answered"));
    json remote = stepsOf(j, "/dev/ttyUSB0");
    // The sequences are tried in turn. This remote ignores the first one and answers the other,
    // and the report has to record both results.
    EXPECT_EQ(remote["wake sequence qx52Connect answered"], "no");
    EXPECT_EQ(remote["wake sequence qx51Connect answered"], "yes");
    EXPECT_EQ(remote["signature read"], "VIRTUALM");
    EXPECT_EQ(j["remote"], "/dev/ttyUSB0");

    Result text = run({"--simulate=/dev/ttyS1=silent,busy=1", "--cable", "serial", "doctor"});
    EXPECT_EQ(text.code, 2);
    EXPECT_NE(text.out.find("Another program holds /dev/ttyS1 (the system does not say which): "
                            "end it"),
              std::string::npos)
        << text.out;
    // Not probed at all, so not "no remote answered".
    Result info = run({"--simulate=/dev/ttyS0=silent;/dev/ttyS1=silent,busy=1", "info"});
    EXPECT_EQ(info.code, 2);
    EXPECT_NE(info.err.find("qx5: /dev/ttyS1 is in use by another process (the system does not "
                            "say which); no remote answered on /dev/ttyS0 (packet"),
              std::string::npos)
        << info.err;
}

TEST_F(Qx5, DoctorFindsTheRemoteThroughTheKernelDeviceAndAHeldPortIsNamed)
{
    // Direct access is refused in this setup, so the remote can be reached through the kernel's
    // device alone. The expected texts for the refusal come from the header, as they differ
    // between processors.
    const std::string free = "parport0=378;bus=port=378,image=demo";
    Result doctor = onKernelParport(dir, free, {"doctor"});
    EXPECT_EQ(doctor.code, 0) << doctor.out << doctor.err;
    for (const std::string& line :
         {"  --   " + std::string(DIRECT_STEP) + ": " + DIRECT_REFUSED + "\n",
          std::string("  ok   kernel parallel-port device: /dev/parport0 (parport0 lists base "
                      "378)\n"),
          std::string("  ok   interface check and signature read: yes (through /dev/parport0)\n"),
          std::string("A remote answers on 378")})
        EXPECT_NE(doctor.out.find(line), std::string::npos) << line << doctor.out;
    // No advice to become root, since the remote was reached without it.
    EXPECT_EQ(doctor.out.find("need root"), std::string::npos) << doctor.out;
    Result ports = onKernelParport(dir, free, {"ports"});
    EXPECT_NE(ports.out.find(std::string("parallel 378  ") + DIRECT_LISTED +
                             "  kernel device /dev/parport0"),
              std::string::npos)
        << ports.out;

    const std::string held = "parport0=378,claim=held;bus=port=378,image=demo";
    Result info = onKernelParport(dir, held, {"--port", "378", "info"});
    EXPECT_EQ(info.code, 2);
    // The complete stderr: the holder is named, and no second line says that no remote was found.
    EXPECT_EQ(info.err, "qx5: parallel port 378 (/dev/parport0) is in use: claimed by ppdev0\n");
    Result heldDoctor = onKernelParport(dir, held, {"doctor"});
    EXPECT_EQ(heldDoctor.code, 2);
    EXPECT_NE(heldDoctor.out.find("Another program claims /dev/parport0 (as ppdev0"),
              std::string::npos)
        << heldDoctor.out;
}

TEST_F(Qx5, PortsJsonListsTheVirtualLinesAndTheParallelBases)
{
    Result r = run({"--simulate=/dev/ttyS2=silent;/dev/ttyUSB1=packet", "--json", "ports"});
    ASSERT_EQ(r.code, 0) << r.err;
    json j = json::parse(r.out);
    std::vector<std::string> serial, parallel;
    // The order is part of the check, because both vectors are compared as they were listed.
    for (const json& p : j["serial"]) {
        serial.push_back(p["name"]);
        EXPECT_EQ(p["listedBy"], json::array({"library"}));
    }
    for (const json& p : j["parallel"])
        parallel.push_back(p["name"]);
    EXPECT_EQ(serial, (std::vector<std::string>{"/dev/ttyS2", "/dev/ttyUSB1"}));
    EXPECT_EQ(parallel, (std::vector<std::string>{"378", "278", "3BC"}));
}

// A USB serial adapter's latency timer and low-latency flag in both
// listings; doctor tries the flag as the library would and advises the
// sysfs setting where the driver does not take it.
TEST_F(Qx5, AdapterLatencyInPortsAndDoctor)
{
    Result r = run({"--simulate=/dev/ttyS2=silent;/dev/ttyUSB0=packet,latency=16;"
                    "/dev/ttyUSB1=silent,latency=4,lowlatency=1",
                    "--cable", "serial", "--json", "ports"});
    ASSERT_EQ(r.code, 0) << r.err;
    const json listed = json::parse(r.out);
    // Collected by name, so the checks do not depend on the order of the ports. The first check
    // uses contains() on an entry that must lack the member; reading it with [] would create it.
    std::map<std::string, json> ports;
    for (const json& p : listed["serial"])
        ports[p["name"].get<std::string>()] = p;
    EXPECT_FALSE(ports["/dev/ttyS2"].contains("latencyTimerMs"));
    EXPECT_EQ(ports["/dev/ttyUSB0"]["latencyTimerMs"], 16);
    EXPECT_EQ(ports["/dev/ttyUSB0"]["lowLatency"], false);
    // The adapter is described with a timer of 4 ms and the low-latency flag set. With the flag
    // on, the timer that counts is 1 ms, and that is the value listed.
    EXPECT_EQ(ports["/dev/ttyUSB1"]["latencyTimerMs"], 1) << "the timer in effect";
    EXPECT_EQ(ports["/dev/ttyUSB1"]["lowLatency"], true);

    // Three adapters with the same timer and three drivers: one that takes the flag, one that
    // refuses it and one that does not know it. The fourth port is no such adapter and must not
    // have the step at all.
    Result d = run({"--simulate=/dev/ttyUSB0=packet,latency=16;"
                    "/dev/ttyUSB1=silent,latency=16,serialcalls=eperm;"
                    "/dev/ttyUSB2=silent,latency=16,serialcalls=enotty;/dev/ttyS0=silent",
                    "--cable", "serial", "--json", "doctor"});
    ASSERT_EQ(d.code, 0) << d.err;
    json j = json::parse(d.out);
    EXPECT_EQ(stepsOf(j, "/dev/ttyUSB0")["adapter latency"],
              "latency timer 16 ms; the library sets low latency while it holds the port (1 ms "
              "then)");
    EXPECT_EQ(stepsOf(j, "/dev/ttyUSB1")["adapter latency"],
              "latency timer 16 ms; low latency cannot be set: the driver refuses it");
    EXPECT_EQ(stepsOf(j, "/dev/ttyUSB2")["adapter latency"],
              "latency timer 16 ms; low latency cannot be set: the driver has no such setting");
    EXPECT_FALSE(stepsOf(j, "/dev/ttyS0").contains("adapter latency"));
    const std::string next = j["next"];
    // The found remote has to come first in the advice; the hint about the slow adapter on another
    // port follows it.
    EXPECT_EQ(next.rfind("A remote answers on /dev/ttyUSB0", 0), 0u) << next;
    EXPECT_NE(next.find("The adapter on /dev/ttyUSB1 holds each reply up to 16 ms"),
              std::string::npos)
        << next;
    EXPECT_NE(next.find("echo 1 > /sys/bus/usb-serial/devices/ttyUSB1/latency_timer"),
              std::string::npos);
}

TEST_F(Qx5, SimulationHidesEverySerialPortOfTheMachine)
{
    // A parallel SPEC leaves the virtual serial line without devices: the
    // library's own listing, which opens every candidate, must find none,
    // whatever /dev holds on this machine.
    Result r = run({"--simulate=size=2048", "--json", "ports"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["serial"], json::array());
    // Points the virtual line at this test's own folder, where no port exists, so the empty result
    // does not depend on the machine.
    Result none = run({"--simulate=devdir=" + dir.string(), "--cable", "serial", "info"});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("no serial port exists"), std::string::npos) << none.err;
}

TEST_F(Qx5, WithoutTheSerialLibraryTheParallelCableIsStillTriedAndPortsSaysWhy)
{
    // An installed tree that lacks the serial library.
    const fs::path tool = fs::path(QX5_TOOL), build = tool.parent_path().parent_path();
    fs::create_directories(dir / "tree/bin");
    fs::create_directories(dir / "tree/lib");
    fs::create_directories(dir / "tree/simlib");
    // The libraries are looked for beside the program, so the tool is copied into a tree of its
    // own. In this tree lib has the parallel library and simlib has that and the virtual serial
    // line, but neither has the serial library.
    fs::copy_file(tool, dir / "tree/bin/qx5");
    for (const char* piece : {"libqx5parallel.so", "libqx5vserial.so"})
        fs::create_symlink(build / "simlib" / piece, dir / "tree/simlib" / piece);
    fs::create_symlink(build / "lib/libqx5parallel.so", dir / "tree/lib/libqx5parallel.so");
    const std::string lacking = (dir / "tree/bin/qx5").string();

    // Calls runProgram() directly because run() always starts the built tool, and so has to pass
    // --simulate itself to stay on the virtual hardware.
    Result info = runProgram({lacking, "--simulate", "--json", "info"}, dir);
    ASSERT_EQ(info.code, 0) << info.err;
    EXPECT_EQ(json::parse(info.out)["cable"], "parallel");
    EXPECT_NE(info.err.find("the serial cable is not tried: the serial library was not found"),
              std::string::npos)
        << info.err;
    // Listing ports still succeeds, and the reason for the lacking serial part is a member of the
    // result and not an error.
    Result ports = runProgram({lacking, "--simulate", "--json", "ports"}, dir);
    ASSERT_EQ(ports.code, 0) << ports.err;
    EXPECT_EQ(json::parse(ports.out)["serialLibraryError"],
              "the serial library was not found beside qx5");
}

TEST_F(Qx5, HelpVersionAndUsageErrors)
{
    EXPECT_EQ(run({"--simulate", "--version"}).out, "qx5 1.0\n");
    Result help = run({"--simulate", "write", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--no-backup"), std::string::npos);
    EXPECT_NE(run({"--simulate", "--help"}).out.find("--simulate=HARDWARE describes it"),
              std::string::npos);
    // Three kinds of wrong command line with the same code 1: no file, an unknown cable, and an
    // address outside the memory. The default memory has 32768 bytes from 0, so 0x8000 is the
    // first address past it.
    EXPECT_EQ(run({"--simulate", "read"}).code, 1);
    EXPECT_EQ(run({"--simulate", "--cable", "usb", "info"}).code, 1);
    EXPECT_EQ(run({"--simulate", "read", "--address", "0x8000", "x.bin"}).code, 1);
}

// Shared by two suites: one runs the command as typed and looks at its text, the other parses its
// --json output.
struct Invocation {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message; // in stdout or stderr
};

void PrintTo(const Invocation& i, std::ostream* os)
{
    *os << i.name;
}

class Invoked : public Qx5, public ::testing::WithParamInterface<Invocation> {};

TEST_P(Invoked, AsAUserTypesIt)
{
    // Made for the cases that name an image of the wrong size; 100 bytes fit neither the serial
    // nor the parallel memory.
    spit(dir / "small.img", std::string(100, 'x'));
    Result r = run(GetParam().args);
    EXPECT_EQ(r.code, GetParam().code) << r.err;
    // Joins both streams, since results go to stdout and errors to stderr and a case does not say
    // which it means.
    EXPECT_NE((r.out + r.err).find(GetParam().message), std::string::npos) << r.out << r.err;
}

// --simulate takes its description after an equals sign alone, so a word that follows after a
// blank is the command, even a misspelt one. A description that starts with a device path is read
// as serial lines, another one as the parallel hardware, which is why the two malformed cases are
// answered in different words.
INSTANTIATE_TEST_SUITE_P(
    Options, Invoked,
    ::testing::Values(
        Invocation{
            "ATypoAfterSimulateIsACommand", {"--simulate", "infoo"}, 1, "unknown command 'infoo'"},
        Invocation{"EmptyHardware",
                   {"--simulate=", "info"},
                   1,
                   "qx5: --simulate= needs HARDWARE, a description of the virtual hardware (or "
                   "leave out the '=')\n"},
        Invocation{"MalformedSerialSpec",
                   {"--simulate=/dev/ttyUSB0=pakcet", "info"},
                   1,
                   "qx5: --simulate: '/dev/ttyUSB0=pakcet': unknown kind 'pakcet'"},
        Invocation{"MalformedParallelSpec",
                   {"--simulate=bogus", "info"},
                   1,
                   "qx5: --simulate: unknown key: bogus"},
        Invocation{
            "ImageIsAFolder", {"--simulate", "--sim-image", ".", "info"}, 1, ". is not a file"},
        Invocation{"ImageInAMissingFolder",
                   {"--simulate", "--sim-image", "missing/m.img", "info"},
                   1,
                   "no folder to keep it in"},
        Invocation{"SerialImageOfAnotherSize",
                   {"--simulate", "--sim-image", "small.img", "info"},
                   1,
                   "holds 100 bytes, the memory 32768"},
        Invocation{"ParallelImageOfAnotherSize",
                   {"--simulate", "--cable", "parallel", "--sim-image", "small.img", "info"},
                   1,
                   "holds 100 bytes, the EEPROM 2048"},
        Invocation{"ReadNothing",
                   {"--simulate", "read", "--length", "0", "x.bin"},
                   1,
                   "--length must be at least 1"},
        Invocation{"AddressForAHexFile",
                   {"--simulate", "verify", "--address", "0", "x.hex"},
                   1,
                   "--address places a binary file only"},
        Invocation{"SerialPortWithoutDev",
                   {"--simulate", "--port", "ttyUSB0", "--json", "info"},
                   0,
                   "\"port\": \"/dev/ttyUSB0\""}),
    [](const ::testing::TestParamInfo<Invocation>& info) { return std::string(info.param.name); });

// --json: one object on stdout whatever the outcome, with the exit code, and
// on a failure the error, the backup and the command that puts it back.
class AsJson : public Qx5, public ::testing::WithParamInterface<Invocation> {};

TEST_P(AsJson, PrintsOneObjectWithTheExitCodeAndTheError)
{
    const Invocation& i = GetParam();
    // Exactly as large as the 4096-byte memory of the write cases, so it is not refused for its
    // size. Its content differs from the memory, which the mismatch case relies on.
    spit(dir / "x.bin", std::string(4096, 'x'));
    Result r = run(i.args);
    EXPECT_EQ(r.code, i.code) << r.err;
    json j;
    // The parser rejects text before or after the value, so a stray line on stdout fails here as
    // well as a broken object.
    ASSERT_NO_THROW(j = json::parse(r.out)) << "not one JSON object: " << r.out;
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["exitCode"], i.code) << r.out;
    if (*i.message) {
        ASSERT_TRUE(j.contains("error")) << r.out;
        EXPECT_NE(j["error"].get<std::string>().find(i.message), std::string::npos) << r.out;
        // The two members are there with every error, also when there was nothing to back up, so a
        // script can look them up without asking first.
        EXPECT_TRUE(j.contains("backup") && j.contains("restore")) << r.out;
    } else {
        EXPECT_FALSE(j.contains("error")) << r.out;
    }
}

// Two of the serial cuts are placed by the byte count. Discovery takes 70 bytes; 100 then lies
// inside the first backup reply of 132, so nothing has been written yet. With --no-backup --full
// there are no such replies, and 90 falls among the acknowledges of the pages, where the memory
// has already been changed.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, AsJson,
    ::testing::Values(
        Invocation{
            "UnknownCommand", {"--simulate", "--json", "raed", "x.bin"}, 1, "unknown command"},
        Invocation{"MissingFile", {"--simulate", "--json", "read"}, 1, "FILE is required"},
        Invocation{
            "BadSpec", {"--simulate=/dev/ttyUSB0=pakcet", "--json", "info"}, 1, "--simulate"},
        Invocation{"NoRemote",
                   {"--simulate=/dev/ttyS0=silent", "--cable", "serial", "--json", "info"},
                   2,
                   "no remote answered on /dev/ttyS0"},
        Invocation{"DoctorWithoutRemote",
                   {"--simulate=/dev/ttyS0=silent", "--cable", "serial", "--json", "doctor"},
                   2,
                   ""},
        Invocation{"InputMissing", {"--simulate", "--json", "write", "none.bin"}, 5, "none.bin"},
        Invocation{"CutWithoutBackup",
                   {"--simulate=/dev/ttyUSB0=packet,size=4096,vanish=90", "--json", "write",
                    "--no-backup", "--full", "x.bin"},
                   3,
                   "; no backup was made (--no-backup): write the file again with: qx5 "
                   "--simulate=/dev/ttyUSB0=packet,size=4096,vanish=90 --cable serial --port "
                   "/dev/ttyUSB0 write x.bin --no-backup"},
        Invocation{
            "CutInTheBackup",
            {"--simulate=/dev/ttyUSB0=packet,size=4096,vanish=100", "--json", "write", "x.bin"},
            3,
            "backup failed at 0x0 on /dev/ttyUSB0; nothing was written"},
        Invocation{"Mismatch",
                   {"--simulate=/dev/ttyUSB0=packet,size=4096", "--json", "verify", "x.bin"},
                   4,
                   "x.bin differs from the memory in"},
        Invocation{"Ports", {"--simulate", "--json", "ports"}, 0, ""},
        Invocation{
            "Read",
            {"--simulate", "--json", "read", "--address", "0x100", "--length", "32", "part.hex"},
            0,
            ""}),
    [](const ::testing::TestParamInfo<Invocation>& info) { return std::string(info.param.name); });

TEST_F(Qx5, ATextFileTakesTheAddressAndLengthOfARead)
{
    const std::string sim = "--simulate=/dev/ttyUSB0=packet,adr=4,start=0x10000,size=4096";
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "all.bin"}).code, 0);
    for (const char* name : {"part.hex", "part.srec"}) {
        SCOPED_TRACE(name);
        Result r = run({sim, "--sim-image", "m.img", "-q", "read", "--address", "0x10100",
                        "--length", "0x20", name});
        ASSERT_EQ(r.code, 0) << r.err;
        // The records carry the remote's addresses, so the offset takes 0x10100 away again. The
        // memory starts at 0x10000, which makes the same range begin at offset 0x100 in all.bin.
        srecCat({name, std::string(name).find("hex") != std::string::npos ? "-intel" : "-motorola",
                 "-offset", "-0x10100", "-o", "theirs.bin", "-binary"});
        EXPECT_TRUE(file("theirs.bin") == file("all.bin").substr(0x100, 0x20));
    }
}

TEST_F(Qx5, AFileNamedLikeAnOptionGetsARestoreCommandThatWorks)
{
    const std::string sim = "--simulate=/dev/ttyUSB0=packet,size=4096";
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "orig.bin"}).code, 0);
    std::string changed = file("orig.bin");
    for (char& c : changed)
        c = static_cast<char>(~c);
    spit(dir / "-new.bin", changed);
    // Unplugged in the pages' acknowledges (discovery 70 bytes, backup 4224).
    Result w = run({sim + ",vanish=4310", "--sim-image", "m.img", "write", "--", "-new.bin"});
    ASSERT_EQ(w.code, 3) << w.err;
    std::smatch m;
    // The backup's name is derived from the input and so starts with a dash as well. The "./" in
    // front is what lets the printed command work without a double dash.
    ASSERT_TRUE(std::regex_search(
        w.err, m,
        std::regex(" --port /dev/ttyUSB0 write (\\./-new-backup-[0-9]{8}-[0-9]{6}\\.bin)\n")))
        << w.err;
    // Uses the captured name as printed, without the double dash, which is the very thing to be
    // shown.
    Result back = run({sim, "--sim-image", "m.img", "-q", "write", m[1].str()});
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_TRUE(file("m.img") == file("orig.bin"));
}

TEST_F(Qx5, VerifyOnARemoteThatDescribesItselfErasedIsAMismatch)
{
    const std::string sim = "--simulate=/dev/ttyUSB0=packet,size=4096,infomem=1";
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "orig.bin"}).code, 0);
    std::string erased = file("m.img");
    std::fill_n(erased.begin(), 512, '\xFF');
    spit(dir / "m.img", erased);
    Result v = run({sim, "--sim-image", "m.img", "verify", "orig.bin"});
    // An erased block means that the memory is not what the file says, so this is the mismatch
    // code 4 and not the refusal code 5. The words "nothing was sent" belong to a refused write
    // and would mislead here.
    EXPECT_EQ(v.code, 4) << v.err;
    EXPECT_NE(v.err.find("orig.bin differs from the memory of the remote on /dev/ttyUSB0: its "
                         "information block reads erased"),
              std::string::npos)
        << v.err;
    EXPECT_EQ(v.err.find("nothing was sent"), std::string::npos) << v.err;
}

TEST_F(Qx5, AnImageInAFolderThatCannotBeWrittenIsNamedSo)
{
    // As an ordinary user (root writes anywhere).
    fs::create_directories(dir / "ro");
    spit(dir / "ro/m.img", std::string(32768, 'x'));
    spit(dir / "x.bin", std::string(512, 'y'));
    const auto readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const auto browsable =
        readable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // mkdtemp makes a folder that its owner alone may enter. The ordinary user has to get through
    // it to reach ro/ and the copied tool.
    fs::permissions(dir, browsable | fs::perms::owner_write);
    // Set after m.img was put in, because from here on an ordinary user can create nothing in this
    // folder.
    fs::permissions(dir / "ro", browsable);
    const std::string refusal = "qx5: --sim-image: the folder ro/ cannot be written (Permission "
                                "denied), so the virtual memory cannot be kept in ";
    const struct {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"--sim-image", "ro/new.img", "info"}, 1, refusal + "ro/new.img\n"},
        {{"--sim-image", "ro/m.img", "info"}, 0, ""},
        {{"--sim-image", "ro/m.img", "write", "--no-backup", "x.bin"}, 1, refusal + "ro/m.img\n"},
    };
    // as an ordinary user, from a copy of the tool nobody reaches
    const std::string tool = toolForUser(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args.back());
        std::vector<std::string> argv{tool, "--simulate"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The last argument gives up root's rights before the tool starts, since root would pass
        // the folder's permissions and the refusals would not appear. When the test already runs
        // as an ordinary user, nothing is switched.
        Result r = runProgram(argv, dir, true);
        // 125 is what start() returns when the rights could not be given up; no conclusion about
        // the tool can then be drawn.
        ASSERT_NE(r.code, 125) << "cannot run as an ordinary user here";
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Qx5, AnInterruptedReadClosesTheRemoteProperlyAndLeavesNoFile)
{
    const std::string log = (dir / "line.log").string();
    // Started with start() and not run(), because run() waits for the end and a signal has to be
    // sent in between. pace=1 slows the line so that the read is still going on when it comes.
    std::vector<std::string> argv{QX5_TOOL, "--simulate=/dev/ttyUSB0=packet,pace=1,log=" + log,
                                  "--port", "/dev/ttyUSB0",
                                  "-q",     "read",
                                  "m.bin"};
    const pid_t pid = start(argv, dir);
    usleep(1500 * 1000); // well into the 10 s read of the paced 32 KiB memory
    kill(pid, SIGINT);
    EXPECT_EQ(finish(pid, dir).code, 3);
    EXPECT_FALSE(fs::exists(dir / "m.bin"));
    // closeRemote ran: the stop-communication frame, then the port closed.
    std::string line = file("line.log");
    // The last stop frame is the one of the interrupted session's end, and the word "close" has to
    // follow it: the frame needs an open port.
    size_t stop = line.rfind("host 00 02 52 50");
    ASSERT_NE(stop, std::string::npos);
    EXPECT_NE(line.find("close", stop), std::string::npos);
}

// Signals that arrive while a write sends its pages: each ends the write at
// the next page with the remote closed (stop frame, port closed) and the
// command that puts the backup back printed, also two Ctrl-C 20 ms apart.
class Signalled : public Qx5, public ::testing::WithParamInterface<std::vector<int>> {};

// Waits until the write has begun, sends the signals and then checks the exit, the message, the
// frames on the line and, last, that the backup really restores the memory.
TEST_P(Signalled, AWriteStopsClosesTheRemoteAndSaysHowToPutItBack)
{
    const std::string log = (dir / "line.log").string();
    const std::string sim = "--simulate=/dev/ttyUSB0=packet,size=4096,pace=1";
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "orig.bin"}).code, 0);
    std::string changed = file("orig.bin");
    for (char& c : changed)
        c = static_cast<char>(~c);
    spit(dir / "new.bin", changed);
    // The log is added for this run alone, so the file does not exist before it. The loop below
    // would otherwise see the frames of an earlier run.
    const std::vector<std::string> argv{QX5_TOOL, sim + ",log=" + log, "--sim-image", "m.img",
                                        "write",  "--backup",          "backup.bin",  "new.bin"};
    const pid_t pid = start(argv, dir);
    // The first page's erase is on the line: the write has begun.
    for (int waited = 0; file("line.log").find("host 00 06 03") == std::string::npos; ++waited) {
        // 3000 rounds of 10 ms limit the wait to about 30 seconds, so a write that never starts
        // fails the test instead of hanging it.
        ASSERT_LT(waited, 3000) << "the write did not begin";
        usleep(10 * 1000);
    }
    for (int signal : GetParam()) {
        kill(pid, signal);
        // The pause lets the first signal be taken before the next is sent; two pending signals of
        // the same number would be delivered as one.
        usleep(20 * 1000);
    }
    const Result r = finish(pid, dir);
    // finish() gives 128 plus the signal's number when a signal killed the process. Code 3
    // therefore shows that the tool caught it and ended by its own path.
    EXPECT_EQ(r.code, 3) << "128 and more: ended by signal " << r.code - 128;
    const std::string& err = r.err;
    EXPECT_TRUE(std::regex_search(
        err, std::regex("write interrupted at 0x[0-9A-F]+ on /dev/ttyUSB0; the memory as it was is "
                        "in backup.bin; put it back with: qx5 ")))
        << err;
    const std::string line = file("line.log");
    size_t stop = line.rfind("host 00 02 52 50");
    ASSERT_NE(stop, std::string::npos) << "no stop frame";
    // No erase may follow the stop frame, which means that no new page was begun after the remote
    // had been released.
    EXPECT_GT(stop, line.rfind("host 00 06 03"));
    EXPECT_NE(line.find("close", stop), std::string::npos);
    Result back = run({sim, "--sim-image", "m.img", "-q", "write", "backup.bin"});
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_TRUE(file("m.img") == file("orig.bin"));
}

INSTANTIATE_TEST_SUITE_P(Signals, Signalled,
                         ::testing::Values(std::vector<int>{SIGINT, SIGINT},
                                           std::vector<int>{SIGHUP}, std::vector<int>{SIGTERM}),
                         [](const ::testing::TestParamInfo<std::vector<int>>& info) {
                             std::string name;
                             // Joins one short word per signal: two interrupts give "IntInt", the
                             // others "Hup" and "Term".
                             for (int s : info.param)
                                 name += s == SIGINT ? "Int" : s == SIGHUP ? "Hup" : "Term";
                             return name;
                         });

// Signals during doctor's serial probe: one ends the diagnosis at the next
// step, after the probe still running has closed its port; a second one
// shortens the wait for that probe (it is stopped a second later).
class DoctorSignalled : public Qx5, public ::testing::WithParamInterface<int> {};

TEST_P(DoctorSignalled, EndsAtTheNextStep)
{
    // One or two interrupts, and the difference shows at the end of the log. The message and the
    // exit code are the same for both.
    const int signals = GetParam();
    const std::string log = (dir / "line.log").string();
    const std::vector<std::string> argv{QX5_TOOL, "--simulate=/dev/ttyS0=silent,log=" + log,
                                        "doctor"};
    const pid_t pid = start(argv, dir);
    // The probe's first wake sequence is on the line: the probe has begun.
    for (int waited = 0; file("line.log").find("seq ") == std::string::npos; ++waited) {
        ASSERT_LT(waited, 3000) << "the probe did not begin";
        usleep(10 * 1000);
    }
    for (int k = 0; k < signals; ++k) {
        kill(pid, SIGINT);
        usleep(20 * 1000);
    }
    const Result r = finish(pid, dir);
    EXPECT_EQ(r.code, 3) << "128 and more: ended by signal " << r.code - 128;
    EXPECT_NE(r.err.find("qx5: doctor interrupted before the serial ports' report"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, ""); // the parallel cable was not looked at
    std::string line = file("line.log");
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    // The length is tested first, because size() - 5 is unsigned and would wrap for a shorter
    // text.
    const bool closed = line.size() >= 5 && line.compare(line.size() - 5, 5, "close") == 0;
    // After one signal the probe was left to finish, so the log ends with "close". After two it
    // was stopped early, and the log must end with something else. On a failure the last 300
    // characters are shown.
    EXPECT_EQ(closed, signals == 1) << line.substr(line.size() > 300 ? line.size() - 300 : 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, DoctorSignalled, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("Once") : std::string("Twice");
                         });

// What qx5 draws on a terminal of `columns` columns while it reads the memory
// of the remote that the `simulate` option describes.
std::string screenOf(const fs::path& dir, const std::string& simulate, unsigned short columns)
{
    int code = -1;
    const std::string screen =
        onTerminal(dir, {simulate, "read", "--force", "m.bin"}, columns, &code);
    EXPECT_EQ(code, 0) << screen;
    return screen;
}

TEST_F(Qx5, ProgressBarOnATerminalOnlyAndNarrowerThanIt)
{
    std::string screen = screenOf(dir, "--simulate=/dev/ttyUSB0=packet,size=2048", 80);
    EXPECT_NE(screen.find("[############################] 2048/2048 bytes"), std::string::npos)
        << screen;
    // 2048 bytes arrive in blocks of 128, so this is the state after the first one. Its presence
    // shows that the bar moved and was not drawn once at the end.
    EXPECT_NE(screen.find("128/2048 bytes"), std::string::npos) << "not drawn every block";
    // Six-digit totals on 80 columns, and a narrow terminal: every drawing
    // (from a carriage return to the erase-to-end) leaves the last column free.
    for (unsigned short columns : {80, 40}) {
        SCOPED_TRACE(columns);
        screen = screenOf(dir, "--simulate=/dev/ttyUSB0=packet,adr=4,size=0x20000", columns);
        if (columns >= 80) {
            EXPECT_NE(screen.find("131072/131072 bytes"), std::string::npos) << screen;
        }
        // One drawing runs from the carriage return to the escape sequence that clears the rest of
        // the line; what lies between is its visible text. Its length must stay below the width,
        // because a full line would wrap on some terminals and the next return would not reach its
        // start.
        std::regex drawing("\r([^\r\n]*)\x1b\\[K");
        int drawings = 0;
        for (auto it = std::sregex_iterator(screen.begin(), screen.end(), drawing);
             it != std::sregex_iterator(); ++it, ++drawings)
            ASSERT_LT((*it)[1].length(), columns) << (*it)[1];
        // 0x20000 is 131072 bytes, and divided by 128 that gives 1024 blocks.
        EXPECT_EQ(drawings, 1024) << "one drawing per block";
    }
    // Not a terminal: no bar.
    Result piped = run({"--simulate=/dev/ttyUSB0=packet,size=2048", "read", "n.bin"});
    EXPECT_EQ(piped.err.find("bytes  "), std::string::npos) << piped.err;
}

TEST_F(Qx5, ResetReturnsTheRemoteToItsNormalMode)
{
    const std::string log = (dir / "line.log").string();
    // The log is the one trace of the command's work: exit code 0 would also come from a tool that
    // did nothing, so the test looks for the reset sequence on the line.
    Result r = run({"--simulate=/dev/ttyUSB0=command,wake=5,log=" + log, "reset"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(file("line.log").find("seq reset-rts"), std::string::npos);
}

} // namespace

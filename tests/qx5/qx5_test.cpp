// qx5 run as a user runs it: a fresh directory per test, the tool's exit
// code, stdout and stderr, and the files it leaves. Every run is on the
// virtual hardware (run() refuses anything else); HEX and S-record files
// are cross-checked with srecord's srec_cat.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Result {
    int code = -1;
    std::string out, err;
};

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

Result execute(const std::vector<std::string>& argv, const fs::path& cwd)
{
    fs::path outFile = cwd / ".stdout", errFile = cwd / ".stderr";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        unsetenv("QX5_SIMULATED_LINE");
        unsetenv("QX5SIM_SERIAL");
        unsetenv("QX5SIM_PARALLEL");
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(outFile);
    r.err = slurp(errFile);
    return r;
}

class Qx5 : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qx5-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // qx5 with `args`; the first must be a --simulate option.
    Result run(std::vector<std::string> args)
    {
        EXPECT_FALSE(args.empty());
        if (args.empty() || args[0].rfind("--simulate", 0) != 0) {
            ADD_FAILURE() << "a test runs qx5 only on the virtual hardware";
            return {};
        }
        args.insert(args.begin(), QX5_TOOL);
        return execute(args, dir);
    }
    void srecCat(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{QX5_SREC_CAT};
        argv.insert(argv.end(), args.begin(), args.end());
        Result r = execute(argv, dir);
        ASSERT_EQ(r.code, 0) << r.err;
    }
    std::string file(const std::string& name)
    {
        return slurp(dir / name);
    }
    fs::path dir;
};

std::string hexText(long value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", value);
    return text;
}

// ---- round trips on every kind of remote and every file format -------------

struct Kind {
    const char* name;
    std::vector<std::string> options; // --simulate=..., --cable ..., --size ...
    const char* extension;
};

void PrintTo(const Kind& kind, std::ostream* os)
{
    *os << kind.name;
}

class RoundTrip : public Qx5, public ::testing::WithParamInterface<Kind> {};

TEST_P(RoundTrip, InfoReadChangedWriteVerifyAndReadBack)
{
    const Kind& kind = GetParam();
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
    ASSERT_EQ(with({"-q", "read", "plain.bin"}).code, 0);
    std::string plain = file("plain.bin");
    ASSERT_EQ(plain.size(), static_cast<size_t>(size));
    if (ext != "bin") {
        // srec_cat reads our file back to the same bytes, at the remote's addresses.
        const char* kindFlag = ext == "hex" ? "-intel" : "-motorola";
        srecCat({image, kindFlag, "-offset", "-" + hexText(start), "-o", "theirs.bin", "-binary"});
        EXPECT_TRUE(file("theirs.bin") == plain) << "srec_cat reads other bytes from " << image;
    }

    // Change bytes in the middle page and at the very end, then write the
    // changed image in the same format, made by srec_cat for text formats.
    std::string changed = plain;
    changed[size / 2] = static_cast<char>(~changed[size / 2]);
    changed[size - 1] = static_cast<char>(changed[size - 1] ^ 0x5A);
    spit(dir / "changed.bin", changed);
    std::string input = "changed.bin";
    if (ext != "bin") {
        input = "changed." + ext;
        const char* kindFlag = ext == "hex" ? "-intel" : "-motorola";
        srecCat({"changed.bin", "-binary", "-offset", hexText(start), "-o", input, kindFlag});
    }
    Result write = with({"write", input, "--backup", "before.bin"});
    ASSERT_EQ(write.code, 0) << write.err;
    EXPECT_TRUE(file("before.bin") == plain) << "the backup is not the memory as it was";
    EXPECT_NE(write.err.find("verified"), std::string::npos) << write.err;

    Result verify = with({"verify", input});
    EXPECT_EQ(verify.code, 0) << verify.err;
    ASSERT_EQ(with({"-q", "read", "after.bin"}).code, 0);
    EXPECT_TRUE(file("after.bin") == changed) << "the memory is not the file written";
}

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
    std::vector<std::string> pages;
    std::regex erase("host 00 06 03 ([0-9A-F]{2}) ([0-9A-F]{2})");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), erase);
         it != std::sregex_iterator(); ++it)
        pages.push_back((*it)[1].str() + (*it)[2].str());
    return pages;
}

TEST_F(Qx5, DiffWriteSendsOnlyThePageThatChangedAndFullWriteSendsAll)
{
    const std::string spec =
        "--simulate=/dev/ttyUSB0=packet,size=4096,log=" + (dir / "line.log").string();
    ASSERT_EQ(run({spec, "--sim-image", "m.img", "-q", "read", "now.bin"}).code, 0);
    std::string bytes = file("now.bin");
    bytes[1500] = 'X'; // page 0x400-0x5FF of 512 bytes
    bytes[1501] = 'Y';
    spit(dir / "new.bin", bytes);
    fs::remove(dir / "line.log");
    Result diff = run({spec, "--sim-image", "m.img", "write", "--no-backup", "new.bin"});
    ASSERT_EQ(diff.code, 0) << diff.err;
    EXPECT_EQ(erasedPages(file("line.log")), std::vector<std::string>{"0400"});
    EXPECT_NE(diff.err.find("1 of 8 pages"), std::string::npos) << diff.err;

    fs::remove(dir / "line.log");
    Result full =
        run({spec, "--sim-image", "m.img", "-q", "write", "--no-backup", "--full", "new.bin"});
    ASSERT_EQ(full.code, 0) << full.err;
    EXPECT_EQ(erasedPages(file("line.log")).size(), 8u);
}

TEST_F(Qx5, FileWithHolesChangesOnlyItsBytesAndKeepsTheRestOfItsPages)
{
    const std::string sim = "--simulate=/dev/ttyUSB0=packet,size=4096";
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "before.bin"}).code, 0);
    // Two records at the two ends of the memory, nothing between them.
    spit(dir / "patch.hex", ":0200000041427B\n:020FFE0043446A\n:00000001FF\n");
    Result write = run({sim, "--sim-image", "m.img", "-q", "write", "--no-backup", "patch.hex"});
    ASSERT_EQ(write.code, 0) << write.err;
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "after.bin"}).code, 0);
    std::string expected = file("before.bin");
    expected.replace(0, 2, "AB");
    expected.replace(0xFFE, 2, "CD");
    EXPECT_TRUE(file("after.bin") == expected) << "bytes outside the file's records changed";
}

struct Failing {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> faulty;
};

void PrintTo(const Failing& f, std::ostream* os)
{
    *os << f.name;
}

class FailingWrite : public Qx5, public ::testing::WithParamInterface<Failing> {};

TEST_P(FailingWrite, StopsWithExit3NamingTheAddressAndTheBackupHoldsTheMemoryAsItWas)
{
    const Failing& f = GetParam();
    auto with = [&](const std::vector<std::string>& sim, std::vector<std::string> args) {
        std::vector<std::string> all = sim;
        all.insert(all.end(), {"--sim-image", "m.img"});
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    };
    ASSERT_EQ(with(f.options, {"-q", "read", "orig.bin"}).code, 0);
    std::string changed = file("orig.bin");
    for (char& c : changed)
        c = static_cast<char>(~c);
    spit(dir / "new.bin", changed);
    Result write = with(f.faulty, {"write", "new.bin", "--backup", "backup.bin"});
    EXPECT_EQ(write.code, 3) << write.err;
    EXPECT_TRUE(std::regex_search(write.err, std::regex("write failed at 0x[0-9A-F]+ on ")))
        << write.err;
    EXPECT_NE(write.err.find("the memory as it was is in backup.bin"), std::string::npos);
    EXPECT_TRUE(file("backup.bin") == file("orig.bin")) << "the backup is not the memory as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Cables, FailingWrite,
    ::testing::Values(Failing{"Serial",
                              {"--simulate=/dev/ttyUSB0=packet,size=4096"},
                              {"--simulate=/dev/ttyUSB0=packet,size=4096,fail=50"}},
                      Failing{"Parallel",
                              {"--simulate", "--cable", "parallel"},
                              {"--simulate=nackdata=1000", "--cable", "parallel"}}),
    [](const ::testing::TestParamInfo<Failing>& info) { return std::string(info.param.name); });

TEST_F(Qx5, VerifyReportsEveryDifferingRangeWithExit4)
{
    const std::string sim = "--simulate=/dev/ttyUSB0=packet,size=4096";
    ASSERT_EQ(run({sim, "--sim-image", "m.img", "-q", "read", "m.bin"}).code, 0);
    std::string bytes = file("m.bin");
    for (int k : {0x100, 0x101, 0x102, 0xFFF})
        bytes[k] = static_cast<char>(bytes[k] ^ 1);
    spit(dir / "other.bin", bytes);
    Result text = run({sim, "--sim-image", "m.img", "verify", "other.bin"});
    EXPECT_EQ(text.code, 4);
    EXPECT_EQ(text.out, "differs: 0x100-0x102 (3 bytes)\ndiffers: 0xFFF-0xFFF (1 byte)\n");
    Result asJson = run({sim, "--sim-image", "m.img", "--json", "verify", "other.bin"});
    EXPECT_EQ(asJson.code, 4);
    EXPECT_EQ(json::parse(asJson.out)["differences"],
              json::parse(R"([{"address":256,"length":3},{"address":4095,"length":1}])"));
}

struct Refusal {
    const char* name;
    std::string fileName, contents;
    std::vector<std::string> args;
    int code;
    const char* message;
};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

class Refused : public Qx5, public ::testing::WithParamInterface<Refusal> {};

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
    spit(dir / "m.bin", std::string(10000, 'z'));
    Result r = run({"--simulate=/dev/ttyUSB0=packet,size=4096", "-q", "read", "--force", "m.bin"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(file("m.bin").size(), 4096u);
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("m.bin."), std::string::npos) << e.path();
}

// ---- finding a remote, doctor, ports ------------------------------------------

TEST_F(Qx5, ScanFindsTheRemoteBehindSilentPortsAndNothingGivesExit2)
{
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
    Result named = run({"--simulate=/dev/ttyS0=silent", "--port", "/dev/ttyS0", "read", "x.bin"});
    EXPECT_EQ(named.code, 2);
    EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

json stepsOf(const json& doctor, const std::string& port)
{
    for (const json& p : doctor["ports"])
        if (p["port"] == port) {
            json steps = json::object();
            for (const json& s : p["steps"])
                steps[s["step"].get<std::string>()] = s["result"];
            return steps;
        }
    return nullptr;
}

TEST_F(Qx5, DoctorAccountsForASilentPortABusyPortANonTerminalAndTheRemote)
{
    Result r = run({"--simulate=/dev/ttyS0=silent;/dev/ttyS1=silent,busy=1;/dev/ttyS2=file;"
                    "/dev/ttyUSB0=command,wake=4",
                    "--cable", "serial", "--json", "doctor"});
    ASSERT_EQ(r.code, 0) << r.err;
    json j = json::parse(r.out);
    json silent = stepsOf(j, "/dev/ttyS0");
    EXPECT_EQ(silent["line settings applied"].get<std::string>().substr(0, 3), "yes");
    EXPECT_EQ(silent["packet probe answered"], "no");
    EXPECT_EQ(silent["wake sequence qx52OriginalConnect answered"], "no");
    json busy = stepsOf(j, "/dev/ttyS1");
    EXPECT_EQ(busy["held by another process"].get<std::string>().substr(0, 3), "yes");
    EXPECT_FALSE(busy.contains("packet probe answered"));
    json file = stepsOf(j, "/dev/ttyS2");
    EXPECT_EQ(file["line settings applied"].get<std::string>().substr(0, 3), "no:");
    EXPECT_FALSE(file.contains("packet probe answered"));
    json remote = stepsOf(j, "/dev/ttyUSB0");
    EXPECT_EQ(remote["wake sequence qx52Connect answered"], "no");
    EXPECT_EQ(remote["wake sequence qx51Connect answered"], "yes");
    EXPECT_EQ(remote["signature read"], "VIRTUALM");
    EXPECT_EQ(j["remote"], "/dev/ttyUSB0");

    Result text = run({"--simulate=/dev/ttyS1=silent,busy=1", "--cable", "serial", "doctor"});
    EXPECT_EQ(text.code, 2);
    EXPECT_NE(text.out.find("Close a process that holds it exclusively, which holds /dev/ttyS1"),
              std::string::npos)
        << text.out;
}

// Without port access (ioperm refused) the parallel library still reaches a
// port through the kernel's device; doctor must try it there.
TEST_F(Qx5, DoctorTriesTheParallelPortThroughTheKernelDevice)
{
    const std::string preload = std::string("LD_PRELOAD=") + QX5_VSERIAL + ":" + QX5_VPARPORT;
    Result r =
        execute({"/usr/bin/env", preload, "QX5SIM_PARPORT=parport0=378;bus=port=378,image=demo",
                 QX5_TOOL, "--cable", "parallel", "--port", "378", "doctor"},
                dir);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("A remote answers on 378"), std::string::npos) << r.out;
    Result denied = execute({"/usr/bin/env", preload,
                             "QX5SIM_PARPORT=parport0=378,node=denied;bus=port=378,image=demo",
                             QX5_TOOL, "--cable", "parallel", "--port", "378", "doctor"},
                            dir);
    EXPECT_EQ(denied.code, 2);
    EXPECT_NE(denied.out.find("the right to open /dev/parport0, which group lp gives"),
              std::string::npos)
        << denied.out;
}

TEST_F(Qx5, PortsJsonListsTheVirtualLinesAndTheParallelBases)
{
    Result r = run({"--simulate=/dev/ttyS2=silent;/dev/ttyUSB1=packet", "--json", "ports"});
    ASSERT_EQ(r.code, 0) << r.err;
    json j = json::parse(r.out);
    std::vector<std::string> serial, parallel;
    for (const json& p : j["serial"]) {
        serial.push_back(p["name"]);
        EXPECT_EQ(p["listedBy"], json::array({"library"}));
    }
    for (const json& p : j["parallel"])
        parallel.push_back(p["name"]);
    EXPECT_EQ(serial, (std::vector<std::string>{"/dev/ttyS2", "/dev/ttyUSB1"}));
    EXPECT_EQ(parallel, (std::vector<std::string>{"378", "278", "3BC"}));
}

TEST_F(Qx5, SimulationHidesEverySerialPortOfTheMachine)
{
    // A parallel SPEC leaves the virtual serial line without devices: the
    // library's own listing, which opens every candidate, must find none,
    // whatever /dev holds on this machine.
    Result r = run({"--simulate=size=2048", "--json", "ports"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["serial"], json::array());
    Result none = run({"--simulate=devdir=" + dir.string(), "--cable", "serial", "info"});
    EXPECT_EQ(none.code, 2);
    EXPECT_NE(none.err.find("no serial port exists"), std::string::npos) << none.err;
}

TEST_F(Qx5, HelpVersionAndUsageErrors)
{
    EXPECT_EQ(run({"--simulate", "--version"}).out, "qx5 1.0\n");
    Result help = run({"--simulate", "write", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--no-backup"), std::string::npos);
    EXPECT_EQ(run({"--simulate", "read"}).code, 1);
    EXPECT_EQ(run({"--simulate", "--cable", "usb", "info"}).code, 1);
    EXPECT_EQ(run({"--simulate", "read", "--address", "0x8000", "x.bin"}).code, 1);
}

TEST_F(Qx5, AnInterruptedReadClosesTheRemoteProperlyAndLeavesNoFile)
{
    const std::string log = (dir / "line.log").string();
    std::vector<std::string> argv{QX5_TOOL, "--simulate=/dev/ttyUSB0=packet,pace=1,log=" + log,
                                  "--port", "/dev/ttyUSB0",
                                  "-q",     "read",
                                  "m.bin"};
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    usleep(1500 * 1000); // well into the 10 s read of the paced 32 KiB memory
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_FALSE(fs::exists(dir / "m.bin"));
    // closeRemote ran: the stop-communication frame, then the port closed.
    std::string line = file("line.log");
    size_t stop = line.rfind("host 00 02 52 50");
    ASSERT_NE(stop, std::string::npos);
    EXPECT_NE(line.find("close", stop), std::string::npos);
}

TEST_F(Qx5, ProgressBarOnATerminalOnly)
{
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execl(QX5_TOOL, QX5_TOOL, "--simulate=/dev/ttyUSB0=packet,size=2048", "read", "m.bin",
              nullptr);
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0)
        screen.append(buffer, static_cast<size_t>(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(screen.find("[############################] 2048/2048 bytes"), std::string::npos)
        << screen;
    EXPECT_NE(screen.find("128/2048 bytes"), std::string::npos) << "not drawn every block";
    // Not a terminal: no bar.
    Result piped = run({"--simulate=/dev/ttyUSB0=packet,size=2048", "read", "n.bin"});
    EXPECT_EQ(piped.err.find("bytes  "), std::string::npos) << piped.err;
}

TEST_F(Qx5, ResetReturnsTheRemoteToItsNormalMode)
{
    const std::string log = (dir / "line.log").string();
    Result r = run({"--simulate=/dev/ttyUSB0=command,wake=5,log=" + log, "reset"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(file("line.log").find("seq reset-rts"), std::string::npos);
}

} // namespace

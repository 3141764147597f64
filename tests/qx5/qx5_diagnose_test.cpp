// qx5's account of a port that gives no remote: held, refused, not a serial
// port, a line that dies, a remote that answers badly. The ports are the
// virtual line's, or ptys this test makes; a run as an unprivileged user
// (nobody) shows what a user outside the port's group meets.
#include <fcntl.h>
#include <grp.h>
#include <link.h>
#include <pty.h>
#include <regex>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qx5_run.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using namespace qx5test;

// qx5 with `args` in `cwd`, as root or (asUser) as nobody without groups,
// from a copy of the build's tool and libraries.
Result execute(std::vector<std::string> args, const fs::path& cwd, bool asUser = false,
               const std::string& tool = QX5_TOOL)
{
    // Only the default tool is swapped for the copy nobody can reach. A test that passes a tool of
    // its own, as the installed tree at the end does, gets that very path even as nobody, so the
    // folders around it stay the ones under test.
    args.insert(args.begin(), asUser && tool == QX5_TOOL ? toolForUser(cwd) : tool);
    return runProgram(args, cwd, asUser);
}

// A pty of this process: the slave stays open here (held) until the end.
struct Pty {
    Pty()
    {
        char text[64];
        // When openpty fails, the name stays empty and both descriptors stay -1, so an empty name
        // is how a test learns that it has no pty.
        if (openpty(&master, &slave, text, nullptr, nullptr) == 0)
            name = text;
    }
    // Closes whatever the two members hold at the end. A test that closes the slave early must put
    // another descriptor in its place.
    ~Pty()
    {
        close(slave);
        close(master);
    }
    int master = -1, slave = -1;
    std::string name;
};

class Diagnose : public InFreshFolder {
  protected:
    void SetUp() override
    {
        InFreshFolder::SetUp();
        chmod(dir.c_str(), 0777); // runs as nobody write their output here
    }
    Result run(const std::vector<std::string>& args, bool asUser = false)
    {
        // rfind with position 0 matches only at the start, so this demands that the first argument
        // begins with --simulate. Callers therefore keep the spec in front of everything else.
        // Being an EXPECT, it records the failure and the run still goes ahead; an empty list
        // throws from at().
        EXPECT_EQ(args.at(0).rfind("--simulate", 0), 0u) << "only on the virtual hardware";
        return execute(args, dir, asUser);
    }
    // qx5 on a pty of this test's only, as a user runs it on a real port.
    Result onPty(const Pty& pty, std::vector<std::string> args, bool asUser = false)
    {
        // The port goes in front of what the caller gives, so {"--json", "doctor"} runs as --port
        // NAME --json doctor. No --simulate is added: the pty is opened as a real device.
        args.insert(args.begin(), {"--port", pty.name});
        return execute(args, dir, asUser);
    }
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// ---- held ports ------------------------------------------------------------

TEST_F(Diagnose, APortHeldExclusivelyIsHeldInInfoAndDoctor)
{
    // The holder's TIOCEXCL makes the unprivileged open fail with EBUSY; the
    // user cannot see whose descriptor it is.
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    // Opening the mode to everyone rules out a refusal by permission, which leaves the exclusive
    // hold as the only reason for the open to fail.
    ASSERT_EQ(chmod(pty.name.c_str(), 0666), 0);
    // TIOCEXCL does not stop a process with CAP_SYS_ADMIN, so both runs below go as nobody; as
    // root the open would succeed and nothing would look held.
    ASSERT_EQ(ioctl(pty.slave, TIOCEXCL), 0);
    Result info = onPty(pty, {"info"}, true);
    EXPECT_EQ(info.code, 2);
    EXPECT_EQ(info.err, "qx5: " + pty.name +
                            " is in use by another process (the system does not say which)\n");
    Result doctor = onPty(pty, {"--json", "doctor"}, true);
    EXPECT_EQ(doctor.code, 2);
    // The steps are kept in a json that is not const: looking up a missing step then yields null
    // and a plain mismatch, whereas the const operator[] requires the key to exist.
    json steps = stepsOf(json::parse(doctor.out), pty.name);
    EXPECT_EQ(steps["held by another process"], "yes (the system does not say by which)")
        << doctor.out;
    // A port that cannot be opened is never configured, so the step has to be missing altogether,
    // not reported as failed.
    EXPECT_FALSE(steps.contains("line settings applied")) << doctor.out;
    EXPECT_TRUE(contains(json::parse(doctor.out)["next"], "Another program holds " + pty.name));
}

TEST_F(Diagnose, ADeviceEveryProcessHoldsIsNoPortOfAnyOfThem)
{
    // Every process has /dev/null open, and none of that makes it a port.
    Result null = run({"--simulate", "--port", "/dev/null", "info"});
    EXPECT_EQ(null.code, 2);
    // The refusal must rest on the kind of device. An answer of "in use by another process" would
    // mean that the many open descriptors on /dev/null had been taken for a hold.
    EXPECT_EQ(null.err, "qx5: /dev/null is not a serial port (a mem device, not a terminal)\n");
}

TEST_F(Diagnose, APtyOfAnotherDevptsInstanceUnderTheSameNumberIsNotThisOne)
{
    // A process in a mount namespace of its own, with a devpts instance of
    // its own, holds its pty of the number of ours; ours is free.
    Pty ours;
    // The number after the prefix is the pty's index, so /dev/pts/3 gives 3. The holder needs the
    // same number in its own instance.
    const int index = std::stoi(ours.name.substr(std::string("/dev/pts/").size()));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        // The fork copied our slave into the child. Left open there, it would be a true hold on
        // our pty and doctor would rightly answer yes.
        close(ours.slave);
        char ok = 'n';
        // The order matters: first a mount namespace of its own, then every mount in it made
        // private, then the new devpts. A new namespace keeps the sharing of the old one, so
        // without the private step the mount could spread back over the machine's /dev/pts.
        if (unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") == 0) {
            std::vector<int> masters;
            // A new devpts instance numbers its ptys from 0 and gives out the lowest free number.
            // Each master is kept open so that the next pty gets the next number: for index 3 the
            // loop opens 0, 1, 2 and 3 and keeps the slave of the last.
            for (int k = 0; k <= index; ++k) {
                int m = -1, s = -1;
                if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0)
                    break;
                masters.push_back(m);
                if (k == index)
                    ok = 'y'; // the slave of number `index` stays open
                else
                    close(s);
            }
        }
        // The byte goes out whether the setup worked or not, 'y' or 'n', so the parent is released
        // from its read in both cases.
        if (write(ready[1], &ok, 1) != 1)
            _exit(1);
        // The hold lasts only as long as this process does, so it sleeps here until the parent
        // kills it.
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that dies before it reports makes the read
    // return 0 and the assertion fail; otherwise the read would wait forever.
    close(ready[1]);
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    if (ok != 'y') {
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "no mount namespace with a devpts instance of its own here";
    }
    close(ours.slave); // nobody here holds ours now
    // The destructor closes this member again, so it gets a live descriptor that has nothing to do
    // with the pty.
    ours.slave = open("/dev/null", O_RDONLY);
    Result r = onPty(ours, {"--json", "doctor"});
    // The holder has to outlive the doctor run, and it is killed and reaped before the check so
    // that a failed expectation leaves no process behind.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(stepsOf(json::parse(r.out), ours.name)["held by another process"], "no") << r.out;
}

TEST_F(Diagnose, PortsListsAHeldPortAsHeld)
{
    // In the spec a semicolon parts the ports and a comma parts one port's settings, so busy=1
    // applies to ttyS1 alone.
    Result r = run({"--simulate=/dev/ttyS0=silent;/dev/ttyS1=silent,busy=1", "--cable", "serial",
                    "--json", "ports"});
    // A held port is a finding, not an error: the listing still succeeds and still names both
    // ports.
    ASSERT_EQ(r.code, 0) << r.err;
    const json serial = json::parse(r.out)["serial"];
    ASSERT_EQ(serial.size(), 2u) << r.out;
    EXPECT_EQ(serial[0]["name"], "/dev/ttyS0");
    EXPECT_EQ(serial[0]["held"], false);
    EXPECT_EQ(serial[1]["name"], "/dev/ttyS1");
    EXPECT_EQ(serial[1]["held"], true);
    EXPECT_EQ(serial[1]["listedBy"], json::array()) << "the library's listing cannot open it";
    Result text = run({"--simulate=/dev/ttyS1=silent,busy=1", "--cable", "serial", "ports"});
    EXPECT_TRUE(contains(text.out, "serial   /dev/ttyS1  virtual serial line  held by another "
                                   "process"))
        << text.out;
}

// ---- refused ports ---------------------------------------------------------

TEST_F(Diagnose, APortTheUserMayNotOpenIsRefusedNotSilent)
{
    Pty pty;
    // With mode 0600 only the pty's owner may open it, so nobody is turned away by permission
    // although no process holds the port exclusively.
    ASSERT_EQ(chmod(pty.name.c_str(), 0600), 0);
    Result info = onPty(pty, {"info"}, true);
    EXPECT_EQ(info.code, 2);
    EXPECT_EQ(info.err, "qx5: no permission to open " + pty.name + "\n");
    Result doctor = run({"--simulate", "--port", pty.name, "--json", "doctor"}, true);
    EXPECT_EQ(stepsOf(json::parse(doctor.out), pty.name)["permission"], "no") << doctor.out;
}

// ---- not a serial port -----------------------------------------------------

TEST_F(Diagnose, ANameThatIsNoSerialPortIsSaidToBeNone)
{
    std::ofstream(dir / "image.bin") << "x";
    // Each text serves both commands: info prints it as its whole error after "qx5: ", while
    // doctor has it inside a step and follows it with advice.
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp", "/tmp is a folder, not a serial port"},
        {(dir / "image.bin").string(), (dir / "image.bin").string() + " is a regular file, not a "
                                                                      "serial port"},
    };
    for (const auto& [port, text] : cases) {
        Result info = run({"--simulate", "--port", port, "info"});
        EXPECT_EQ(info.code, 2);
        EXPECT_EQ(info.err, "qx5: " + text + "\n");
        Result doctor = run({"--simulate", "--port", port, "doctor"});
        EXPECT_TRUE(contains(doctor.out, "  --   serial port: no: ")) << doctor.out;
        EXPECT_TRUE(contains(doctor.out, text + ": name the serial port")) << doctor.out;
    }
}

// ---- a remote that answers badly, a line that dies -------------------------

struct Bad {
    // Also becomes the end of the test's name, where GoogleTest takes only letters, digits and
    // underscores, and it must differ from row to row.
    const char* name;
    const char* faults; // the remote's knobs on /dev/ttyS0
    const char* heard;  // what qx5 says it heard
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes, here pointer values that tell a reader nothing.
void PrintTo(const Bad& b, std::ostream* os)
{
    *os << b.name;
}

// WithParamInterface adds the parameter without a second Test base; TestWithParam would bring one
// in beside the one Diagnose already has.
class BadAnswers : public Diagnose, public ::testing::WithParamInterface<Bad> {};

TEST_P(BadAnswers, AreNamedWithWhatCameAndWhatToTry)
{
    const Bad& b = GetParam();
    const std::string spec = std::string("--simulate=/dev/ttyS0=packet,") + b.faults;
    // Runs once by scanning the simulated ports and once with the port named, since both ways must
    // end in the same account.
    for (bool named : {false, true}) {
        std::vector<std::string> args{spec, "--cable", "serial", "info"};
        // Inserted after the spec, not before it, because run() insists on --simulate as the first
        // argument.
        if (named)
            args.insert(args.begin() + 1, {"--port", "/dev/ttyS0"});
        Result info = run(args);
        EXPECT_EQ(info.code, 2);
        EXPECT_TRUE(contains(info.err, "no remote answered on /dev/ttyS0 as the library expects, "
                                       "but "))
            << info.err;
        EXPECT_TRUE(contains(info.err, b.heard)) << info.err;
        EXPECT_TRUE(contains(info.err, "try a shorter cable or another adapter")) << info.err;
    }
    Result doctor = run({spec, "--cable", "serial", "--json", "doctor"});
    json steps = stepsOf(json::parse(doctor.out), "/dev/ttyS0");
    EXPECT_TRUE(contains(steps["bytes heard"].get<std::string>(), b.heard)) << doctor.out;
    EXPECT_EQ(steps["packet probe answered"], "no answer it could take (bytes came: see below)");
    EXPECT_EQ(json::parse(doctor.out)["next"].get<std::string>().rfind(
                  "Bytes came on /dev/ttyS0 but no answer the library takes.", 0),
              0u)
        << doctor.out;
}

// The expected texts are fragments that stop before the rest of the message, so the remainder may
// vary. One long pause and a slow trickle are both expected to be heard as a partial reply.
INSTANTIATE_TEST_SUITE_P(
    Remotes, BadAnswers,
    ::testing::Values(Bad{"Late", "replydelay=*:300", "late (a reply began "},
                      Bad{"Paused", "pause=*:2:300", "partial (a reply paused "},
                      Bad{"Trickled", "trickle=*:150", "partial (a reply paused "},
                      Bad{"StrayBytes", "extra=*", "(00 02 00 02 A5 5A C3"}),
    [](const ::testing::TestParamInfo<Bad>& info) { return std::string(info.param.name); });

TEST_F(Diagnose, ALineThatDiesDuringTheProbeIsNamed)
{
    const std::string spec = "--simulate=/dev/ttyS0=packet,vanish=20";
    Result info = run({spec, "--port", "/dev/ttyS0", "info"});
    EXPECT_EQ(info.code, 2);
    EXPECT_TRUE(contains(info.err, "the line on /dev/ttyS0 failed during the probe (Input/output "
                                   "error)"))
        << info.err;
    Result doctor = run({spec, "--cable", "serial", "doctor"});
    EXPECT_TRUE(contains(doctor.out, "  --   line: the line on /dev/ttyS0 failed")) << doctor.out;
    // Once the line has failed, doctor must not claim a step that needs a working line.
    EXPECT_FALSE(contains(doctor.out, "line settings applied")) << doctor.out;
    EXPECT_TRUE(contains(doctor.out, "The line on /dev/ttyS0 failed during the probe"))
        << doctor.out;
}

// ---- progress while qx5 waits ---------------------------------------------

// The virtual line's events without their times: what went on the wire.
std::string eventsOf(const fs::path& log)
{
    std::istringstream in(slurp(log));
    std::string line, events;
    // Drops each line up to its first space, so "12.5 open" becomes "open". A line without a space
    // is kept whole: find gives npos, and adding 1 wraps round to 0.
    while (std::getline(in, line))
        events += line.substr(line.find(' ') + 1) + "\n";
    return events;
}

TEST_F(Diagnose, WhileItWaitsATerminalIsShownWhatIsTriedAndTheWireIsTheSame)
{
    const std::string scan = "--simulate=/dev/ttyS0=silent;/dev/ttyUSB0=packet";
    std::string screen = onTerminal(dir, {scan, "info"}, 60);
    EXPECT_TRUE(contains(screen, "qx5: looking for a remote on /dev/ttyS0")) << screen;
    EXPECT_TRUE(contains(screen, "qx5: /dev/ttyS0: no remote answered (")) << screen;
    EXPECT_TRUE(contains(screen, "port:        /dev/ttyUSB0")) << screen;
    // One redraw is a carriage return, the text, then ESC [ K, which erases to the end of the
    // line. The group catches the text alone, without the control characters.
    std::regex drawing("\r([^\r\n]*)\x1b\\[K");
    // Every progress text must stay shorter than the 60 columns given above. A longer one would
    // wrap, and a carriage return goes back only to the start of the last row, leaving the rest on
    // screen.
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), drawing);
         it != std::sregex_iterator(); ++it)
        EXPECT_LT((*it)[1].length(), 60) << (*it)[1];

    // Each run logs to a file of its own, so the wire traffic with and without a terminal can be
    // compared afterwards.
    const std::string named = "--simulate=/dev/ttyS0=silent,log=" + (dir / "shown.log").string();
    screen = onTerminal(dir, {named, "--port", "/dev/ttyS0", "info"}, 80);
    EXPECT_TRUE(contains(screen, "qx5: connecting to /dev/ttyS0 (packet probe, then four wake "
                                 "sequences) ... 1 s"))
        << screen;
    // Not on a terminal: nothing but the outcome, and the same bytes and
    // line changes on the wire either way.
    Result piped = run({"--simulate=/dev/ttyS0=silent,log=" + (dir / "piped.log").string(),
                        "--port", "/dev/ttyS0", "info"});
    EXPECT_EQ(piped.err,
              "qx5: no remote answered on /dev/ttyS0 (packet probe and four wake sequences "
              "tried)\n");
    EXPECT_EQ(eventsOf(dir / "shown.log"), eventsOf(dir / "piped.log"));
    Result scanned = run({scan, "info"});
    // The silent ttyS0 is passed over without a word here, because the scan goes on to find the
    // remote on ttyUSB0.
    EXPECT_EQ(scanned.err, "");
}

// ---- doctor's small truths -------------------------------------------------

TEST_F(Diagnose, DoctorShowsTheSignatureAsInfoDoesAndKeepsTheSpecInItsAdvice)
{
    // An erased EEPROM: its signature bytes read 0xFF.
    Result info = run({"--simulate=size=2048", "--cable", "parallel", "info"});
    // Eight bytes of 0xFF are not printable, so each is shown as one question mark.
    ASSERT_TRUE(contains(info.out, "signature:   ????????\n")) << info.out;
    Result doctor = run({"--simulate=size=2048", "--cable", "parallel", "doctor"});
    EXPECT_TRUE(contains(doctor.out, "  ok   signature read: ????????\n")) << doctor.out;
    // The advised command repeats the given options and adds --port 378, which the command line
    // did not have, so that it reaches the port doctor used.
    EXPECT_TRUE(contains(doctor.out, "back it up with `qx5 --simulate=size=2048 --cable parallel "
                                     "--port 378 read backup.bin`"))
        << doctor.out;
    // A semicolon would end the command in a shell, so this spec must come back in single quotes,
    // while the plain size=2048 above stays bare.
    Result quoted =
        run({"--simulate=/dev/ttyUSB0=packet;/dev/ttyS1=silent", "--cable", "serial", "doctor"});
    EXPECT_TRUE(contains(quoted.out, "`qx5 '--simulate=/dev/ttyUSB0=packet;/dev/ttyS1=silent' "
                                     "--cable serial --port /dev/ttyUSB0 read backup.bin`"))
        << quoted.out;
}

TEST_F(Diagnose, DoctorUnderARefusedGrantSaysSo)
{
    Result r = run({"--simulate=grant=0", "--cable", "parallel", "doctor"});
    EXPECT_EQ(r.code, 2);
    const std::string step = DIRECT_STEP;
    EXPECT_TRUE(
        contains(r.out, "  --   " + step + ": no: the simulation refuses the grant (grant=0)\n"))
        << r.out;
    // Advice about the cable would mislead here, since the refusal comes before any cable matters.
    EXPECT_FALSE(contains(r.out, "plug the cable")) << r.out;
    EXPECT_TRUE(contains(r.out, "The simulation refuses the parallel port grant (grant=0 in "
                                "--simulate=HARDWARE): leave grant=0 out"))
        << r.out;
    Result info = run({"--simulate=grant=0", "--cable", "parallel", "info"});
    EXPECT_EQ(info.err, "qx5: no way to the parallel ports 378, 278, 3BC: the simulation refuses "
                        "the port grant (grant=0)\n");
}

// ---- the parallel cable's ways in, the libraries' folder ---------------------

TEST_F(Diagnose, ParallelPortsWithNeitherWayInAreSaidToBeOutOfReach)
{
    // The direct way's requirement is the same in both messages below; only the reason the
    // kernel's device gives no way in changes, from no device listed to a device that may not be
    // opened.
    const std::string direct = DIRECT_NEEDS;
    Result none = onKernelParport(dir, "", {"info"});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.err, "qx5: no way to the parallel ports 378, 278, 3BC: " + direct +
                            ", and no kernel parallel-port device lists them (sudo modprobe "
                            "parport_pc)\n");
    Result denied = onKernelParport(dir, "parport0=378,node=denied", {"--port", "378", "info"});
    EXPECT_EQ(denied.code, 2);
    EXPECT_EQ(denied.err, "qx5: no way to parallel port 378: " + direct +
                              ", and no permission to open /dev/parport0\n");
    Result doctor = onKernelParport(dir, "parport0=378,node=denied", {"doctor"});
    EXPECT_TRUE(contains(doctor.out, "  --   interface check and signature read: no: no "
                                     "permission to open /dev/parport0\n"))
        << doctor.out;
    EXPECT_TRUE(contains(doctor.out, "Get read and write access to /dev/parport0")) << doctor.out;
}

TEST_F(Diagnose, ALibraryFolderTheUserMayNotLookIntoIsNamed)
{
    // An installed tree whose lib folder only root may look into.
    const fs::path tool = fs::path(QX5_TOOL), build = tool.parent_path().parent_path();
    for (const char* folder : {"tree/bin", "tree/lib", "tree/simlib"})
        fs::create_directories(dir / folder);
    fs::copy_file(tool, dir / "tree/bin/qx5");
    // copies, not links: the build may sit in a folder nobody cannot enter
    for (const char* piece : {"libqx5parallel.so", "libqx5vserial.so"})
        fs::copy_file(build / "simlib" / piece, dir / "tree/simlib" / piece);
    for (const char* library : {"libqx52serial.so", "libqx5parallel.so"})
        fs::copy_file(build / "lib" / library, dir / "tree/lib" / library);
    // Modes are set outright because the umask may have narrowed them at creation. tree/lib is
    // left out: it must be the only folder that stops nobody.
    for (const char* folder : {"tree", "tree/bin", "tree/simlib"})
        chmod((dir / folder).c_str(), 0755);
    // Nobody can see that the folder exists but cannot search it, which is what sets this case
    // apart from a missing library.
    chmod((dir / "tree/lib").c_str(), 0700);
    const std::string installed = (dir / "tree/bin/qx5").string();
    // The installed path is passed as the tool so that execute() runs it in place and does not
    // substitute its own copy.
    Result r =
        execute({"--simulate", "--cable", "serial", "--json", "ports"}, dir, true, installed);
    // An unreachable library does not fail the listing: the command succeeds and carries the
    // reason in a field of its output.
    ASSERT_EQ(r.code, 0) << r.err;
    // The expected path is made canonical, so the comparison holds even when the test folder is
    // reached through a symbolic link.
    EXPECT_EQ(json::parse(r.out)["serialLibraryError"],
              "the serial library cannot be reached: no permission to look into " +
                  fs::canonical(dir).string() + "/tree/lib");
}

} // namespace

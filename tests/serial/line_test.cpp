/* The line layer on a virtual line: opening and configuring, the saved
 * settings, the line actions and their messages, the timed read. */
#include "serial_fixture.h"

#include <fcntl.h>

#include <algorithm>

namespace {

// These tests call qx52Init directly, so no remote has to answer and a silent port is enough. It
// gives 1 with the descriptor in hSerial, or 0 with hSerial at -1 when no port was open before.
class LineInit : public SerialTest {};

TEST_F(LineInit, SavesTheSettingsAndRefusesASecondPortSilently)
{
    vserial::Device* port = add("/dev/ttyUSB0", silentPort());
    add("/dev/ttyUSB1", silentPort());
    char first[] = "/dev/ttyUSB0";
    char second[] = "/dev/ttyUSB1";

    ASSERT_EQ(qx52Init(first), 1);
    const int fd = hSerial;
    // Copied because termios_saved is a global: the copy shows later that the refused second open
    // did not overwrite it.
    const struct termios saved = termios_saved;
    struct termios now;
    ASSERT_EQ(tcgetattr(hSerial, &now), 0);
    EXPECT_TRUE(vserial::framingHeard(now));
    EXPECT_NE(memcmp(&saved, &now, sizeof now), 0)
        << "termios_saved holds the settings from before";
    EXPECT_FALSE(vserial::framingHeard(saved));

    // The refusal must leave both globals alone. If termios_saved took the second port's settings,
    // closing the first port would put the wrong ones back on it.
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(qx52Init(second), 0); }), "");
    EXPECT_EQ(hSerial, fd);
    EXPECT_EQ(memcmp(&termios_saved, &saved, sizeof saved), 0);

    EXPECT_EQ(closeRemote(), 1);
    // The port is closed by now, so the settings come from what the device last received, not from
    // a tcgetattr on hSerial. Speed and c_cflag stand for the rest here.
    const std::optional<struct termios> restored = lastSettings(port);
    ASSERT_TRUE(restored);
    EXPECT_EQ(cfgetospeed(&*restored), cfgetospeed(&saved));
    EXPECT_EQ(restored->c_cflag, saved.c_cflag);
}

TEST_F(LineInit, ChangesExactlyTheFlagsOfTheLineSettings)
{
    add("/dev/ttyUSB0", silentPort());
    char path[] = "/dev/ttyUSB0";
    /* the device comes with every flag to clear set, every flag to set
     * cleared, and a few bits the settings do not name */
    const struct {
        // A pointer to member picks which of the four flag words a row is about, so one loop can
        // prepare them all and another can check them all.
        tcflag_t termios::*word;
        // Bits that must be on after qx52Init, then bits that must be off. Bits in neither column
        // have to keep the device's value.
        tcflag_t set, cleared;
    } flags[] = {
        {&termios::c_iflag, IGNBRK,
         BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
             IMAXBEL | IUTF8 | IUCLC},
        {&termios::c_oflag, ONLCR, OPOST | OCRNL | ONOCR | ONLRET | OFILL | OFDEL | OLCUC},
        {&termios::c_cflag, CS8 | CSTOPB | CREAD | CLOCAL, PARENB | PARODD | HUPCL | CRTSCTS},
        {&termios::c_lflag, ECHOE | ECHOK | ECHOCTL | ECHOKE | NOFLSH,
         ISIG | ICANON | ECHO | ECHONL | ECHOPRT | TOSTOP | IEXTEN | XCASE},
    };
    // Bits outside the table, set beforehand to show that qx52Init edits the words it read and
    // does not build them from zero.
    const tcflag_t untouchedOutput = TAB3, untouchedLocal = PENDIN;
    struct termios before;
    {
        const int fd = ::open(path, O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        // Each word starts as the opposite of what is expected: in c_oflag, ONLCR goes off while
        // OPOST and the others in its row go on. A flag that qx52Init forgot would then show up
        // below, unless the pty had already changed it.
        for (const auto& f : flags)
            t.*f.word = (t.*f.word & ~f.set) | f.cleared;
        t.c_oflag |= untouchedOutput;
        t.c_lflag |= untouchedLocal;
        cfsetspeed(&t, B9600);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
        ASSERT_EQ(tcgetattr(fd, &before), 0); /* what the device kept of them */
        ::close(fd);
    }

    ASSERT_EQ(qx52Init(path), 1);

    struct termios now;
    ASSERT_EQ(tcgetattr(hSerial, &now), 0);
    for (const auto& f : flags) {
        EXPECT_EQ(now.*f.word & f.set, f.set);
        EXPECT_EQ(now.*f.word & f.cleared, 0u);
    }
    /* as the device had them: read back, since a pty forces CS8 and drops PARENB */
    EXPECT_EQ(termios_saved.c_iflag, before.c_iflag);
    EXPECT_EQ(termios_saved.c_oflag, before.c_oflag);
    EXPECT_EQ(termios_saved.c_cflag, before.c_cflag);
    EXPECT_EQ(termios_saved.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&termios_saved), static_cast<speed_t>(B9600));
    EXPECT_EQ(now.c_oflag & TABDLY, untouchedOutput);
    EXPECT_EQ(now.c_lflag & untouchedLocal, untouchedLocal);
    // Both directions are checked, since the device was put at 9600 above and a speed left over
    // from there would fail.
    EXPECT_EQ(cfgetispeed(&now), static_cast<speed_t>(B38400));
    EXPECT_EQ(cfgetospeed(&now), static_cast<speed_t>(B38400));
    // With VMIN 0 and VTIME 1 a read returns as soon as a byte is there, or with nothing after a
    // tenth of a second, so no read blocks for good.
    EXPECT_EQ(now.c_cc[VMIN], 0);
    EXPECT_EQ(now.c_cc[VTIME], 1);
}

TEST_F(LineInit, NotATerminalPrintsThePathAndClosesIt)
{
    vserial::DeviceConfig file;
    // The open itself succeeds here and the attribute read fails, so there is a descriptor to give
    // back; the open count of 0 at the end checks that.
    file.kind = vserial::Kind::NotTerminal;
    vserial::Device* device = add("/dev/ttyUSB4", file);
    char path[] = "/dev/ttyUSB4";

    std::string out = stdoutOf([&] { EXPECT_EQ(qx52Init(path), 0); });

    EXPECT_EQ(
        out,
        "Error ('Inappropriate ioctl for device') reading comm port '/dev/ttyUSB4' attributes!\n");
    EXPECT_EQ(hSerial, -1);
    EXPECT_EQ(vserial::hostOpens(device), 0);
}

TEST_F(LineInit, MissingDeviceFailsSilently)
{
    char path[] = "/dev/ttyUSB5";
    // Unlike a device that is no terminal, a path that cannot be opened prints nothing.
    EXPECT_EQ(stdoutOf([&] { EXPECT_EQ(qx52Init(path), 0); }), "");
    EXPECT_EQ(hSerial, -1);
}

class LineActions : public SerialTest {
  protected:
    vserial::Device* port = nullptr;
    void SetUp() override
    {
        SerialTest::SetUp();
        port = add("/dev/ttyUSB0", silentPort());
        char path[] = "/dev/ttyUSB0";
        ASSERT_EQ(qx52Init(path), 1);
        // Drops what the open itself logged, so that a test's transcript starts with its own
        // actions.
        vserial::clearLog(port);
    }
};

TEST_F(LineActions, EachCodeDrivesItsLine)
{
    // Off comes before on for DTR and RTS, so that every step really changes the state of its
    // line.
    const struct {
        int code;
        const char* line;
    } steps[] = {
        /* the port opens with both lines asserted */
        {QX52_DTR_OFF, "DTR off"}, {QX52_RTS_OFF, "RTS off"},   {QX52_DTR_ON, "DTR on"},
        {QX52_RTS_ON, "RTS on"},   {QX52_BREAK_ON, "break on"}, {QX52_BREAK_OFF, "break off"},
    };
    std::vector<std::string> expected;
    for (const auto& s : steps) {
        EXPECT_EQ(qx52EscapeComm(s.code), 1) << s.code;
        expected.push_back(s.line);
    }
    // The whole list is compared, so an action that also moved another line would add an entry and
    // fail.
    EXPECT_EQ(linesWhere(port, [](const std::string& l) { return l.rfind("seq", 0) != 0; }),
              expected);

    // Run with DTR low and then high: an RTS action that wrote a fixed value for both lines would
    // pass one round and fail the other.
    for (int dtr : {QX52_DTR_OFF, QX52_DTR_ON}) {
        ASSERT_EQ(qx52EscapeComm(dtr), 1);
        const unsigned before = vserial::lines(port) & vserial::LINE_DTR;
        ASSERT_EQ(qx52EscapeComm(QX52_RTS_ON), 1);
        ASSERT_EQ(qx52EscapeComm(QX52_RTS_OFF), 1);
        EXPECT_EQ(vserial::lines(port) & vserial::LINE_DTR, before)
            << "RTS on and off leaves DTR as it was";
    }
}

TEST_F(LineActions, UnknownCodeAndFailuresPrintTheirLines)
{
    std::string out = stdoutOf([] { EXPECT_EQ(qx52EscapeComm(6), 0); });
    // Only the start is compared, because the error text after "failed: " is not fixed for an
    // unknown code. The last character and the newline count then pin the output to exactly two
    // lines.
    EXPECT_EQ(out.rfind("Unknown function 6\nEscapeCommFunction( 6 ) failed: ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);

    vserial::Faults faults;
    // The RTS action fails on reading the modem lines, before it sets anything. The break action
    // has a trigger of its own, so each call meets one failure.
    faults.failModemGet = vserial::Trigger::nth(1);
    faults.failBreak = vserial::Trigger::nth(1);
    vserial::setFaults(port, faults);
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(qx52EscapeComm(QX52_RTS_ON), 0); }),
              "EscapeCommFunction( 0 ) failed: Input/output error\n");
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(qx52EscapeComm(QX52_BREAK_ON), 0); }),
              "EscapeCommFunction( 4 ) failed: Input/output error\n");
    EXPECT_FALSE(vserial::breakOn(port));

    // Clearing the faults first lets the modem lines be read again, so this time the set is what
    // fails.
    faults = {};
    faults.failModemSet = vserial::Trigger::nth(1);
    vserial::setFaults(port, faults);
    EXPECT_EQ(stdoutOf([] { EXPECT_EQ(qx52EscapeComm(QX52_DTR_OFF), 0); }),
              "EscapeCommFunction( 3 ) failed: Input/output error\n");
    EXPECT_EQ(vserial::lines(port) & vserial::LINE_DTR, vserial::LINE_DTR);
}

TEST_F(LineActions, ClosedPortRefusesEveryCodeSilently)
{
    ASSERT_EQ(closeRemote(), 1);
    // Code 6 prints "Unknown function" on an open port but nothing here, so a closed port is
    // refused before the code is judged.
    std::string out = stdoutOf([] {
        for (int code = 0; code <= 6; ++code)
            EXPECT_EQ(qx52EscapeComm(code), 0) << code;
    });
    EXPECT_EQ(out, "");
}

/* The timed read, on an awake command remote whose read reply is 1 + n + 1 bytes. */
class TimedRead : public SerialTest {
  protected:
    vserial::Device* remote = nullptr;
    void SetUp() override
    {
        SerialTest::SetUp();
        remote = add("/dev/ttyUSB0", commandRemote(2, 'e'));
        ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    }
    // Sends the request without reading the reply, which leaves the reply on the line for the
    // test's own ReadSerial. The count has to fit one byte, and the checksum covers the four bytes
    // before it.
    void requestRead(int count)
    {
        unsigned char frame[5] = {'R', 0x00, 0x00, static_cast<unsigned char>(count), 0};
        frame[4] = qx52ComputeCheckSum(frame, 4);
        int written;
        ASSERT_EQ(WriteSerial(hSerial, frame, 5, &written), 1);
        EXPECT_EQ(written, 5);
    }
};

TEST_F(TimedRead, SilentLineEndsAtTheFirstEmptyReadWithTimeoutZero)
{
    unsigned char buffer[8];
    // Starts at -1 so that a count of 0 proves ReadSerial wrote it.
    int received = -1;
    EXPECT_EQ(ReadSerial(hSerial, buffer, 8, &received, 0), 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(ReadSerial(hSerial, buffer, 0, &received, 0), 1)
        << "length 0 reads nothing and succeeds";
}

TEST_F(TimedRead, PartialReplyGivesTheCountReceived)
{
    vserial::Faults faults;
    faults.truncate = vserial::Trigger::nth(1);
    faults.truncateTo = 6;
    vserial::setFaults(remote, faults);
    requestRead(8); /* 10 reply bytes, 6 sent */

    unsigned char buffer[10];
    int received = -1;
    // A short read returns 0 like a silent one; only the count tells that 6 of the 10 bytes are in
    // the buffer.
    EXPECT_EQ(ReadSerial(hSerial, buffer, 10, &received, 0), 0);
    EXPECT_EQ(received, 6);
    EXPECT_EQ(buffer[0], 'r');
}

TEST_F(TimedRead, TimeoutCoversAReplyThatStartsLate)
{
    vserial::Faults faults;
    faults.delay = vserial::Trigger::always();
    faults.delayMs = 400;
    vserial::setFaults(remote, faults);
    unsigned char buffer[6];
    int received = -1;

    requestRead(4);
    EXPECT_EQ(ReadSerial(hSerial, buffer, 6, &received, 0), 0)
        << "time-out 0 gives up on a late reply";
    EXPECT_EQ(received, 0);
    // The late reply must be in and drained before the next request. Its 6 bytes would otherwise
    // satisfy the second read at once, and the longer time-out would go untested.
    ASSERT_TRUE(vserial::waitIdle(remote, 2000));
    ReadSerial(hSerial, buffer, 6, &received, 0); /* drain */

    requestRead(4);
    EXPECT_EQ(ReadSerial(hSerial, buffer, 6, &received, 5.0), 1);
    EXPECT_EQ(received, 6);
}

TEST_F(TimedRead, ReplyThatKeepsComingIsReadToTheEndWhateverTheTimeout)
{
    // A byte takes 11 bits here (start, 8 data, 2 stop), so 130 bytes are 1430 bits, about 37 ms
    // at 38400 baud.
    vserial::setPacing(remote, true); /* 130 bytes one byte time apart: about 37 ms */
    requestRead(128);
    unsigned char buffer[130];
    int received = -1;
    // Time-out 0 limits the wait on a quiet line, not the length of a reply whose bytes keep
    // arriving.
    EXPECT_EQ(ReadSerial(hSerial, buffer, 130, &received, 0), 1);
    EXPECT_EQ(received, 130);
}

TEST_F(TimedRead, HungUpLineFailsTheReadAtOnce)
{
    vserial::hangUp(remote);
    unsigned char buffer[4];
    int received = -1;
    // A hang-up gives the same result as silence, 0 with a count of 0, so a caller cannot tell the
    // two apart from these values.
    EXPECT_EQ(ReadSerial(hSerial, buffer, 4, &received, 5.0), 0);
    EXPECT_EQ(received, 0);
}

} // namespace

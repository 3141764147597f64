/* A host that signals its threads every 20 ms (a sampling profiler): the
 * wake sequences keep the length of every step, timed reads end on time,
 * and opens and transfers give the results they give without signals.
 * Each case runs with the handler installed with and without SA_RESTART. */
#include "bounded_call.h"
#include "serial_fixture.h"

#include <algorithm>

using vserial::Layout;

namespace {

// Shorter than the 100 ms waits, so each of those is hit by several signals, and longer than the
// 10 ms ones, which may fall between two.
const int SIGNAL_EVERY_MS = 20;

struct HandlerCase {
    const char* name;
    int flags;
};
// Both kinds are needed because SA_RESTART resumes only some system calls: sleeps, poll and select
// end with EINTR even with it, while an interrupted read or write shows up only without it.
const HandlerCase handlers[] = {{"restarting", SA_RESTART}, {"interrupting", 0}};

void PrintTo(const HandlerCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnderSignals : public SerialTest, public ::testing::WithParamInterface<HandlerCase> {
  protected:
    // Adds the signal period and the handler flags of the current case to runBounded. An overrun
    // is a non-fatal failure, so the caller's own checks still run on the returned result.
    BoundedCall run(const std::function<void()>& call, double boundSeconds,
                    const std::vector<vserial::Device*>& devices)
    {
        BoundedCall r = runBounded(call, boundSeconds, devices, SIGNAL_EVERY_MS, GetParam().flags);
        EXPECT_TRUE(r.finished) << "overran " << boundSeconds << " s";
        return r;
    }
};

/* One line event and the wait that must separate it from the next. */
struct TimedStep {
    // The wait is a lower bound only. With 0 just the order of the two events is checked, as for a
    // break and a DTR change made back to back.
    const char* event;
    int waitAfterMs;
};

struct WakeCase {
    const char* name;
    int (*run)();
    std::vector<TimedStep> steps;
    const char* recognised; /* the sequence the remote's recogniser reports */
};

// The waits sum to 220 ms for qx53Connect, 45 ms for qx51Connect and 120 ms for
// qx52OriginalConnect. Even the shortest spans two signal periods, so the test can demand at least
// one signal.
const WakeCase wakeCases[] = {
    {"qx53Connect",
     qx53Connect,
     {{"lines kept RTS=1 DTR=1", 0},
      {"break off", 100},
      {"DTR off", 10},
      {"break on", 0},
      {"DTR on", 100},
      {"break off", 10}},
     "seq qx53Connect"},
    {"qx51Connect",
     qx51Connect,
     {{"DTR off", 10}, {"lines kept RTS=1 DTR=0", 0}, {"DTR on", 25}, {"RTS off", 10}},
     "seq qx51Connect"},
    {"qx52OriginalConnect",
     qx52OriginalConnect,
     {{"break on", 0}, {"lines kept RTS=1 DTR=1", 10}, {"RTS off", 100}, {"break off", 10}},
     "seq qx52OriginalConnect"},
};

TEST_P(UnderSignals, WakeStepsKeepTheirLength)
{
    vserial::Device* port = add("/dev/ttyUSB0", silentPort());
    char path[] = "/dev/ttyUSB0";
    for (const WakeCase& c : wakeCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(qx52Init(path), 1);
        // Drops the events of the open, so that the first logged step is the first step of the
        // wake.
        vserial::clearLog(port);
        int result = -1;

        const BoundedCall r = run([&] { result = c.run(); }, 5.0, {port});

        EXPECT_EQ(result, 1);
        EXPECT_GT(r.signals, 0);
        std::vector<vserial::Event> steps;
        int totalWaitMs = 0;
        // Sequence events are the recogniser's verdict, not a change on the line, and would shift
        // the step numbers. The verdict is looked up in the transcript below.
        for (const vserial::Event& e : vserial::events(port))
            if (e.kind != vserial::Event::Kind::Sequence)
                steps.push_back(e);
        // Fatal because the loop indexes the expected steps by the logged ones: an extra event
        // would read past the end of the vector.
        ASSERT_EQ(steps.size(), c.steps.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(vserial::describe(steps[i]), c.steps[i].event) << "step " << i;
            totalWaitMs += c.steps[i].waitAfterMs;
            if (i + 1 < steps.size()) {
                // Event times are in nanoseconds: a wait of 25 ms asks for a gap of at least
                // 25000000. A sleep that a signal ended early, and that was not resumed for the
                // remainder, falls short here.
                EXPECT_GE(steps[i + 1].timeNs - steps[i].timeNs, c.steps[i].waitAfterMs * 1000000LL)
                    << "wait after step " << i << " cut short";
            }
        }
        // The last step has no later event to measure against, so its wait shows only in the
        // length of the whole call: at least 0.22 s for qx53Connect.
        EXPECT_GE(r.seconds, totalWaitMs / 1000.0) << "the last wait cut short";
        const std::vector<std::string> t = vserial::transcript(port);
        EXPECT_NE(std::find(t.begin(), t.end(), c.recognised), t.end());
        ASSERT_EQ(closeRemote(), 1);
    }
}

TEST_P(UnderSignals, TimedReadsOnASilentLineEndOnTime)
{
    vserial::Device* port = add("/dev/ttyUSB0", silentPort());
    char path[] = "/dev/ttyUSB0";
    ASSERT_EQ(qx52Init(path), 1);
    for (double timeout : {0.0, 1.0}) {
        SCOPED_TRACE(timeout);
        unsigned char buffer[4];
        int received = -1, result = -1;

        // The bound catches the opposite mistake to a short wait: a read that began its full
        // time-out again after each signal would not end while signals come every 20 ms.
        const BoundedCall r =
            run([&] { result = ReadSerial(hSerial, buffer, 4, &received, timeout); }, timeout + 3.0,
                {port});

        EXPECT_EQ(result, 0);
        EXPECT_EQ(received, 0);
        // A time-out of 0 must still wait 0.1 s, so the two rounds expect at least 0.1 s and 1 s.
        EXPECT_GE(r.seconds, std::max(timeout, 0.1)) << "ended before its time-out";
    }
}

TEST_P(UnderSignals, OpensFindTheirRemoteAndTransfersComplete)
{
    const struct {
        const char* name;
        vserial::DeviceConfig config;
        // What getQX52InterfaceType must report after the open; for the command remote it is the
        // wake number given to commandRemote.
        int connection;
    } remotes[] = {
        {"packet", packetRemote(4, Layout::LengthPrefixed, "BETA22", 0x8000, 4096), 1281},
        {"command_after_every_wake", commandRemote(5, 'e', 0, 2048), 5},
    };
    for (const auto& c : remotes) {
        SCOPED_TRACE(c.name);
        vserial::Device* remote = add("/dev/ttyUSB0", c.config);
        const char* port = nullptr;
        std::vector<uint8_t> bytes(300);
        int got = 0;

        run(
            [&] {
                port = openRemote("/dev/ttyUSB0");
                // The odd offset keeps the transfer from starting at the beginning of the memory.
                // Index 0 of the device's memory is its start address, so the packet remote's
                // 0x8005 is compared with index 5.
                got = readRemote(getRemoteEepromAddress() + 5, bytes.data(), 300);
            },
            20.0, {remote});

        EXPECT_STREQ(port, "/dev/ttyUSB0");
        EXPECT_EQ(getQX52InterfaceType(), c.connection);
        EXPECT_EQ(got, 300);
        const std::vector<uint8_t> memory = vserial::memory(remote);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), memory.begin() + 5));
        closeRemote();
        vserial::removeAll();
    }
}

/* The kernel lets a signal end a break request while the UART drains: with
 * a signal about every character time most break requests are interrupted,
 * and the wakes that need one must still work. */
TEST_F(SerialTest, WakesWithBreakWorkWhenSignalsInterruptTheBreakRequest)
{
    struct sigaction action = {}, previous = {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous); /* no SA_RESTART */
    // The calls below run on this very thread, so the signals must be aimed at it: one sent to the
    // whole process could be taken by another thread.
    const pthread_t caller = pthread_self();
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop) {
            pthread_kill(caller, SIGUSR1);
            // A character of 11 bits at 38400 baud lasts about 286 µs.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // Wake 4 is left out because the steps of qx51Connect use only DTR and RTS. The checks in this
    // loop are non-fatal: an early return would destroy the pump thread while still joinable and
    // terminate the program.
    for (int wake : {2, 3, 5}) {
        SCOPED_TRACE(wake);
        vserial::Device* remote = add("/dev/ttyUSB0", commandRemote(wake, 'M'));
        EXPECT_STREQ(openRemote("/dev/ttyUSB0"), "/dev/ttyUSB0");
        EXPECT_EQ(getQX52InterfaceType(), wake);
        EXPECT_EQ(vserial::counters(remote).replies > 0, true);
        closeRemote();
        vserial::removeAll();
    }
    // The pump must be joined before the old handler returns, since a late SIGUSR1 under the
    // default action would kill the process.
    stop = true;
    pump.join();
    sigaction(SIGUSR1, &previous, nullptr);
}

// The case name becomes part of the test name, where gtest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Handlers, UnderSignals, ::testing::ValuesIn(handlers),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

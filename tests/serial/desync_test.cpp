/* No success with another request's reply, whatever knocked the exchange out
 * of step: a reply late by up to 5 s, a request the remote never heard or
 * heard only after it had failed, a remote that pauses, trickles, repeats
 * bytes or babbles. For every protocol variant and cause: a transfer meets
 * the fault, then later reads either fail or return the remote's true
 * bytes, later writes either fail or leave exactly their data, and the
 * remote is usable again once the fault has passed. A fault the next
 * exchange no longer meets (a reply a little late, a request cut short)
 * fails its own transfer alone: every later one gets its own bytes. One test
 * per cause; its variants run side by side, each in a process of its own. */
#include "bounded_call.h"
#include "remote_variants.h"
#include "serial_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using vserial::Layout;
using vserial::Trigger;

namespace {

enum class Op { Read, Write };

/* One cause: the faults set before the first transfer (`faulted`), and
 * whether they stay for the two transfers after it (lowered before the
 * remote is tried again) or are lowered at once. The host may pause 2 s
 * before its next call, as a user between two commands. */
struct Cause {
    std::string name;
    vserial::Faults faults;
    Op faulted = Op::Read;
    int readLength = 128;
    bool pauseBetweenCalls = false;
    bool faultsStay = false;
    bool onlyItsOwn = false; /* the faulted transfer fails, every later one succeeds */
};

vserial::Faults lateBy(int ms, Trigger which)
{
    vserial::Faults f;
    f.delay = which;
    f.delayMs = ms;
    return f;
}

std::vector<Cause> causes()
{
    std::vector<Cause> out;
    /* one late reply; the faulted transfer alternates so that both a late
     * read reply and a late erase or write acknowledge are met */
    const int lateMs[] = {500, 1000, 2500, 5000};
    for (int ms : lateMs)
        for (bool pause : {false, true}) {
            Cause c;
            c.name = "late_" + std::to_string(ms) + "ms" + (pause ? "_paused" : "");
            c.faults = lateBy(ms, Trigger::nth(1));
            c.faulted = (ms == 1000 || ms == 5000) ? Op::Write : Op::Read;
            c.pauseBetweenCalls = pause;
            out.push_back(c);
        }
    /* late past the read's bound but before the next request: the reply
     * is still on its way when the next exchange starts */
    for (int ms : {150, 300})
        for (Op op : {Op::Read, Op::Write}) {
            Cause c;
            c.name = "late_" + std::to_string(ms) + "ms_then_next" +
                     (op == Op::Read ? "_read" : "_write");
            c.faults = lateBy(ms, Trigger::nth(1));
            c.faulted = op;
            c.onlyItsOwn = true;
            out.push_back(c);
        }
    for (Op op : {Op::Read, Op::Write}) { /* only 2 bytes of the first request go out */
        Cause c;
        c.name = std::string("request_cut_short") + (op == Op::Read ? "_read" : "_write");
        c.faults.shortWrite = Trigger::nth(1);
        c.faults.shortWriteTo = 2;
        c.faulted = op;
        c.onlyItsOwn = true;
        out.push_back(c);
    }

    Cause every; /* every reply late while the fault lasts */
    every.name = "every_reply_late_1000ms";
    every.faults = lateBy(1000, Trigger::always());
    every.faultsStay = true;
    out.push_back(every);

    Cause dropped; /* the first request is never heard */
    dropped.name = "request_never_heard";
    dropped.faults.drop = Trigger::nth(1);
    dropped.faulted = Op::Write;
    out.push_back(dropped);

    Cause held; /* the adapter sends the request only after its exchange failed */
    held.name = "request_held_in_adapter";
    held.faults.holdOutput = true;
    out.push_back(held);

    Cause stalled; /* the adapter stops draining: the 2 s write bound cuts the request */
    stalled.name = "write_bound_cut";
    stalled.faults.stopReading = true;
    stalled.faulted = Op::Write;
    out.push_back(stalled);

    Cause paused; /* the remote pauses mid-reply past the quiet window */
    paused.name = "pause_mid_reply";
    paused.faults.pause = Trigger::nth(1);
    paused.faults.pauseAfterBytes = 3;
    paused.faults.pauseMs = 700;
    out.push_back(paused);

    Cause trickle; /* a reply slower than one byte a tenth of a second */
    trickle.name = "trickle";
    trickle.faults.trickle = Trigger::nth(1);
    trickle.faults.trickleMs = 150;
    trickle.readLength = 12;
    out.push_back(trickle);

    Cause extra; /* two stray bytes behind a reply, then every request refused */
    extra.name = "extra_bytes_then_refusals";
    extra.faults.extra = Trigger::nth(1);
    extra.faults.extraBytes = {0x00, 0x02};
    extra.faults.failStatus = Trigger::from(2);
    extra.faulted = Op::Write;
    out.push_back(extra);

    Cause babble; /* the remote sends bytes of its own between replies */
    babble.name = "babble_between_replies";
    babble.faults.extra = Trigger::nth(1);
    babble.faults.extraDelayMs = 30;
    babble.faulted = Op::Write;
    out.push_back(babble);
    return out;
}

void PrintTo(const Cause& c, std::ostream* os)
{
    *os << c.name;
}

/* What one run against one remote found. */
struct Findings {
    int wrongReads = 0, wrongWrites = 0;
    int oddResults = 0; /* neither the length nor -1 */
    bool faultedFailed = false;
    int failuresAfter = 0; /* of the transfers after the faulted one */
    bool usable = false;
};

/* One remote, opened, and the checked transfers on it. */
class Run {
  public:
    explicit Run(vserial::Device* remote) : remote_(remote)
    {
        start_ = getRemoteEepromAddress();
        writeLength_ = pageSize < 64 ? 64 : pageSize; /* whole pages, two blocks at least */
        /* no two blocks alike (the default content repeats every 256 bytes) */
        vserial::setMemory(remote, static_cast<uint32_t>(start_),
                           pattern(static_cast<size_t>(getRemoteEepromSize()), 1));
    }

    void sequence(const Cause& c)
    {
        vserial::setFaults(remote_, c.faults);
        const bool faultedDone = c.faulted == Op::Read ? checkedRead(region(1), c.readLength)
                                                       : checkedWrite(region(1), 3);
        found.faultedFailed = !faultedDone;
        if (!c.faultsStay)
            vserial::setFaults(remote_, {});
        for (int k = 2; k <= 3; ++k) {
            if (c.pauseBetweenCalls && k == 2)
                std::this_thread::sleep_for(std::chrono::seconds(2));
            found.failuresAfter += !checkedRead(region(k), 128);
            found.failuresAfter += !checkedWrite(region(k + 2), 5 + k);
        }
        vserial::setFaults(remote_, {});
        /* once the fault has passed, a resynchronisation at most stands
         * between the host and its data */
        for (int attempt = 0; attempt < 3 && !found.usable; ++attempt) {
            const int before = successes_;
            checkedRead(region(6), 128);
            found.usable = successes_ > before;
        }
        checkedWrite(region(7), 11);
    }

    Findings found;

  private:
    std::vector<uint8_t> memoryAt(int address, int length)
    {
        const std::vector<uint8_t> m = vserial::memory(remote_);
        const size_t from = static_cast<size_t>(address - start_);
        return std::vector<uint8_t>(m.begin() + from, m.begin() + from + length);
    }
    /* region k: a page-aligned stretch of its own */
    int region(int k) const
    {
        const int stride = writeLength_ > 256 ? writeLength_ : 256;
        return start_ + k * stride;
    }
    /* A read that either fails or returns the remote's bytes; true when it
     * succeeded. */
    bool checkedRead(int address, int length)
    {
        std::vector<uint8_t> buffer(static_cast<size_t>(length));
        const int result = readRemote(address, buffer.data(), length);
        if (result == length) {
            ++successes_;
            found.wrongReads += buffer != memoryAt(address, length);
            return true;
        }
        found.oddResults += result != -1;
        return false;
    }
    /* A write that either fails or leaves exactly its data; true when it
     * succeeded. */
    bool checkedWrite(int address, unsigned seed)
    {
        const std::vector<uint8_t> data = pattern(static_cast<size_t>(writeLength_), seed);
        const int result = writeRemote(address, data.data(), writeLength_);
        if (result == writeLength_) {
            ++successes_;
            found.wrongWrites += memoryAt(address, writeLength_) != data;
            return true;
        }
        found.oddResults += result != -1;
        return false;
    }

    vserial::Device* remote_;
    int start_ = 0, writeLength_ = 0, successes_ = 0;
};

/* Exit codes of a child: bits of what went wrong (1 is left to the
 * sanitizers' reports). */
enum {
    CHILD_FAILED = 1,
    WRONG_READ = 2,
    WRONG_WRITE = 4,
    NOT_USABLE = 8,
    ODD_RESULT = 16,
    NOT_OPENED = 32,
    FAULTED_SUCCEEDED = 64,
    LATER_FAILED = 128,
};

/* In a child process of its own: the library keeps one remote per process,
 * and the cases wait in real time, so the variants run side by side. */
[[noreturn]] void runInChild(const RemoteVariant& v, const Cause& c)
{
    alarm(90); /* a call that never ends kills the child: the parent reports it */
    resetLibraryState();
    std::string error;
    vserial::Device* remote = vserial::addDevice("/dev/ttyUSB0", v.config, &error);
    if (remote == nullptr || openRemote("/dev/ttyUSB0") == nullptr)
        _exit(NOT_OPENED);
    Run run(remote);
    run.sequence(c);
    const Findings& f = run.found;
    closeRemote();
    vserial::removeAll();
    int bits = (f.wrongReads ? WRONG_READ : 0) | (f.wrongWrites ? WRONG_WRITE : 0) |
               (f.usable ? 0 : NOT_USABLE) | (f.oddResults ? ODD_RESULT : 0);
    if (c.onlyItsOwn)
        bits |= (f.faultedFailed ? 0 : FAULTED_SUCCEEDED) | (f.failuresAfter ? LATER_FAILED : 0);
    _exit(bits);
}

class Desync : public SerialTest, public ::testing::WithParamInterface<Cause> {};

TEST_P(Desync, NoSuccessWithAnotherRequestsReplyAndTheRemoteComesBack)
{
    const std::vector<RemoteVariant> all = transferVariants();
    std::vector<pid_t> children;
    fflush(nullptr);
    for (const RemoteVariant& v : all) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            runInChild(v, GetParam());
        children.push_back(pid);
    }
    for (size_t k = 0; k < all.size(); ++k) {
        int status = 0;
        ASSERT_EQ(waitpid(children[k], &status, 0), children[k]);
        const char* name = all[k].name;
        ASSERT_TRUE(WIFEXITED(status)) << name << ": did not finish (signal "
                                       << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
        const int bits = WEXITSTATUS(status);
        EXPECT_FALSE(bits & CHILD_FAILED) << name << ": the run failed (see its report)";
        EXPECT_FALSE(bits & NOT_OPENED) << name << ": the remote did not open";
        EXPECT_FALSE(bits & WRONG_READ)
            << name << ": a read succeeded with bytes the remote does not hold there";
        EXPECT_FALSE(bits & WRONG_WRITE)
            << name << ": a write succeeded but the remote does not hold its data";
        EXPECT_FALSE(bits & NOT_USABLE) << name << ": no read succeeded after the fault had passed";
        EXPECT_FALSE(bits & ODD_RESULT)
            << name << ": a transfer returned neither its length nor -1";
        EXPECT_FALSE(bits & FAULTED_SUCCEEDED) << name << ": the faulted transfer succeeded";
        EXPECT_FALSE(bits & LATER_FAILED)
            << name << ": a transfer after the faulted one failed, the fault gone";
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, Desync, ::testing::ValuesIn(causes()),
                         [](const auto& info) { return info.param.name; });

} // namespace

/* A stop frame that went out short is not completed by the next frame: the
 * remote drops the cut frame during the quiet wait, so a second stop is
 * heard whole and ends the session. */
TEST_F(SerialTest, StopFrameCutShortIsNotGluedToTheNext)
{
    vserial::Device* remote =
        add("/dev/ttyUSB0", packetRemote(2, Layout::SignatureFirst, "3REMOTE", 0x1000, 4096));
    ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
    vserial::Faults cut;
    cut.shortWrite = vserial::Trigger::nth(1);
    cut.shortWriteTo = 2;
    vserial::setFaults(remote, cut);

    const BoundedCall r = runBounded(
        [&] {
            resetRemote();
            resetRemote();
        },
        10.0, {remote});

    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(vserial::awake(remote)) << "the second stop frame completed the cut one";
}

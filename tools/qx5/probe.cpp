#include "probe.h"
#include "qx52_protocol.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "library_ports.h"
#include "platform.h"
#include "ports.h"
#include "remote_lib.h"
#include "tool.h"

namespace qx5 {

const char PROBE_MODE[] = "__probe";

namespace {

const char RESULT_MARK[] = "@qx5-probe ";
// A silent port costs the 5 s first-reply wait and four wake sequences; this
// bounds a child that hangs for any other reason.
constexpr int PROBE_LIMIT_MS = 60000;

struct Child {
    ChildProcess process;
    std::string text;
    std::chrono::steady_clock::time_point started;
};

void parseChildText(const std::string& text, ProbeOutcome& outcome)
{
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(from, end - from);
        from = end + 1;
        if (line.compare(0, std::strlen(RESULT_MARK), RESULT_MARK) != 0) {
            if (!line.empty())
                outcome.libraryLines.push_back(line);
            continue;
        }
        auto j = nlohmann::json::parse(line.substr(std::strlen(RESULT_MARK)), nullptr, false);
        if (j.is_discarded())
            continue;
        outcome.finished = true;
        outcome.deviceErrno = j.value("errno", 0);
        outcome.answered = j.value("answered", false);
        outcome.connection = j.value("connection", 0);
        outcome.signature = j.value("signature", "");
        outcome.start = j.value("start", 0LL);
        outcome.size = j.value("size", 0LL);
        outcome.libraryName = j.value("name", "");
        outcome.libraryVersion = j.value("version", "");
        const nlohmann::json heard = j.value("heard", nlohmann::json::object());
        LineHeard& h = outcome.heard;
        h.opened = heard.value("opened", false);
        h.openErrno = heard.value("openErrno", 0);
        h.bytes = heard.value("bytes", 0LL);
        h.discarded = heard.value("discarded", 0LL);
        h.first = heard.value("first", std::vector<uint8_t>{});
        h.requests = heard.value("requests", 0);
        h.slowestReplyMs = heard.value("slowestReplyMs", -1);
        h.longestPauseMs = heard.value("longestPauseMs", 0);
        h.readErrno = heard.value("readErrno", 0);
        h.hungUp = heard.value("hungUp", false);
    }
}

void stopChild(Child& child)
{
    endChild(child.process, true);
}

// Probes still running when an earlier port has won. Killing one would leave
// its port in the library's line settings (and its remote perhaps in monitor
// mode), so each runs to its end and closes its port; the tool waits for
// them before it exits, reading what they print so none blocks on the pipe.
std::vector<Child> detached;

// After a second signal the user will not wait a probe's full time: each
// probe still running gets this much longer to close its port, then ends.
constexpr int AFTER_SECOND_SIGNAL_MS = 1000;
// How often the wait looks for that signal.
constexpr int SIGNAL_LOOK_MS = 100;

void awaitDetachedProbes()
{
    std::chrono::steady_clock::time_point cut = std::chrono::steady_clock::time_point::max();
    for (Child& child : detached) {
        const auto limit = child.started + std::chrono::milliseconds(PROBE_LIMIT_MS);
        char buffer[4096];
        while (child.process.output >= 0) {
            const auto now = std::chrono::steady_clock::now();
            if (interruptedAgain() && cut == std::chrono::steady_clock::time_point::max())
                cut = now + std::chrono::milliseconds(AFTER_SECOND_SIGNAL_MS);
            const int leftMs = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::min(limit, cut) - now)
                    .count());
            std::vector<bool> ready;
            if (leftMs <= 0 ||
                !waitForOutput({&child.process}, std::min(leftMs, SIGNAL_LOOK_MS), ready)) {
                stopChild(child); // hung past any probe's time, or the user asked twice
                break;
            }
            if (ready[0] && readOutput(child.process, buffer, sizeof buffer) == 0)
                endChild(child.process, false);
        }
        endChild(child.process, false);
    }
    detached.clear();
}

void detachChild(Child& child)
{
    if (detached.empty())
        std::atexit(awaitDetachedProbes);
    detached.push_back(child);
    child.process = ChildProcess{};
}

bool startChild(const std::string& libraryPath, const std::string& port, bool simulated,
                Child& child)
{
    if (!startSelf({PROBE_MODE, libraryPath, port, simulated ? "simulated" : "real"},
                   child.process))
        return false;
    child.started = std::chrono::steady_clock::now();
    return true;
}

} // namespace

const char BAD_ANSWER_ADVICE[] =
    "a remote may be there, answering late, in pieces or with stray bytes: seat the cable "
    "firmly, try a shorter cable or another adapter (a USB adapter with its latency timer at "
    "1 ms), make sure nothing else is connected to the port, and run qx5 doctor";

namespace {

std::string refusedText(const std::string& port, bool simulated)
{
    std::string group;
    if (!simulated)
        mayOpen(port, group);
    return "no permission to open " + port +
           (group.empty() ? std::string() : " (the group " + group + " gives it)");
}

// The library's own message when the line settings cannot be read.
bool notTerminalLine(const std::vector<std::string>& lines)
{
    for (const std::string& l : lines)
        if (l.find(QX52_TEXT_NO_ATTRIBUTES) != std::string::npos)
            return true;
    return false;
}

} // namespace

std::string heardSummary(const LineHeard& h)
{
    std::string looks;
    auto add = [&](const std::string& what) { looks += (looks.empty() ? "" : ", ") + what; };
    // A reply whose first byte comes later than a tenth of a second, or that
    // stops as long inside, is past the quiet window that ends the library's reads.
    if (h.slowestReplyMs >= 100)
        add("late (a reply began " + std::to_string(h.slowestReplyMs) + " ms after its request)");
    if (h.longestPauseMs >= 100)
        add("partial (a reply paused " + std::to_string(h.longestPauseMs) + " ms)");
    if (h.discarded > 0)
        add(std::to_string(h.discarded) + " unexpected (they came while nothing was asked)");
    if (looks.empty())
        add("unexpected (not what any probe asked for)");
    const std::string bytes = heardBytesText(h);
    return std::to_string(h.bytes) + (h.bytes == 1 ? " byte" : " bytes") + " came" +
           (bytes.empty() ? "" : " (" + bytes + ")") + ": " + looks;
}

std::string noRemoteReason(const ProbeOutcome& o, bool simulated)
{
    const LineHeard& h = o.heard;
    const int e = o.deviceErrno != 0 ? o.deviceErrno : h.openErrno;
    if (e == ENOENT || e == ENXIO || e == ENODEV)
        return o.port + " does not exist (is the cable plugged in?)";
    if (e == EBUSY)
        return serialInUse(o.port, EBUSY, simulated);
    if (e == EACCES || e == EPERM)
        return refusedText(o.port, simulated);
    const std::string kind = notASerialPort(o.port, simulated);
    if (!kind.empty())
        return kind;
    if (e == ENOTTY || notTerminalLine(o.libraryLines))
        return o.port + " is not a serial port (not a terminal)";
    // Whoever holds the device comes before what the line did.
    if (e != 0 || (o.finished && !o.stopped && !o.answered)) {
        const std::string held = serialInUse(o.port, 0, simulated);
        if (!held.empty())
            return held;
    }
    if (e != 0)
        return "cannot open " + o.port + ": " + std::strerror(e);
    if (!o.finished || o.stopped || o.answered)
        return "";
    if (h.readErrno != 0 || h.hungUp)
        return "the line on " + o.port + " failed during the probe (" +
               (h.readErrno != 0 ? std::string(std::strerror(h.readErrno)) : "hung up") +
               "): the adapter may have been unplugged; plug it in again and retry";
    if (h.bytes > 0)
        return "no remote answered on " + o.port + " as the library expects, but " +
               heardSummary(h) + "; " + BAD_ANSWER_ADVICE;
    for (const std::string& l : o.libraryLines)
        if (l.find(QX52_TEXT_LINE_STEP_FAILED) != std::string::npos)
            return o.port + " refused a modem-line step (" + l +
                   "): use a port or adapter that drives RTS, DTR and break";
    return "";
}

namespace {

// Under --simulate with a simulator build of the serial library, its virtual
// line is inside it and hides nothing of the system from qx5: the ports it
// serves are the ones its own listing gives.
std::vector<std::string> simulatedCandidates()
{
    std::vector<std::string> names;
    RemoteApi api;
    std::string error;
    if (loadRemoteApi(Cable::Serial, libraryPath(Cable::Serial, true), api, error))
        libraryPortNames(api.jniGetPortNames, names);
    return names;
}

} // namespace

std::vector<std::string> scanCandidates(bool simulated, std::vector<std::string>& leftOut)
{
    std::vector<std::string> ports;
    const bool virtualListing = simulated && SERIAL_SIMULATOR_IS_LIBRARY;
    for (const std::string& port : virtualListing ? simulatedCandidates() : serialCandidates()) {
        const std::string console = consoleOf(port, simulated);
        if (console.empty())
            ports.push_back(port);
        else
            leftOut.push_back(port + ": " + console);
    }
    return ports;
}

std::vector<ProbeOutcome> probeSerialPorts(const std::vector<std::string>& ports,
                                           const std::string& libraryPath, bool simulated,
                                           bool stopAtWinner, int& winner, WaitNote* note)
{
    std::vector<ProbeOutcome> outcomes(ports.size());
    std::vector<Child> children(ports.size());
    fflush(nullptr); // nothing buffered may be written twice by a child
    for (size_t i = 0; i < ports.size(); ++i) {
        outcomes[i].port = ports[i];
        outcomes[i].deviceErrno = deviceCheck(ports[i], simulated);
        // A missing device needs no child; any other answer is the library's to find out.
        if (outcomes[i].deviceErrno == ENOENT || outcomes[i].deviceErrno == ENXIO ||
            outcomes[i].deviceErrno == ENODEV) {
            outcomes[i].finished = true;
            continue;
        }
        outcomes[i].probed = startChild(libraryPath, ports[i], simulated, children[i]);
        outcomes[i].finished = !outcomes[i].probed;
    }
    winner = -1;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(PROBE_LIMIT_MS);
    for (;;) {
        // The winner: the first port in scan order that answered, once every
        // port before it has finished without an answer.
        size_t first = 0;
        while (first < ports.size() && outcomes[first].finished && !outcomes[first].answered)
            ++first;
        if (first < ports.size() && outcomes[first].answered && winner < 0) {
            winner = static_cast<int>(first);
            if (stopAtWinner)
                break;
        }
        std::vector<ChildProcess*> running;
        std::vector<size_t> which;
        for (size_t i = 0; i < children.size(); ++i)
            if (children[i].process.output >= 0) {
                running.push_back(&children[i].process);
                which.push_back(i);
            }
        if (running.empty())
            break;
        int leftMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
        if (leftMs <= 0 || interrupted())
            break; // a Ctrl-C: the probes still running finish on their own
        if (note) {
            std::string running;
            for (size_t i : which)
                running += (running.empty() ? "" : ", ") + ports[i];
            note->show("looking for a remote on " + running);
        }
        constexpr int NOTE_REDRAW_MS = 500;
        std::vector<bool> ready;
        if (!waitForOutput(running, std::min(leftMs, note ? NOTE_REDRAW_MS : SIGNAL_LOOK_MS),
                           ready))
            break;
        for (size_t k = 0; k < running.size(); ++k) {
            if (!ready[k])
                continue;
            Child& child = children[which[k]];
            char buffer[4096];
            const long got = readOutput(child.process, buffer, sizeof buffer);
            if (got > 0) {
                child.text.append(buffer, static_cast<size_t>(got));
                continue;
            }
            ProbeOutcome& outcome = outcomes[which[k]];
            outcome.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - child.started)
                    .count();
            endChild(child.process, false);
            parseChildText(child.text, outcome);
            outcome.finished = true; // also when the child died without an account
            if (note && !outcome.answered) {
                std::string why = noRemoteReason(outcome, simulated);
                if (outcome.heard.bytes > 0 && why.rfind("no remote answered on ", 0) == 0)
                    why = outcome.port + ": bytes came, but no answer the library takes";
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, " (%.1f s)", outcome.seconds);
                note->say((why.empty() ? outcome.port + ": no remote answered" : why) + seconds);
            }
        }
    }
    const bool timeLeft = std::chrono::steady_clock::now() < deadline;
    for (size_t i = 0; i < children.size(); ++i) {
        if (children[i].process.process > 0) {
            parseChildText(children[i].text, outcomes[i]);
            outcomes[i].stopped = true;
            if ((winner >= 0 || interrupted()) && timeLeft)
                detachChild(children[i]);
            else
                stopChild(children[i]);
        }
    }
    return outcomes;
}

int runProbeChild(int argc, char** argv)
{
    if (argc != 5)
        return 1;
    const std::string libraryPath = argv[2], port = argv[3];
    // A Ctrl-C, a closed terminal or a SIGTERM meant for the parent: the
    // probe runs to its end and closes the port properly (the parent stops
    // at the next step).
    ignoreInterruptSignals();
    // A real port is opened by the library's probe only, so the line sees
    // exactly what the library does; a virtual one may be tried first.
    const int deviceErrno = deviceCheck(port, std::strcmp(argv[4], "simulated") == 0);
    nlohmann::json account;
    account["errno"] = deviceErrno;
    RemoteApi api;
    std::string error;
    if (deviceErrno == 0 && loadRemoteApi(Cable::Serial, libraryPath, api, error)) {
        account["name"] = copyText(api.getInterfaceName());
        account["version"] = copyText(api.getInterfaceVersion());
        watchLine(port);
        const char* inUse = api.openRemote(port.c_str());
        const LineHeard h = lineHeard();
        stopWatching();
        account["heard"] = {{"opened", h.opened},
                            {"openErrno", h.openErrno},
                            {"bytes", h.bytes},
                            {"discarded", h.discarded},
                            {"first", h.first},
                            {"requests", h.requests},
                            {"slowestReplyMs", h.slowestReplyMs},
                            {"longestPauseMs", h.longestPauseMs},
                            {"readErrno", h.readErrno},
                            {"hungUp", h.hungUp}};
        bool answered = inUse != nullptr && *inUse != '\0';
        account["answered"] = answered;
        account["connection"] = api.getQX52InterfaceType();
        if (answered) {
            account["signature"] = copyText(api.getRemoteSignature());
            account["start"] = api.getRemoteEepromAddress();
            account["size"] = api.getRemoteEepromSize();
        }
        api.closeRemote();
    }
    std::fflush(stdout);
    std::string line =
        RESULT_MARK + account.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace qx5

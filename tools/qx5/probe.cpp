#include "probe.h"
#include "qx52_protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ports.h"
#include "remote_lib.h"

namespace qx5 {

const char PROBE_MODE[] = "__probe";

namespace {

const char RESULT_MARK[] = "@qx5-probe ";
// A silent port costs the 5 s first-reply wait and four wake sequences; this
// bounds a child that hangs for any other reason.
constexpr int PROBE_LIMIT_MS = 60000;

struct Child {
    pid_t pid = -1;
    int fd = -1;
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
    if (child.pid > 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        child.pid = -1;
    }
    if (child.fd >= 0) {
        close(child.fd);
        child.fd = -1;
    }
}

// Probes still running when an earlier port has won. Killing one would leave
// its port in the library's line settings (and its remote perhaps in monitor
// mode), so each runs to its end and closes its port; the tool waits for
// them before it exits, reading what they print so none blocks on the pipe.
std::vector<Child> detached;

void awaitDetachedProbes()
{
    for (Child& child : detached) {
        const auto limit = child.started + std::chrono::milliseconds(PROBE_LIMIT_MS);
        char buffer[4096];
        while (child.fd >= 0) {
            const int leftMs =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     limit - std::chrono::steady_clock::now())
                                     .count());
            pollfd fd = {child.fd, POLLIN, 0};
            const int n = leftMs > 0 ? poll(&fd, 1, leftMs) : 0;
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                stopChild(child); // hung past any probe's time: no port to save
                break;
            }
            if (read(child.fd, buffer, sizeof buffer) <= 0) {
                close(child.fd);
                child.fd = -1;
            }
        }
        if (child.pid > 0)
            waitpid(child.pid, nullptr, 0);
    }
    detached.clear();
}

void detachChild(Child& child)
{
    if (detached.empty())
        std::atexit(awaitDetachedProbes);
    detached.push_back(child);
    child.pid = -1;
    child.fd = -1;
}

bool startChild(const std::string& libraryPath, const std::string& port, bool simulated,
                Child& child)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    std::string exe = executablePath();
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        // Child: stdout (the library's messages and the account) into the pipe.
        dup2(pipeFds[1], STDOUT_FILENO);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        const char* args[] = {exe.c_str(),
                              PROBE_MODE,
                              libraryPath.c_str(),
                              port.c_str(),
                              simulated ? "simulated" : "real",
                              nullptr};
        execv(exe.c_str(), const_cast<char**>(args));
        _exit(127);
    }
    close(pipeFds[1]);
    child.pid = pid;
    child.fd = pipeFds[0];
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

std::vector<std::string> serialCandidates()
{
    return {QX52_LINUX_SCAN_ORDER};
}

std::vector<std::string> scanCandidates(bool simulated, std::vector<std::string>& leftOut)
{
    std::vector<std::string> ports;
    for (const std::string& port : serialCandidates()) {
        const std::string console = consoleOf(port, simulated);
        if (console.empty())
            ports.push_back(port);
        else
            leftOut.push_back(port + ": " + console);
    }
    return ports;
}

int deviceCheck(const std::string& port, bool simulated)
{
    if (virtualLineName(port, simulated)) {
        int fd = open(port.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            return errno;
        close(fd);
        return 0;
    }
    struct stat st;
    if (stat(port.c_str(), &st) != 0)
        return errno;
    if (access(port.c_str(), R_OK | W_OK) != 0)
        return errno;
    // Serial programs announce their hold in a lock file; the port is theirs.
    return uucpLockHolder(port) != 0 ? EBUSY : 0;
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
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < children.size(); ++i)
            if (children[i].fd >= 0) {
                fds.push_back({children[i].fd, POLLIN, 0});
                which.push_back(i);
            }
        if (fds.empty())
            break;
        int leftMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
        if (leftMs <= 0)
            break;
        if (note) {
            std::string running;
            for (size_t i : which)
                running += (running.empty() ? "" : ", ") + ports[i];
            note->show("looking for a remote on " + running);
        }
        constexpr int NOTE_REDRAW_MS = 500;
        int n =
            poll(fds.data(), fds.size(), note && leftMs > NOTE_REDRAW_MS ? NOTE_REDRAW_MS : leftMs);
        if (n < 0 && errno != EINTR)
            break;
        for (size_t k = 0; k < fds.size() && n > 0; ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Child& child = children[which[k]];
            char buffer[4096];
            ssize_t got = read(child.fd, buffer, sizeof buffer);
            if (got > 0) {
                child.text.append(buffer, static_cast<size_t>(got));
                continue;
            }
            ProbeOutcome& outcome = outcomes[which[k]];
            outcome.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - child.started)
                    .count();
            close(child.fd);
            child.fd = -1;
            waitpid(child.pid, nullptr, 0);
            child.pid = -1;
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
        if (children[i].pid > 0) {
            parseChildText(children[i].text, outcomes[i]);
            outcomes[i].stopped = true;
            if (winner >= 0 && timeLeft)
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
    for (int meantForTheParent : {SIGINT, SIGHUP, SIGTERM})
        signal(meantForTheParent, SIG_IGN);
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

// qx5 doctor: a step-by-step account of why a remote does or does not answer.
// Serial ports are probed at once (probe.h); what happened inside the
// library's open is read from what it reports: the connection code says which
// probe or wake sequence answered, its messages say which line step failed.
#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "connect.h"
#include "latency.h"
#include "line_watch.h"
#include "ports.h"
#include "probe.h"
#include "progress.h"
#include "waiting.h"

namespace qx5 {

namespace {

using nlohmann::json;

// Examines the ports of one or both cables and ends with advice on what to do next. commandDoctor
// chooses the cables; doctorSerial and doctorParallel return one report per examined port, add
// cable-wide steps to a common list and note causes in a shared Findings. advice turns Findings
// into one sentence and must run after both. Within a port's report the steps build on each other,
// so a step that rules out the later ones ends it early. These names are indexed by k, where the
// connection code is QX52_CONN_QX53 + k.
const char* const WAKE_NAMES[] = {"qx53Connect", "qx52Connect", "qx51Connect",
                                  "qx52OriginalConnect"};

// One line of the account. A false ok only marks the line; it does not by itself decide the exit
// code.
struct Step {
    std::string name;
    std::string result;
    bool ok;
};

// The steps stay in the order they were taken, and answered turns true only once the port's remote
// has been opened.
struct PortReport {
    std::string cable, port;
    std::vector<Step> steps;
    bool answered = false;
};

// What the account of all ports adds up to, for the closing sentence.
struct Findings {
    // In these strings empty means "not found", and advice picks its sentence by testing them.
    std::string remotePort, remoteCable;
    // busyBy may stay empty while busyPort is set: the port is held, but no holder is known.
    std::string busyPort, busyBy;
    std::string busyClaim; // the kernel client that claims a parallel port
    std::string deniedPort, deniedGroup;
    bool serialExists = false;
    bool lineStepFailed = false;
    bool parallelDenied = false;
    bool simGrantRefused = false;        // --simulate's parallel hardware refuses the port grant
    bool serialLooked = false;           // the serial cable was examined
    std::string badAnswerPort;           // bytes came there that no probe took for an answer
    std::string diedPort;                // the line failed during the probe
    std::string notPortName, notPortWhy; // a named port that is no serial port
    std::string slowPort;                // an adapter whose low latency cannot be set
    // Has a meaning only while slowPort is set.
    int slowTimerMs = 0;
    std::vector<std::string> unscanned;         // serial ports the library's scan never tries
    std::optional<DeviceProblem> deviceProblem; // an adapter the system shows without a port
};

bool contains(const std::vector<std::string>& lines, const char* text)
{
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// A USB serial adapter's latency timer, and whether low latency can be set
// as the library sets it at open (tried for a moment, then put back).
void latencyStep(const std::string& port, std::vector<Step>& steps, Findings& found)
{
    const LatencyFacts l = latencyOf(port, true);
    // A port without a latency timer gets no step at all, good or bad.
    if (!l.timerMs)
        return;
    const std::string timer = "latency timer " + std::to_string(*l.timerMs) + " ms";
    // Without an open port the setting could not be tried, so the timer alone decides whether the
    // step is ok: 1 ms or less passes.
    if (!l.settable) {
        steps.push_back({"adapter latency",
                         timer + "; low latency not known (the port did not open: " +
                             std::strerror(l.readErrno) + ")",
                         *l.timerMs <= 1});
        return;
    }
    if (*l.settable) {
        steps.push_back({"adapter latency",
                         *l.lowLatency
                             ? timer + ", low latency on already"
                             : timer + "; the library sets low latency while it holds the port (" +
                                   (l.timerWhenLowMs ? std::to_string(*l.timerWhenLowMs) : "?") +
                                   " ms then)",
                         true});
        return;
    }
    // The two error codes for an unsupported request are told apart from a refusal; other errors
    // show the system's own text.
    const int e = l.setErrno;
    const std::string why = e == ENOTTY || e == EINVAL ? "the driver has no such setting"
                            : e == EPERM               ? "the driver refuses it"
                                                       : std::strerror(e);
    steps.push_back(
        {"adapter latency", timer + "; low latency cannot be set: " + why, *l.timerMs <= 1});
    // Only the first slow adapter is kept for the advice. A timer of 16 ms counts as slow; one of
    // 1 ms does not, even if low latency cannot be set.
    if (*l.timerMs > 1 && found.slowPort.empty()) {
        found.slowPort = port;
        found.slowTimerMs = *l.timerMs;
    }
}

// Turns one probe outcome into steps, from the device's existence up to the signature. Each early
// return leaves answered false, and the probe itself is already over, so most of this only
// interprets what it recorded.
PortReport serialReport(const ProbeOutcome& o, const Options& options, Findings& found)
{
    PortReport r{"serial", o.port, {}, false};
    // Hands ok back, so that a call can record a step and serve as the condition for going on.
    auto step = [&](const std::string& name, const std::string& result, bool ok) {
        r.steps.push_back({name, result, ok});
        return ok;
    };
    // the plain check's errno, or that of the library's own open
    const int e = o.deviceErrno != 0 ? o.deviceErrno : o.heard.openErrno;
    // Only these three errors mean that there is no device. Others, such as EBUSY or EACCES, show
    // that something is there, so the report continues.
    if (!step("device exists", e == ENOENT || e == ENXIO || e == ENODEV ? "no" : "yes",
              !(e == ENOENT || e == ENXIO || e == ENODEV)))
        return r;
    // Also set for a named folder or plain file, since this comes before the kind check; advice
    // therefore tests notPortName before serialExists.
    found.serialExists = true;
    const std::string notPort = notASerialPort(o.port, options.simulate);
    if (!notPort.empty()) {
        // "/tmp is a folder, not a serial port" -> "no: a folder, not a serial port"
        const std::string lead = o.port + " is ";
        // The port's name is cut from the front of the reason because the report already shows it;
        // a reason worded otherwise is kept whole.
        step("serial port",
             "no: " + (notPort.compare(0, lead.size(), lead) == 0 ? notPort.substr(lead.size())
                                                                  : notPort),
             false);
        found.notPortName = o.port;
        found.notPortWhy = notPort;
        return r;
    }
    SerialPortFacts facts = factsOf(o.port, options.simulate);
    // An unknown mayOpen does not count as a denial; only an errno or a definite "no" does.
    const bool denied = e == EACCES || e == EPERM || (facts.mayOpen && !*facts.mayOpen);
    std::string group = facts.accessGroup;
    if (!step("permission",
              denied
                  ? "no" + (group.empty() ? std::string() : " (group " + group + " would give it)")
                  : "may open it",
              !denied)) {
        found.deniedPort = o.port;
        found.deniedGroup = group;
        return r;
    }
    std::string holders;
    for (const Holder& h : facts.holders)
        holders += (holders.empty() ? "" : ", ") + h.name + " (pid " + std::to_string(h.pid) + ")";
    // Notes the port first without a holder. If holders are known, the next test adds their names,
    // but only for this same port, so port and holder in the advice belong together.
    if (e == EBUSY && found.busyPort.empty())
        found.busyPort = o.port; // held, but the system does not say by whom
    if (!holders.empty() && (found.busyPort.empty() || found.busyPort == o.port)) {
        found.busyPort = o.port;
        found.busyBy = holders;
    }
    const bool held = !holders.empty() || e == EBUSY;
    // A holder alone does not end the report: unless the open itself failed with EBUSY, another
    // process may have the port open while the probe still got through.
    if (!step("held by another process",
              !held             ? "no"
              : holders.empty() ? "yes (the system does not say by which)"
                                : "yes: " + holders,
              !held) &&
        e == EBUSY)
        return r;
    if (e != 0 && !step("device opens", std::strerror(e), false))
        return r;
    // Comes before the probed test, so a port that was not probed still gets its latency line.
    latencyStep(o.port, r.steps, found);
    if (!o.probed)
        return r;
    // A probe that was stopped after it had answered is still reported in full; one that did not
    // finish has nothing further to tell.
    if (!o.finished || (o.stopped && !o.answered)) {
        step("probe",
             o.stopped ? "stopped: an earlier port answered, or the time ran out"
                       : "no account from the probe",
             false);
        return r;
    }
    if (contains(o.libraryLines, QX52_TEXT_NO_ATTRIBUTES)) {
        step("line settings applied", "no: it is not a serial terminal", false);
        return r;
    }
    // A read error or hang-up matters only without an answer. The first such port is the one kept
    // for the advice.
    if (!o.answered && (o.heard.readErrno != 0 || o.heard.hungUp)) {
        step("line", noRemoteReason(o, options.simulate), false);
        found.diedPort = found.diedPort.empty() ? o.port : found.diedPort;
        return r;
    }
    step("line settings applied", "yes (38400 baud, 8 data bits, no parity, 2 stop bits, raw)",
         true);
    // Bytes that came but made no answer: each probe's "no" says so.
    const bool badAnswers = !o.answered && o.heard.bytes > 0;
    const std::string none = badAnswers ? "no answer it could take (bytes came: see below)" : "no";
    const bool packet = isPacketConnection(o.connection);
    step("packet probe answered", packet ? "yes" : none, packet);
    const bool lineFailed = contains(o.libraryLines, QX52_TEXT_LINE_STEP_FAILED);
    // A packet answer makes the wake sequences pointless, so they get no lines.
    if (!packet) {
        for (int k = 0; k < QX52_COMMAND_WAKE_COUNT; ++k) {
            const int code = QX52_CONN_QX53 + k;
            // With connection QX52_CONN_QX53 + 1, qx53Connect shows "no" and qx52Connect "yes",
            // and the loop ends there. If nothing answered and a line step failed, a plain "no"
            // would claim too much, as the sequence may not have gone out as meant.
            std::string result = o.answered && o.connection == code  ? "yes"
                                 : o.answered && o.connection < code ? "not needed"
                                 : lineFailed && !o.answered ? "not sure: a line step failed"
                                                             : none;
            step(std::string("wake sequence ") + WAKE_NAMES[k] + " answered", result,
                 result == "yes");
            if (result == "yes")
                break;
        }
    }
    if (lineFailed) {
        found.lineStepFailed = true;
        // Each failed line step gets a step of its own, in the library's words.
        for (const std::string& l : o.libraryLines)
            if (l.find(QX52_TEXT_LINE_STEP_FAILED) != std::string::npos)
                step("line step", l, false);
    }
    if (badAnswers) {
        step("bytes heard", heardSummary(o.heard), false);
        if (found.badAnswerPort.empty())
            found.badAnswerPort = o.port;
    }
    // Start, size and signature are used only for a remote that answered.
    if (!o.answered)
        return r;
    step(packet ? "information block read" : "identity and version read",
         "memory " + hex(o.start) + ", " + std::to_string(o.size) + " bytes", true);
    // An empty signature marks this step but does not undo the answer; the port still counts as
    // answered.
    step("signature read", o.signature.empty() ? "no" : printableSignature(o.signature.c_str()),
         !o.signature.empty());
    r.answered = true;
    return r;
}

// A Ctrl-C, a closed terminal or a SIGTERM ends the diagnosis at the next
// step; each step closes what it opened before it ends.
void stopIfInterrupted(const std::string& next)
{
    if (interrupted())
        throw Failure(EXIT_TRANSFER, "doctor interrupted before " + next);
}

std::vector<PortReport> doctorSerial(const Options& options, std::vector<Step>& general,
                                     Findings& found)
{
    std::vector<PortReport> reports;
    RemoteApi api;
    std::string error;
    std::string path = libraryPath(Cable::Serial, options.simulate);
    // Without its library this cable has no port reports, only the general step with the error.
    // commandDoctor still goes on to the parallel cable if that is wanted.
    if (!loadRemoteApi(Cable::Serial, path, api, error)) {
        general.push_back({"serial library loaded", error, false});
        return reports;
    }
    general.push_back({"serial library loaded",
                       path + " (" + copyText(api.getInterfaceName()) + " " +
                           copyText(api.getInterfaceVersion()) + ")",
                       true});
    std::vector<std::string> leftOut;
    // A named port replaces the scan altogether, and leftOut then stays empty.
    std::vector<std::string> ports = options.port.empty()
                                         ? scanCandidates(options.simulate, leftOut)
                                         : std::vector<std::string>{options.port};
    for (const std::string& l : leftOut)
        general.push_back({"left out of the scan", l, true});
    int winner = -1;
    std::vector<ProbeOutcome> outcomes;
    {
        // The block ends the note as soon as the probing is over, before the interrupt check and
        // the reports.
        WaitNote note(Progress::wanted(options.quiet));
        outcomes = probeSerialPorts(ports, path, options.simulate, true, winner, &note);
    }
    stopIfInterrupted("the serial ports' report (the probes still running close their ports)");
    for (const ProbeOutcome& o : outcomes) {
        // Of the scan's missing devices only a named one is worth a line.
        if (options.port.empty() && o.deviceErrno == ENOENT)
            continue;
        PortReport r = serialReport(o, options, found);
        // Compares addresses, not names: o refers to an element of outcomes itself, so the loop
        // must not copy it. The winner test has to come first, because -1 is no index.
        if (winner >= 0 && &o == &outcomes[winner]) {
            found.remotePort = o.port;
            found.remoteCable = "serial";
        }
        reports.push_back(std::move(r));
    }
    // Missing devices were skipped above, so a scan that finds none leaves the list empty and
    // needs this line to say so.
    if (options.port.empty() && reports.empty())
        general.push_back({"serial ports", PLATFORM_TEXTS.noSerialPort, false});
    // A simulated run leaves out the computer's real adapters here and in the next block.
    if (!options.simulate) {
        for (const DeviceProblem& p : serialDeviceProblems()) {
            general.push_back({"serial adapter", p.device + ": " + p.problem, false});
            // Each problem gets its step, but the advice speaks of the first one only.
            if (!found.deviceProblem)
                found.deviceProblem = p;
        }
    }
    if (options.port.empty() && !options.simulate) {
        const std::vector<std::string> table = serialCandidates();
        // Whatever libserialport lists and the scan table lacks was not probed. It is reported so
        // that the user can name it with --port.
        for (const std::string& name : libserialportNames())
            if (std::find(table.begin(), table.end(), name) == table.end())
                found.unscanned.push_back(name);
        std::string names;
        for (const std::string& n : found.unscanned)
            names += (names.empty() ? "" : ", ") + n;
        if (!names.empty())
            general.push_back({"ports outside the library's scan", names, false});
    }
    return reports;
}

// A word the shell takes as it stands, quoted where it would not.
std::string shellWord(const std::string& word)
{
    // An empty word must be quoted too, or the shell would drop the argument.
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789_/.,=:+-@%") == std::string::npos)
        return word;
    std::string quoted = "'";
    // Nothing can be escaped within single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::vector<PortReport> doctorParallel(const Options& options, std::vector<Step>& general,
                                       Findings& found)
{
    std::vector<PortReport> reports;
    RemoteApi api;
    std::string error;
    std::string path = libraryPath(Cable::Parallel, options.simulate);
    if (!loadRemoteApi(Cable::Parallel, path, api, error)) {
        general.push_back({"parallel library loaded", error, false});
        return reports;
    }
    general.push_back({"parallel library loaded",
                       path + " (" + copyText(api.getInterfaceName()) + " " +
                           copyText(api.getInterfaceVersion()) + ")",
                       true});
    std::vector<ParallelPortFacts> ports = parallelPortFacts(options.simulate);
    for (const ParallelPortFacts& f : ports) {
        // The name is read as hexadecimal, with or without 0x: both 378 and 0x378 match base
        // 0x378. Other ports are passed over without a report.
        if (!options.port.empty() && std::strtoul(options.port.c_str(), nullptr, 16) != f.base)
            continue;
        stopIfInterrupted("parallel port " + f.name);
        PortReport r{"parallel", f.name, {}, false};
        // Two ways to the port, as the library tries them: the port
        // instructions (ioperm), then the kernel's device that lists the base.
        const bool simRefused = f.simulated && simulatedGrantRefused(options);
        // For a real port an unknown grant counts as none; a virtual port is direct unless the
        // simulation refuses it.
        const bool direct = (f.simulated && !simRefused) || (f.accessGranted && *f.accessGranted);
        r.steps.push_back({PLATFORM_TEXTS.directStep,
                           simRefused    ? "no: the simulation refuses the grant (grant=0)"
                           : f.simulated ? "virtual port"
                           : direct      ? "granted"
                                         : PLATFORM_TEXTS.directRefused,
                           direct});
        if (simRefused) {
            found.simGrantRefused = true;
            reports.push_back(r);
            continue;
        }
        bool device = false;
        if (!f.simulated && PLATFORM_TEXTS.kernelDevices) {
            const std::optional<KernelParport>& d = f.device;
            // An unknown mayOpen passes here. If the open then fails for lack of permission, the
            // errno check after openRemote catches it.
            device = d && d->mayOpen.value_or(true);
            std::string result = "none lists base " + f.name + " (sudo modprobe parport_pc)";
            if (d) {
                result = d->node + " (" + d->name + " lists base " + f.name;
                if (!d->group.empty())
                    result += "; group " + d->group;
                if (d->mayOpen)
                    result += *d->mayOpen ? ", may open it"
                                          : ", no access" + (d->accessGroup.empty()
                                                                 ? std::string()
                                                                 : " (group " + d->accessGroup +
                                                                       " would give it)");
                result += ")";
            }
            r.steps.push_back({"kernel parallel-port device", result, device});
            // Keeps an earlier denial, including one from the serial ports, which are examined
            // first. The device node is named, not the base address, because access belongs to the
            // node.
            if (d && !device && found.deniedPort.empty()) {
                found.deniedPort = d->node;
                found.deniedGroup = d->accessGroup;
            }
            const std::string held = parallelInUse(f.name, f.base);
            // A held device is reported and left alone: openRemote is not called for it.
            if (device && !held.empty()) {
                r.steps.push_back({"held by another program", "yes: " + held, false});
                if (found.busyPort.empty()) {
                    found.busyPort = d->node;
                    // May stay empty when no holder is known; advice then falls back on the claim
                    // stored in busyClaim.
                    std::string by;
                    for (const Holder& h : d->holders)
                        by += (by.empty() ? "" : ", ") + h.name + " (pid " + std::to_string(h.pid) +
                              ")";
                    found.busyBy = by;
                    found.busyClaim = d->active;
                }
                reports.push_back(r);
                continue;
            }
            if (device)
                r.steps.push_back({"held by another program", "no", true});
        }
        // With neither way open there is no point in calling the library.
        if (!direct && !device) {
            found.parallelDenied = true;
            reports.push_back(r);
            continue;
        }
        // Recording is on just around the library's open, so that notedOpenErrno below can tell
        // how opening the kernel device went.
        noteOpens(true);
        const char* inUse = api.openRemote(f.name.c_str());
        noteOpens(false);
        takeLibraryLines(options);
        // Both a null pointer and an empty string mean that no remote answered.
        bool answered = inUse != nullptr && *inUse != '\0';
        std::string way = f.simulated ? ""
                          : direct    ? " (direct port access)"
                                      : " (through " + f.device->node + ")";
        // f.device is set whenever it is used from here on: a port without direct access gets this
        // far only if `device` is true, which needs a listed device.
        const int e = f.simulated || direct ? 0 : notedOpenErrno(f.device->node);
        if (!answered && (e == EACCES || e == EPERM)) {
            way = ": no permission to open " + f.device->node;
            // deniedGroup stays empty here, so the advice asks for access in general instead of
            // naming a group.
            if (found.deniedPort.empty())
                found.deniedPort = f.device->node;
        }
        r.steps.push_back(
            {"interface check and signature read", (answered ? "yes" : "no") + way, answered});
        if (answered) {
            // Has to be read before closeRemote below ends the session.
            r.steps.push_back(
                {"signature read", printableSignature(api.getRemoteSignature()), true});
            r.answered = true;
            // A serial remote found earlier keeps its place in the advice; this port is still
            // reported as answered.
            if (found.remotePort.empty()) {
                found.remotePort = f.name;
                found.remoteCable = "parallel";
            }
        }
        // Called after a failed open as well, so each port starts with the library closed.
        api.closeRemote();
        reports.push_back(r);
    }
    return reports;
}

// The first test that holds decides, so the order is the ranking of causes: an answering remote
// hides every other finding, and definite causes come before general hints. Move a test only with
// the later ones in mind.
std::string advice(const Findings& f, const Options& options)
{
    // Builds a command that can be pasted as it stands, repeating the simulation options of this
    // run. For a real serial remote it reads `qx5 --cable serial --port /dev/ttyUSB0 read
    // backup.bin`.
    if (!f.remotePort.empty())
        return "A remote answers on " + f.remotePort + ": back it up with `qx5 " +
               (!options.simulate         ? ""
                : options.simSpec.empty() ? "--simulate "
                                          : shellWord("--simulate=" + options.simSpec) + " ") +
               (options.simImage.empty() ? ""
                                         : "--sim-image " + shellWord(options.simImage) + " ") +
               "--cable " + f.remoteCable + " --port " + shellWord(f.remotePort) +
               " read backup.bin`.";
    // The three busy cases differ in what is known: only a claim, nothing at all, or the holders
    // by name.
    if (!f.busyPort.empty() && f.busyBy.empty() && !f.busyClaim.empty())
        return "Another program claims " + f.busyPort + " (as " + f.busyClaim +
               "; a print job, another qx5): end it and run qx5 doctor again.";
    if (!f.busyPort.empty() && f.busyBy.empty())
        return "Another program holds " + f.busyPort +
               " (the system does not say which): end it and run qx5 doctor again.";
    if (!f.busyPort.empty())
        return "Close " + f.busyBy + ", which holds " + f.busyPort + ", and run qx5 doctor again.";
    if (!f.deniedPort.empty())
        return f.deniedGroup.empty()
                   ? "Get read and write access to " + f.deniedPort + " and run qx5 doctor again."
                   : "Add yourself to the group " + f.deniedGroup + " (sudo usermod -aG " +
                         f.deniedGroup + " $USER), log in again and run qx5 doctor again.";
    if (!f.notPortName.empty())
        return f.notPortWhy + ": name the serial port the cable is on, e.g. `qx5 --port " +
               PLATFORM_TEXTS.examplePort + " doctor`.";
    if (!f.badAnswerPort.empty()) {
        std::string advice = BAD_ANSWER_ADVICE;
        // The shared text is fitted in as a sentence of its own. The cast is needed because
        // toupper is undefined for negative char values.
        advice[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(advice[0])));
        return "Bytes came on " + f.badAnswerPort + " but no answer the library takes. " +
               advice.substr(0, advice.rfind(", and run qx5 doctor")) +
               ", and run qx5 doctor again.";
    }
    if (!f.diedPort.empty())
        return "The line on " + f.diedPort +
               " failed during the probe: plug the adapter in again and run qx5 doctor again.";
    if (f.deviceProblem) {
        std::string remedy = f.deviceProblem->remedy;
        remedy[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(remedy[0])));
        return "No serial port comes from " + f.deviceProblem->device + ": " +
               f.deviceProblem->problem + ". " + remedy + ", and run qx5 doctor again.";
    }
    if (!f.unscanned.empty())
        return std::string(PLATFORM_TEXTS.scanTable) + ": name the port, e.g. `qx5 --port " +
               f.unscanned.front() + " doctor`.";
    // Must come before the serialExists test: a failed line step implies an existing port, so this
    // sentence would otherwise never be reached.
    if (f.lineStepFailed)
        return "The adapter refused a modem-line step: use an adapter that drives RTS, DTR and "
               "break, or plug it in again.";
    if (f.serialExists)
        return "The ports open but no remote answers: seat the cable firmly in the remote, check "
               "its batteries, and run qx5 doctor again.";
    if (f.simGrantRefused)
        return "The simulation refuses the parallel port grant (grant=0 in --simulate=HARDWARE): "
               "leave grant=0 out to reach the virtual remote.";
    // Existing serial ports were ruled out above, but that says something only if the serial cable
    // was examined; with --cable parallel the sentence leaves them out.
    if (f.parallelDenied)
        return std::string(f.serialLooked ? "No serial port exists, and the parallel ports need "
                                          : "The parallel ports need ") +
               PLATFORM_TEXTS.parallelAdvice;
    return "No port answered: plug the cable into the computer and the remote, and run qx5 "
           "doctor again.";
}

// Said after the advice above, whatever it was.
std::string latencyAdvice(const Findings& f)
{
    // Needs slowPort to be set, which commandDoctor checks before calling.
    return "The adapter on " + f.slowPort + " holds each reply up to " +
           std::to_string(f.slowTimerMs) +
           " ms and its driver does not take low latency: as root, `echo 1 > " +
           latencyAttribute(f.slowPort) +
           "` makes transfers about a quarter faster (a udev rule "
           "with ATTR{latency_timer}=\"1\" keeps it).";
}

} // namespace

int commandDoctor(const Options& options)
{
    std::vector<Step> general;
    std::vector<PortReport> reports;
    Findings found;
    // A named port belongs to one cable: a device path, or a base address.
    const bool named = !options.port.empty();
    // --cable decides if given. Otherwise a named port selects one cable by its form, and with
    // neither both cables are examined.
    const bool serial =
        options.cable ? *options.cable == Cable::Serial : !named || !isParallelBase(options.port);
    const bool parallel =
        options.cable ? *options.cable == Cable::Parallel : !named || isParallelBase(options.port);
    if (serial) {
        found.serialLooked = true;
        auto r = doctorSerial(options, general, found);
        reports.insert(reports.end(), r.begin(), r.end());
    }
    if (parallel) {
        // Keeps an interrupt that came during the serial part from starting on the parallel ports.
        stopIfInterrupted("the parallel cable");
        auto r = doctorParallel(options, general, found);
        reports.insert(reports.end(), r.begin(), r.end());
    }
    std::string next = advice(found, options);
    // Added even when a remote answered, since a slow adapter still delays its transfers.
    if (!found.slowPort.empty())
        next += " " + latencyAdvice(found);
    if (options.json) {
        // "remote" is null, not an empty string, when nothing answered.
        json j = {{"steps", json::array()},
                  {"ports", json::array()},
                  {"next", next},
                  {"remote", found.remotePort.empty() ? json(nullptr) : json(found.remotePort)}};
        for (const Step& s : general)
            j["steps"].push_back({{"step", s.name}, {"result", s.result}, {"ok", s.ok}});
        for (const PortReport& r : reports) {
            json p = {{"cable", r.cable},
                      {"port", r.port},
                      {"answered", r.answered},
                      {"steps", json::array()}};
            for (const Step& s : r.steps)
                p["steps"].push_back({{"step", s.name}, {"result", s.result}, {"ok", s.ok}});
            j["ports"].push_back(p);
        }
        std::fputs((j.dump(2, ' ', false, json::error_handler_t::replace) + "\n").c_str(), out());
    } else {
        std::string text;
        for (const Step& s : general)
            text += std::string(s.ok ? "ok   " : "FAIL ") + s.name + ": " + s.result + "\n";
        // A port's negative step is marked "--" and not FAIL, because it is often normal: a remote
        // that answers the second wake sequence has a "no" for the first.
        for (const PortReport& r : reports) {
            text += r.cable + " " + r.port + "\n";
            for (const Step& s : r.steps)
                text += std::string(s.ok ? "  ok   " : "  --   ") + s.name + ": " + s.result + "\n";
        }
        text += next + "\n";
        std::fputs(text.c_str(), out());
    }
    std::fflush(out());
    // Only an answering remote makes this a success; failed steps on other ports do not change the
    // code.
    return found.remotePort.empty() ? EXIT_NO_REMOTE : EXIT_OK;
}

} // namespace qx5

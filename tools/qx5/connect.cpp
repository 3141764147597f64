#include "connect.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "line_watch.h"
#include "ports.h"
#include "probe.h"
#include "progress.h"
#include "waiting.h"

namespace qx5 {

namespace {

// Parallel cable: the EEPROM's write page, 16 bytes; the library splits every
// write on those boundaries itself, so any start and length can be written.
constexpr int PARALLEL_WRITE_PAGE = 16;
// Each parallel transfer costs a 10 ms settling wait: few, large calls.
constexpr int PARALLEL_READ_CHUNK = 512;
constexpr int PARALLEL_WRITE_CHUNK = 256;
// Serial reads go out in 128-byte block commands whatever the call's length.
constexpr int SERIAL_READ_CHUNK = 128;
const char* const PARALLEL_PORTS[] = {"378", "278", "3BC"};

std::string noAnswerText(const std::string& port)
{
    return "no remote answered on " + port + " (packet probe and four wake sequences tried)";
}

void fillSerial(Remote& remote)
{
    RemoteApi& api = remote.api;
    remote.rawSignature = copyText(api.getRemoteSignature());
    remote.signature = printableSignature(remote.rawSignature.c_str());
    remote.start = api.getRemoteEepromAddress();
    remote.size = api.getRemoteEepromSize();
    remote.connection = api.getQX52InterfaceType();
    remote.info.assign(QX52_INFO_SIZE, 0);
    api.getQX6info(remote.info.data(), static_cast<int>(remote.info.size()));
    int page = learnPageSize(api, remote.start, remote.size);
    remote.alignment = page;
    remote.readChunk = SERIAL_READ_CHUNK;
    if (page <= 0) {
        remote.diffUnit = SERIAL_READ_CHUNK;
        remote.writeChunk = 0;
        remote.pageNote = remote.size < 0 && isPacketConnection(remote.connection)
                              ? "unknown while the remote reports no size"
                              : "none: the remote reported no page size, so it cannot be written";
    } else {
        // One write call per page; pages of a byte (EEPROM remotes) in runs.
        remote.diffUnit = page;
        remote.writeChunk = page >= SERIAL_READ_CHUNK ? page : SERIAL_READ_CHUNK;
        remote.pageNote = page == 1 ? "1 byte (no erase needed)" : std::to_string(page) + " bytes";
    }
}

void fillParallel(Remote& remote, const Options& options)
{
    RemoteApi& api = remote.api;
    remote.signature = printableSignature(api.getRemoteSignature());
    remote.start = api.getRemoteEepromAddress();
    remote.size = options.parallelSize;
    remote.alignment = 1;
    remote.diffUnit = PARALLEL_WRITE_PAGE;
    remote.readChunk = PARALLEL_READ_CHUNK;
    remote.writeChunk = PARALLEL_WRITE_CHUNK;
    remote.pageNote = "none (EEPROM; written in 16-byte pages)";
}

// Where the library's discovery read the information block: the address of
// the read that followed the last information-address request among the
// requests the line watch saw go out. Nullopt when it saw none.
std::optional<int64_t> informationBlockAsked(const std::vector<std::vector<uint8_t>>& sent)
{
    static const uint8_t request[] = QX52_INFO_ADDRESS_REQUEST;
    std::optional<int64_t> found;
    for (size_t k = 0; k + 1 < sent.size(); ++k) {
        const std::vector<uint8_t>& frame = sent[k + 1];
        if (!std::equal(sent[k].begin(), sent[k].end(), std::begin(request), std::end(request)) ||
            frame.size() <= QX52_FRAME_ADDRESS || frame[QX52_FRAME_CODE] != QX52_PKT_READ)
            continue;
        const size_t length = static_cast<size_t>(frame[0] << 8 | frame[1]);
        const size_t width = length - QX52_READ_FRAME_LENGTH_OVER_ADDRESS;
        if (length < QX52_READ_FRAME_LENGTH_OVER_ADDRESS || (width != 2 && width != 4) ||
            frame.size() != length + 2)
            continue;
        int64_t address = 0;
        for (size_t i = 0; i < width; ++i)
            address = address << 8 | frame[QX52_FRAME_ADDRESS + i];
        found = address;
    }
    return found;
}

bool openNamed(Remote& remote, const std::string& port, const Options& options,
               std::vector<std::string>* lines = nullptr)
{
    const char* inUse = remote.api.openRemote(port.c_str());
    std::vector<std::string> said = takeLibraryLines(options);
    if (lines)
        *lines = said;
    if (inUse == nullptr || *inUse == '\0')
        return false;
    remote.port = inUse;
    remote.open = true;
    if (remote.api.cable == Cable::Serial) {
        fillSerial(remote);
        if (isPacketConnection(remote.connection))
            remote.blockAddress = informationBlockAsked(lineHeard().sent);
    } else
        fillParallel(remote, options);
    takeLibraryLines(options);
    return true;
}

// Serial: a named port, or the concurrent probe and then one open by name.
// The cable's library into `remote`; false with `why` when it cannot be
// loaded, so that the other cable is still tried.
bool loadInto(Remote& remote, const Options& options, Cable cable, std::string& why)
{
    std::string error;
    if (loadRemoteApi(cable, libraryPath(cable, options.simulate), remote.api, error))
        return true;
    note(options, std::string("the ") + cableName(cable) + " cable is not tried: " + error);
    why = error;
    return false;
}

// "no permission to open /dev/ttyS0, /dev/ttyS1 (the group dialout gives
// it)": the refused ports of a scan, those that one group would open together.
std::vector<std::string> refusedTexts(const std::vector<std::string>& ports, bool simulated)
{
    std::vector<std::pair<std::string, std::string>> byGroup; // group, ports
    for (const std::string& port : ports) {
        std::string group;
        if (!simulated)
            mayOpen(port, group);
        auto it = std::find_if(byGroup.begin(), byGroup.end(),
                               [&](const auto& g) { return g.first == group; });
        if (it == byGroup.end())
            byGroup.push_back({group, port});
        else
            it->second += ", " + port;
    }
    std::vector<std::string> texts;
    for (const auto& [group, list] : byGroup)
        texts.push_back("no permission to open " + list +
                        (group.empty() ? "" : " (the group " + group + " gives it)"));
    return texts;
}

bool connectSerial(Remote& remote, const Options& options, std::string& why)
{
    if (!loadInto(remote, options, Cable::Serial, why))
        return false;
    if (!options.port.empty()) {
        ProbeOutcome o;
        o.port = options.port;
        why = notASerialPort(o.port, options.simulate);
        if (!why.empty())
            return false;
        o.deviceErrno = deviceCheck(o.port, options.simulate);
        if (o.deviceErrno == 0) {
            watchLine(o.port);
            WaitNote note(Progress::wanted(options.quiet));
            note.show("connecting to " + o.port + " (packet probe, then four wake sequences)");
            note.tick();
            const bool opened = openNamed(remote, o.port, options, &o.libraryLines);
            note.show("");
            o.heard = lineHeard();
            stopWatching();
            if (opened)
                return true;
            o.probed = o.finished = true;
        }
        why = noRemoteReason(o, options.simulate);
        if (why.empty())
            why = noAnswerText(o.port);
        return false;
    }
    int winner = -1;
    std::vector<std::string> leftOut;
    std::vector<ProbeOutcome> outcomes;
    {
        WaitNote note(Progress::wanted(options.quiet));
        outcomes = probeSerialPorts(scanCandidates(options.simulate, leftOut), remote.api.path,
                                    options.simulate, true, winner, &note);
    }
    if (interrupted())
        throw Failure(EXIT_TRANSFER, "interrupted while looking for a remote");
    // A port that could not be probed, or that heard something, is named
    // with what stopped it; the silent ones together.
    std::string tried;
    std::vector<std::string> reasons, refused;
    for (const ProbeOutcome& o : outcomes) {
        if (!o.probed || o.answered)
            continue;
        const int e = o.deviceErrno != 0 ? o.deviceErrno : o.heard.openErrno;
        const std::string reason = noRemoteReason(o, options.simulate);
        if (e == EACCES || e == EPERM)
            refused.push_back(o.port);
        else if (!reason.empty())
            reasons.push_back(reason);
        else
            tried += (tried.empty() ? "" : ", ") + o.port;
    }
    if (winner >= 0) {
        watchLine(outcomes[winner].port);
        const bool opened = openNamed(remote, outcomes[winner].port, options);
        stopWatching();
        if (opened)
            return true;
    }
    for (const std::string& r : refusedTexts(refused, options.simulate))
        reasons.push_back(r);
    if (!tried.empty())
        reasons.push_back(noAnswerText(tried));
    if (winner >= 0) {
        why = "a remote answered the probe on " + outcomes[winner].port +
              " but not the open that followed";
        return false;
    }
    if (reasons.empty())
        reasons.push_back(leftOut.empty() ? "no serial port exists"
                                          : "no serial port but the system console exists");
    for (const std::string& l : leftOut)
        reasons.push_back(l + ", left out of the scan");
    for (const std::string& r : reasons)
        why += (why.empty() ? "" : "; ") + r;
    return false;
}

// Why the parallel library found no way to the port at `base` ("" when it
// had one, or when the simulation stands in): direct access refused and no
// kernel device, or a kernel device the user may not open.
std::string parallelNoWayIn(unsigned base, const Options& options)
{
    if (simulatedGrantRefused(options))
        return "the simulation refuses the port grant (grant=0)";
    if (options.simulate || parallelAccess(base).value_or(true))
        return "";
    const std::string direct = PLATFORM_TEXTS.directNeeds;
    if (!PLATFORM_TEXTS.kernelDevices)
        return direct;
    const std::optional<KernelParport> d = kernelParportOf(base);
    if (!d)
        return direct + ", and no kernel parallel-port device lists it (sudo modprobe parport_pc)";
    const int e = notedOpenErrno(d->node);
    if (e == EACCES || e == EPERM || (d->mayOpen && !*d->mayOpen))
        return direct + ", and no permission to open " + d->node +
               (d->accessGroup.empty() ? "" : " (the group " + d->accessGroup + " gives it)");
    return "";
}

// "no way to the parallel ports 378, 278: <why>" for the ports that share a reason.
std::string noWayText(const std::vector<std::pair<std::string, std::string>>& portsAndWhy)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> byWhy;
    for (const auto& [name, why] : portsAndWhy) {
        const std::string& reason = why; // a lambda cannot capture a structured binding
        auto it = std::find_if(byWhy.begin(), byWhy.end(),
                               [&](const auto& b) { return b.first == reason; });
        if (it == byWhy.end())
            byWhy.push_back({why, {name}});
        else
            it->second.push_back(name);
    }
    std::string text;
    for (const auto& [why, names] : byWhy) {
        std::string list, reason = why;
        for (const std::string& n : names)
            list += (list.empty() ? "" : ", ") + n;
        const size_t it = reason.find("lists it");
        if (names.size() > 1 && it != std::string::npos)
            reason.replace(it, 8, "lists them");
        text += std::string(text.empty() ? "" : "; ") +
                (names.size() == 1 ? "no way to parallel port " : "no way to the parallel ports ") +
                list + ": " + reason;
    }
    return text;
}

// The parallel library's open, with the opens it made noted (a kernel
// device that refused it is named).
bool openParallel(Remote& remote, const char* name, const Options& options)
{
    noteOpens(true);
    const char* inUse = remote.api.openRemote(name);
    noteOpens(false);
    takeLibraryLines(options);
    return inUse != nullptr && *inUse != '\0' &&
           (name != nullptr || openNamed(remote, inUse, options));
}

bool connectParallel(Remote& remote, const Options& options, std::string& why)
{
    if (!loadInto(remote, options, Cable::Parallel, why))
        return false;
    if (!options.port.empty()) {
        const unsigned base = std::strtoul(options.port.c_str(), nullptr, 16);
        noteOpens(true);
        const bool opened = openNamed(remote, options.port, options);
        noteOpens(false);
        if (opened)
            return true;
        why = parallelInUse(options.port, base);
        if (why.empty() && !parallelNoWayIn(base, options).empty())
            why = noWayText({{options.port, parallelNoWayIn(base, options)}});
        if (why.empty())
            why = "no remote answered on parallel port " + options.port +
                  " (interface check and signature read tried)";
        return false;
    }
    // The library's own scan of the three standard ports: a probe costs a few
    // bus transfers, so there is nothing to gain from running them at once.
    if (openParallel(remote, nullptr, options))
        return true;
    std::string silent, held;
    std::vector<std::pair<std::string, std::string>> noWay;
    for (const char* name : PARALLEL_PORTS) {
        const unsigned base = std::strtoul(name, nullptr, 16);
        std::string text = options.simulate ? "" : parallelInUse(name, base);
        if (!text.empty()) {
            held += (held.empty() ? "" : "; ") + text;
            continue;
        }
        text = parallelNoWayIn(base, options);
        if (!text.empty())
            noWay.push_back({name, text});
        else
            silent += std::string(" ") + name;
    }
    why = held;
    if (!noWay.empty())
        why += (why.empty() ? "" : "; ") + noWayText(noWay);
    if (!silent.empty())
        why += (why.empty() ? "" : "; ") + std::string("no remote answered on the parallel ports") +
               silent + " (interface check and signature read tried)";
    return false;
}

} // namespace

Remote::Remote(Remote&& other) noexcept
    : api(other.api), port(std::move(other.port)), signature(std::move(other.signature)),
      rawSignature(std::move(other.rawSignature)), start(other.start), size(other.size),
      connection(other.connection), info(std::move(other.info)), blockAddress(other.blockAddress),
      alignment(other.alignment), diffUnit(other.diffUnit), pageNote(std::move(other.pageNote)),
      readChunk(other.readChunk), writeChunk(other.writeChunk), open(other.open)
{
    other.open = false;
}

Remote& Remote::operator=(Remote&& other) noexcept
{
    if (this == &other)
        return *this;
    close();
    api = other.api;
    port = std::move(other.port);
    signature = std::move(other.signature);
    rawSignature = std::move(other.rawSignature);
    start = other.start;
    size = other.size;
    connection = other.connection;
    info = std::move(other.info);
    blockAddress = other.blockAddress;
    alignment = other.alignment;
    diffUnit = other.diffUnit;
    pageNote = std::move(other.pageNote);
    readChunk = other.readChunk;
    writeChunk = other.writeChunk;
    open = other.open;
    other.open = false;
    return *this;
}

Remote::~Remote()
{
    close();
}

// The flag falls before the call, so a second close returns 0 without reaching the library. A
// command that needs the result must call this itself, because the destructor drops it.
int Remote::close()
{
    if (!open)
        return 0;
    open = false;
    return api.closeRemote();
}

RemoteApi loadLibrary(const Options& options, Cable cable)
{
    RemoteApi api;
    std::string error;
    if (!loadRemoteApi(cable, libraryPath(cable, options.simulate), api, error))
        throw Failure(EXIT_NO_REMOTE, error);
    return api;
}

// An explicit cable wins over the form of the port name. With neither given, both are tried in
// turn and their reasons are joined with "; ".
Remote connectRemote(const Options& options)
{
    std::vector<Cable> cables;
    if (options.cable)
        cables.push_back(*options.cable);
    else if (!options.port.empty()) // a name belongs to one cable: a path, or a base address
        cables.push_back(isParallelBase(options.port) ? Cable::Parallel : Cable::Serial);
    else
        cables = {Cable::Serial, Cable::Parallel};
    std::string reasons;
    for (Cable cable : cables) {
        Remote remote;
        std::string why;
        bool found = cable == Cable::Serial ? connectSerial(remote, options, why)
                                            : connectParallel(remote, options, why);
        if (found)
            return remote;
        reasons += (reasons.empty() ? "" : "; ") + why;
    }
    throw Failure(EXIT_NO_REMOTE, reasons);
}

bool simulatedGrantRefused(const Options& options)
{
    const std::string& spec = options.simSpec;
    if (!options.simulate || spec.empty() || spec[0] == '/')
        return false;
    for (size_t from = 0; from <= spec.size();) {
        size_t end = spec.find_first_of(",;", from);
        if (end == std::string::npos)
            end = spec.size();
        if (spec.compare(from, end - from, "grant=0") == 0)
            return true;
        from = end + 1;
    }
    return false;
}

std::string printableSignature(const char* text)
{
    std::string shown = copyText(text);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            c = '?';
    return shown;
}

bool isPacketConnection(int code)
{
    return code == QX52_CONN_QX6_SIG || code == QX52_CONN_QX6_SIG_A4 ||
           code == QX52_CONN_QX6_SIZEBLOCK || code == QX52_CONN_QX6_LEN ||
           code == QX52_CONN_QX6_LEN_A4;
}

std::string describeConnection(int code)
{
    switch (code) {
    case QX52_CONN_NONE: return "no remote";
    case QX52_CONN_QX6_SIG:
        return "packet protocol, 2-byte addresses, signature-first information block";
    case QX52_CONN_QX6_SIG_A4:
        return "packet protocol, 4-byte addresses, signature-first information block";
    case QX52_CONN_QX6_SIZEBLOCK:
        return "packet protocol, length-prefixed information block, size from the size block";
    case QX52_CONN_QX6_LEN:
        return "packet protocol, 2-byte addresses, length-prefixed information block";
    case QX52_CONN_QX6_LEN_A4:
        return "packet protocol, 4-byte addresses, length-prefixed information block";
    case QX52_CONN_QX53: return "command protocol, woken by the qx53Connect sequence";
    case QX52_CONN_QX52: return "command protocol, woken by the qx52Connect sequence";
    case QX52_CONN_QX51: return "command protocol, woken by the qx51Connect sequence";
    case QX52_CONN_QX52_ORIGINAL:
        return "command protocol, woken by the qx52OriginalConnect sequence";
    }
    return "unknown connection code";
}

// Tries offsets 0, 1, 2 and so on until a second one is accepted; that distance is the page. With
// 64-byte pages, offsets 1 to 63 are refused and 64 is returned.
int learnPageSize(const RemoteApi& api, int64_t start, int64_t size)
{
    unsigned char unused = 0;
    if (size <= 0 || api.writeRemote(static_cast<int>(start), &unused, 0) != 0)
        return 0;
    // The library takes an int address, so the search ends at 0x7FFFFFFF before the cast could
    // change the value.
    for (int64_t k = 1; k <= size && start + k <= 0x7FFFFFFF; ++k)
        if (api.writeRemote(static_cast<int>(start + k), &unused, 0) == 0)
            return static_cast<int>(k);
    // No second page boundary inside the memory: one page holds all of it.
    return static_cast<int>(size);
}

} // namespace qx5

// qx5 ports: every candidate port of both cables with what the system
// knows of it, and with --probe which of them a remote answers on.
#include "commands.h"

#include "common.h"
#include "ports.h"
#include "probe.h"

namespace qx5 {

namespace {

// Gathers one port's facts for --json. Texts that are empty are left out altogether, while a
// yes-or-no fact that could not be learned is written as null, so a reader of the JSON must expect
// both missing keys and nulls.
json serialPortJson(const SerialPortFacts& f)
{
    json p = {{"name", f.name}, {"listedBy", json::array()}, {"simulated", f.simulated}};
    if (f.byLibrary)
        p["listedBy"].push_back("library");
    if (f.byLibserialport)
        p["listedBy"].push_back("libserialport");
    // The table holds pointers into f, so no text is copied until it is known to be non-empty. A
    // new text fact needs only another row here.
    const std::pair<const char*, const std::string*> known[] = {
        {"description", &f.description},   {"transport", &f.transport},
        {"usbVendor", &f.usbVendor},       {"usbProduct", &f.usbProduct},
        {"serialNumber", &f.serialNumber}, {"driver", &f.driver},
        {"accessGroup", &f.accessGroup}};
    for (const auto& [key, value] : known)
        if (!value->empty())
            p[key] = *value;
    // Null means not known, which is different from false, a port known to refuse this user.
    p["mayOpen"] = f.mayOpen ? json(*f.mayOpen) : json(nullptr);
    // The low latency setting is reported only beside a timer value. Without a timer both keys are
    // missing; with one, lowLatency may still be null.
    if (f.latencyTimerMs) {
        p["latencyTimerMs"] = *f.latencyTimerMs;
        p["lowLatency"] = f.lowLatency ? json(*f.lowLatency) : json(nullptr);
    }
    p["heldBy"] = json::array();
    for (const Holder& h : f.holders)
        p["heldBy"].push_back({{"pid", h.pid}, {"name", h.name}});
    // A port can be busy although no process holding it was found. Then held is true while heldBy
    // stays an empty array.
    p["held"] = f.openErrno == EBUSY || !f.holders.empty();
    if (!f.leftOut.empty())
        p["leftOut"] = f.leftOut;
    return p;
}

// Each fact adds its own two trailing spaces, so one that is missing leaves no gap and the order
// can be changed freely. The sources in brackets close the line.
std::string serialPortLine(const SerialPortFacts& f)
{
    std::string text = "serial   " + f.name + "  ";
    if (!f.description.empty())
        text += f.description + "  ";
    if (!f.usbVendor.empty())
        text += "usb " + f.usbVendor + ":" + f.usbProduct + "  ";
    if (!f.serialNumber.empty())
        text += "serial no. " + f.serialNumber + "  ";
    if (!f.driver.empty())
        text += "driver " + f.driver + "  ";
    // The first test asks whether the setting is known at all, and only then is its value read;
    // swapping the two would read an empty optional.
    if (f.latencyTimerMs)
        text += "latency timer " + std::to_string(*f.latencyTimerMs) + " ms, low latency " +
                (!f.lowLatency   ? "unknown"
                 : *f.lowLatency ? "on"
                                 : "off") +
                "  ";
    // A port whose access is not known falls through both branches, and the line says nothing of
    // it.
    if (f.mayOpen && *f.mayOpen)
        text += "may open  ";
    else if (f.mayOpen)
        text += "no access" +
                (f.accessGroup.empty() ? "" : " (group " + f.accessGroup + " would give it)") +
                "  ";
    for (const Holder& h : f.holders)
        text += "held by " + h.name + " (" + std::to_string(h.pid) + ")  ";
    // Printed only when no holder was named, so that a port with known holders is not reported as
    // held twice.
    if (f.holders.empty() && f.openErrno == EBUSY)
        text += "held by another process  ";
    if (!f.leftOut.empty())
        text += "left out of the scan: " + f.leftOut + "  ";
    // Found by both gives "[library, libserialport]", by one just its name, and by neither "[]".
    std::string by = f.byLibrary ? "library" : "";
    if (f.byLibserialport)
        by += std::string(by.empty() ? "" : ", ") + "libserialport";
    return text + "[" + by + "]\n";
}

// "/dev/parport0 (group lp, may open it, claimed by lp0)"
std::string kernelDeviceText(const KernelParport& d)
{
    // The details collect in a text of their own, so the parentheses appear only when there is
    // something to put in them. Each detail asks whether that text is still empty to decide on a
    // leading comma, so any of them may be missing.
    std::string text = d.node, more;
    if (!d.group.empty())
        more += "group " + d.group;
    if (d.mayOpen)
        more += std::string(more.empty() ? "" : ", ") +
                (*d.mayOpen ? "may open it"
                            : "no access" + (d.accessGroup.empty()
                                                 ? std::string()
                                                 : " (group " + d.accessGroup + " would give it)"));
    if (!d.active.empty())
        more += (more.empty() ? "" : ", ") + ("claimed by " + d.active);
    for (const Holder& h : d.holders)
        more +=
            (more.empty() ? "" : ", ") + ("held by " + h.name + " (" + std::to_string(h.pid) + ")");
    return more.empty() ? text : text + " (" + more + ")";
}

std::string parallelPortLine(const ParallelPortFacts& f)
{
    // The order guards the last test: a simulated port is settled without looking at access, and
    // the value is read only once it is known to be there.
    std::string access = f.simulated        ? "virtual port"
                         : !f.accessGranted ? "direct access unknown"
                         : *f.accessGranted ? "direct access granted"
                                            : "direct access refused (needs root or CAP_SYS_RAWIO)";
    if (f.device)
        access += "  kernel device " + kernelDeviceText(*f.device);
    return "parallel " + f.name + "  " + access +
           (f.standard ? "" : "  (not scanned by the library)") + "\n";
}

} // namespace

// One pass fills the JSON and the text side by side, so both list the same ports in the same
// order, and only the one asked for is printed at the end. The result is EXIT_OK even when no port
// is found or the serial library does not load.
int commandPorts(const Options& options)
{
    // Both arrays exist from the start, so --cable serial still yields an empty "parallel" array
    // and not a missing key.
    json j = {{"serial", json::array()}, {"parallel", json::array()}};
    std::string text;
    if (!options.cable || *options.cable == Cable::Serial) {
        RemoteApi api;
        std::string error;
        // A failed load is recorded in both outputs and the listing goes on with the api as the
        // failed load left it, so serialPortFacts has to cope with one that is not loaded.
        if (!loadRemoteApi(Cable::Serial, libraryPath(Cable::Serial, options.simulate), api,
                           error)) {
            // The ports the system knows are still listed, without the library's listing.
            j["serialLibraryError"] = error;
            text += "serial   library not loaded: " + error + "\n";
        }
        for (const SerialPortFacts& f : serialPortFacts(api, options.simulate)) {
            j["serial"].push_back(serialPortJson(f));
            text += serialPortLine(f);
        }
        takeLibraryLines(options);
    }
    if (!options.cable || *options.cable == Cable::Parallel) {
        for (const ParallelPortFacts& f : parallelPortFacts(options.simulate)) {
            json p = {{"name", f.name},
                      {"base", f.base},
                      {"standard", f.standard},
                      {"simulated", f.simulated}};
            if (!f.system.empty())
                p["system"] = f.system;
            p["accessGranted"] = f.accessGranted ? json(*f.accessGranted) : json(nullptr);
            // Without a kernel device the key is left out, not set to null. The node's existence
            // is told only here; the text line prints the node's name either way.
            if (f.device) {
                json d = {{"name", f.device->name},
                          {"node", f.device->node},
                          {"nodeExists", f.device->nodeExists},
                          {"claimedBy",
                           f.device->active.empty() ? json(nullptr) : json(f.device->active)},
                          {"heldBy", json::array()}};
                d["mayOpen"] = f.device->mayOpen ? json(*f.device->mayOpen) : json(nullptr);
                if (!f.device->group.empty())
                    d["group"] = f.device->group;
                for (const Holder& h : f.device->holders)
                    d["heldBy"].push_back({{"pid", h.pid}, {"name", h.name}});
                p["device"] = d;
            }
            j["parallel"].push_back(p);
            text += parallelPortLine(f);
        }
    }
    if (options.json)
        emitJson(j);
    else
        emit(text);
    return EXIT_OK;
}

} // namespace qx5

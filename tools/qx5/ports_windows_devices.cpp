// Which of the Device Manager's devices should give the serial cable a COM
// port and do not, from the facts SetupAPI gives (ports_windows.h). Plain
// C++: a Linux test runs it with facts of its own.
#include "ports_windows.h"

#include <algorithm>
#include <cctype>

namespace qx5 {

namespace {

// Problem codes of the configuration manager (CM_PROB_*), as the Device
// Manager shows them ("code 28").
constexpr unsigned long PROBLEM_NOT_CONFIGURED = 1;
constexpr unsigned long PROBLEM_FAILED_START = 10;
constexpr unsigned long PROBLEM_REINSTALL = 18;
constexpr unsigned long PROBLEM_DISABLED = 22;
constexpr unsigned long PROBLEM_FAILED_INSTALL = 28;
constexpr unsigned long PROBLEM_HARDWARE_DISABLED = 29;
constexpr unsigned long PROBLEM_FAILED_ADD = 31;
constexpr unsigned long PROBLEM_DRIVER_FAILED_LOAD = 39;
constexpr unsigned long PROBLEM_FAILED_POST_START = 43;
constexpr unsigned long PROBLEM_DRIVER_BLOCKED = 48;
constexpr unsigned long PROBLEM_UNSIGNED_DRIVER = 52;

// USB serial chips that cables of this kind carry.
struct SerialChip {
    // Four upper-case hex digits, as usbIdentity returns them; the compare is exact, so a
    // lower-case entry would never match.
    const char* vendor;
    const char* product;
    const char* name;
};
const SerialChip SERIAL_CHIPS[] = {
    {"0403", "6001", "FT232"},  {"0403", "6010", "FT2232"}, {"0403", "6011", "FT4232"},
    {"0403", "6014", "FT232H"}, {"0403", "6015", "FT-X"},   {"067B", "2303", "PL2303"},
    {"067B", "23A3", "PL2303"}, {"10C4", "EA60", "CP210x"}, {"10C4", "EA70", "CP2105"},
    {"10C4", "EA71", "CP2108"}, {"1A86", "7523", "CH340"},  {"1A86", "5523", "CH341"},
    {"1A86", "55D4", "CH9102"},
};

std::string upper(std::string text)
{
    // The lambda takes unsigned char because toupper is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// A USB device of the communications class, abstract control model (CDC
// ACM): a modem-class serial device.
bool modemClass(const WindowsDeviceFacts& d)
{
    // Position 0 makes this a prefix test: "USB\Class_02&SubClass_02&Prot_01" matches whatever its
    // protocol part.
    for (const std::string& id : d.compatibleIds)
        if (upper(id).find("USB\\CLASS_02&SUBCLASS_02") == 0)
            return true;
    return false;
}

const SerialChip* serialChip(const std::string& vendor, const std::string& product)
{
    // Empty vendor and product match no row, so a device without a USB identity gets nullptr.
    for (const SerialChip& chip : SERIAL_CHIPS)
        if (vendor == chip.vendor && product == chip.product)
            return &chip;
    return nullptr;
}

std::string codeText(unsigned long code)
{
    return "Device Manager code " + std::to_string(code);
}

// What is wrong and what mends it; false when nothing is.
bool diagnose(const WindowsDeviceFacts& d, bool portsClass, DeviceProblem& p)
{
    // A status that could not be read counts as code 0, so the device is then judged by its class
    // and port name alone.
    const unsigned long code = d.statusKnown ? d.problemCode : 0;
    // An empty class is enough, even with code 0; the text then says "listed under Other devices"
    // in place of a code.
    if (d.className.empty() || code == PROBLEM_NOT_CONFIGURED || code == PROBLEM_REINSTALL ||
        code == PROBLEM_FAILED_INSTALL) {
        p.problem = "its driver is not installed (" +
                    (code != 0 ? codeText(code) : std::string("listed under Other devices")) + ")";
        p.remedy = "install the adapter's driver (from its maker), then plug it in again";
    } else if (code == PROBLEM_DISABLED || code == PROBLEM_HARDWARE_DISABLED) {
        p.problem = "it is disabled (" + codeText(code) + ")";
        p.remedy = "enable it in the Device Manager";
    } else if (code == PROBLEM_FAILED_START || code == PROBLEM_FAILED_ADD ||
               code == PROBLEM_DRIVER_FAILED_LOAD) {
        p.problem = "its driver did not start it (" + codeText(code) + ")";
        p.remedy = "reinstall the adapter's driver (from its maker), then plug it in again";
    } else if (code == PROBLEM_DRIVER_BLOCKED || code == PROBLEM_UNSIGNED_DRIVER) {
        p.problem = "Windows refuses its driver (" + codeText(code) + ")";
        p.remedy = "install a driver Windows accepts (the current one from the adapter's maker)";
    } else if (code == PROBLEM_FAILED_POST_START) {
        p.problem = "Windows stopped it: it reported a fault (" + codeText(code) + ")";
        p.remedy = "plug it into another USB port; if that does not help, use another adapter";
    } else if (code != 0) {
        p.problem = "the Device Manager shows a problem (" + codeText(code) + ")";
        // Reached only with code 0. The missing name counts for the Ports class alone: a USB
        // device of another class may work without being a port itself.
        p.remedy = "see the device's properties in the Device Manager";
    } else if (portsClass && d.portName.empty()) {
        p.problem = "its driver gives it no COM port";
        p.remedy = "reinstall the adapter's driver (from its maker), then plug it in again";
    } else {
        // p is left untouched here; the caller drops it.
        return false;
    }
    return true;
}

} // namespace

void usbIdentity(const std::string& hardwareId, std::string& vendor, std::string& product)
{
    const std::string id = upper(hardwareId);
    // In "USB\VID_0403&PID_6001", v is 4 and p is 13, so the digits are read from 8 and 17.
    const size_t v = id.find("VID_"), p = id.find("PID_");
    // The npos test must come first: npos + 8 wraps round to 7, which a long enough ID would pass.
    // The size test refuses an ID cut off inside its four digits. Vendor and product are set
    // independently.
    if (v != std::string::npos && id.size() >= v + 8)
        vendor = id.substr(v + 4, 4);
    if (p != std::string::npos && id.size() >= p + 8)
        product = id.substr(p + 4, 4);
}

std::vector<DeviceProblem> serialDeviceProblemsOf(const std::vector<WindowsDeviceFacts>& devices)
{
    std::vector<DeviceProblem> problems;
    for (const WindowsDeviceFacts& d : devices) {
        // className is empty for a device without a driver, so such a device is kept only if its
        // USB identity or modem class speaks for it.
        const bool portsClass = upper(d.className) == "PORTS";
        if (portsClass && upper(d.portName).compare(0, 3, "LPT") == 0)
            continue; // a parallel port: not the serial cable's
        std::string vendor, product;
        // Only IDs of the USB bus itself are read. Any other ID leaves vendor empty, which rules
        // out both chip and modem, and the device then counts only through the Ports class.
        if (upper(d.hardwareId).compare(0, 4, "USB\\") == 0)
            usbIdentity(d.hardwareId, vendor, product);
        const SerialChip* chip = serialChip(vendor, product);
        const bool modem = !vendor.empty() && modemClass(d);
        // Drops devices unrelated to a serial cable before diagnose, which would otherwise report
        // any driverless device in the system.
        if (!portsClass && !chip && !modem)
            continue;
        DeviceProblem p;
        if (!diagnose(d, portsClass, p))
            continue;
        // A driverless device may have no description; the hardware ID then stands in for it.
        std::string what = d.description.empty() ? d.hardwareId : d.description;
        // A device described as "USB Serial" with 0403:6001 reads "USB Serial (USB 0403:6001,
        // serial chip FT232)". A known chip is named in preference to the modem class when both
        // hold.
        if (!vendor.empty())
            what += " (USB " + vendor + ":" + product +
                    (chip    ? std::string(", serial chip ") + chip->name
                     : modem ? std::string(", a modem-class serial device")
                             : std::string()) +
                    ")";
        p.device = what;
        problems.push_back(p);
    }
    return problems;
}

} // namespace qx5

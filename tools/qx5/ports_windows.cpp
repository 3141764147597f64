// What Windows knows of each candidate port: the serial ports of the
// system's serial device map (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, the list
// the serial DLL scans and lists, in its order), with what the Device
// Manager shows of each from SetupAPI (friendly name, USB vendor and
// product, driver service), and a port another program holds named as held
// (its open is refused with access denied or a sharing violation); the
// parallel ports at the three standard bases, reached through inpout32.dll
// beside QX5Parallel.dll.
#include <windows.h>

#include <initguid.h>

#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "library_ports.h"
#include "platform.h"
#include "ports.h"
#include "ports_windows.h"
#include "probe.h"

namespace qx5 {

const PlatformTexts PLATFORM_TEXTS = {
    "registry",
    "the serial device map (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM) lists no COM port: no "
    "adapter is plugged in, or its driver is missing (see the Device Manager)",
    "The library scans only the COM ports of the serial device map",
    "COM3",
    "port driver library (inpout32.dll)",
    "no: inpout32.dll is missing beside QX5Parallel.dll",
    "through inpout32.dll",
    "no access: inpout32.dll is missing beside QX5Parallel.dll",
    "the port driver library: put the 32-bit inpout32.dll beside QX5Parallel.dll and qx5.exe "
    "(its driver installs on first use, as administrator).",
    false,
    "inpout32.dll is missing beside QX5Parallel.dll",
};

namespace {

const unsigned STANDARD_BASES[] = {0x378, 0x278, 0x3BC};

std::string baseName(unsigned base)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", base);
    return text;
}

// "COM12" -> 12; 0 for any other name.
long comNumber(const std::string& name)
{
    if (name.size() < 4 || _strnicmp(name.c_str(), "COM", 3) != 0)
        return 0;
    char* end = nullptr;
    const long n = std::strtol(name.c_str() + 3, &end, 10);
    return *end == '\0' ? n : 0;
}

// The device map's ports, COM ports by number first, as the DLL orders them.
std::vector<std::string> deviceMap()
{
    std::vector<std::string> names;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS)
        return names;
    for (DWORD index = 0;; ++index) {
        char valueName[256];
        DWORD nameLength = sizeof valueName;
        char data[256] = {};
        DWORD dataLength = sizeof data - 1;
        DWORD type = 0;
        const LONG status = RegEnumValueA(key, index, valueName, &nameLength, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &dataLength);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status == ERROR_SUCCESS && type == REG_SZ && data[0] != '\0')
            names.push_back(data);
    }
    RegCloseKey(key);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const long l = comNumber(a), r = comNumber(b);
        if ((l > 0) != (r > 0))
            return l > 0;
        return l != r ? l < r : a < b;
    });
    return names;
}

std::string property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD which)
{
    char text[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &device, which, &type,
                                           reinterpret_cast<BYTE*>(text), sizeof text - 1, nullptr))
        return "";
    return text; // a multi-string's first entry
}

// A multi-string property's entries.
std::vector<std::string> properties(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD which)
{
    char text[2048] = {};
    DWORD type = 0;
    std::vector<std::string> entries;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &device, which, &type,
                                           reinterpret_cast<BYTE*>(text), sizeof text - 2, nullptr))
        return entries;
    for (const char* at = text; *at != '\0' && at < text + sizeof text; at += std::strlen(at) + 1)
        entries.push_back(at);
    return entries;
}

std::string portNameOf(HDEVINFO set, SP_DEVINFO_DATA& device)
{
    HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE)
        return "";
    char name[64] = {};
    DWORD length = sizeof name - 1, type = 0;
    const bool got = RegQueryValueExA(key, "PortName", nullptr, &type,
                                      reinterpret_cast<BYTE*>(name), &length) == ERROR_SUCCESS &&
                     type == REG_SZ;
    RegCloseKey(key);
    return got ? name : "";
}

struct DeviceManagerEntry {
    std::string port, friendlyName, hardwareId, service;
};

// The present devices of the Ports class that name a port.
std::vector<DeviceManagerEntry> deviceManagerPorts()
{
    std::vector<DeviceManagerEntry> entries;
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return entries;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        DeviceManagerEntry e;
        e.port = portNameOf(set, device);
        if (e.port.empty())
            continue;
        e.friendlyName = property(set, device, SPDRP_FRIENDLYNAME);
        e.hardwareId = property(set, device, SPDRP_HARDWAREID);
        e.service = property(set, device, SPDRP_SERVICE);
        entries.push_back(e);
    }
    SetupDiDestroyDeviceInfoList(set);
    return entries;
}

SerialPortFacts& entry(std::vector<SerialPortFacts>& list, const std::string& name)
{
    for (SerialPortFacts& f : list)
        if (f.name == name)
            return f;
    list.push_back(SerialPortFacts{});
    list.back().name = name;
    return list.back();
}

// The error of opening the port as the DLL does (exclusively); the port is
// closed again at once. Held: Windows refuses a port another program has
// open (access denied, or a sharing violation); wine refuses one whose
// Linux device another program holds in exclusive mode with a lock
// violation.
int openErrnoOf(const std::string& port)
{
    const std::string device = port.compare(0, 4, "\\\\.\\") == 0 ? port : "\\\\.\\" + port;
    HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return 0;
    }
    switch (GetLastError()) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY; // another program has it open
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    default: return EIO;
    }
}

std::string besideExecutable(const char* file)
{
    const std::string exe = executablePath();
    const size_t slash = exe.find_last_of(PATH_SEPARATORS);
    return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "\\" + file;
}

} // namespace

std::vector<std::string> libserialportNames()
{
    return deviceMap(); // no libserialport here: the system's own list
}

// Every present device, of any class (one without a driver has none), as
// the Device Manager lists it.
std::vector<DeviceProblem> serialDeviceProblems()
{
    std::vector<WindowsDeviceFacts> devices;
    HDEVINFO set =
        SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        WindowsDeviceFacts d;
        d.className = property(set, device, SPDRP_CLASS);
        d.description = property(set, device, SPDRP_FRIENDLYNAME);
        if (d.description.empty())
            d.description = property(set, device, SPDRP_DEVICEDESC);
        d.hardwareId = property(set, device, SPDRP_HARDWAREID);
        d.compatibleIds = properties(set, device, SPDRP_COMPATIBLEIDS);
        if (!d.className.empty())
            d.portName = portNameOf(set, device);
        ULONG status = 0, problem = 0;
        d.statusKnown = CM_Get_DevNode_Status(&status, &problem, device.DevInst, 0) == CR_SUCCESS;
        d.problemCode = d.statusKnown && (status & DN_HAS_PROBLEM) ? problem : 0;
        devices.push_back(d);
    }
    SetupDiDestroyDeviceInfoList(set);
    return serialDeviceProblemsOf(devices);
}

std::vector<Holder> holdersOf(const std::string&)
{
    return {}; // Windows does not say which program holds a port
}

std::string consoleOf(const std::string&, bool)
{
    return ""; // a COM port is no system console
}

int uucpLockHolder(const std::string&)
{
    return 0;
}

std::optional<bool> mayOpen(const std::string&, std::string&)
{
    return std::nullopt;
}

SerialPortFacts factsOf(const std::string& device, bool simulated)
{
    SerialPortFacts f;
    f.name = device;
    f.simulated = simulated;
    if (simulated)
        return f; // a virtual line of the simulator DLL: no device of this system
    for (const DeviceManagerEntry& e : deviceManagerPorts()) {
        if (_stricmp(e.port.c_str(), device.c_str()) != 0)
            continue;
        f.description = e.friendlyName;
        f.driver = e.service;
        if (e.hardwareId.compare(0, 4, "USB\\") == 0 ||
            e.hardwareId.find("VID_") != std::string::npos) {
            f.transport = "USB";
            usbIdentity(e.hardwareId, f.usbVendor, f.usbProduct);
        }
    }
    return f;
}

std::vector<SerialPortFacts> serialPortFacts(const RemoteApi& serial, bool simulated)
{
    std::vector<SerialPortFacts> list;
    std::vector<std::string> names;
    libraryPortNames(serial.jniGetPortNames, names);
    if (simulated) { // the simulator DLL's virtual lines; no real port is opened
        for (const std::string& name : names) {
            SerialPortFacts& f = entry(list, name);
            f.byLibrary = true;
            f.simulated = true;
        }
        return list;
    }
    for (const std::string& name : deviceMap())
        entry(list, name).byLibserialport = true; // the system's list
    for (const std::string& name : names)
        entry(list, name).byLibrary = true;
    // A port the Device Manager shows but the device map does not (a driver
    // that registers none) is listed too: the DLL cannot scan it, but takes it by name.
    const std::vector<DeviceManagerEntry> shown = deviceManagerPorts();
    for (const DeviceManagerEntry& e : shown)
        entry(list, e.port);
    for (SerialPortFacts& f : list) {
        const SerialPortFacts more = factsOf(f.name, simulated);
        f.description = more.description;
        f.driver = more.driver;
        f.transport = more.transport;
        f.usbVendor = more.usbVendor;
        f.usbProduct = more.usbProduct;
        const int e = openErrnoOf(f.name);
        f.openErrno = e == EBUSY ? EBUSY : 0;
    }
    return list;
}

std::optional<bool> parallelAccess(unsigned)
{
    // QX5Parallel.dll reaches the ports through the port driver's library
    // beside it; loaded as data only, so that no driver is installed here.
    HMODULE driver =
        LoadLibraryExA(besideExecutable("inpout32.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (driver == nullptr)
        return false;
    FreeLibrary(driver);
    return true;
}

std::optional<KernelParport> kernelParportOf(unsigned)
{
    return std::nullopt;
}

std::string parallelInUse(const std::string&, unsigned)
{
    return "";
}

bool virtualLineName(const std::string&, bool)
{
    return false;
}

std::string serialInUse(const std::string& port, int busyErrno, bool)
{
    if (busyErrno == EBUSY)
        return port + " is in use by another program (Windows does not say which)";
    return "";
}

std::string notASerialPort(const std::string&, bool)
{
    return "";
}

std::vector<ParallelPortFacts> parallelPortFacts(bool simulated)
{
    std::vector<ParallelPortFacts> list;
    for (unsigned base : STANDARD_BASES) {
        ParallelPortFacts f;
        f.base = base;
        f.name = baseName(base);
        f.standard = true;
        f.simulated = simulated;
        f.accessGranted = parallelAccess(base);
        list.push_back(f);
    }
    return list;
}

std::string serialDeviceNamed(const std::string& name)
{
    return name;
}

std::vector<std::string> serialCandidates()
{
    return deviceMap();
}

int deviceCheck(const std::string& port, bool simulated)
{
    if (simulated)
        return 0; // the simulator DLL serves or refuses the name itself
    std::string name = port.compare(0, 4, "\\\\.\\") == 0 ? port.substr(4) : port;
    char target[1024];
    if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0)
        return ENOENT;
    // Held elsewhere (the DLL's exclusive open would be refused), or a
    // name whose device is gone; any other refusal is the DLL's to meet.
    const int e = openErrnoOf(port);
    return e == EBUSY || e == ENOENT ? e : 0;
}

} // namespace qx5

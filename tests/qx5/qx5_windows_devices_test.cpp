// The Windows build's reading of the Device Manager's devices, run here on
// facts of the test's own: which devices should give the serial cable a COM
// port and do not, and what the user is told to do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ports_windows.h"

namespace {

using qx5::DeviceProblem;
using qx5::WindowsDeviceFacts;

WindowsDeviceFacts usbDevice(const std::string& className, const std::string& hardwareId,
                             unsigned long problemCode, const std::string& portName = "")
{
    WindowsDeviceFacts d;
    d.className = className;
    d.description = "USB-Serial Controller";
    d.hardwareId = hardwareId;
    d.portName = portName;
    d.statusKnown = true;
    d.problemCode = problemCode;
    return d;
}

TEST(WindowsDevices, AdaptersWithoutAWorkingDriverAreNamedWithWhatMendsThem)
{
    struct Case {
        WindowsDeviceFacts device;
        const char* problem; // "" when the device is fine
        const char* remedyStart;
    };
    const Case cases[] = {
        // a PL2303 cable before its driver is installed: no class, code 28
        {usbDevice("", "USB\\VID_067B&PID_2303&REV_0300", 28),
         "its driver is not installed (Device Manager code 28)", "install the adapter's driver"},
        // no class and no status at all: the list's "Other devices"
        {[] {
             auto d = usbDevice("", "USB\\VID_1A86&PID_7523", 0);
             d.statusKnown = false;
             return d;
         }(),
         "its driver is not installed (listed under Other devices)", "install"},
        {usbDevice("Ports", "USB\\VID_0403&PID_6001&REV_0600", 22, "COM3"),
         "it is disabled (Device Manager code 22)", "enable it"},
        {usbDevice("Ports", "USB\\VID_067B&PID_23A3", 10, "COM4"),
         "its driver did not start it (Device Manager code 10)", "reinstall"},
        {usbDevice("Ports", "USB\\VID_10C4&PID_EA60", 52, "COM5"),
         "Windows refuses its driver (Device Manager code 52)", "install a driver Windows accepts"},
        {usbDevice("Ports", "USB\\VID_0403&PID_6015", 43, "COM6"),
         "Windows stopped it: it reported a fault (Device Manager code 43)", "plug it into"},
        {usbDevice("Ports", "USB\\VID_0403&PID_6001", 14, "COM7"),
         "the Device Manager shows a problem (Device Manager code 14)", "see the device's"},
        // a driver that registers no port name
        {usbDevice("Ports", "USB\\VID_0403&PID_6001", 0), "its driver gives it no COM port",
         "reinstall"},
        // working adapters, and a problem code that the status does not carry
        {usbDevice("Ports", "USB\\VID_0403&PID_6001", 0, "COM3"), "", ""},
        {[] {
             auto d = usbDevice("Ports", "USB\\VID_0403&PID_6001", 28, "COM3");
             d.statusKnown = false;
             return d;
         }(),
         "", ""},
    };
    for (const Case& c : cases) {
        const std::vector<DeviceProblem> got = qx5::serialDeviceProblemsOf({c.device});
        SCOPED_TRACE(c.device.hardwareId + " code " + std::to_string(c.device.problemCode));
        if (*c.problem == '\0') {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].problem, c.problem);
        EXPECT_EQ(got[0].remedy.rfind(c.remedyStart, 0), 0u) << got[0].remedy;
    }
}

TEST(WindowsDevices, OnlyDevicesThatShouldGiveASerialPortCount)
{
    WindowsDeviceFacts printerPort;
    printerPort.className = "Ports";
    printerPort.description = "ECP Printer Port";
    printerPort.hardwareId = "ACPI\\PNP0401";
    printerPort.portName = "LPT1";
    printerPort.statusKnown = true;
    printerPort.problemCode = 28;
    WindowsDeviceFacts motherboardPort = printerPort;
    motherboardPort.description = "Communications Port";
    motherboardPort.hardwareId = "ACPI\\PNP0501";
    motherboardPort.portName = "";
    motherboardPort.problemCode = 10;
    WindowsDeviceFacts modem = usbDevice("", "USB\\VID_2341&PID_0043", 28);
    modem.description = "";
    modem.compatibleIds = {"USB\\Class_02&SubClass_02&Prot_01", "USB\\Class_02"};
    const std::vector<WindowsDeviceFacts> devices = {
        usbDevice("", "USB\\VID_046D&PID_C077", 28), // a mouse without its driver
        usbDevice("HIDClass", "USB\\VID_0403&PID_6001", 0), printerPort, motherboardPort, modem,
        usbDevice("", "USB\\Vid_0403&Pid_6001", 28),
    };
    const std::vector<DeviceProblem> got = qx5::serialDeviceProblemsOf(devices);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].device, "Communications Port");
    EXPECT_EQ(got[0].problem, "its driver did not start it (Device Manager code 10)");
    EXPECT_EQ(got[1].device, "USB\\VID_2341&PID_0043 (USB 2341:0043, a modem-class serial device)");
    EXPECT_EQ(got[2].device, "USB-Serial Controller (USB 0403:6001, serial chip FT232)");
}

} // namespace

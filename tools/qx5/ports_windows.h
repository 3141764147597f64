// The Windows port facts' reading of the Device Manager's devices, on its
// own so that it runs on Linux with facts a test gives: which present
// device should give the serial cable a COM port and does not (no driver,
// a driver that failed, a device switched off).
#pragma once

#include <string>
#include <vector>

#include "ports.h"

namespace qx5 {

// What SetupAPI and the configuration manager tell of one present device.
struct WindowsDeviceFacts {
    std::string className;   // its setup class ("Ports", "USB"); "" without a driver
    std::string description; // the friendly name, else the device description
    std::string hardwareId;  // the first hardware ID ("USB\VID_0403&PID_6001&REV_0600")
    std::vector<std::string> compatibleIds; // "USB\Class_02&SubClass_02&Prot_01", ...
    std::string portName;                   // the PortName of its device key ("COM3"); "" when none
    bool statusKnown = false;               // CM_Get_DevNode_Status answered
    unsigned long problemCode = 0;          // CM_PROB_* while DN_HAS_PROBLEM is set; 0: none
};

// The devices among `devices` that should give a COM port and do not, in
// their order: a device of the Ports class with a problem or without a
// port name (parallel ports left out), and a USB device of a known serial
// chip or of the modem class (CDC ACM) that has no driver or a problem.
std::vector<DeviceProblem> serialDeviceProblemsOf(const std::vector<WindowsDeviceFacts>& devices);

// "VID_0403&PID_6001" (any case) in a hardware ID: "0403", "6001"; left
// as they are when the ID holds none.
void usbIdentity(const std::string& hardwareId, std::string& vendor, std::string& product);

} // namespace qx5

/* Virtual kernel parallel-port devices: a family of the interposer
 * (sim/interpose) on open, close, ioctl, fopen, ioperm and iopl that makes /dev/parportN and its
 * /proc/sys/dev/parport/parportN/base-addr and devices/active exist for a test, serves the
 * ppdev ioctls from the AT24Cxx model of sim/parallel (vport.h), logs every
 * ioctl, and hides every real parallel-port device and /dev/port. While it
 * is linked or preloaded, ioperm never reaches the kernel: a stand-in
 * refuses it (or, when asked, pretends to grant it) and iopl is refused.
 * Linked into test executables (hooks exported with --dynamic-list) or
 * preloaded as simlib/libqx5vparport.so, configured by QX5SIM_PARPORT. */
#ifndef QX5_VPARPORT_H
#define QX5_VPARPORT_H

#include <string>
#include <vector>

namespace vparport {

/* Replaces the whole configuration: items separated by ';'.
 *   parportN=HEX[,KEY=VALUE...]  device N with that base address; keys:
 *     node=absent|denied   the /dev node is missing (ENOENT) or not ours (EACCES)
 *     listed=0             no /proc/sys/dev/parport/parportN entry
 *     active=absent        no .../parportN/devices/active (which otherwise
 *                          names the client holding the port, or "none")
 *     claim=refused        PPCLAIM fails at once (ENXIO)
 *     claim=held           another client holds the port: PPCLAIM sleeps until
 *                          a signal interrupts it (EINTR), as the kernel's does
 *     claim=held:MS        ... and that client lets go MS ms after configure()
 *     lp=1                 the printer driver is registered on the port, as
 *                          once the lp module is loaded: a client that asked
 *                          for exclusive access (PPEXCL) has its claim refused
 *                          (ENXIO), as with any other client registered
 *     fail=N               the N-th ioctl on the device (from 1) fails (EIO)
 *     vanish=N             the port goes away at the device's N-th ioctl: as
 *                          the kernel does for its clients, from that one on
 *                          every request still succeeds, writes do nothing and
 *                          reads give 0; the node and the listing are gone
 *   bus=TEXT      the cable and EEPROM in vport::parse syntax; applied with
 *                 vport::reset (and the demo image when image=demo)
 *   ioperm=refuse|grant   the stand-in's answer (refuse by default; grant
 *                 changes no permission, so a port instruction still faults)
 * Also clears the logs. False, with `error` set, on a bad item. */
bool configure(const std::string& text, std::string* error);

/* Every ioctl and every open and close of a virtual device, in order,
 * blank-separated: "open0", "close0", "CLAIM", "RELEASE", "EXCL", "W3" (a
 * data write of 3), "R" (a status read), "RD" (a data read), "RC" and "WC3"
 * (control read and write), "DIR0"/"DIR1" (data direction), "SETMODE",
 * "GETMODE", "?8085" any other request; a failed call ends in "!" ("R!"). */
std::string ioctls();
void clearLog();
/* The stand-in ioperm's calls: "378,2,1" each, blank-separated. */
std::string iopermCalls();
/* Names whose open was refused because they are hidden. */
std::vector<std::string> hidden();
/* Misuse of a device seen so far: a claim retried on a descriptor whose
 * claim was interrupted (the kernel keeps that one queued), a register
 * access without the claim, an open without O_RDWR | O_CLOEXEC, a request
 * the library never needs. */
std::vector<std::string> misuse();
/* Descriptors of virtual devices open now. */
int openDevices();

/* Present so that a test executable links the interposer in. */
void interposerLinked();

} // namespace vparport

#endif

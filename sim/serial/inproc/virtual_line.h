/* The in-process virtual serial line: the ports of a build of the serial
 * library whose line layer (line_inproc.cpp) and port listing
 * (ports_inproc.cpp) are served by the virtual remotes of
 * sim/serial/model instead of the system's serial driver. It runs wherever
 * the library does (Windows and macOS, where no system call can be
 * preloaded, and Linux for its tests), needs no thread, and keeps the line's
 * timing from the clock: a byte takes 11 bit times at 38400 baud (8N2) each
 * way, a remote answers when the last byte of a request has arrived, and a
 * read sleeps until the reply's bytes are due.
 *
 * The contract with a program that loads this build (qx5 for --simulate):
 * - the file is the shipped library's own name in a folder simlib/ beside
 *   the shipped one: <folder of qx5.exe>\simlib\QX52Serial.dll (32- and
 *   64-bit), build/default/simlib-inproc/libqx52serial.so,
 *   <lib>/simlib/libqx52serial.jnilib; its exports are the shipped ones;
 * - the ports come from the environment variable QX5SIM_SERIAL, read once
 *   when the library is loaded: entries "NAME=kind[,key=value...]" joined
 *   by ';' (the syntax of the preloaded Linux line, sim/serial/vserial.h;
 *   kinds packet, command, silent, file; keys below), NAME the platform's
 *   port name ("COM3", "/dev/cu.usbserial-QX5", "/dev/ttyUSB0"). Unset or
 *   empty: no ports at all;
 * - a configuration it refuses gives no ports, and its reason is left in
 *   QX5SIM_SERIAL_ERROR (also printed on stderr unless QX5SIM_ERRORS_TAKEN
 *   is set), the Linux line's words;
 * - image=FILE holds the memory between processes: read at load, written
 *   back (beside it, then renamed over it) when the port closes, if it
 *   changed or the file did not exist yet;
 * - the listing and the scan give the configured names in the order of the
 *   configuration.
 * Keys served: pace (the line is always paced), start, size, page, memory,
 * fill, delay, image, busy, and the remote's own (packet: adr, layout, sig,
 * info, blocklen, marker, infomem; command: wake, id, patient). The fault
 * knobs and the Linux line's devices (adapter, log, ...) are refused. */
#ifndef QX5_INPROC_VIRTUAL_LINE_H
#define QX5_INPROC_VIRTUAL_LINE_H

#include <stdint.h>

namespace inproc {

/* A configured port, or null: by name, and by position in the configuration. */
struct Port;
Port* portNamed(const char* name);
Port* portAt(int index);
// Frees every port; none may be used after it (the library's unload).
void releasePorts();
int portCount();
const char* portName(const Port* port);

/* The handle the library keeps in hSerial for an open port; -1 for none. */
int portHandle(const Port* port);
Port* portOfHandle(int handle);

/* Line calls on a port, each at the clock's present moment. */
/* errno EBUSY for a port configured as held by another program; ENOTTY for
 * one that is no terminal (kind file): the settings cannot be read. */
int openPort(Port* port);
void closePort(Port* port); /* the lines drop; the image file is written */
/* Bytes of the remote's that have arrived by `deadlineNs`, sleeping until
 * the first is due; 0 when none came by then. */
int readBefore(Port* port, unsigned char* buffer, int length, int64_t deadlineNs);
int takeArrived(Port* port, unsigned char* buffer, int length); /* without waiting */
bool inputArrived(Port* port);
void write(Port* port, const unsigned char* data, int length);
int outputQueued(Port* port); /* written bytes not yet on the remote's side */
void dropInput(Port* port);
void dropOutput(Port* port);
/* rtsOn, dtrOn as the line is to be; brk the break condition. */
void setLines(Port* port, bool rts, bool dtr, bool brk);
void lines(const Port* port, bool* rts, bool* dtr, bool* brk);
/* Set at the port's open, cleared when its settings are put back: a second
 * open that finds them still set meets a session's leftover settings. */
bool sessionSettings(const Port* port);
void setSessionSettings(Port* port, bool on);

/* The platform's part (clock_posix.cpp, clock_windows.cpp). */
int64_t clockNs();
void sleepUntilNs(int64_t endNs);
void setEnvironment(const char* name, const char* value);
/* Moves `from` over `to`, replacing it; true on success. */
bool replaceFile(const char* from, const char* to);

/* The platform's port names (names_linux.cpp, names_macos.cpp,
 * names_windows.cpp): whether `asked` names the port configured as
 * `configured` (on Windows "com3" and "\\.\COM3" name "COM3"). */
bool namesMatch(const char* configured, const char* asked);

} // namespace inproc

#endif

// The concurrent probe of serial ports: each candidate port in a child
// process of its own (qx5 run again in a hidden mode), which loads its own
// copy of the serial library and calls openRemote on that one port. The
// parent collects each child's account over a pipe and picks the first port
// in the library's scan order that answered, so finding a remote behind
// several silent ports costs one port's probe, not one per port.
#pragma once

#include <string>
#include <vector>

#include "line_watch.h"
#include "waiting.h"

namespace qx5 {

struct ProbeOutcome {
    std::string port;
    int deviceErrno = 0;   // 0: the device opened in a plain check before the library's probe
    bool probed = false;   // a child ran the library's open on it
    bool finished = false; // the child reported
    bool stopped = false;  // stopped early: an earlier port answered, or the time ran out
    bool answered = false;
    int connection = 0;
    std::string signature;
    long long start = 0, size = 0;
    double seconds = 0;
    std::string libraryName, libraryVersion;
    std::vector<std::string> libraryLines; // what the library printed meanwhile
    LineHeard heard;                       // what the library met on the port (line_watch.h)
};

// Why a probed port gave no remote, in the user's words: held, refused, not
// a serial port, a line that died, or bytes that were no answer; "" for a
// line that stayed silent (and for a port whose probe was stopped).
std::string noRemoteReason(const ProbeOutcome& outcome, bool simulated);

// "12 bytes came (00 02 ...): late (a reply began 321 ms after its request)"
std::string heardSummary(const LineHeard& heard);

// The advice for a line that heard bytes no probe took as an answer.
extern const char BAD_ANSWER_ADVICE[];

// The serial library's candidate ports in its scan order (Linux table).
std::vector<std::string> serialCandidates();
// The candidates a scan probes: the table without the system's consoles,
// which no scan may touch; `leftOut` gets "/dev/ttyS0: the system console
// (...)" for each one left out. Under `simulated` with a simulator build of
// the serial library (SERIAL_SIMULATOR_IS_LIBRARY), that library's listing.
std::vector<std::string> scanCandidates(bool simulated, std::vector<std::string>& leftOut);

// 0, or the errno of a plain open (simulated line: the virtual device is
// opened and closed) or of stat/access (real ports: nothing is opened);
// EBUSY for a real port a live process's UUCP lock file names.
int deviceCheck(const std::string& port, bool simulated);

// Probes `ports` concurrently. With `stopAtWinner`, children still running
// when the winner is known are stopped. `winner` gets the index or -1.
// `note`, when given, shows the ports still being tried and each that gave up.
std::vector<ProbeOutcome> probeSerialPorts(const std::vector<std::string>& ports,
                                           const std::string& libraryPath, bool simulated,
                                           bool stopAtWinner, int& winner,
                                           WaitNote* note = nullptr);

// The child's side: argv is {qx5, "__probe", library path, port, "simulated"|"real"}.
int runProbeChild(int argc, char** argv);
extern const char PROBE_MODE[];

} // namespace qx5

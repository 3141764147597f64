// What the serial library met on the port it was asked to open: the tool
// defines the few system calls the library makes on its port (open, read,
// write, tcflush, flock, close), passes each on unchanged and notes, for the one
// device it watches, whether the open failed and how, and what came in. The
// line sees exactly what the library sends; only the tool learns more than
// the library's results say (the library names no failure reason).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx5 {

struct LineHeard {
    bool opened = false;        // the library's open of the port succeeded
    int openErrno = 0;          // the errno of its failed open (EBUSY also for the device's
                                // lock held elsewhere), 0 when none failed
    int64_t bytes = 0;          // bytes that came in: read, or thrown away by a flush
    int64_t discarded = 0;      // of those, bytes a flush threw away unread
    std::vector<uint8_t> first; // the first bytes read, up to FIRST_BYTES
    int requests = 0;           // writes of requests and test commands
    int slowestReplyMs = -1;    // the longest wait from a request to the first byte after it
    int longestPauseMs = 0;     // the longest gap between two pieces of one reply
    int readErrno = 0;          // a read of the port that failed (EIO: the line died)
    bool hungUp = false;        // a read found the line hung up
    // The first requests as they went out, each cut to REQUEST_BYTES (the
    // packet discovery's fit whole): what the library asked the remote.
    std::vector<std::vector<uint8_t>> sent;
    static constexpr size_t FIRST_BYTES = 12;
    static constexpr size_t SENT_REQUESTS = 16, REQUEST_BYTES = 16;
};

// Starts watching the next open of `port` (the library's); drops what was noted.
void watchLine(const std::string& port);
// What was noted since watchLine; the watch goes on until stopWatching.
LineHeard lineHeard();
// Ends the watch: a session's transfers are not noted.
void stopWatching();

// Every open meanwhile noted by path (the library's listing opens each port
// of its table): on, then off again; and the errno a noted open of `path`
// failed with (0 when it opened, -1 when none was noted).
void noteOpens(bool on);
int notedOpenErrno(const std::string& path);

// "00 02 51 ..." of the first bytes heard.
std::string heardBytesText(const LineHeard& heard);

} // namespace qx5

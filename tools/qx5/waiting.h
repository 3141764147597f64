// A line on stderr while qx5 waits for remotes to answer: which ports are
// being tried and for how long, and a line for each that gave up, as
// programmers' "Connecting..." lines do. Only on a terminal (Progress::wanted),
// only once a wait has lasted a second, and never more than stderr: what
// goes on the wire does not change.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "platform.h"

namespace qx5 {

class WaitNote {
  public:
    explicit WaitNote(bool enabled);
    ~WaitNote(); // clears the line (and stops the ticking)
    WaitNote(const WaitNote&) = delete;
    WaitNote& operator=(const WaitNote&) = delete;

    // What is being waited for now; drawn with the time since the note began.
    void show(const std::string& text);
    // A line that stays ("/dev/ttyS0: no remote answered (5.1 s)"), once the
    // wait has been long enough to draw.
    void say(const std::string& line);
    // Redraws every half second on a thread of its own, for a wait inside a
    // library call; ends with the note.
    void tick();

  private:
    void draw();
    bool enabled_;
    std::chrono::steady_clock::time_point start_;
    Lock lock_;
    std::string text_;
    bool drawn_ = false;
    std::atomic<bool> stop_{false};
    void* ticker_ = nullptr;
};

} // namespace qx5

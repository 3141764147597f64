// A progress bar on stderr for long transfers: bytes done, rate, time left.
// Drawn only when stderr is a terminal and the user did not ask for quiet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qx5 {

class Progress {
  public:
    Progress(const std::string& stage, uint64_t total, bool enabled);
    ~Progress();
    void update(uint64_t done); // redraws at once: callers update once per block
    void finish();              // ends the bar's line

    static bool wanted(bool quiet); // stderr is a terminal and not quiet

  private:
    std::string stage_;
    uint64_t total_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
};

} // namespace qx5

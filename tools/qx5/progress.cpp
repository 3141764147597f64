#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace qx5 {

namespace {

constexpr int BAR_WIDTH = 28;

std::string minutesSeconds(double seconds)
{
    if (seconds < 0 || seconds > 359999)
        return "--:--";
    long s = static_cast<long>(seconds + 0.5);
    char text[48];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

} // namespace

Progress::Progress(const std::string& stage, uint64_t total, bool enabled)
    : stage_(stage), total_(total), enabled_(enabled && total > 0),
      start_(std::chrono::steady_clock::now())
{
}

Progress::~Progress()
{
    finish();
}

bool Progress::wanted(bool quiet)
{
    return !quiet && isatty(STDERR_FILENO);
}

void Progress::update(uint64_t done)
{
    if (!enabled_)
        return;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    double rate = seconds > 0 ? done / seconds : 0;
    double left = rate > 0 ? (total_ - done) / rate : -1;
    int filled = static_cast<int>(BAR_WIDTH * done / total_);
    std::string bar(filled, '#');
    bar.append(BAR_WIDTH - filled, '.');
    std::fprintf(stderr, "\r%-7s [%s] %llu/%llu bytes  %.0f B/s  %s left ", stage_.c_str(),
                 bar.c_str(), static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total_), rate, minutesSeconds(left).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish()
{
    if (drawn_)
        std::fputc('\n', stderr);
    drawn_ = false;
    enabled_ = false;
}

} // namespace qx5

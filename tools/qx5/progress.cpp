#include "progress.h"

#include <cstdio>
#include <cstring>

#include "platform.h"

namespace qx5 {

namespace {

constexpr int BAR_WIDTH = 28;
constexpr int MIN_BAR_WIDTH = 8; // a narrower bar says too little to be worth its columns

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
    return !quiet && stderrIsTerminal();
}

namespace {

// Columns of the terminal on stderr; 80 when it does not say.
int columns()
{
    const int n = terminalColumns();
    return n > 0 ? n : 80;
}

} // namespace

void Progress::update(uint64_t done)
{
    if (!enabled_)
        return;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    double rate = seconds > 0 ? done / seconds : 0;
    double left = rate > 0 ? (total_ - done) / rate : -1;
    char figures[160];
    std::snprintf(figures, sizeof figures, " %llu/%llu bytes  %.0f B/s  %s left",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                  rate, minutesSeconds(left).c_str());
    char head[16];
    std::snprintf(head, sizeof head, "%-7s", stage_.c_str());
    // The line stays one column short of the width, so the terminal never
    // wraps it: the bar gives way first, then the figures are cut.
    const int width = columns() - 1;
    std::string line = head;
    const int room = width - static_cast<int>(line.size() + std::strlen(figures)) - 3;
    const int barWidth = room < BAR_WIDTH ? room : BAR_WIDTH;
    if (barWidth >= MIN_BAR_WIDTH) {
        const int filled = static_cast<int>(barWidth * done / total_);
        line += " [" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]";
    }
    line += figures;
    if (static_cast<int>(line.size()) > width)
        line.resize(width > 0 ? width : 0);
    // Carriage return, the line, then erase what a longer line left behind.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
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

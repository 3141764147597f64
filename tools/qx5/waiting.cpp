/*
 * Keeps one status line on stderr up to date during a wait, and prints lasting lines above it.
 * show, say and the ticking thread all redraw through draw, under one lock that guards the text
 * and whether a line is on screen. Nothing appears during the first second.
 */
#include "waiting.h"

#include <cstdio>

#include "platform.h"

namespace qx5 {

namespace {

constexpr auto FIRST_DRAW_AFTER = std::chrono::seconds(1);
constexpr auto TICK = std::chrono::milliseconds(500);

int columns()
{
    const int n = terminalColumns();
    return n > 0 ? n : 80;
}

void put(const std::string& text)
{
    writeStderr(text);
}

} // namespace

WaitNote::WaitNote(bool enabled) : enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

WaitNote::~WaitNote()
{
    // Join before taking the lock: the ticker needs it to finish its round. This can take up to
    // one tick.
    stop_ = true;
    if (ticker_.joinable())
        ticker_.join();
    std::lock_guard<std::mutex> hold(lock_);
    if (drawn_)
        put("\r\033[K");
}

void WaitNote::show(const std::string& text)
{
    if (!enabled_)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    text_ = text;
    draw();
}

void WaitNote::say(const std::string& line)
{
    if (!enabled_ || std::chrono::steady_clock::now() - start_ < FIRST_DRAW_AFTER)
        return; // the account that follows says it as soon
    std::lock_guard<std::mutex> hold(lock_);
    put((drawn_ ? "\r\033[K" : "") + ("qx5: " + line + "\n"));
    // The newline left the cursor on an empty row, where draw puts the status again.
    drawn_ = false;
    draw();
}

void WaitNote::tick()
{
    if (!enabled_ || ticker_.joinable())
        return;
    ticker_ = std::thread([this] {
        while (!stop_) {
            std::this_thread::sleep_for(TICK);
            std::lock_guard<std::mutex> hold(lock_);
            if (!stop_)
                draw();
        }
    });
}

// Under lock_. The last column stays free, so the line never wraps.
void WaitNote::draw()
{
    const auto waited = std::chrono::steady_clock::now() - start_;
    if (text_.empty() || waited < FIRST_DRAW_AFTER)
        return;
    // Whole seconds, rounded down: 3.7 s shows as "3 s". On 80 columns the line is cut to 79
    // characters, losing the time first.
    std::string line =
        "qx5: " + text_ + " ... " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + " s";
    const size_t room = static_cast<size_t>(columns() - 1);
    if (line.size() > room)
        line.resize(room);
    put("\r" + line + "\033[K");
    drawn_ = true;
}

} // namespace qx5

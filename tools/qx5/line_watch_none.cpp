// The line watch where the system gives no way to see the serial library's
// own calls on its port (Windows, macOS): nothing is noted, and a probe's
// account says only what the library's results say.
#include <cstdio>

#include "line_watch.h"

namespace qx5 {

void watchLine(const std::string&) {}

LineHeard lineHeard()
{
    return LineHeard{};
}

void stopWatching() {}

void noteOpens(bool) {}

int notedOpenErrno(const std::string&)
{
    return -1;
}

std::string heardBytesText(const LineHeard& heard)
{
    std::string text;
    for (uint8_t b : heard.first) {
        char two[4];
        std::snprintf(two, sizeof two, "%02X", b);
        text += (text.empty() ? "" : " ") + std::string(two);
    }
    if (heard.bytes > static_cast<int64_t>(heard.first.size()))
        text += " ...";
    return text;
}

} // namespace qx5

// A USB serial adapter's latency timer where the system shows none to qx5
// (Windows keeps it in the adapter driver's own settings, macOS in its
// driver): no timer is reported, and nothing is read or set.
#include "latency.h"

namespace qx5 {

std::string latencyAttribute(const std::string&)
{
    return "the adapter driver's settings";
}

LatencyFacts latencyOf(const std::string&, bool)
{
    return LatencyFacts{};
}

} // namespace qx5

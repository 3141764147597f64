/* Start-up of the preloaded form of the virtual kernel parallel-port devices:
 * the configuration comes from QX5SIM_PARPORT, read once when the library
 * loads into the process (a JVM). At exit every misuse seen is reported on
 * standard error as a warning, so a JVM test that prints one fails. */
#include <cstdio>
#include <cstdlib>

#include "vparport.h"

namespace {

void reportMisuse()
{
    for (const std::string& m : vparport::misuse())
        std::fprintf(stderr, "qx5vparport: WARNING: %s\n", m.c_str());
    if (vparport::openDevices() != 0)
        std::fprintf(stderr, "qx5vparport: WARNING: %d device descriptors left open\n",
                     vparport::openDevices());
}

__attribute__((constructor)) void configureFromEnvironment()
{
    const char* text = std::getenv("QX5SIM_PARPORT");
    std::string error;
    if (text && !vparport::configure(text, &error))
        std::fprintf(stderr, "qx5vparport: QX5SIM_PARPORT: %s\n", error.c_str());
    std::atexit(reportMisuse);
}

} // namespace

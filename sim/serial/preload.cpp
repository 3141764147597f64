// Start-up of the preloaded form of the virtual serial line: the devices come
// from the environment variable QX5SIM_SERIAL, read once when the library
// loads into the process (a JVM, the demo). Only the simulator reads it.
#include "vserial_internal.h"

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void configureFromEnvironment()
{
    const char* text = std::getenv("QX5SIM_SERIAL");
    if (!text || !*text)
        return;
    std::string error;
    if (!vserial::configure(text, &error))
        std::fprintf(stderr, "qx5vserial: QX5SIM_SERIAL: %s\n", error.c_str());
}

} // namespace

// Start-up of the preloaded form of the virtual serial line: the devices come
// from the environment variable QX5SIM_SERIAL, read once when the library
// loads into the process (a JVM, the demo). Only the simulator reads it. A
// configuration it refuses is also left in QX5SIM_SERIAL_ERROR (and not
// printed when QX5SIM_ERRORS_TAKEN says the program reports it itself).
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
    if (!vserial::configure(text, &error)) {
        // For a program that refuses to run on a bad configuration (and says why).
        setenv("QX5SIM_SERIAL_ERROR", error.c_str(), 1);
        if (!std::getenv("QX5SIM_ERRORS_TAKEN"))
            std::fprintf(stderr, "qx5vserial: QX5SIM_SERIAL: %s\n", error.c_str());
    }
}

} // namespace

// Run with the preload library and QX5SIM_SERIAL set (see CMakeLists.txt):
// checks that the preloaded form hides real ports, serves the configured
// remote and writes its log file, without any link to the simulator.
#include "host.h"

#include <errno.h>

#include <cstdio>
#include <fstream>
#include <sstream>

using namespace vstest;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::printf("FAILED: %s\n", what);
            ++failures;
        }
    };
    {
        Host h("/dev/ttyUSB0");
        if (!h.ok() || !isatty(h.fd)) {
            // Without the preloaded hooks nothing below may run: it would reach real ports.
            std::printf("FAILED: /dev/ttyUSB0 opens a virtual terminal\n");
            return 1;
        }
        check(h.configure(), "configure");
        check(h.run(wakeSequence(2)), "wake sequence");
        check(h.exchange({'E'}, 1) == Bytes{0x06}, "test acknowledged");
    }
    errno = 0;
    check(::open("/dev/ttyS0", O_RDWR | O_NONBLOCK | O_NOCTTY) == -1 && errno == ENOENT,
          "/dev/ttyS0 is hidden");
    std::ifstream log(argv[1]);
    std::stringstream text;
    text << log.rdbuf();
    check(text.str().find("seq qx53Connect") != std::string::npos, "log file names the sequence");
    check(text.str().find("remote 06") != std::string::npos, "log file holds the reply");
    std::printf("%s\n", failures ? "preload probe failed" : "preload probe passed");
    return failures ? 1 : 0;
}

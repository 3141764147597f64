/* Run with both preload libraries (in either order) and both configuration
 * variables set, and no link to the simulator: both shipped libraries open,
 * read and close their virtual remotes, and no real device shows. */
#include "two_remotes.h"

int main()
{
    using namespace tworemotes;
    {
        /* Without the serial family's hooks nothing below may run. */
        const int fd = open(SERIAL_PORT, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || !isatty(fd)) {
            std::printf("FAILED: %s is no virtual terminal\n", SERIAL_PORT);
            return 1;
        }
        close(fd);
    }
    std::vector<std::string> complaints = realDevicesSeen();
    for (std::string& c : complaints)
        c += " is not hidden";
    for (const std::string& c :
         useBothRemotes(QX5_PARALLEL_LIBRARY, QX52_SERIAL_LIBRARY).complaints)
        complaints.push_back(c);
    for (const std::string& c : complaints)
        std::printf("FAILED: %s\n", c.c_str());
    std::printf("%s\n", complaints.empty() ? "preload probe passed" : "preload probe failed");
    return complaints.empty() ? 0 : 1;
}

/* The virtual kernel parallel-port devices' family in the simulator's
 * interposer. Opens of a configured /dev/parportN or its base-addr listing
 * are served by the model; every other parallel-port or printer-port name
 * and /dev/port are refused (ENOENT), and so is any device of those drivers
 * opened under another name; ioctl and close of the model's descriptors go to
 * it; ioperm and iopl never reach the kernel. */
#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "vparport.h"
#include "vparport_internal.h"

namespace vparport {
namespace {

enum { PPDEV_MAJOR = 99, LP_MAJOR = 6, MEM_MAJOR = 1, PORT_MINOR = 4 };

interpose::Verdict portOpen(const std::string& path, int flags, int* fd);

/* The backstop for names the path rule does not know (links, /dev/char). */
bool portDriver(const struct stat& st)
{
    const unsigned maj = major(st.st_rdev);
    return maj == PPDEV_MAJOR || maj == LP_MAJOR ||
           (maj == MEM_MAJOR && minor(st.st_rdev) == PORT_MINOR);
}

void portClose(int fd, void*, bool closed)
{
    closeDevice(fd, !closed);
}

int portIoctl(int fd, void*, unsigned long request, void* arg)
{
    return deviceIoctl(fd, request, arg);
}

/* Port permissions never come from the kernel while the family is in. */
int portIopl(int)
{
    errno = EPERM;
    return -1;
}

const interpose::Family family = {
    portOpen,      // names
    portDriver,    // device numbers
    noteHidden,    //
    portClose,     // descriptors
    portIoctl,     //
    nullptr,       // read
    nullptr,       // write
    nullptr,       // tcsetattr
    nullptr,       // tcflush
    nullptr,       // pollInvalid
    nullptr,       // opendir
    standInIoperm, // calls on no descriptor
    portIopl,      //
    nullptr,       // adopt
};

interpose::Verdict portOpen(const std::string& path, int flags, int* fd)
{
    int number = -1;
    switch (classify(path, number)) {
    case PathKind::DEVICE:
        *fd = openDevice(number, flags);
        if (*fd >= 0)
            interpose::claim(*fd, family, nullptr);
        return interpose::Verdict::CLAIMED;
    case PathKind::LISTING: *fd = openListing(number, flags); return interpose::Verdict::CLAIMED;
    case PathKind::ACTIVE: *fd = openActive(number, flags); return interpose::Verdict::CLAIMED;
    case PathKind::HIDDEN: return interpose::Verdict::HIDDEN;
    case PathKind::OTHER: break;
    }
    return interpose::Verdict::PASS;
}

/* Enrolled at load: real port devices are hidden from the start. */
__attribute__((constructor)) void enrolAtLoad()
{
    interposerLinked();
}

} // namespace

void interposerLinked()
{
    interpose::enrol(family);
}

} // namespace vparport

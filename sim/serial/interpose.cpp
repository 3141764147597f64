// The virtual serial line's family in the simulator's interposer. Opens of
// virtual names return a pty slave; opens of other serial names are refused,
// so no real UART is ever opened; ioctl, tcsetattr, tcflush, read, write and
// close on those descriptors go to the device's emulation; /dev listings can
// be redirected.
#include "vserial_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

namespace vserial {

namespace {

Device& device(void* object)
{
    return *static_cast<Device*>(object);
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Names of serial ports, real or virtual; only virtual ones may open.
bool serialName(const std::string& path)
{
    static const char* const prefixes[] = {"/dev/ttyS",   "/dev/ttyUSB", "/dev/ttyACM",
                                           "/dev/ttyAMA", "/dev/cua",    "/dev/cu."};
    for (const char* prefix : prefixes)
        if (startsWith(path, prefix))
            return true;
    return false;
}

// Character-device majors of real serial drivers: 8250 UARTs (4, minors from
// 64), USB serial adapters, CDC ACM modems, low-density serial ports.
bool serialDriver(const struct stat& st)
{
    unsigned maj = major(st.st_rdev);
    return (maj == 4 && minor(st.st_rdev) >= 64) || maj == 188 || maj == 166 || maj == 204;
}

interpose::Verdict lineOpen(const std::string& path, int flags, int* fd);
bool lineAdopt(int fd);

void lineClose(int fd, void* object, bool closed)
{
    device(object).hostClose(fd, closed);
}

int lineIoctl(int fd, void* object, unsigned long request, void* arg)
{
    return device(object).hostIoctl(fd, request, arg);
}

// A vanished adapter: once the bytes that had arrived are read, reads and
// writes fail as they do on an unplugged USB port.
ssize_t lineRead(int fd, void* object, void* buffer, size_t count)
{
    int pending = 0;
    if (device(object).vanished() && (real::ioctl(fd, FIONREAD, &pending) != 0 || pending == 0)) {
        errno = EIO;
        return -1;
    }
    return real::read(fd, buffer, count);
}

ssize_t lineWrite(int fd, void* object, const void* buffer, size_t count)
{
    if (device(object).vanished()) {
        errno = EIO;
        return -1;
    }
    Device& line = device(object);
    if (line.inheritedByFork()) // the parent's device: its state is not this process's
        return real::write(fd, buffer, line.hostWriteLimit(count));
    const int queuedBefore = line.queuedHostBytes();
    const ssize_t written = real::write(fd, buffer, line.hostWriteLimit(count));
    if (written > 0)
        line.settleQueued(queuedBefore + static_cast<int>(written));
    return written;
}

int lineTcsetattr(int fd, void* object, int action, const struct termios* tio)
{
    return device(object).hostTcsetattr(fd, action, tio);
}

int lineTcflush(int fd, void* object, int queue)
{
    return device(object).hostTcflush(fd, queue);
}

bool linePollInvalid(int, void* object)
{
    return device(object).config_.pollUnsupported;
}

DIR* lineOpendir(const char* path, bool* handled)
{
    if (std::strcmp(path, "/dev") != 0 && std::strcmp(path, "/dev/") != 0)
        return nullptr;
    std::string dir = devDirectory(handled);
    return *handled ? real::opendir(dir.c_str()) : nullptr;
}

const interpose::Family family = {
    lineOpen,        // names
    serialDriver,    // device numbers
    noteRefused,     //
    lineClose,       // descriptors
    lineIoctl,       //
    lineRead,        //
    lineWrite,       //
    lineTcsetattr,   //
    lineTcflush,     //
    linePollInvalid, //
    lineOpendir,     // calls on no descriptor
    nullptr,         // ioperm
    nullptr,         // iopl
    lineAdopt,       // descriptors from elsewhere
};

// A virtual adapter's latency timer as ftdi_sio's sysfs attribute shows it:
// a read-only file holding the timer in effect. The attributes of real
// adapters are hidden with them.
interpose::Verdict latencyAttribute(const std::string& path, int flags, int* fd)
{
    static const std::string directory = "/sys/bus/usb-serial/devices/";
    static const std::string attribute = "/latency_timer";
    if (path.size() <= directory.size() + attribute.size() ||
        !startsWith(path, directory.c_str()) ||
        path.compare(path.size() - attribute.size(), attribute.size(), attribute) != 0)
        return interpose::Verdict::PASS;
    const std::string name =
        path.substr(directory.size(), path.size() - directory.size() - attribute.size());
    if (name.find('/') != std::string::npos)
        return interpose::Verdict::PASS;
    std::shared_ptr<Device> device = adapterNamed(name);
    if (!device)
        return interpose::Verdict::HIDDEN;
    *fd = -1;
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EACCES;
        return interpose::Verdict::CLAIMED;
    }
    const std::string text = std::to_string(latencyTimerMs(device.get())) + "\n";
    *fd = memfd_create("latency_timer", MFD_CLOEXEC);
    if (*fd >= 0 &&
        (real::write(*fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
         lseek(*fd, 0, SEEK_SET) != 0)) {
        real::close(*fd);
        *fd = -1;
        errno = EIO;
    }
    return interpose::Verdict::CLAIMED;
}

// A UUCP lock file of the system's lock folders: hidden (ENOENT), or
// opened in the test's lock directory.
interpose::Verdict lockFile(const std::string& path, int flags, int* fd)
{
    static const char* const folders[] = {"/var/lock/", "/run/lock/", "/var/spool/lock/",
                                          "/var/spool/uucp/"};
    for (const char* folder : folders) {
        const std::string name = path.substr(std::min(path.size(), std::strlen(folder)));
        if (!startsWith(path, folder) || !startsWith(name, "LCK..") ||
            name.find('/') != std::string::npos)
            continue;
        const std::string directory = lockDirectory();
        *fd = -1;
        errno = ENOENT; /* hidden, but not a port: not among the refused opens */
        if (!directory.empty())
            *fd = real::openat(AT_FDCWD, (directory + "/" + name).c_str(), flags, 0644);
        return interpose::Verdict::CLAIMED;
    }
    return interpose::Verdict::PASS;
}

// /proc/consoles: the consoles the test set, none by default.
interpose::Verdict consolesFile(int* fd)
{
    const std::string text = consolesText();
    *fd = memfd_create("consoles", MFD_CLOEXEC);
    if (*fd >= 0 &&
        (real::write(*fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
         lseek(*fd, 0, SEEK_SET) != 0)) {
        real::close(*fd);
        *fd = -1;
        errno = EIO;
    }
    return interpose::Verdict::CLAIMED;
}

interpose::Verdict lineOpen(const std::string& path, int flags, int* fd)
{
    if (startsWith(path, "/sys/"))
        return latencyAttribute(path, flags, fd);
    if (path == "/proc/consoles")
        return consolesFile(fd);
    const interpose::Verdict lock = lockFile(path, flags, fd);
    if (lock != interpose::Verdict::PASS)
        return lock;
    if (std::shared_ptr<Device> device = deviceForPath(path)) {
        *fd = device->hostOpen(flags);
        if (*fd >= 0)
            interpose::claim(*fd, family, device);
        return interpose::Verdict::CLAIMED;
    }
    return serialName(path) ? interpose::Verdict::HIDDEN : interpose::Verdict::PASS;
}

// A descriptor of a linked line that another process opened (wine's server
// opens ports for its clients and passes the descriptor over): taken over
// as if the host had opened it here.
bool lineAdopt(int fd)
{
    std::shared_ptr<Device> device = deviceForDescriptor(fd);
    if (!device)
        return false;
    device->hostAdopt(fd);
    interpose::claim(fd, family, device);
    return true;
}

// Enrolled at load: real serial devices are hidden from the start.
__attribute__((constructor)) void enrolAtLoad()
{
    interposerLinked();
}

} // namespace

void interposerLinked()
{
    interpose::enrol(family);
}

} // namespace vserial

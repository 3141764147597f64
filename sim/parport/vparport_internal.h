/* Inside the virtual kernel parallel-port devices: what the libc hooks ask
 * of the device model. Every function takes the model's lock itself. */
#ifndef QX5_VPARPORT_INTERNAL_H
#define QX5_VPARPORT_INTERNAL_H

#include <sys/types.h>

#include <string>

#include "interpose.h"

namespace vparport {

enum class PathKind {
    OTHER,   // not ours: passes on to libc
    DEVICE,  // a configured /dev/parportN
    LISTING, // a configured /proc/sys/dev/parport/parportN/base-addr
    ACTIVE,  // ... and its devices/active: the client that holds the port, or "none"
    HIDDEN,  // any other parallel-port name, and /dev/port
};

/* What `path` (absolute, normalised) names; `number` the device's number. */
PathKind classify(const std::string& path, int& number);

/* Opens device `number` as the kernel would; the descriptor, or -1 with errno. */
int openDevice(int number, int flags);
/* The base-addr text of device `number` in a fresh memory file; -1 when the
 * device has no listing (ENOENT). */
int openListing(int number, int flags);
/* The devices/active text of device `number`, likewise. */
int openActive(int number, int flags);
/* Forgets a virtual device's descriptor, closing it when `closeIt`. */
void closeDevice(int fd, bool closeIt);
/* A ppdev request on a virtual device's descriptor; like ioctl's result. */
int deviceIoctl(int fd, unsigned long request, void* arg);

void noteHidden(const std::string& path);
int standInIoperm(unsigned long from, unsigned long count, int on);

namespace real = ::interpose::real;

} // namespace vparport

#endif

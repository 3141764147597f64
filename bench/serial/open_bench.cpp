/* How long opening and scanning take where a remote is hard to reach, on
 * virtual remotes paced at 38400 baud 8N2, each beside the figure README.md
 * states for it (the ratio of the two): a port with nothing on it, a scan
 * past three ports whose remotes answer every probe 600 ms late, a scan past
 * three idle ports, and the open after a session whose host was killed with
 * its remote awake (the remote's monitor taking the probes for a request's
 * rest). Not a test. */
#include "qx5_remote.h"
#include "serial_state.h"
#include "vserial.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <typename F>
double timed(F run)
{
    const double start = now();
    run();
    return now() - start;
}

void report(const char* what, double seconds, double stated)
{
    printf("  %-52s %7.3f s  stated %6.2f s  ratio %5.3f\n", what, seconds, stated,
           seconds / stated);
}

vserial::DeviceConfig command(int wake)
{
    vserial::DeviceConfig c;
    c.kind = vserial::Kind::Command;
    c.pacing = true;
    c.wake = wake;
    c.identity = 'M';
    c.memSize = 2048;
    return c;
}

vserial::Device* add(const char* path, const vserial::DeviceConfig& config)
{
    std::string error;
    vserial::Device* d = vserial::addDevice(path, config, &error);
    if (d == nullptr)
        fprintf(stderr, "%s: %s\n", path, error.c_str());
    return d;
}

void fresh()
{
    if (hSerial != -1)
        closeRemote();
    vserial::removeAll();
    qx52ResetState();
}

} // namespace

int main()
{
    /* README: nothing answering, about 3 s */
    fresh();
    add("/dev/ttyUSB0", vserial::DeviceConfig{});
    report("openRemote(name), nothing answering", timed([] { openRemote("/dev/ttyUSB0"); }), 3.0);

    /* README: about 1.5 s a late port, then the remote (qx52Connect: 1.1 s) */
    fresh();
    vserial::Faults late;
    late.delay = vserial::Trigger::always();
    late.delayMs = 600;
    for (const char* path : {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"})
        vserial::setFaults(add(path, command(2)), late);
    add("/dev/ttyUSB0", command(3));
    report("scan past three late ports to a remote", timed([] { openRemote(nullptr); }),
           3 * 1.5 + 1.1);

    /* README: about 3 s an idle port */
    fresh();
    for (const char* path : {"/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"})
        add(path, vserial::DeviceConfig{});
    add("/dev/ttyUSB0", command(3));
    report("scan past three idle ports to a remote", timed([] { openRemote(nullptr); }),
           3 * 3.0 + 1.1);

    /* README: the open as usual (qx51Connect: 1.2 s) and 0.5 s more */
    fresh();
    vserial::DeviceConfig patient = command(4);
    patient.patientRequests = true;
    add("/dev/ttyS2", patient);
    openRemote("/dev/ttyS2");
    close(hSerial); /* the host killed: the kernel closes the port, nothing reset */
    qx52ResetState();
    report("openRemote(name) after a killed session", timed([] { openRemote("/dev/ttyS2"); }),
           1.2 + 0.5);
    fresh();
    return 0;
}

/* The receive latency of the port's driver. USB serial adapters hold the
 * bytes they receive until a USB packet is full or their latency timer runs
 * out (16 ms unless told otherwise), which stretches every short reply; the
 * driver can be asked for its shortest latency while the library holds the
 * port. One file per platform (latency_linux.cpp, latency_macos.cpp).
 * Both calls are best effort and silent, keep errno, and change nothing on
 * the wire: a driver without the setting leaves the line as it was. */
#ifndef QX52_LATENCY_H
#define QX52_LATENCY_H

/* At open: asks the driver of `fd` for low latency and records in
 * latencyChanged whether something must be put back. */
void qx52LowLatencyOn(int fd);

/* At every close: puts back what qx52LowLatencyOn changed, if anything,
 * and clears latencyChanged (also when the device has gone). */
void qx52LowLatencyRestore(int fd);

/* When the port is forgotten without a close of its own (its device gone,
 * its descriptor no longer the port's): nothing is put back, and whatever
 * the library kept about the change (Linux: its record) is let go. Clears
 * latencyChanged. */
void qx52LowLatencyForget();

#endif

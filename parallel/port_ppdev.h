/* The kernel's parallel-port device (/dev/parportN, the ppdev driver) as a
 * second way to a port's data and status register, for a process that
 * ioperm refuses. Part of the Linux back end of the port-access seam. */
#ifndef QX5_PORT_PPDEV_H
#define QX5_PORT_PPDEV_H

/* Finds the device whose base address the kernel lists as `base` and
 * grants the port through it; nothing is opened or claimed yet. True when
 * such a device is listed (a grant already made is made afresh, which
 * forgets a failed access); false with nothing granted. */
bool ppdev_grant(int base);
/* Whether `port` is a register of a port granted through the device. */
bool ppdev_serves(int port);
/* Opens the granted device at `base` and claims its port for one call,
 * giving up after CLAIM_TIMEOUT_MS when another client holds it; nested
 * calls share the outermost claim. False, with nothing open, when the port
 * cannot be claimed or an access failed since the grant. */
bool ppdev_claim(int base);
/* Ends the claim of the outermost ppdev_claim: the device is closed, which
 * releases the port. */
void ppdev_unclaim(int base);
/* The status register (base + 1) of the claimed device, through PPRSTATUS.
 * A read of any other register, a failed one, or one outside a claim reads
 * 0: the bus data line high, as on an empty bus. */
int ppdev_inportb(int port);
/* The data register (base) of the claimed device, through PPWDATA; writes
 * to other registers, or outside a claim, are refused. */
void ppdev_outportb(int port, int value);
/* Whether an access to the device at `base` failed or was refused since it
 * was granted; once one has, the interface is switched off (when the device
 * still takes a write) and the port is not claimed again until a new grant. */
bool ppdev_faulted(int base);
/* Forgets the grant at `base` (closing the device, were a claim still
 * held). */
void ppdev_release(int base);

#endif

/* The kernel's parallel-port device (/dev/parportN, the ppdev driver) as a
 * second way to a port's data and status register, for a process that
 * ioperm refuses. Part of the Linux back end of the port-access seam. */
#ifndef QX5_PORT_PPDEV_H
#define QX5_PORT_PPDEV_H

/* Finds the device whose base address is `base`, opens it and claims the
 * port, giving up after CLAIM_TIMEOUT_MS when another client holds it.
 * True when the port at `base` is claimed (also when it already was; a
 * claim on which an access failed is released and made afresh); false with
 * nothing held. */
bool ppdev_claim(int base);
/* Whether `port` is a register of a claimed device. */
bool ppdev_serves(int port);
/* The status register (base + 1) of a claimed device, through PPRSTATUS. A
 * read of any other register, or a failed one, reads 0: the bus data line
 * high, as on an empty bus. */
int ppdev_inportb(int port);
/* The data register (base) of a claimed device, through PPWDATA; writes to
 * other registers are refused. */
void ppdev_outportb(int port, int value);
/* Whether an access to the device at `base` failed or was refused since it
 * was claimed; once one has, the interface is switched off (when the device
 * still takes a write) and no further access is tried. */
bool ppdev_faulted(int base);
/* Releases the claim at `base` (PPRELEASE) and closes the device. */
void ppdev_release(int base);

#endif

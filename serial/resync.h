/* The resynchronising read's numbers, shared by both protocols and the
 * out-of-step recovery (recovery.cpp): its count stays below the memory
 * access's read chunk, so it differs from every chunk but a transfer's
 * last one. */
#ifndef QX52_RESYNC_H
#define QX52_RESYNC_H

enum {
    QX52_READ_CHUNK = 128,       /* bytes per block read of a transfer */
    QX52_RESYNC_COUNT_MAX = 127, /* the largest resynchronising read */
};
static_assert(QX52_RESYNC_COUNT_MAX < QX52_READ_CHUNK, "a resync read is shorter than a chunk");

/* A remote answers within this long (a packet remote's first reply of the
 * discovery may take it): the reply to a resynchronising read is waited
 * for as long. */
const double QX52_RESYNC_TIMEOUT_SECONDS = 5.0;

#endif

/* What the call lock needs of a platform: one statically initialised mutex
 * (the guard) and one condition variable waited on under it. */
#ifndef QX5_LOCK_PLATFORM_H
#define QX5_LOCK_PLATFORM_H

void qx5GuardAcquire();
void qx5GuardRelease();
void qx5GuardWait(); /* releases the guard while it waits, holds it again after */
void qx5GuardWakeAll();

#endif

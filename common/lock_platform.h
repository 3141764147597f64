/* What the call lock needs of a platform: one statically initialised mutex
 * (the guard) and one condition variable waited on under it; the thread's
 * cancellation held off for the length of a call; and, where processes
 * fork, a guard that a forked child gets back free. */
#ifndef QX5_LOCK_PLATFORM_H
#define QX5_LOCK_PLATFORM_H

void qx5GuardAcquire();
void qx5GuardRelease();
void qx5GuardWait(); /* releases the guard while it waits, holds it again after */
void qx5GuardWakeAll();

/* Holds off the calling thread's cancellation (no cancellation point inside
 * a call, so a cancel never leaves the guard, the port or a half-done
 * exchange behind); the result goes back to qx5CancelRestore, which lets a
 * pending cancel act at the caller's next cancellation point. */
int qx5CancelHold();
void qx5CancelRestore(int held);

/* A pause of about a millisecond, for a wait that nobody wakes. */
void qx5PauseBriefly();

/* Called once, before the first ticket is drawn: from then on a fork()
 * waits for the guard, and the child starts with the guard free and
 * qx5CallLockForked() run. */
void qx5GuardWatchForks();

/* Called before fork handlers are registered: keeps the library loaded
 * where the system would keep its handlers after an unload. */
void qx5KeepLoadedForForks();

/* In a forked child: the calls of the parent's other threads do not exist
 * here, so their tickets are dropped and the lock is free. */
void qx5CallLockForked();

#endif

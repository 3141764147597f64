/* One caller at a time in each library. Every exported entry point, plain
 * and JNI, holds its library's call lock for the whole call, so two host
 * threads can never interleave on the one port and the module state. The
 * lock is first come, first served: a call that waits is let in as soon as
 * the calls queued before it have returned. It is recursive on the thread
 * that holds it, so a JNI entry point may call the plain function it wraps.
 * No call is a cancellation point: a thread's cancellation is held off
 * while it waits for the lock and while it holds it, and a cancel sent
 * meanwhile acts at the thread's next cancellation point after the call.
 * A child forked while other threads were inside calls finds the lock free.
 * Each shared library links its own copy (hidden symbols). */
#ifndef QX5_LOCK_H
#define QX5_LOCK_H

void qx5CallLock();
void qx5CallUnlock();

/* For the library's unload (a destructor at dlclose or exit, DllMain at
 * FreeLibrary): runs `closing` as a call, in its turn after every call
 * already made or waiting, then, still holding the lock, waits until each
 * of those calls has left the library's code (not only let the lock go),
 * so that the unload that follows cannot unmap the code a caller is still
 * returning through. Calls made after it wait for it, as for any call. */
void qx5LastCall(void (*closing)());

/* Callers that hold the lock or wait for it (0 when it is free). */
unsigned long qx5CallQueueLength();

/* Holds the call lock for the rest of the scope. */
class Qx5CallGuard {
  public:
    Qx5CallGuard()
    {
        qx5CallLock();
    }
    ~Qx5CallGuard()
    {
        qx5CallUnlock();
    }
    Qx5CallGuard(const Qx5CallGuard&) = delete;
    Qx5CallGuard& operator=(const Qx5CallGuard&) = delete;
};

/* First statement of every exported entry point. */
#define QX5_ONE_CALLER_AT_A_TIME Qx5CallGuard qx5CallGuard

#endif

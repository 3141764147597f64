/* The call lock's guard on POSIX threads. A fork() taken while another
 * thread is inside a call leaves the child without that thread: the guard
 * is held across the fork and made new in the child, and the child's lock
 * drops the tickets of threads it does not have. */
#include "lock_platform.h"

#include <pthread.h>
#include <time.h>

namespace {

pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t turnChanged = PTHREAD_COND_INITIALIZER;
pthread_once_t forksWatched = PTHREAD_ONCE_INIT;

void beforeFork()
{
    pthread_mutex_lock(&guard);
}

void afterForkInParent()
{
    pthread_mutex_unlock(&guard);
}

/* The waiters counted in the condition variable live on in the parent only:
 * both are made new rather than unlocked or woken. */
void afterForkInChild()
{
    pthread_mutex_init(&guard, nullptr);
    pthread_cond_init(&turnChanged, nullptr);
    qx5CallLockForked();
}

void watchForks()
{
    qx5KeepLoadedForForks();
    pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
}

} // namespace

void qx5GuardAcquire()
{
    pthread_mutex_lock(&guard);
}

void qx5GuardRelease()
{
    pthread_mutex_unlock(&guard);
}

void qx5GuardWait()
{
    pthread_cond_wait(&turnChanged, &guard);
}

void qx5GuardWakeAll()
{
    pthread_cond_broadcast(&turnChanged);
}

void qx5PauseBriefly()
{
    const struct timespec millisecond = {0, 1000000};
    nanosleep(&millisecond, nullptr);
}

int qx5CancelHold()
{
    int previous = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    return previous;
}

void qx5CancelRestore(int held)
{
    int ignored;
    pthread_setcancelstate(held, &ignored);
}

void qx5GuardWatchForks()
{
    pthread_once(&forksWatched, watchForks);
}

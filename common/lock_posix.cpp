/* The call lock's guard on POSIX threads. */
#include "lock_platform.h"

#include <pthread.h>

namespace {

pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t turnChanged = PTHREAD_COND_INITIALIZER;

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

/* The call lock on POSIX threads: a ticket lock under a mutex and a
 * condition variable, so waiters enter in the order they arrived. */
#include "qx5_lock.h"

#include <pthread.h>

namespace {

pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t turnChanged = PTHREAD_COND_INITIALIZER;
unsigned long nextTicket = 0; /* under guard */
unsigned long nowServing = 0; /* under guard */
thread_local int depth = 0;   /* calls this thread holds the lock for */

} // namespace

void qx5CallLock()
{
    if (depth++ > 0)
        return;
    pthread_mutex_lock(&guard);
    const unsigned long ticket = nextTicket++;
    while (ticket != nowServing)
        pthread_cond_wait(&turnChanged, &guard);
    pthread_mutex_unlock(&guard);
}

void qx5CallUnlock()
{
    if (--depth > 0)
        return;
    pthread_mutex_lock(&guard);
    ++nowServing;
    pthread_cond_broadcast(&turnChanged);
    pthread_mutex_unlock(&guard);
}

unsigned long qx5CallQueueLength()
{
    pthread_mutex_lock(&guard);
    const unsigned long n = nextTicket - nowServing;
    pthread_mutex_unlock(&guard);
    return n;
}

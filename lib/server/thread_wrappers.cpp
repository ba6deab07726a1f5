// POSIX-threads wrappers that end the process when the call fails; see
// srvruntime.h. A failure here means a broken lock or condition, after which
// no server state can be trusted.
#include <pthread.h>

#include <cstdlib>

#include "server/srvruntime.h"

int THREAD_COND_WAIT(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  if (pthread_cond_wait(cond, mutex) != 0) abort();
  return 0;
}

int THREAD_COND_SIGNAL(pthread_cond_t* cond) {
  if (pthread_cond_signal(cond) != 0) abort();
  return 0;
}

int THREAD_COND_BROADCAST(pthread_cond_t* cond) {
  if (pthread_cond_broadcast(cond) != 0) abort();
  return 0;
}

int THREAD_MUTEX_DESTROY(pthread_mutex_t* mutex) {
  if (pthread_mutex_destroy(mutex) != 0) abort();
  return 0;
}

int THREAD_COND_DESTROY(pthread_cond_t* cond) {
  if (pthread_cond_destroy(cond) != 0) abort();
  return 0;
}

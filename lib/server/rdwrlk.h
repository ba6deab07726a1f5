// The reader/writer lock of the server-side code: many readers or one
// writer, writers preferred over newly arriving readers, readers released by
// a write unlock all passing before the next writer, a record of the thread
// that holds the write lock (only it may release it), non-blocking forms and
// an upgrade from the only read lock to the write lock.
//
// The lock is a plain record embedded in its owner (or allocated by
// Erdwrlk_init and owned by the caller, never freed here). Its mutex guards
// every field; waits and wake-ups end the process when the threads layer
// fails. The lock is not recursive and does not record read holders.
#pragma once

#include <pthread.h>

#include <cstdint>

struct rdwrlk {
  int32_t readers;           // threads holding the read lock
  int32_t readers_waiting;   // threads in rdwrlk_rlock not yet holding it
  int32_t readers_admitted;  // readers woken by the last write unlock, not yet in
  int32_t writer;            // 1 while a thread holds the write lock
  int32_t writers_waiting;   // threads in rdwrlk_wlock not yet holding it
  pthread_mutex_t mutex;
  pthread_cond_t readers_cond;
  pthread_cond_t writers_cond;
  pthread_t owner;           // the write holder; zero bytes when none
};
static_assert(sizeof(pthread_t) == 8);

// A lock ready for use without rdwrlk_init, for locks of static storage that
// must never be initialised again while the process runs.
#define RDWRLK_INITIALIZER \
  {0, 0, 0, 0, 0, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, 0}

// Zeroes the counters and initialises the mutex and conditions; attributes
// are ignored (callers pass null); the owner is not touched. Returns 0.
int rdwrlk_init(rdwrlk* lock, const void* attributes);
// Destroys the mutex and both conditions. Returns 0.
int rdwrlk_destroy(rdwrlk* lock);
int rdwrlk_rlock(rdwrlk* lock);
// 0 when taken, -1 when a writer holds or waits.
int rdwrlk_tryrlock(rdwrlk* lock);
// 0, or -1 when no read lock is held.
int rdwrlk_runlock(rdwrlk* lock);
int rdwrlk_wlock(rdwrlk* lock);
// 0 when taken, -1 otherwise (held, readers, writers waiting, admitted readers).
int rdwrlk_trywlock(rdwrlk* lock);
// 1 when the only read lock became the caller's write lock, else 0 (nothing
// changed; never waits, never wakes anyone).
int rdwrlk_tryupgrade(rdwrlk* lock);
// 0, or -1 when no writer holds the lock or the caller is not its owner.
int rdwrlk_wunlock(rdwrlk* lock);

// The owner field as another thread may read it while the lock changes hands.
pthread_t rdwrlk_owner(const rdwrlk* lock);
// True when the calling thread holds the write lock.
#define RDWRLK_MYWLOCK(lock) (pthread_equal(rdwrlk_owner(lock), pthread_self()) != 0)

// An allocated, initialised lock (alignment 8, source "rdwrlk"); a failure
// ends the process ("Erdwrlk_init malloc", "Erdwrlk_init lock rdwrlk_init").
rdwrlk* Erdwrlk_init();
// Forward unchanged to rdwrlk_rlock, rdwrlk_runlock, rdwrlk_wlock, rdwrlk_wunlock.
int Erdwrlk_rlock(rdwrlk* lock);
int Erdwrlk_runlock(rdwrlk* lock);
int Erdwrlk_wlock(rdwrlk* lock);
int Erdwrlk_wunlock(rdwrlk* lock);

// Reader/writer lock; see rdwrlk.h.
#include "server/rdwrlk.h"

#include <cstdlib>
#include <cstring>

#include "common/base/alloc.h"
#include "common/base/log.h"
#include "server/srvruntime.h"

namespace {

// Value-initialised thread id that rdwrlk_wunlock stores to mark the lock as having no writing
// owner.
const pthread_t kNoOwner{};

// A release store, so that rdwrlk_owner can read the owner from any thread without taking the
// mutex.
void set_owner(rdwrlk* lock, pthread_t owner) {
  __atomic_store(&lock->owner, &owner, __ATOMIC_RELEASE);
}

}  // namespace

pthread_t rdwrlk_owner(const rdwrlk* lock) {
  pthread_t owner;
  __atomic_load(&lock->owner, &owner, __ATOMIC_ACQUIRE);
  return owner;
}

// The second argument is ignored; the counters start at 0 and the mutex and conditions are given
// their static initialisers.
int rdwrlk_init(rdwrlk* lock, const void*) {
  lock->readers = 0;
  lock->readers_waiting = 0;
  lock->readers_admitted = 0;
  lock->writer = 0;
  lock->writers_waiting = 0;
  lock->mutex = PTHREAD_MUTEX_INITIALIZER;
  lock->readers_cond = PTHREAD_COND_INITIALIZER;
  lock->writers_cond = PTHREAD_COND_INITIALIZER;
  return 0;
}

int rdwrlk_destroy(rdwrlk* lock) {
  THREAD_MUTEX_DESTROY(&lock->mutex);
  THREAD_COND_DESTROY(&lock->readers_cond);
  THREAD_COND_DESTROY(&lock->writers_cond);
  return 0;
}

// A reader arriving while writers wait waits once on readers_cond, then waits while a writer holds
// the lock. Entering also uses up one of the places rdwrlk_wunlock handed out in readers_admitted.
int rdwrlk_rlock(rdwrlk* lock) {
  mutex_lock(&lock->mutex);
  ++lock->readers_waiting;
  // Queue once behind writers already waiting, then wait out a holder.
  if (lock->writers_waiting > 0) THREAD_COND_WAIT(&lock->readers_cond, &lock->mutex);
  while (lock->writer) THREAD_COND_WAIT(&lock->readers_cond, &lock->mutex);
  ++lock->readers;
  --lock->readers_waiting;
  if (lock->readers_admitted > 0) --lock->readers_admitted;
  mutex_unlock(&lock->mutex);
  return 0;
}

// Returns -1, not waiting, while a writer holds or waits; 0 with one more reader otherwise.
int rdwrlk_tryrlock(rdwrlk* lock) {
  int rc = -1;
  mutex_lock(&lock->mutex);
  if (!lock->writer && lock->writers_waiting == 0) {
    ++lock->readers;
    rc = 0;
  }
  mutex_unlock(&lock->mutex);
  return rc;
}

// Returns -1 when no reader holds the lock. Only the last reader wakes a writer, and only once
// every admitted reader has entered.
int rdwrlk_runlock(rdwrlk* lock) {
  mutex_lock(&lock->mutex);
  if (lock->readers == 0) {
    mutex_unlock(&lock->mutex);
    return -1;
  }
  const bool last = lock->readers == 1;
  --lock->readers;
  if (last && lock->readers_admitted == 0 && lock->writers_waiting > 0)
    THREAD_COND_SIGNAL(&lock->writers_cond);
  mutex_unlock(&lock->mutex);
  return 0;
}

// A writer that finds another already waiting waits once before checking. It then waits until no
// writer, no reader and no admitted-but-not-entered reader remains.
int rdwrlk_wlock(rdwrlk* lock) {
  mutex_lock(&lock->mutex);
  ++lock->writers_waiting;
  if (lock->writers_waiting > 1) THREAD_COND_WAIT(&lock->writers_cond, &lock->mutex);
  while (lock->writer || lock->readers > 0 || lock->readers_admitted > 0)
    THREAD_COND_WAIT(&lock->writers_cond, &lock->mutex);
  lock->writer = 1;
  set_owner(lock, pthread_self());
  --lock->writers_waiting;
  mutex_unlock(&lock->mutex);
  return 0;
}

int rdwrlk_trywlock(rdwrlk* lock) {
  int rc = -1;
  mutex_lock(&lock->mutex);
  if (!lock->writer && lock->readers == 0 && lock->writers_waiting == 0 &&
      lock->readers_admitted == 0) {
    lock->writer = 1;
    set_owner(lock, pthread_self());
    rc = 0;
  }
  mutex_unlock(&lock->mutex);
  return rc;
}

// Returns 1 with the caller turned into the writer when it is the only reader and no writer holds.
// Returns 0 otherwise, and the read hold is kept.
int rdwrlk_tryupgrade(rdwrlk* lock) {
  int rc = 0;
  mutex_lock(&lock->mutex);
  if (lock->readers == 1 && !lock->writer) {
    lock->readers = 0;
    lock->writer = 1;
    set_owner(lock, pthread_self());
    rc = 1;
  }
  mutex_unlock(&lock->mutex);
  return rc;
}

// Returns -1 unless the calling thread is the writer. Example: three readers waiting get
// readers_admitted = 3. A writer in rdwrlk_wlock keeps waiting until all three have entered and
// left.
int rdwrlk_wunlock(rdwrlk* lock) {
  mutex_lock(&lock->mutex);
  if (!lock->writer || !pthread_equal(rdwrlk_owner(lock), pthread_self())) {
    mutex_unlock(&lock->mutex);
    return -1;
  }
  lock->writer = 0;
  set_owner(lock, kNoOwner);
  if (lock->readers_waiting > 0) {
    // Every waiting reader passes before the next writer.
    lock->readers_admitted = lock->readers_waiting;
    THREAD_COND_BROADCAST(&lock->readers_cond);
  } else if (lock->writers_waiting > 0) {
    THREAD_COND_SIGNAL(&lock->writers_cond);
  }
  mutex_unlock(&lock->mutex);
  return 0;
}

// Never returns null: a failed allocation or init aborts the process.
rdwrlk* Erdwrlk_init() {
  auto* lock = static_cast<rdwrlk*>(XR_ALLOC_AT("rdwrlk", sizeof(rdwrlk)));
  if (!lock) {
    assert_fail("", "Erdwrlk_init malloc", 1, XR_SOURCE_NAME, __LINE__);
    abort();
  }
  memset(static_cast<void*>(lock), 0, sizeof *lock);
  if (rdwrlk_init(lock, nullptr) != 0) {
    assert_fail("", "Erdwrlk_init lock rdwrlk_init", 1, XR_SOURCE_NAME, __LINE__);
    abort();
  }
  return lock;
}

int Erdwrlk_rlock(rdwrlk* lock) { return rdwrlk_rlock(lock); }
int Erdwrlk_runlock(rdwrlk* lock) { return rdwrlk_runlock(lock); }
int Erdwrlk_wlock(rdwrlk* lock) { return rdwrlk_wlock(lock); }
int Erdwrlk_wunlock(rdwrlk* lock) { return rdwrlk_wunlock(lock); }

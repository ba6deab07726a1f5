// The descriptor slots in use: a descriptor is taken out of its slot and
// freed only once no PioIO call uses it; see pio_private.h.
//
// The slot lock guards the slots, the open count as the slots change, and
// each descriptor's users and retiring fields. The start-up thread alone
// fills and empties slots; any thread may hold a descriptor.
#include <pthread.h>

#include "common/base/log.h"
#include "server/pio_private.h"
#include "server/srvruntime.h"

namespace {

pthread_mutex_t g_slot_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_slot_cond = PTHREAD_COND_INITIALIZER;

}  // namespace

pio_desc_t* pio_desc_hold(int pio_fd) {
  mutex_lock(&g_slot_lock);
  while (pio_descs[pio_fd] && pio_descs[pio_fd]->retiring)
    THREAD_COND_WAIT(&g_slot_cond, &g_slot_lock);
  pio_desc_t* desc = pio_descs[pio_fd];
  if (desc) ++desc->users;
  mutex_unlock(&g_slot_lock);
  return desc;
}

void pio_desc_release(pio_desc_t* desc) {
  mutex_lock(&g_slot_lock);
  if (--desc->users == 0 && desc->retiring) THREAD_COND_BROADCAST(&g_slot_cond);
  mutex_unlock(&g_slot_lock);
}

void pio_desc_retire(int pio_fd) {
  mutex_lock(&g_slot_lock);
  if (pio_desc_t* desc = pio_descs[pio_fd]) {
    desc->retiring = 1;
    while (desc->users > 0) THREAD_COND_WAIT(&g_slot_cond, &g_slot_lock);
  }
  mutex_unlock(&g_slot_lock);
}

void pio_desc_install(int pio_fd, pio_desc_t* desc) {
  mutex_lock(&g_slot_lock);
  pio_desc_t* old = pio_descs[pio_fd];
  pio_descs[pio_fd] = desc;
  pio_open_count += (desc ? 1 : 0) - (old ? 1 : 0);
  THREAD_COND_BROADCAST(&g_slot_cond);
  mutex_unlock(&g_slot_lock);
  pio_desc_free(old);
}

// The client configuration program's adapter helpers; see fsmreq.h.
#include <pthread.h>

#include <cstring>

#include "common/net/adapters.h"
#include "common/proto/fsmreq.h"
#include "common/base/log.h"

int get_local_adapters(adapter_info_t* record) {
  mutex_lock(&adapter_cache_lock);
  adapters_get(nullptr, nullptr, record);
  mutex_unlock(&adapter_cache_lock);
  return record->count == 0 ? -1 : 0;
}

void format_dashed_id(const char source[16], char target[32]) {
  memset(target, 0, 32);
  int j = 0;
  for (int i = 0; i < 16; ++i) {
    target[j++] = source[i];
    if (i % 2 == 1 && i < 10) target[j++] = '-';
  }
  // 21 characters at most: the last byte stays zero.
}

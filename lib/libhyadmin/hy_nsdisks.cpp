// The name server's disk list and proxy connections.
//
// The disk list is read in pages into a working array of the allocation
// hook (source tag "fsmpm"), given back before the call returns; the proxy
// connections are collected into an array of the runtime's allocator that
// the caller frees with HYAdmin_NSFreeProxyConnections. Each request holds
// the slot's mutex for itself alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/alloc.h"
#include "common/proto/nsdisk.h"
#include "common/proto/nsreq.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"

namespace {

// Most records one page asks for: a reply of 8192 bytes cannot hold more.
constexpr int kMaxDiskPage = 256;
// Restarts of the proxy-connection list after "list changed", so a name
// server that keeps changing it cannot hold the caller for ever.
constexpr int kMaxProxyRestarts = 100;

}  // namespace

extern "C" int HYAdmin_NSRefreshDisks(int handle) {
  if (!admin_lib_initialised()) return -1;
  AdminSlotGuard guard(handle, TYPE_NSCON);
  if (!guard) return -1;
  char text[ADMIN_TEXT_SIZE];
  uint64_t started = admin_now_us();
  if (FsmGetDisks(guard.socket(), 0, 0, 1, nullptr, nullptr, text, sizeof text) < 0) {
    admin_slot_after_failure(guard.slot(), started);
    return -1;
  }
  return 0;
}

extern "C" int HYAdmin_NSGetDisks(int handle, int first, int count, DiskInfo* out, int* got,
                                  int* generation, char* err) {
  char scratch[ADMIN_TEXT_SIZE];
  if (!err) err = scratch;
  if (!got) return -1;
  if (!out || count < 1 || !admin_lib_initialised()) return -1;
  int page = count < kMaxDiskPage ? count : kMaxDiskPage;
  auto* work = static_cast<ns_disk_t*>(XR_ALLOC_AT("fsmpm", sizeof(ns_disk_t) * size_t(page)));
  if (!work) return -1;
  memset(out, 0, sizeof(DiskInfo) * size_t(count));
  int rc;
  {
    AdminSlotGuard guard(handle, TYPE_NSCON);
    if (!guard) {
      rc = -1;
    } else {
      uint64_t started = admin_now_us();
      rc = FsmGetDisks(guard.socket(), first, page, 0, work, generation, err, ADMIN_TEXT_SIZE);
      if (rc == -1) admin_slot_after_failure(guard.slot(), started);
    }
  }
  if (rc > 0)
    for (int i = 0; i < rc; ++i) admin_fill_disk_info(&work[i], &out[i]);
  xr_free(work, "fsmpm", __LINE__);
  if (rc == -2) return ADMIN_LIST_CHANGED;
  if (rc < 0) return -1;
  if (rc == 0) return ADMIN_END_OF_LIST;
  *got = rc;
  return 0;
}

extern "C" int HYAdmin_NSGetDisk(int handle, int index, DiskInfo* out, char* err) {
  int got = 0;
  return HYAdmin_NSGetDisks(handle, index, 1, out, &got, nullptr, err);
}

extern "C" int HYAdmin_NSGetProxyConnections(int handle, ProxyConnection** list) {
  if (!list) return -1;
  *list = nullptr;
  if (!admin_lib_initialised() || admin_handle_type(handle) != TYPE_NSCON) return -1;
  ProxyConnection* array = nullptr;
  int count = 0, capacity = 0;
  int restarts = 0;
  bool failed = false;
  pm_msg_t msg;
  memset(&msg, 0, sizeof msg);
  char text[ADMIN_TEXT_SIZE] = "";
  for (;;) {
    int rc;
    {
      AdminSlotGuard guard(handle, TYPE_NSCON);
      if (!guard) {
        snprintf(text, sizeof text, "not connected");
        failed = true;
        break;
      }
      uint64_t started = admin_now_us();
      rc = FsmGetProxyConnections(guard.socket(), count, &msg, text, sizeof text);
      if (rc < 0) admin_slot_after_failure(guard.slot(), started);
    }
    if (rc == 0) {
      // Room grows twice over when it runs out, so a list of n entries is
      // copied O(n) bytes in all, not once per entry.
      if (count == capacity) {
        const int wanted = capacity < 16 ? 16 : capacity * 2;
        auto* grown = static_cast<ProxyConnection*>(
            realloc(array, sizeof(ProxyConnection) * size_t(wanted)));
        if (!grown) {
          failed = true;
          break;
        }
        array = grown;
        capacity = wanted;
      }
      admin_fill_proxy_connection(&msg, &array[count]);
      ++count;
    } else if (rc == 1) {
      // The list changed: start again from the first entry.
      free(array);
      array = nullptr;
      count = 0;
      capacity = 0;
      memset(&msg, 0, sizeof msg);
      if (++restarts > kMaxProxyRestarts) {
        failed = true;
        break;
      }
    } else if (rc == 2) {
      break;
    } else {
      failed = true;
      break;
    }
  }
  if (failed) {
    // A list read in part, or out of step with its replies, is no list.
    admin_trace("HYAdmin_NSGetProxyConnections: %s\n", text);
    free(array);
    *list = nullptr;
    return -1;
  }
  *list = array;
  return count;
}

extern "C" void HYAdmin_NSFreeProxyConnections(ProxyConnection* list) { free(list); }

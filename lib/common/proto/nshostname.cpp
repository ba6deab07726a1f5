// The host-name cache of FsmHostName; see nsreq.h.
//
// A process-wide list of entries, newest first, one per address ever asked
// for; entries come from the allocation hook and are never released (but by
// the test reset). g_cache_lock guards the list and every entry's name and
// time; it is never held during a request.
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

#include "common/base/alloc.h"
#include "common/proto/nsreq.h"
#include "common/proto/nsreq_impl.h"
#include "common/proto/pmap.h"
#include "common/base/timing.h"
#include "winsim/fork_hooks.h"

namespace {

constexpr uint64_t kMaxAgeUs = 300000000;  // 300 s

struct host_name_entry_t {
  host_name_entry_t* next;
  peer_addr_t address;
  char name[256];  // at most 255 characters; empty until a lookup filled it
  uint64_t created;
};

std::mutex g_cache_lock;
host_name_entry_t* g_cache = nullptr;

// A child forked while another thread held the lock makes it anew and starts
// an empty cache (the parent's entries are left, never released).
void fork_child() {
  new (&g_cache_lock) std::mutex;
  g_cache = nullptr;
}

winsim::ForkChildHandler g_fork_handler(winsim::FORK_HOST_NAMES, fork_child);

}  // namespace

char* FsmHostName(const peer_addr_t* address, const peer_addr_t* name_server, char* name,
                  int size) {
  if (!address) {
    ns_clear(name, size);
    return name;
  }
  host_name_entry_t* entry = nullptr;
  uint64_t now = 0;
  {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    now = usec_clock();
    for (host_name_entry_t* e = g_cache; e; e = e->next) {
      if (memcmp(e->address.bytes, address->bytes, 16) != 0) continue;
      entry = e;
      uint64_t age = now >= e->created ? now - e->created : 0;
      // An entry another thread has not filled yet is asked for again.
      if (age > 0 && age <= kMaxAgeUs && e->name[0] != '\0') {
        ns_copy_text(name, size, e->name);
        return name;
      }
      break;
    }
    if (!entry) {
      entry = static_cast<host_name_entry_t*>(XR_ALLOC(sizeof(host_name_entry_t)));
      if (entry) {
        memset(entry, 0, sizeof *entry);
        entry->address = *address;
        entry->created = now;
        entry->next = g_cache;
        g_cache = entry;
      }
    }
  }

  char found[256] = "";
  char err[256];
  char ns_text[ADDR_TEXT_SIZE];
  const char* host = name_server ? addr_to_text(name_server, ns_text) : nullptr;
  int socket = FsmPmConnect(host, err, sizeof err);
  if (socket >= 0) {
    if (FsmAddrToName(socket, address, found, sizeof found, err, sizeof err) != 0)
      found[0] = '\0';
    close(socket);
  }
  if (found[0] == '\0') {
    char text[ADDR_TEXT_SIZE];
    addr_to_text_buf(address, text);
    ns_copy_text(found, sizeof found, text);
  }
  ns_copy_text(name, size, found);
  if (entry) {
    std::lock_guard<std::mutex> lock(g_cache_lock);
    ns_copy_text(entry->name, sizeof entry->name, found);
    // A refreshed entry counts its age from the refresh, so an old address
    // is not asked for at every later lookup. The time is the one read
    // before the lookup: an entry aged 0 is asked for again, and a lookup
    // right after this one must find it older than that.
    entry->created = now;
  }
  return name;
}

#ifdef XRFS_TESTING
void fsm_host_name_cache_reset_for_tests() {
  std::lock_guard<std::mutex> lock(g_cache_lock);
  while (g_cache) {
    host_name_entry_t* next = g_cache->next;
    XR_FREE(g_cache);
    g_cache = next;
  }
}
#endif

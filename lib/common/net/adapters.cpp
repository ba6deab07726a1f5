// The adapter cache: one scan of the host's adapters gives its hardware
// addresses, its own addresses and the per-adapter record; the cache keeps
// them for five seconds. Host ids and the loopback rules for own addresses
// are built on it.
#include "common/net/adapters.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/base/log.h"
#include "common/base/numtext.h"
#include "common/base/timing.h"
#include "winsim/fork_hooks.h"
#include "winsim/registry.h"
#include "winsim/status.h"

pthread_mutex_t adapter_cache_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr uint64_t kCacheAgeUsec = 5000000;
constexpr int kScanTries = 5;
constexpr const char* kNetworkCards = "Software\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";

// Guarded by adapter_cache_lock.
host_id_list_t g_cache_macs;
addr_list_t g_cache_addrs;
adapter_info_t g_cache_adapters;
uint64_t g_refresh_time;

std::atomic<AdapterSource*> g_source{nullptr};
std::atomic<uint64_t (*)()> g_clock{nullptr};

// A child forked during another thread's scan would find the lock held for
// ever and the cache half written: it makes the lock anew and scans again.
void fork_child() {
  // Re-creating the mutex rather than unlocking it avoids depending on the parent's holder;
  // zeroing the adapter count alone empties the cache, since adapters_get treats a zero count as
  // no cache. Zeroing the refresh time makes the next age check start a new five-second period.
  pthread_mutex_init(&adapter_cache_lock, nullptr);
  g_cache_adapters.count = 0;
  g_refresh_time = 0;
}

winsim::ForkChildHandler g_fork_handler(winsim::FORK_ADAPTERS, fork_child);

// A null source means the host's source, so restoring the default only needs
// adapter_source_set(nullptr).
AdapterSource* source() {
  AdapterSource* s = g_source.load(std::memory_order_acquire);
  return s ? s : adapter_source_host();
}

uint64_t cache_clock() {
  uint64_t (*clock)() = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : usec_clock();
}

void copy_text(char* out, size_t size, const std::string& text) {
  // Copies at most size - 1 bytes and always terminates, so size must be at least 1; for example,
  // a 12-digit hardware text fits the 16-byte hwaddr field with room to spare.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

bool same_addr(const peer_addr_t& a, const peer_addr_t& b) {
  return memcmp(a.bytes, b.bytes, 16) == 0;
}

// The address as the host's own list keeps it, or false when the list leaves
// it out (unspecified or loopback IPv4, special IPv6 classes).
bool usable_address(const adapter_source_addr_t& src, peer_addr_t* out) {
  if (src.family == AF_INET) {
    static const uint8_t kAny[4] = {0, 0, 0, 0};
    static const uint8_t kLoop[4] = {127, 0, 0, 1};
    if (memcmp(src.bytes, kAny, 4) == 0 || memcmp(src.bytes, kLoop, 4) == 0) return false;
    *out = addr_from_v4(src.bytes);
    return true;
  }
  if (src.family == AF_INET6) {
    peer_addr_t a;
    memcpy(a.bytes, src.bytes, 16);
    if (addr_is_special_v6(&a) || addr_is_v4_mapped(&a)) return false;
    *out = a;
    return true;
  }
  return false;
}

// Compares against used slots only: an empty slot is not an address of the
// host, so the unspecified address never counts as local.
bool find_local(const peer_addr_t* address, peer_addr_t* found) {
  // This early return keeps the zero address from matching the zeroed tail slots. The loop below
  // also stops at the first unspecified slot, which relies on used slots preceding empty ones. It
  // calls local_addrs_get, which takes adapter_cache_lock, so callers must not hold it.
  if (addr_is_unspecified(address)) return false;
  addr_list_t list;
  local_addrs_get(&list);
  for (int i = 0; i < LOCAL_ADDR_MAX && !addr_is_unspecified(&list.addrs[i]); ++i)
    if (same_addr(list.addrs[i], *address)) {
      if (found) *found = list.addrs[i];
      return true;
    }
  return false;
}

bool valid_hw_text(const char* text) { return strncmp(text, "0x", 2) == 0 && text[2] != '\0'; }

}  // namespace

AdapterSource* adapter_source_set(AdapterSource* s) {
  return g_source.exchange(s, std::memory_order_acq_rel);
}

// Only the adapter count is cleared; the cached hardware and address lists stay in memory but are
// never read while the count is zero.
void adapter_cache_invalidate() { g_cache_adapters.count = 0; }

void adapter_cache_age_check() {
  uint64_t now = cache_clock();
  // The cache is kept only when the clock moved forward by less than five seconds. With a refresh
  // at 1000000, a call at 3000000 keeps it, while calls at 6000000, at 1000000 itself, or after
  // the clock went back invalidate and restart the period from now.
  if (now > g_refresh_time && now - g_refresh_time < kCacheAgeUsec) return;
  adapter_cache_invalidate();
  g_refresh_time = now;
}

void adapters_scan(host_id_list_t* macs, addr_list_t* addrs, adapter_info_t* adapters) {
  memset(macs, 0, sizeof *macs);
  memset(addrs, 0, sizeof *addrs);
  memset(adapters, 0, sizeof *adapters);

  std::vector<adapter_source_entry_t> list;
  AdapterSource* src = source();
  int rc = ERROR_BUFFER_OVERFLOW;
  // Up to kScanTries calls are made, repeating only while the source answers
  // ERROR_BUFFER_OVERFLOW; any other failure, or overflow on every try, leaves all three records
  // zeroed.
  for (int tries = 0; tries < kScanTries && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    list.clear();
    rc = src->adapters(&list);
  }
  if (rc != ERROR_SUCCESS) return;

  int naddrs = 0;
  for (const adapter_source_entry_t& a : list) {
    // Only adapters that are up and have a six-byte, nonzero address not starting with the bytes
    // "DEST" contribute anything, including their IP addresses.
    if (a.oper_status != ADAPTER_OPER_UP || a.hwaddr.size() != 6) continue;
    const uint8_t* hw = a.hwaddr.data();
    if (memcmp(hw, "DEST", 4) == 0) continue;
    static const uint8_t kZero[6] = {};
    if (memcmp(hw, kZero, 6) == 0) continue;

    char text[HOST_ID_TEXT];
    snprintf(text, sizeof text, "0x%02x%02x%02x%02x%02x%02x", hw[0], hw[1], hw[2], hw[3], hw[4],
             hw[5]);
    bool listed = false;
    for (int i = 0; i < macs->count; ++i)
      if (strcmp(macs->ids[i], text) == 0) listed = true;
    // Hardware ids are kept unique and capped at HOST_ID_MAX. An adapter past the cap still gets
    // its per-adapter entry and still adds addresses.
    if (!listed && macs->count < HOST_ID_MAX) memcpy(macs->ids[macs->count++], text, sizeof text);

    adapter_entry_t* entry = nullptr;
    // Beyond ADAPTER_MAX entries, entry stays null; that adapter's addresses then go only into the
    // host-wide list.
    if (adapters->count < ADAPTER_MAX) {
      entry = &adapters->entries[adapters->count++];
      copy_text(entry->hwaddr, sizeof entry->hwaddr, text + 2);
      copy_text(entry->name, sizeof entry->name, a.name);
      copy_text(entry->description, sizeof entry->description, a.description);
    }

    for (size_t i = 0; i < a.addrs.size() && naddrs < LOCAL_ADDR_MAX; ++i) {
      peer_addr_t addr;
      if (!usable_address(a.addrs[i], &addr)) continue;
      bool known = false;
      for (int k = 0; k < naddrs; ++k)
        if (same_addr(addrs->addrs[k], addr)) known = true;
      // The host-wide list drops addresses already seen on earlier adapters. The per-adapter entry
      // keeps its own copy regardless, up to ADAPTER_ADDR_MAX.
      if (!known) addrs->addrs[naddrs++] = addr;
      if (entry && entry->naddrs < ADAPTER_ADDR_MAX) entry->addrs[entry->naddrs++] = addr;
    }
  }
}

void adapters_get(host_id_list_t* macs, addr_list_t* addrs, adapter_info_t* adapters) {
  // A nonzero adapter count means the three cached records came from the same scan, so they are
  // copied out together.
  if (g_cache_adapters.count != 0) {
    if (macs) *macs = g_cache_macs;
    if (addrs) *addrs = g_cache_addrs;
    if (adapters) *adapters = g_cache_adapters;
    return;
  }
  host_id_list_t tmp_macs;
  addr_list_t tmp_addrs;
  adapter_info_t* tmp_adapters = nullptr;
  // adapter_info_t is large (8728 bytes), so the temporary one is allocated from the heap. When
  // that fails, the requested records are zeroed rather than left unset.
  if (!adapters) {
    tmp_adapters = new (std::nothrow) adapter_info_t;
    if (!tmp_adapters) {
      if (macs) memset(macs, 0, sizeof *macs);
      if (addrs) memset(addrs, 0, sizeof *addrs);
      return;
    }
  }
  host_id_list_t* m = macs ? macs : &tmp_macs;
  addr_list_t* a = addrs ? addrs : &tmp_addrs;
  adapter_info_t* ad = adapters ? adapters : tmp_adapters;
  adapters_scan(m, a, ad);
  // An empty result is not cached, so a host with no usable adapter is scanned again on every
  // call.
  if (ad->count != 0) {
    g_cache_macs = *m;
    g_cache_addrs = *a;
    g_cache_adapters = *ad;
  }
  delete tmp_adapters;
}

void local_addrs_get(addr_list_t* list) {
  mutex_lock(&adapter_cache_lock);
  adapter_cache_age_check();
  memset(list, 0, sizeof *list);
  adapters_get(nullptr, list, nullptr);
  mutex_unlock(&adapter_cache_lock);
}

int is_local_addr(const peer_addr_t* address) { return find_local(address, nullptr) ? 1 : 0; }

void local_addr_to_loopback(peer_addr_t* address) {
  peer_addr_t found;
  if (!find_local(address, &found)) return;
  *address = addr_is_v4_mapped(&found) ? PEER_LOOPBACK_V4 : PEER_LOOPBACK_V6;
}

int64_t adapter_permanent_mac(const char* service) {
  if (!service || !*service) return -1;
  return source()->permanent_mac(service);
}

int primary_mac_id(char* out) {
  // Card keys 1 to 15 are tried in order, and the first whose ServiceName yields a permanent
  // address wins.
  for (int n = 1; n <= 15; ++n) {
    char path[160];
    snprintf(path, sizeof path, "%s\\%d", kNetworkCards, n);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    char service[257] = {};
    // Asking for 256 bytes into a 257-byte buffer leaves room to terminate a value that arrives
    // without a terminator.
    DWORD size = 256;
    DWORD type = REG_NONE;
    LONG rc = RegQueryValueExA(key, "ServiceName", nullptr, &type,
                               reinterpret_cast<BYTE*>(service), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    service[size < 256 ? size : 256] = '\0';
    int64_t mac = adapter_permanent_mac(service);
    if (mac < 0) continue;
    // A 48-bit value needs at most 12 hex digits, so "0x" plus digits plus terminator fits in the
    // 20 bytes.
    snprintf(out, 20, "0x%llX", static_cast<unsigned long long>(mac));
    return 0;
  }
  return -1;
}

void host_ids_refresh() {
  mutex_lock(&adapter_cache_lock);
  adapter_cache_invalidate();
  mutex_unlock(&adapter_cache_lock);
}

void host_ids_get(host_id_list_t* list) {
  mutex_lock(&adapter_cache_lock);
  adapter_cache_age_check();
  memset(list, 0, sizeof *list);

  char primary[20];
  uint64_t slot0 = 0;
  // The primary id is masked to 48 bits and written as 12 zero-padded lower-case digits, matching
  // the scan's format so the duplicate check below can compare numbers.
  if (primary_mac_id(primary) == 0) {
    slot0 = parse_u64(primary, nullptr, 0);
    snprintf(list->ids[0], HOST_ID_TEXT, "0x%012llx",
             static_cast<unsigned long long>(slot0 & 0xffffffffffffULL));
    list->count = 1;
  }

  host_id_list_t macs;
  adapters_get(&macs, nullptr, nullptr);
  for (int i = 0; i < macs.count && list->count < HOST_ID_MAX; ++i) {
    const char* text = macs.ids[i];
    if (!valid_hw_text(text)) continue;
    // Adapter ids numerically equal to slot 0 are skipped. When no primary card answered, the
    // first valid adapter id becomes slot 0 instead.
    if (list->count != 0 && parse_u64(text, nullptr, 0) == slot0) continue;
    if (list->count == 0) slot0 = parse_u64(text, nullptr, 0);
    char* id = list->ids[list->count++];
    copy_text(id, HOST_ID_TEXT, text);
    for (char* p = id; *p; ++p)
      if (*p >= 'A' && *p <= 'F') *p = static_cast<char>(*p - 'A' + 'a');
  }
  mutex_unlock(&adapter_cache_lock);
}

void host_ids_get_fresh(host_id_list_t* list) {
  // The lock is released between the invalidation and the read, so another thread may scan in
  // between; the read still sees a scan made after the invalidation.
  host_ids_refresh();
  host_ids_get(list);
}

#ifdef XRFS_TESTING
void adapter_cache_reset_for_test() {
  mutex_lock(&adapter_cache_lock);
  adapter_cache_invalidate();
  g_refresh_time = 0;
  mutex_unlock(&adapter_cache_lock);
}

void adapter_clock_set_for_test(uint64_t (*clock)()) {
  g_clock.store(clock, std::memory_order_release);
}
#endif

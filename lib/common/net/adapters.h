// The host's network adapters, its own addresses and its host ids.
//
// One scan of the adapters yields three records: the list of adapter hardware
// addresses (host_id_list_t layout), the host's addresses (addr_list_t) and a
// per-adapter record (adapter_info_t). They are cached for the process and
// rescanned when the cache is older than five seconds or was invalidated; a
// host without a usable adapter is rescanned at every call. The host-id list
// (the permanent address of the first registered network card, then the
// adapters' addresses) identifies this machine to name servers and FSMs and
// gives the node of the disk-label GUIDs.
//
// Lock: adapter_cache_lock guards the cache and its refresh time. The routines
// that take it (local_addrs_get, is_local_addr, local_addr_to_loopback,
// host_ids_get*, host_ids_refresh) must not be called with it held;
// adapters_get and adapter_cache_* expect the caller to hold it. It is never
// held while another lock of the library is taken. Records are copied into the
// caller's storage; nothing returned is owned by the cache.
//
// The adapter source (adapter_source_set) is the seam to the operating
// system: the host's getifaddrs and interface queries by default, a fake in
// tests. It is a process-wide pointer meant to be set before other threads use
// the cache.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/net/peeraddr.h"

constexpr int HOST_ID_MAX = 10;
constexpr int HOST_ID_TEXT = 16;      // "0x" + 12 lower-case digits + terminator
constexpr int LOCAL_ADDR_MAX = 10;
constexpr int ADAPTER_MAX = 10;
constexpr int ADAPTER_ADDR_MAX = 5;

// Host ids (also carried in protocol records) and the scan's hardware list.
struct host_id_list_t {
  uint8_t count;                         // 0..10
  uint8_t unused;
  char ids[HOST_ID_MAX][HOST_ID_TEXT];   // "0x%012x", terminated
};
static_assert(sizeof(host_id_list_t) == 162);
static_assert(offsetof(host_id_list_t, ids) == 2);

// The host's addresses; unused slots are zero and follow the used ones.
struct addr_list_t {
  peer_addr_t addrs[LOCAL_ADDR_MAX];
};
static_assert(sizeof(addr_list_t) == 160);

struct adapter_entry_t {
  char name[256];          // friendly name, terminated
  char hwaddr[16];         // 12 lower-case hexadecimal digits, terminated
  char description[256];   // terminated
  char reserved[260];      // left zero
  uint32_t naddrs;         // 0..5
  peer_addr_t addrs[ADAPTER_ADDR_MAX];
};
static_assert(sizeof(adapter_entry_t) == 872);
static_assert(offsetof(adapter_entry_t, hwaddr) == 256);
static_assert(offsetof(adapter_entry_t, description) == 272);
static_assert(offsetof(adapter_entry_t, reserved) == 528);
static_assert(offsetof(adapter_entry_t, naddrs) == 788);
static_assert(offsetof(adapter_entry_t, addrs) == 792);

struct adapter_info_t {
  uint32_t count;          // 0..10
  uint32_t unused;
  adapter_entry_t entries[ADAPTER_MAX];
};
static_assert(sizeof(adapter_info_t) == 8728);
static_assert(offsetof(adapter_info_t, entries) == 8);
static_assert(std::is_standard_layout_v<adapter_info_t>);

// Guards the cache (statically initialised).
extern pthread_mutex_t adapter_cache_lock;

// Fills each record whose pointer is not null, from the cache or a new scan.
// Caller holds adapter_cache_lock.
void adapters_get(host_id_list_t* macs, addr_list_t* addrs, adapter_info_t* adapters);
// The scan itself: all three records are zeroed and filled.
void adapters_scan(host_id_list_t* macs, addr_list_t* addrs, adapter_info_t* adapters);
// Marks the cache empty / empties it when it is five seconds old or the clock
// did not advance since the last refresh. Caller holds adapter_cache_lock.
void adapter_cache_invalidate();
void adapter_cache_age_check();

// The host's addresses (zeroed list, then filled).
void local_addrs_get(addr_list_t* list);
// 1 when the address is one of the host's addresses. The unspecified address
// is never one (empty slots are not compared).
int is_local_addr(const peer_addr_t* address);
// An own address becomes ::ffff:127.0.0.1 (IPv4-mapped) or ::1 (IPv6).
void local_addr_to_loopback(peer_addr_t* address);

// Host ids: the permanent address of the first registered card, then each
// adapter address that differs from it; at most 10.
void host_ids_get(host_id_list_t* list);
void host_ids_get_fresh(host_id_list_t* list);
void host_ids_refresh();

// "0x%llX" of the permanent address of the first card of the registry's
// NetworkCards list that answers (out holds at least 20 bytes): 0, or -1.
int primary_mac_id(char* out);
// The permanent hardware address of the card with this service name as a
// 48-bit number (first byte most significant), or -1.
int64_t adapter_permanent_mac(const char* service);

// One adapter as the operating system reports it.
enum : int { ADAPTER_OPER_UP = 1, ADAPTER_OPER_DOWN = 2 };
struct adapter_source_addr_t {
  int family;            // AF_INET (first four bytes used) or AF_INET6; others skipped
  uint8_t bytes[16];
};
struct adapter_source_entry_t {
  std::string name;                          // friendly name
  std::string description;
  int oper_status = ADAPTER_OPER_DOWN;       // ADAPTER_OPER_UP when up
  std::vector<uint8_t> hwaddr;               // current hardware address
  std::vector<adapter_source_addr_t> addrs;  // unicast addresses in order
};

class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  // The adapters in the system's order. Returns 0, 111 (buffer overflow: the
  // scan asks again, at most five times in all) or another Win32 error.
  virtual int adapters(std::vector<adapter_source_entry_t>* out) = 0;
  // Permanent hardware address of the card with this service name, or -1.
  virtual int64_t permanent_mac(const char* service) = 0;
};
// The host's source (getifaddrs and the interface queries).
AdapterSource* adapter_source_host();
// Installs a source (null: the host's); returns the previous one. The source
// stays owned by the caller.
AdapterSource* adapter_source_set(AdapterSource* source);

#ifdef XRFS_TESTING
// Empties the cache and its refresh time.
void adapter_cache_reset_for_test();
// Replaces the cache's microsecond clock (null: usec_clock).
void adapter_clock_set_for_test(uint64_t (*clock)());
#endif

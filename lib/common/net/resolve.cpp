// Host-name resolution into peer addresses, with the rules for this machine's
// own names and addresses.
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/net/adapters.h"
#include "common/net/peeraddr.h"
#include "common/sysutil/sysutil.h"
#include "winsim/errors.h"
#include "winsim/status.h"

namespace {

// gethostname and getaddrinfo of the host.
class SystemResolver final : public HostResolver {
 public:
  // The buffer is zeroed and one byte short is passed, then the last byte is forced to NUL, so a
  // name that gethostname truncates still ends there; the name is at most 255 characters.
  bool host_name(std::string* name) override {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return false;
    buf[sizeof buf - 1] = '\0';
    *name = buf;
    return true;
  }

  // Only the family is hinted, so each address may come once per socket type; entries are appended
  // in list order, duplicates included. An entry of another family, or one too short for its
  // family, is stored as AF_UNSPEC, which resolve_host_ex skips. On failure nothing is appended
  // and the EAI code is returned.
  int lookup(const char* host, std::vector<resolver_result_t>* results) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) return rc;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      resolver_result_t r{};
      r.family = ai->ai_family;
      if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
        memcpy(r.bytes, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
        memcpy(r.bytes, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      } else {
        r.family = AF_UNSPEC;
      }
      results->push_back(r);
    }
    freeaddrinfo(list);
    return 0;
  }
};

SystemResolver g_system_resolver;
// Null selects the system resolver; the acquire load pairs with resolver_set's exchange.
std::atomic<HostResolver*> g_resolver{nullptr};

HostResolver* current_resolver() {
  HostResolver* r = g_resolver.load(std::memory_order_acquire);
  return r ? r : &g_system_resolver;
}

// EAI_NODATA is guarded because not every C library defines it.
int status_of_resolver_error(int eai) {
  switch (eai) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return W_ENOENT;
    case EAI_AGAIN:
      return W_EAGAIN;
    default:
      return W_EINVAL;
  }
}

// Number of used slots of a local list (used slots come first).
int used_slots(const addr_list_t& list) {
  // Counting stops at the first unspecified slot, so a slot after a gap is never consulted.
  int n = 0;
  while (n < LOCAL_ADDR_MAX && !addr_is_unspecified(&list.addrs[n])) ++n;
  return n;
}

bool list_holds(const addr_list_t& list, int n, const peer_addr_t& a) {
  for (int i = 0; i < n; ++i)
    if (memcmp(list.addrs[i].bytes, a.bytes, 16) == 0) return true;
  return false;
}

}  // namespace

HostResolver* resolver_set(HostResolver* resolver) {
  return g_resolver.exchange(resolver, std::memory_order_acq_rel);
}

int resolve_host_ex(const char* host, peer_addr_t* address, int use_local_list) {
  if (!host) return W_EINVAL;
  // A loopback name or literal returns here, before any lookup, whatever use_local_list says.
  if (is_local_name(host, address)) return 0;

  HostResolver* resolver = current_resolver();
  addr_list_t local{};
  int nlocal = 0;
  bool this_machine = false;
  if (use_local_list) {
    local_addrs_get(&local);
    nlocal = used_slots(local);
    std::string own;
    if (resolver->host_name(&own)) {
      // Cut to host_name's bound; the match is exact and case-sensitive.
      if (own.size() > 255) own.resize(255);
      this_machine = own == host;
    }
  }

  peer_addr_t found{};
  int status = 0;
  std::vector<resolver_result_t> results;
  int eai = resolver->lookup(host, &results);
  if (eai != 0) {
    status = status_of_resolver_error(eai);
  } else {
    bool taken = false;
    for (const resolver_result_t& r : results) {
      peer_addr_t a{};
      if (r.family == AF_INET)
        a = addr_from_v4(r.bytes);
      else if (r.family == AF_INET6)
        memcpy(a.bytes, r.bytes, 16);
      else
        continue;
      if (this_machine && !list_holds(local, nlocal, a)) continue;
      found = a;
      taken = true;
      break;
    }
    if (!taken) {
      status = W_ENOENT;
    } else if (memcmp(found.bytes, PEER_LOOPBACK_V4.bytes, 16) == 0) {
      // A name that resolves to 127.0.0.1 means this machine: reach it by
      // its first IPv4 address.
      status = W_ENOENT;
      for (int i = 0; i < nlocal; ++i)
        if (addr_is_v4_mapped(&local.addrs[i])) {
          found = local.addrs[i];
          status = 0;
          break;
        }
    } else if (!addr_is_v4_mapped(&found) && addr_is_special_v6(&found)) {
      // Special IPv6 results: the first global IPv6 address, else the first
      // IPv4 address of this machine.
      status = W_ENOENT;
      // The status test ends each loop at its first match, so the first suitable slot is kept.
      for (int i = 0; i < nlocal && status; ++i)
        if (!addr_is_v4_mapped(&local.addrs[i]) && !addr_is_special_v6(&local.addrs[i])) {
          found = local.addrs[i];
          status = 0;
        }
      for (int i = 0; i < nlocal && status; ++i)
        if (addr_is_v4_mapped(&local.addrs[i])) {
          found = local.addrs[i];
          status = 0;
        }
    }
  }

  // This machine's own name still finds this machine when the resolver does
  // not know it (or offers none of its addresses).
  if (status != 0 && this_machine && nlocal > 0) {
    // Slot 0 is taken whatever its family.
    found = local.addrs[0];
    status = 0;
  }
  if (status == 0) *address = found;
  return status;
}

// Always applies the local-list rules; errno carries the resolution status itself.
int resolve_host(const char* host, peer_addr_t* address) {
  int status = resolve_host_ex(host, address, 1);
  if (status == 0) return 0;
  errno = status;
  SetLastError(static_cast<DWORD>(errno_to_win32(status)));
  return -1;
}

// The host's adapter source: interfaces and their addresses from getifaddrs,
// the operational state from sysfs, and the permanent hardware address of a
// card from the ethtool query (else its current address).
//
// Adapters are listed in interface-index order so that the host-id list is
// stable from run to run.
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/net/adapters.h"
#include "winsim/status.h"

namespace {

// A name usable as an interface name and as one sysfs path component.
bool valid_ifname(const char* name) {
  size_t n = strlen(name);
  if (n == 0 || n >= IFNAMSIZ) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strchr(name, '/') == nullptr;
}

std::string read_sysfs_line(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return {};
  char buf[128] = {};
  if (!fgets(buf, sizeof buf, f)) buf[0] = '\0';
  fclose(f);
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// "up", or "unknown" (loopback, some tunnels) with the link up and running.
int oper_status(const char* ifname, unsigned flags) {
  std::string state = read_sysfs_line(std::string("/sys/class/net/") + ifname + "/operstate");
  if (state == "up") return ADAPTER_OPER_UP;
  if ((state.empty() || state == "unknown") && (flags & IFF_UP) && (flags & IFF_RUNNING))
    return ADAPTER_OPER_UP;
  return ADAPTER_OPER_DOWN;
}

// The driver's name, else the interface name.
std::string description_of(const char* ifname) {
  std::string link = std::string("/sys/class/net/") + ifname + "/device/driver";
  char target[512];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    const char* base = strrchr(target, '/');
    base = base ? base + 1 : target;
    if (*base) return base;
  }
  return ifname;
}

int64_t mac_value(const uint8_t* b) {
  int64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | b[i];
  return v;
}

bool all_zero(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// The permanent address query: a header (command, size) followed by room for
// the address, laid out as the kernel reads it.
int64_t ethtool_permanent(int s, const char* ifname) {
  alignas(8) uint8_t req[sizeof(ethtool_perm_addr) + 32] = {};
  auto* head = reinterpret_cast<ethtool_perm_addr*>(req);
  head->cmd = ETHTOOL_GPERMADDR;
  head->size = 32;
  ifreq ifr{};
  memcpy(ifr.ifr_name, ifname, strlen(ifname));
  ifr.ifr_data = reinterpret_cast<char*>(req);
  if (ioctl(s, SIOCETHTOOL, &ifr) != 0) return -1;
  const uint8_t* data = req + sizeof(ethtool_perm_addr);
  if (head->size != 6 || all_zero(data, 6)) return -1;
  return mac_value(data);
}

int64_t current_hwaddr(int s, const char* ifname) {
  ifreq ifr{};
  memcpy(ifr.ifr_name, ifname, strlen(ifname));
  if (ioctl(s, SIOCGIFHWADDR, &ifr) != 0) return -1;
  if (ifr.ifr_hwaddr.sa_family != 1 /* ARPHRD_ETHER */) return -1;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(ifr.ifr_hwaddr.sa_data);
  if (all_zero(b, 6)) return -1;
  return mac_value(b);
}

int64_t sysfs_address(const char* ifname) {
  std::string text = read_sysfs_line(std::string("/sys/class/net/") + ifname + "/address");
  unsigned v[6];
  char tail;
  if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
             &tail) != 6)
    return -1;
  uint8_t b[6];
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(v[i]);
  if (all_zero(b, 6)) return -1;
  return mac_value(b);
}

class HostAdapterSource final : public AdapterSource {
 public:
  int adapters(std::vector<adapter_source_entry_t>* out) override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return ERROR_GEN_FAILURE;

    struct Item {
      unsigned index;
      adapter_source_entry_t entry;
    };
    std::vector<Item> items;
    auto find = [&items](const char* name) -> adapter_source_entry_t* {
      for (Item& it : items)
        if (it.entry.name == name) return &it.entry;
      return nullptr;
    };

    // Link-layer entries name the adapters and their hardware addresses.
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
      if (!ifa->ifa_name || !ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
      if (find(ifa->ifa_name)) continue;
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      Item it;
      it.index = if_nametoindex(ifa->ifa_name);
      it.entry.name = ifa->ifa_name;
      it.entry.description = description_of(ifa->ifa_name);
      it.entry.oper_status = oper_status(ifa->ifa_name, ifa->ifa_flags);
      size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
      it.entry.hwaddr.assign(ll->sll_addr, ll->sll_addr + len);
      items.push_back(std::move(it));
    }
    // Then each adapter's unicast addresses, in the order the system gives them.
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
      if (!ifa->ifa_name || !ifa->ifa_addr) continue;
      int family = ifa->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      adapter_source_entry_t* e = find(ifa->ifa_name);
      if (!e) continue;
      adapter_source_addr_t a{};
      a.family = family;
      if (family == AF_INET)
        memcpy(a.bytes, &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
      else
        memcpy(a.bytes, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
      e->addrs.push_back(a);
    }
    freeifaddrs(list);

    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.index < b.index; });
    for (Item& it : items) out->push_back(std::move(it.entry));
    return ERROR_SUCCESS;
  }

  // The card's service name is its interface name.
  int64_t permanent_mac(const char* service) override {
    if (!valid_ifname(service)) return -1;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int64_t mac = -1;
    if (s >= 0) {
      mac = ethtool_permanent(s, service);
      if (mac < 0) mac = current_hwaddr(s, service);
      close(s);
    }
    if (mac < 0) mac = sysfs_address(service);
    return mac;
  }
};

HostAdapterSource g_host_source;

}  // namespace

AdapterSource* adapter_source_host() { return &g_host_source; }

// Fakes for the network seams: an adapter source with scripted adapters and
// permanent addresses, a resolver with scripted answers, a settable clock for
// the adapter cache, and a fixture that installs them over a fresh host store.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/net/adapters.h"
#include "common/net/peeraddr.h"
#include "support/fresh_host.h"
#include "winsim/registry.h"
#include "winsim/status.h"

namespace net_test {

// Parses "10.1.2.3" (stored IPv4-mapped) or an IPv6 text.
inline peer_addr_t addr(const char* text) {
  peer_addr_t a{};
  uint8_t v4[4];
  if (inet_pton(AF_INET, text, v4) == 1) return addr_from_v4(v4);
  if (inet_pton(AF_INET6, text, a.bytes) != 1) ADD_FAILURE() << "bad address " << text;
  return a;
}

inline std::string text(const peer_addr_t& a) {
  char buf[ADDR_TEXT_SIZE];
  return addr_to_text(&a, buf);
}

// An address as the adapter source reports it (IPv4 texts stay IPv4).
inline adapter_source_addr_t src_addr(const char* text) {
  adapter_source_addr_t a{};
  if (inet_pton(AF_INET, text, a.bytes) == 1) {
    a.family = AF_INET;
  } else {
    a.family = AF_INET6;
    if (inet_pton(AF_INET6, text, a.bytes) != 1) ADD_FAILURE() << "bad address " << text;
  }
  return a;
}

inline adapter_source_entry_t adapter(const std::string& name, std::vector<uint8_t> hw,
                                      std::vector<const char*> addrs, bool up = true) {
  adapter_source_entry_t e;
  e.name = name;
  e.description = name + " driver";
  e.oper_status = up ? ADAPTER_OPER_UP : ADAPTER_OPER_DOWN;
  e.hwaddr = std::move(hw);
  for (const char* a : addrs) e.addrs.push_back(src_addr(a));
  return e;
}

// A MAC 02:00:00:00:00:<n>.
inline std::vector<uint8_t> mac(uint8_t n) { return {0x02, 0, 0, 0, 0, n}; }

class FakeAdapters : public AdapterSource {
 public:
  std::vector<adapter_source_entry_t> list;
  std::map<std::string, int64_t> permanent;  // service name -> address
  int overflows = 0;   // answers of 111 before the list
  int error = 0;       // answer after the overflows (0: the list)
  int calls = 0;

  int adapters(std::vector<adapter_source_entry_t>* out) override {
    ++calls;
    if (overflows > 0) {
      --overflows;
      return ERROR_BUFFER_OVERFLOW;
    }
    if (error) return error;
    *out = list;
    return ERROR_SUCCESS;
  }
  int64_t permanent_mac(const char* service) override {
    auto it = permanent.find(service);
    return it == permanent.end() ? -1 : it->second;
  }
};

class FakeResolver : public HostResolver {
 public:
  std::string own_name = "thishost";
  std::map<std::string, std::vector<const char*>> names;  // name -> addresses
  std::map<std::string, int> errors;                      // name -> EAI_* code
  std::vector<std::string> asked;

  bool host_name(std::string* name) override {
    *name = own_name;
    return true;
  }
  int lookup(const char* host, std::vector<resolver_result_t>* results) override {
    asked.push_back(host);
    if (auto e = errors.find(host); e != errors.end()) return e->second;
    auto it = names.find(host);
    if (it == names.end()) return EAI_NONAME;
    for (const char* t : it->second) {
      resolver_result_t r{};
      if (inet_pton(AF_INET, t, r.bytes) == 1)
        r.family = AF_INET;
      else if (inet_pton(AF_INET6, t, r.bytes) == 1)
        r.family = AF_INET6;
      else
        r.family = AF_UNIX;  // a family the walk must skip
      results->push_back(r);
    }
    return 0;
  }
};

// Installs the fakes and a clock the test moves; every test starts with an
// empty cache and a fresh host store (registry).
class NetSeamTest : public xrfs_test::FreshHostTest {
 protected:
  static inline uint64_t now_usec = 0;
  static uint64_t fake_clock() { return now_usec; }

  void SetUp() override {
    FreshHostTest::SetUp();
    now_usec = 100000000;
    prev_source_ = adapter_source_set(&adapters_);
    prev_resolver_ = resolver_set(&resolver_);
    adapter_clock_set_for_test(&fake_clock);
    adapter_cache_reset_for_test();
  }
  void TearDown() override {
    adapter_cache_reset_for_test();
    adapter_clock_set_for_test(nullptr);
    resolver_set(prev_resolver_);
    adapter_source_set(prev_source_);
    FreshHostTest::TearDown();
  }
  // Moves the clock on (the cache keeps its scan for less than 5 s of it).
  static void advance(uint64_t usec) { now_usec += usec; }

  // Registers network card n with a service name (NetworkCards\n\ServiceName).
  static void register_card(int n, const char* service) {
    std::string path =
        "Software\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\" + std::to_string(n);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "ServiceName", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(service), strlen(service) + 1),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  FakeAdapters adapters_;
  FakeResolver resolver_;

 private:
  AdapterSource* prev_source_ = nullptr;
  HostResolver* prev_resolver_ = nullptr;
};

}  // namespace net_test

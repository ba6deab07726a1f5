// A host name of the test's own choosing (of any length) that resolves to
// the loopback address, for tests that point a tool at a long host name:
// while a HostAlias lives it is the process's resolver; every other name
// is answered as an address text or not found. Not for concurrent use with
// another resolver replacement.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/net/peeraddr.h"

namespace xrfs_test {

class HostAlias final : public HostResolver {
 public:
  explicit HostAlias(std::string name) : name_(std::move(name)) { prev_ = resolver_set(this); }
  ~HostAlias() override { resolver_set(prev_); }
  HostAlias(const HostAlias&) = delete;
  HostAlias& operator=(const HostAlias&) = delete;

  const std::string& name() const { return name_; }

  bool host_name(std::string* name) override {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return false;
    *name = buf;
    return true;
  }
  int lookup(const char* host, std::vector<resolver_result_t>* results) override {
    resolver_result_t r{};
    const char* text = name_ == host ? "127.0.0.1" : host;
    if (inet_pton(AF_INET, text, r.bytes) == 1) {
      r.family = AF_INET;
    } else if (inet_pton(AF_INET6, text, r.bytes) == 1) {
      r.family = AF_INET6;
    } else {
      return EAI_NONAME;
    }
    results->push_back(r);
    return 0;
  }

 private:
  std::string name_;
  HostResolver* prev_ = nullptr;
};

}  // namespace xrfs_test

// Host-name resolution through the fake resolver and the fake adapters: the
// rules for this machine's own name and the replacement of loopback and
// special results by the machine's addresses.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "common/net/peeraddr.h"
#include "common/sysutil/sysutil.h"
#include "net_fakes.h"
#include "winsim/errors.h"

namespace {

using net_test::adapter;
using net_test::mac;
using net_test::text;

class ResolveTest : public net_test::NetSeamTest {
 protected:
  // Status and text of the address (empty when it failed).
  std::pair<int, std::string> resolve(const char* host, int use_local = 1) {
    peer_addr_t a = net_test::addr("::");
    int status = resolve_host_ex(host, &a, use_local);
    return {status, status == 0 ? text(a) : ""};
  }
  using R = std::pair<int, std::string>;
};

TEST_F(ResolveTest, LoopbackNamesNeedNoResolver) {
  EXPECT_EQ(resolve("LocalHost"), R(0, "127.0.0.1"));
  EXPECT_EQ(resolve("localhost6"), R(0, "::1"));
  EXPECT_TRUE(resolver_.asked.empty());
  // A DNS name that begins with "127." is asked of the resolver.
  resolver_.names["127.example.net"] = {"192.0.2.7"};
  EXPECT_EQ(resolve("127.example.net"), R(0, "192.0.2.7"));
}

TEST_F(ResolveTest, OtherHostsTakeTheFirstUsableResult) {
  resolver_.names["peer"] = {"unix-socket", "192.0.2.1", "2001:db8::9"};
  resolver_.names["peer6"] = {"2001:db8::9", "192.0.2.1"};
  resolver_.names["empty"] = {"unix-socket"};
  EXPECT_EQ(resolve("peer"), R(0, "192.0.2.1"));
  EXPECT_EQ(resolve("peer6"), R(0, "2001:db8::9"));
  EXPECT_EQ(resolve("empty"), R(2, ""));
}

TEST_F(ResolveTest, ResolverErrorsBecomeStatuses) {
  resolver_.errors = {{"gone", EAI_NONAME}, {"later", EAI_AGAIN}, {"broken", EAI_FAIL}};
#ifdef EAI_NODATA
  resolver_.errors["nodata"] = EAI_NODATA;
  EXPECT_EQ(resolve("nodata").first, 2);
#endif
  EXPECT_EQ(resolve("gone").first, 2);
  EXPECT_EQ(resolve("later").first, 11);
  EXPECT_EQ(resolve("broken").first, 22);

  peer_addr_t a = net_test::addr("192.0.2.99");
  SetLastError(0);
  errno = 0;
  EXPECT_EQ(resolve_host("later", &a), -1);
  EXPECT_EQ(errno, 11);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(errno_to_win32(11)));
  EXPECT_EQ(text(a), "192.0.2.99");  // untouched on failure
  resolver_.names["peer"] = {"192.0.2.1"};
  EXPECT_EQ(resolve_host("peer", &a), 0);
  EXPECT_EQ(text(a), "192.0.2.1");
}

TEST_F(ResolveTest, LoopbackResultsAreReplacedByTheMachinesAddresses) {
  resolver_.names = {{"v4loop", {"127.0.0.1"}}, {"v6loop", {"::1"}}, {"link", {"fe80::1"}},
                     {"compat", {"::10.0.0.1"}}, {"other127", {"127.0.1.1"}}};
  struct Case {
    std::vector<adapter_source_entry_t> adapters;
    const char* host;
    R want;
  } cases[] = {
      // 127.0.0.1 -> the first IPv4 address; none -> 2.
      {{adapter("eth0", mac(1), {"2001:db8::1", "10.1.2.3", "10.1.2.4"})}, "v4loop", {0, "10.1.2.3"}},
      {{adapter("eth0", mac(1), {"2001:db8::1"})}, "v4loop", {2, ""}},
      // ::1 and other special results -> the first global IPv6 address, else
      // the first IPv4 address, else 2.
      {{adapter("eth0", mac(1), {"10.1.2.3", "2001:db8::1"})}, "v6loop", {0, "2001:db8::1"}},
      {{adapter("eth0", mac(1), {"10.1.2.3"})}, "v6loop", {0, "10.1.2.3"}},
      {{}, "v6loop", {2, ""}},
      {{adapter("eth0", mac(1), {"10.1.2.3"})}, "link", {0, "10.1.2.3"}},
      {{adapter("eth0", mac(1), {"2001:db8::1"})}, "compat", {0, "2001:db8::1"}},
      // Only 127.0.0.1 itself is replaced.
      {{adapter("eth0", mac(1), {"10.1.2.3"})}, "other127", {0, "127.0.1.1"}},
  };
  for (const Case& c : cases) {
    adapters_.list = c.adapters;
    advance(10);
    host_ids_refresh();
    EXPECT_EQ(resolve(c.host), c.want) << c.host;
  }
}

TEST_F(ResolveTest, WithoutTheLocalListReplacementsFail) {
  adapters_.list = {adapter("eth0", mac(1), {"10.1.2.3", "2001:db8::1"})};
  resolver_.names = {{"v4loop", {"127.0.0.1"}}, {"v6loop", {"::1"}}, {"peer", {"192.0.2.1"}}};
  EXPECT_EQ(resolve("v4loop", 0), R(2, ""));
  EXPECT_EQ(resolve("v6loop", 0), R(2, ""));
  EXPECT_EQ(resolve("peer", 0), R(0, "192.0.2.1"));
  EXPECT_EQ(adapters_.calls, 0);
}

TEST_F(ResolveTest, OwnNameResolvesOnlyToOwnAddresses) {
  adapters_.list = {adapter("eth0", mac(1), {"10.1.2.3", "2001:db8::1"})};
  resolver_.own_name = "me";

  // The resolver's first answers are not this machine's: the walk goes on.
  resolver_.names["me"] = {"127.0.1.1", "192.0.2.1", "2001:db8::1"};
  EXPECT_EQ(resolve("me"), R(0, "2001:db8::1"));

  // None of them is: the first local address.
  resolver_.names["me"] = {"127.0.1.1"};
  EXPECT_EQ(resolve("me"), R(0, "10.1.2.3"));

  // The resolver does not know the name at all.
  resolver_.names.erase("me");
  resolver_.errors["me"] = EAI_AGAIN;
  EXPECT_EQ(resolve("me"), R(0, "10.1.2.3"));
  // Without the local list it is an ordinary failure.
  EXPECT_EQ(resolve("me", 0), R(11, ""));
  // The name is compared exactly.
  resolver_.errors["ME"] = EAI_NONAME;
  EXPECT_EQ(resolve("ME"), R(2, ""));

  // No usable adapter: nothing to fall back on.
  adapters_.list.clear();
  advance(10);
  host_ids_refresh();
  EXPECT_EQ(resolve("me"), R(11, ""));
}

}  // namespace

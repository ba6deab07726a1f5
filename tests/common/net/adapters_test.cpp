// The adapter scan, its cache and the host ids, through the fake adapter
// source and the registry's list of network cards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/net/adapters.h"
#include "common/base/log.h"
#include "net_fakes.h"

namespace {

using net_test::adapter;
using net_test::addr;
using net_test::mac;
using net_test::text;

// Built on NetSeamTest, so every scan reads the scripted FakeAdapters in adapters_ and the test's
// clock, not the machine's own adapters.
class AdaptersTest : public net_test::NetSeamTest {
 protected:
  // The three outputs of one adapters_scan call, kept in one struct so a single memset can fill
  // them all.
  struct Scan {
    host_id_list_t macs;
    addr_list_t addrs;
    adapter_info_t info;
  };
  Scan scan() {
    Scan s;
    // The 0xAA fill makes any byte the scan leaves untouched visible, which is how the tests check
    // that unused slots come back zeroed.
    memset(&s, 0xAA, sizeof s);
    adapters_scan(&s.macs, &s.addrs, &s.info);
    return s;
  }
  // Walks every slot of the fixed list in order and skips unspecified ones, which are the slots
  // the scan left empty.
  static std::vector<std::string> addr_texts(const addr_list_t& list) {
    std::vector<std::string> out;
    for (const peer_addr_t& a : list.addrs)
      if (!addr_is_unspecified(&a)) out.push_back(text(a));
    return out;
  }
  // Only the first count ids are read; the slots past it are not looked at.
  static std::vector<std::string> ids(const host_id_list_t& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.count; ++i) out.push_back(list.ids[i]);
    return out;
  }
};

TEST_F(AdaptersTest, ScanKeepsUpAdaptersWithMacsAndOrdinaryAddresses) {
  adapters_.list = {
      adapter("down0", mac(1), {"10.9.9.9"}, /*up=*/false),
      adapter("short", {1, 2, 3, 4}, {"10.9.9.8"}),
      adapter("dest", {'D', 'E', 'S', 'T', 1, 2}, {"10.9.9.7"}),
      adapter("lo", {0, 0, 0, 0, 0, 0}, {"127.0.0.1", "::1"}),
      adapter("eth0", {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F},
              {"0.0.0.0", "127.0.0.1", "10.1.2.3", "fe80::1", "::1", "ff02::1", "::1.2.3.4",
               "::ffff:1.2.3.4", "::", "2001:db8::5", "127.0.0.2"}),
  };
  Scan s = scan();

  // A host id is "0x" followed by the six MAC bytes in lowercase hex; the entry's hwaddr below is
  // the same hex without the prefix.
  EXPECT_EQ(ids(s.macs), (std::vector<std::string>{"0x0a1b2c3d4e5f"}));
  EXPECT_EQ(addr_texts(s.addrs),
            (std::vector<std::string>{"10.1.2.3", "2001:db8::5", "127.0.0.2"}));
  ASSERT_EQ(s.info.count, 1u);
  const adapter_entry_t& e = s.info.entries[0];
  EXPECT_STREQ(e.name, "eth0");
  EXPECT_STREQ(e.hwaddr, "0a1b2c3d4e5f");
  EXPECT_STREQ(e.description, "eth0 driver");
  EXPECT_EQ(e.naddrs, 3u);
  EXPECT_EQ(text(e.addrs[0]), "10.1.2.3");
  for (char c : e.reserved) ASSERT_EQ(c, 0);
  // Everything past the used parts is zeroed, not left as it was.
  EXPECT_EQ(s.info.unused, 0u);
  EXPECT_EQ(s.info.entries[1].name[0], 0);
  // Slot 3 comes right after the three kept addresses, so it must be empty.
  EXPECT_TRUE(addr_is_unspecified(&s.addrs.addrs[3]));
}

TEST_F(AdaptersTest, ScanCapsAdaptersAddressesAndIds) {
  // Twelve adapters: ten entries and ten hardware ids; the first one brings
  // seven addresses (five kept in its entry), the second fills the list.
  for (int i = 0; i < 12; ++i) {
    std::vector<std::string> texts;
    // Adapters 0 and 1 get seven addresses each and the other ten get one, 24 in all, which is
    // more than the list holds.
    int n = i < 2 ? 7 : 1;
    for (int k = 0; k < n; ++k) texts.push_back("10.0." + std::to_string(i) + "." + std::to_string(k + 1));
    std::vector<const char*> ptrs;
    for (auto& t : texts) ptrs.push_back(t.c_str());
    adapters_.list.push_back(adapter("if" + std::to_string(i), mac(uint8_t(i + 1)), ptrs));
  }
  Scan s = scan();
  EXPECT_EQ(s.macs.count, 10);
  // The tenth id belongs to adapter 9, whose mac(10) ends in 0a; adapters 10 and 11 get no id.
  EXPECT_STREQ(s.macs.ids[9], "0x02000000000a");
  EXPECT_EQ(s.info.count, 10u);
  EXPECT_EQ(s.info.entries[0].naddrs, 5u);
  EXPECT_EQ(s.info.entries[1].naddrs, 3u);  // the walk stops when the list is full
  EXPECT_EQ(s.info.entries[2].naddrs, 0u);
  // The list's ten addresses are adapter 0's seven (texts 0 to 6) and the first three of adapter 1
  // (texts 7 to 9).
  auto texts = addr_texts(s.addrs);
  ASSERT_EQ(texts.size(), 10u);
  EXPECT_EQ(texts[6], "10.0.0.7");
  EXPECT_EQ(texts[7], "10.0.1.1");
  EXPECT_EQ(texts[9], "10.0.1.3");
}

TEST_F(AdaptersTest, DuplicateMacsAndAddressesAreListedOnce) {
  adapters_.list = {
      adapter("a", mac(7), {"10.0.0.1"}),
      adapter("b", mac(7), {"10.0.0.1", "10.0.0.2"}),
  };
  Scan s = scan();
  EXPECT_EQ(ids(s.macs), (std::vector<std::string>{"0x020000000007"}));
  EXPECT_EQ(s.info.count, 2u);  // each adapter keeps its own entry
  EXPECT_EQ(addr_texts(s.addrs), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(s.info.entries[1].naddrs, 2u);
}

TEST_F(AdaptersTest, ScanAsksAgainOnlyOnOverflowAndAtMostFiveTimes) {
  adapters_.list = {adapter("eth0", mac(1), {"10.0.0.1"})};
  struct Case {
    int overflows, error, calls;
    uint32_t count;
  } cases[] = {{4, 0, 5, 1}, {5, 0, 5, 0}, {0, ERROR_GEN_FAILURE, 1, 0}, {2, ERROR_GEN_FAILURE, 3, 0}};
  for (const Case& c : cases) {
    adapters_.overflows = c.overflows;
    adapters_.error = c.error;
    adapters_.calls = 0;
    Scan s = scan();
    EXPECT_EQ(adapters_.calls, c.calls) << c.overflows << "/" << c.error;
    EXPECT_EQ(s.info.count, c.count) << c.overflows << "/" << c.error;
    // When the scan gives up, the id list is emptied as well, rather than left holding the 0xAA
    // fill.
    if (c.count == 0) {
      EXPECT_EQ(s.macs.count, 0);
    }
  }
}

// Times are in microseconds on the fake clock: after 1 + 4999998 µs the scan is 4.999999 s old and
// is still served from the cache, so the source has been called only once.
TEST_F(AdaptersTest, CacheServesScansForLessThanFiveSeconds) {
  adapters_.list = {adapter("eth0", mac(1), {"10.0.0.1"})};
  addr_list_t list;
  local_addrs_get(&list);
  EXPECT_EQ(adapters_.calls, 1);
  advance(1);
  local_addrs_get(&list);
  advance(4999998);  // 4.999999 s after the refresh
  local_addrs_get(&list);
  EXPECT_EQ(adapters_.calls, 1);
  EXPECT_EQ(text(list.addrs[0]), "10.0.0.1");

  advance(1);  // exactly five seconds: scanned again
  // The changed address shows that the list now comes from a fresh scan, not from the cache.
  adapters_.list[0].addrs = {net_test::src_addr("10.0.0.2")};
  local_addrs_get(&list);
  EXPECT_EQ(adapters_.calls, 2);
  EXPECT_EQ(text(list.addrs[0]), "10.0.0.2");

  // A clock that did not advance also counts as stale.
  local_addrs_get(&list);
  EXPECT_EQ(adapters_.calls, 3);

  advance(10);
  // Ten microseconds is far below five seconds, so the fourth source call comes from
  // host_ids_refresh, not from the cache ageing.
  host_ids_refresh();
  local_addrs_get(&list);
  EXPECT_EQ(adapters_.calls, 4);
}

// A scan that yields no usable adapter is not kept: each of three calls, one microsecond apart,
// asks the source again.
TEST_F(AdaptersTest, HostWithoutUsableAdapterIsScannedEveryCall) {
  adapters_.list = {adapter("lo", {0, 0, 0, 0, 0, 0}, {"127.0.0.1"})};
  addr_list_t list;
  for (int i = 0; i < 3; ++i) {
    advance(1);
    local_addrs_get(&list);
  }
  EXPECT_EQ(adapters_.calls, 3);
  EXPECT_TRUE(addr_is_unspecified(&list.addrs[0]));
}

TEST_F(AdaptersTest, AdaptersGetFillsOnlyTheAskedRecords) {
  adapters_.list = {adapter("eth0", mac(3), {"10.0.0.3"})};
  adapter_info_t info;
  memset(&info, 0xAA, sizeof info);
  // The lock is held across the age check and both gets, and the second get is served from the
  // scan the first one made, so the source is called once.
  mutex_lock(&adapter_cache_lock);
  adapter_cache_age_check();
  // Null pointers ask for no id list and no address list; only info is filled.
  adapters_get(nullptr, nullptr, &info);
  host_id_list_t macs;
  adapters_get(&macs, nullptr, nullptr);  // from the cache
  mutex_unlock(&adapter_cache_lock);
  EXPECT_EQ(adapters_.calls, 1);
  EXPECT_EQ(info.count, 1u);
  EXPECT_STREQ(info.entries[0].hwaddr, "020000000003");
  EXPECT_STREQ(macs.ids[0], "0x020000000003");
}

TEST_F(AdaptersTest, OwnAddressesBecomeLoopback) {
  adapters_.list = {adapter("eth0", mac(1), {"10.1.2.3", "2001:db8::7"})};
  struct Case {
    const char* in;
    const char* out;
    int local;
  } cases[] = {
      {"10.1.2.3", "127.0.0.1", 1},
      {"2001:db8::7", "::1", 1},
      {"10.1.2.4", "10.1.2.4", 0},
      // Empty slots of the list are not addresses of this host.
      {"::", "::", 0},
  };
  for (const Case& c : cases) {
    peer_addr_t a = addr(c.in);
    EXPECT_EQ(is_local_addr(&a), c.local) << c.in;
    local_addr_to_loopback(&a);
    EXPECT_EQ(text(a), c.out) << c.in;
  }
}

// Cards are tried in the order of their registry numbers. silent0 has no permanent address in the
// fake, so eth0's 0x0A0000000001 becomes the primary id; eth1's permanent address is never used.
TEST_F(AdaptersTest, HostIdsStartWithThePermanentAddressOfTheFirstCardThatAnswers) {
  register_card(1, "silent0");   // does not answer the permanent-address query
  register_card(2, "eth0");
  register_card(3, "eth1");
  adapters_.permanent = {{"eth0", 0x0A0000000001LL}, {"eth1", 0x0B0000000001LL}};
  adapters_.list = {
      adapter("eth0", {0x0A, 0, 0, 0, 0, 1}, {"10.0.0.1"}),  // same as the permanent address
      adapter("eth1", {0x02, 0, 0, 0, 0, 2}, {"10.0.0.2"}),
  };
  char primary[20];
  ASSERT_EQ(primary_mac_id(primary), 0);
  // primary_mac_id writes uppercase hex without zero padding (eleven digits here), unlike the
  // padded lowercase ids in the list.
  EXPECT_STREQ(primary, "0xA0000000001");

  host_id_list_t list;
  host_ids_get(&list);
  // eth0's adapter MAC equals its permanent address and is listed only once; eth1's adapter MAC
  // follows it.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"0x0a0000000001", "0x020000000002"}));
}

TEST_F(AdaptersTest, HostIdsComeFromAdaptersWithoutARegisteredCard) {
  adapters_.list = {
      adapter("eth0", mac(5), {}),
      adapter("eth1", mac(6), {}),
  };
  char primary[20];
  // With no card registered there is no permanent address, so primary_mac_id returns -1 and the
  // ids are just the adapters' MACs in order.
  EXPECT_EQ(primary_mac_id(primary), -1);
  host_id_list_t list;
  host_ids_get_fresh(&list);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"0x020000000005", "0x020000000006"}));
}

TEST_F(AdaptersTest, HostIdsHoldAtMostTen) {
  register_card(1, "perm");
  adapters_.permanent = {{"perm", 0x7E0000000000LL}};
  for (int i = 0; i < 10; ++i)
    adapters_.list.push_back(adapter("if" + std::to_string(i), mac(uint8_t(i + 1)), {}));
  host_id_list_t list;
  host_ids_get(&list);
  // The permanent id plus ten adapter MACs would make eleven, but the list keeps ten, so ids[9] is
  // mac(9) and the last adapter's MAC is dropped.
  ASSERT_EQ(list.count, 10);
  EXPECT_STREQ(list.ids[0], "0x7e0000000000");
  EXPECT_STREQ(list.ids[9], "0x020000000009");
}

TEST(AdapterLayout, RecordsHaveTheirFixedSizes) {
  // These are exact byte counts of the records, so any change to a field's size or padding shows
  // up here.
  EXPECT_EQ(sizeof(host_id_list_t), 162u);
  EXPECT_EQ(sizeof(addr_list_t), 160u);
  EXPECT_EQ(sizeof(adapter_info_t), 8728u);
}

// The host's own source runs on whatever machine the tests run on: it must
// answer, and what it lists must obey the scan's rules.
TEST(HostAdapterSource, ListsAdaptersTheScanCanUse) {
  std::vector<adapter_source_entry_t> list;
  ASSERT_EQ(adapter_source_host()->adapters(&list), 0);
  for (const auto& a : list) {
    EXPECT_FALSE(a.name.empty());
    EXPECT_FALSE(a.description.empty());
  }
  // A name containing a path part and an interface that does not exist both get -1, the same "no
  // address" answer the fake gives.
  EXPECT_EQ(adapter_source_host()->permanent_mac("../etc"), -1);
  EXPECT_EQ(adapter_source_host()->permanent_mac("no-such-if0"), -1);
}

}  // namespace

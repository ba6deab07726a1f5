// Peer addresses: classes, text forms, ordering, loopback names, byte order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/net/peeraddr.h"
#include "net_fakes.h"

namespace {

using net_test::addr;
using net_test::text;

TEST(PeerAddr, ClassesFollowTheAddressRules) {
  struct Case {
    const char* a;
    bool unspec, loop, multi, link, mapped, compat;
  } cases[] = {
      {"::", true, false, false, false, false, false},
      {"::1", false, true, false, false, false, false},
      {"ff02::1", false, false, true, false, false, false},
      {"fe80::1", false, false, false, true, false, false},
      {"febf::1", false, false, false, true, false, false},
      {"fec0::1", false, false, false, false, false, false},
      {"10.0.0.1", false, false, false, false, true, false},
      {"::10.0.0.1", false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    peer_addr_t a = addr(c.a);
    EXPECT_EQ(addr_is_unspecified(&a), c.unspec) << c.a;
    EXPECT_EQ(addr_is_loopback(&a), c.loop) << c.a;
    EXPECT_EQ(addr_is_multicast(&a), c.multi) << c.a;
    EXPECT_EQ(addr_is_link_local(&a), c.link) << c.a;
    EXPECT_EQ(addr_is_v4_mapped(&a), c.mapped) << c.a;
    EXPECT_EQ(addr_is_v4_compatible(&a), c.compat) << c.a;
  }
}

TEST(PeerAddr, TextForms) {
  EXPECT_EQ(text(addr("10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(text(addr("255.255.255.255")), "255.255.255.255");
  EXPECT_EQ(text(addr("2001:db8::1")), "2001:db8::1");
  EXPECT_EQ(text(addr("::1")), "::1");
  char buf[ADDR_TEXT_SIZE];
  peer_addr_t a = addr("fe80::1:2");
  // addr_to_text_buf writes into the caller's buffer and returns that same pointer.
  EXPECT_EQ(addr_to_text_buf(&a, buf), buf);
  EXPECT_STREQ(buf, "fe80::1:2");
}

// Addresses order by their 16 bytes read unsigned from the first: fe80:: is above 2001:: because
// 0xfe > 0x20. For ::8000:0:0:1 against ::1 the second halves are 0x8000000000000001 and 1, and
// the result is still 1.
TEST(PeerAddr, CompareIsTheUnsignedByteOrder) {
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.2", -1},
      {"10.0.0.2", "10.0.0.1", 1},
      {"10.0.0.1", "10.0.0.1", 0},
      // Halves that differ by 2^63 or more still order as numbers.
      {"fe80::", "2001::", 1},
      {"2001::", "fe80::", -1},
      {"::8000:0:0:1", "::1", 1},
      {"::ff00:0:0:0", "::7f00:0:0:0", 1},
  };
  for (const Case& c : cases) {
    peer_addr_t a = addr(c.a), b = addr(c.b);
    EXPECT_EQ(addr_compare(&a, &b), c.want) << c.a << " vs " << c.b;
  }
  // A sort by it is consistent (transitive).
  std::vector<peer_addr_t> v = {addr("fe80::"), addr("2001::"), addr("10.0.0.1"), addr("::1"),
                                addr("ff02::1")};
  std::sort(v.begin(), v.end(),
            [](const peer_addr_t& x, const peer_addr_t& y) { return addr_compare(&x, &y) < 0; });
  std::vector<std::string> got;
  for (auto& a : v) got.push_back(text(a));
  EXPECT_EQ(got, (std::vector<std::string>{"::1", "10.0.0.1", "2001::", "fe80::", "ff02::1"}));
}

TEST(PeerAddr, XorIsBytewise) {
  // The XOR works byte by byte: ff^0f = f0 in each of the first two bytes and 01^03 = 02 in the
  // last. An address XORed with itself, even with the output aliasing both inputs, is all zeros,
  // which is ::.
  peer_addr_t a = addr("ffff::1"), b = addr("0f0f::3"), out;
  addr_xor(&out, &a, &b);
  EXPECT_EQ(text(out), "f0f0::2");
  addr_xor(&a, &a, &a);
  EXPECT_TRUE(addr_is_unspecified(&a));
}

TEST(PeerAddr, LoopbackNames) {
  struct Case {
    const char* host;
    int local;
    const char* want;
  } cases[] = {
      {"localhost", 1, "127.0.0.1"},
      {"LOCALHOST", 1, "127.0.0.1"},
      {"localhost.localdomain", 1, "127.0.0.1"},
      {"127.0.0.1", 1, "127.0.0.1"},
      {"127.0.0.5", 1, "127.0.0.1"},
      {"127.1", 1, "127.0.0.1"},
      {"localhost6", 1, "::1"},
      {"LocalHost6.example", 1, "::1"},
      {"::1", 1, "::1"},
      // Names that merely look local are ordinary names.
      {"127.example.net", 0, nullptr},
      {"127.0.0.1.example.net", 0, nullptr},
      {"localhostx", 0, nullptr},
      {"localhost6x", 0, nullptr},
      {"128.0.0.1", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const Case& c : cases) {
    peer_addr_t a = addr("10.9.9.9");
    EXPECT_EQ(is_local_name(c.host, &a), c.local) << c.host;
    EXPECT_EQ(text(a), c.want ? c.want : "10.9.9.9") << c.host;
  }
}

// The exact reversed value expects a little-endian host; the wire buffer then holds the most
// significant byte, 0x11, first.
TEST(PeerAddr, ByteOrderSwapsAllBytes) {
  EXPECT_EQ(htonll(0x0102030405060708ULL), 0x0807060504030201ULL);
  EXPECT_EQ(ntohll(htonll(0xdeadbeefcafef00dULL)), 0xdeadbeefcafef00dULL);
  EXPECT_EQ(bswap32(0x01020304u), 0x04030201u);
  uint64_t wire = htonll(0x1122334455667788ULL);
  unsigned char b[8];
  memcpy(b, &wire, 8);
  EXPECT_EQ(b[0], 0x11);
  EXPECT_EQ(b[7], 0x88);
}

}  // namespace

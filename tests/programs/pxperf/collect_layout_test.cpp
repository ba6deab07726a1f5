// The bytes CollectPxPerf writes: the object template, the counter
// definitions, each instance with its UTF-16 name and counter block, the
// alignment, and the bytes it must leave alone; the room it asks for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pxperf_fixture.h"

using namespace pxperf_test;

namespace {

struct ExpectedCard {
  std::u16string name;
  uint32_t base;
};

size_t round_up(size_t v, size_t to) { return (v + to - 1) / to * to; }

// Checks the object header and the 15 counter definitions at the start.
void check_definitions(const std::vector<uint8_t>& b, uint32_t total, uint32_t instances,
                       uint32_t first_counter, uint32_t first_help) {
  EXPECT_EQ(le32(b, 0), total);           // total byte length
  EXPECT_EQ(le32(b, 4), 664u);            // definition length
  EXPECT_EQ(le32(b, 8), 64u);             // header length
  EXPECT_EQ(le32(b, 12), first_counter);  // object name index
  EXPECT_EQ(le32(b, 16), 0u);             // name title pointer
  EXPECT_EQ(le32(b, 20), first_help);     // object help index
  EXPECT_EQ(le32(b, 24), 0u);             // help title pointer
  EXPECT_EQ(le32(b, 28), 100u);           // detail level: novice
  EXPECT_EQ(le32(b, 32), 15u);            // counters
  EXPECT_EQ(le32(b, 36), 0u);             // default counter
  EXPECT_EQ(le32(b, 40), instances);
  EXPECT_EQ(le32(b, 44), 0u);             // code page
  for (size_t i = 48; i < 64; ++i) EXPECT_EQ(b[i], 0) << "time and frequency, byte " << i;
  const bool raw[15] = {false, false, false, false, true,  false, true, false,
                        false, false, false, false, false, true,  true};
  for (uint32_t i = 0; i < 15; ++i) {
    SCOPED_TRACE("counter definition " + std::to_string(i));
    size_t d = 64 + 40 * i;
    EXPECT_EQ(le32(b, d + 0), 40u);
    EXPECT_EQ(le32(b, d + 4), first_counter + 2 + 2 * i);
    EXPECT_EQ(le32(b, d + 8), 0u);
    EXPECT_EQ(le32(b, d + 12), first_help + 2 + 2 * i);
    EXPECT_EQ(le32(b, d + 16), 0u);
    EXPECT_EQ(le32(b, d + 20), 0u);    // default scale
    EXPECT_EQ(le32(b, d + 24), 100u);  // detail level
    EXPECT_EQ(le32(b, d + 28), raw[i] ? 0x10000u : 0x10410400u);
    EXPECT_EQ(le32(b, d + 32), 4u);
    EXPECT_EQ(le32(b, d + 36), 8 + 4 * i);
  }
}

// Walks the instances as the contract lays them out and checks every byte:
// written fields, the name and its terminator, and untouched pad bytes.
// Returns the offset after the last counter block.
size_t check_instances(const std::vector<uint8_t>& b, const std::vector<ExpectedCard>& cards) {
  size_t p = 664;
  for (const ExpectedCard& card : cards) {
    SCOPED_TRACE("instance at " + std::to_string(p));
    size_t name_bytes = card.name.empty() ? 0 : 2 * card.name.size() + 2;
    size_t length = 24 + round_up(name_bytes, 4);
    EXPECT_EQ(le32(b, p + 0), length);
    EXPECT_EQ(le32(b, p + 4), 0u);           // parent object index
    EXPECT_EQ(le32(b, p + 8), 0u);           // parent instance
    EXPECT_EQ(le32(b, p + 12), 0xFFFFFFFFu); // unique id: none
    EXPECT_EQ(le32(b, p + 16), 24u);         // name offset
    EXPECT_EQ(le32(b, p + 20), name_bytes);
    for (size_t c = 0; c < card.name.size(); ++c)
      EXPECT_EQ(le16(b, p + 24 + 2 * c), card.name[c]) << "character " << c;
    if (name_bytes) {
      EXPECT_EQ(le16(b, p + 24 + 2 * card.name.size()), 0) << "terminator";
    }
    for (size_t pad = 24 + name_bytes; pad < length; ++pad)
      EXPECT_EQ(b[p + pad], kFill) << "name pad byte " << pad;
    p += length;
    EXPECT_EQ(le32(b, p), 80u);  // counter block length
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(b[p + i], kFill) << "block byte " << i;
    for (uint32_t c = 0; c < 15; ++c) EXPECT_EQ(le32(b, p + 8 + 4 * c), card.base + c);
    for (size_t i = 68; i < 80; ++i) EXPECT_EQ(b[p + i], kFill) << "block byte " << i;
    p += 80;
  }
  return p;
}

struct LayoutCase {
  const char* name;
  std::vector<winsim::ProxyNic> nics;
  std::vector<ExpectedCard> cards;
  uint32_t total;
};

std::vector<LayoutCase> layout_cases() {
  std::string n47(47, 'n'), n46(46, 'm');
  return {
      {"three cards, end aligned with 4 pad bytes",
       {nic("eth0", 1000), nic(n47, 2000), nic("", 3000)},
       {{u"eth0", 1000}, {std::u16string(47, u'n'), 2000}, {u"", 3000}},
       1088},  // 664 + (36+80) + (120+80) + (24+80) = 1084
      {"four cards, one with code page characters",
       {nic("eth0", 1000), nic(n47, 2000), nic("", 3000), nic("Karte \xe9\x80", 4000)},
       {{u"eth0", 1000}, {std::u16string(47, u'n'), 2000}, {u"", 3000},
        {u"Karte \u00e9\u20ac", 4000}},
       1208},
      {"name with 2 pad bytes", {nic("ab", 7)}, {{u"ab", 7}}, 776},  // 664 + 32 + 80
      {"46 characters fill their rounding", {nic(n46, 5)}, {{std::u16string(46, u'm'), 5}},
       864},
  };
}

}  // namespace

TEST_F(PxPerfTest, CollectLaysOutObjectAndInstances) {
  for (const LayoutCase& lc : layout_cases()) {
    SCOPED_TRACE(lc.name);
    pxperf_reset_for_tests();
    winsim::xrfs_set_proxy_nics(lc.nics);
    ASSERT_EQ(OpenPxPerf(nullptr), 0u);
    Collected c = collect(u"Global");
    ASSERT_EQ(c.status, 0u);
    EXPECT_EQ(c.objects, 1u);
    EXPECT_EQ(c.bytes, lc.total);
    EXPECT_EQ(c.advance, lc.total);
    check_definitions(c.buffer, lc.total, static_cast<uint32_t>(lc.cards.size()), kFirstCounter,
                      kFirstHelp);
    size_t end = check_instances(c.buffer, lc.cards);
    EXPECT_EQ(round_up(end, 8), lc.total);
    for (size_t i = end; i < c.buffer.size(); ++i)
      EXPECT_EQ(c.buffer[i], kFill) << "byte " << i << " after the data";
    EXPECT_EQ(ClosePxPerf(), 0u);
  }
}

TEST_F(PxPerfTest, CounterValuesAreCopiedAsReported) {
  winsim::ProxyNic n = nic("eth1", 0);
  n.counters[0] = 0xFFFFFFFFu;
  n.counters[7] = 0x80000000u;
  n.counters[14] = 0x01020304u;
  winsim::xrfs_set_proxy_nics({n});
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  Collected c = collect(nullptr);
  ASSERT_EQ(c.status, 0u);
  size_t block = 664 + 24 + 12;
  EXPECT_EQ(le32(c.buffer, block + 8), 0xFFFFFFFFu);
  EXPECT_EQ(le32(c.buffer, block + 8 + 4 * 7), 0x80000000u);
  EXPECT_EQ(c.buffer[block + 8 + 4 * 14], 0x04);  // little-endian
  EXPECT_EQ(c.buffer[block + 8 + 4 * 14 + 3], 0x01);

  // Later collections give the driver's figures of the moment.
  n.counters[0] = 5;
  winsim::xrfs_set_proxy_nics({n});
  c = collect(nullptr);
  EXPECT_EQ(le32(c.buffer, block + 8), 5u);
}

TEST_F(PxPerfTest, NoCardsGiveTheObjectWithZeroBytesInsteadOfInstances) {
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  Collected c = collect(u"Global");
  ASSERT_EQ(c.status, 0u);
  EXPECT_EQ(c.bytes, 1024u);
  EXPECT_EQ(c.advance, 1024u);
  EXPECT_EQ(c.objects, 1u);
  check_definitions(c.buffer, 1024, 0, kFirstCounter, kFirstHelp);
  for (size_t i = 664; i < 1024; ++i) EXPECT_EQ(c.buffer[i], 0) << "byte " << i;
  EXPECT_EQ(c.buffer[1024], kFill);
}

TEST_F(PxPerfTest, TooLittleRoomAsksForMore) {
  struct Case {
    size_t cards;
    DWORD needed;  // 664 + 360 x max(k, 1), rounded up to 8
  } cases[] = {{0, 1024}, {1, 1024}, {3, 1744}};
  for (const Case& rc : cases) {
    SCOPED_TRACE(std::to_string(rc.cards) + " cards");
    pxperf_reset_for_tests();
    std::vector<winsim::ProxyNic> nics;
    for (size_t i = 0; i < rc.cards; ++i) nics.push_back(nic("eth" + std::to_string(i), 10));
    winsim::xrfs_set_proxy_nics(nics);
    ASSERT_EQ(OpenPxPerf(nullptr), 0u);
    for (DWORD room : {DWORD{0}, DWORD{663}, rc.needed - 1}) {
      Collected c = collect(u"Global", room);
      EXPECT_EQ(c.status, static_cast<DWORD>(ERROR_MORE_DATA)) << "room " << room;
      EXPECT_EQ(c.bytes, 0u);
      EXPECT_EQ(c.objects, 0u);
      EXPECT_EQ(c.advance, 0u);
      for (uint8_t byte : c.buffer) ASSERT_EQ(byte, kFill) << "room " << room;
    }
    Collected c = collect(u"Global", rc.needed);
    EXPECT_EQ(c.status, 0u);
    EXPECT_EQ(c.objects, 1u);
    ClosePxPerf();
  }
}

// The largest first indexes whose last counter still has an index of its
// own (the first + 30 = 2^32 - 1) are published as they are.
TEST_F(PxPerfTest, LargestFirstIndexesThatDoNotWrapArePublished) {
  set_dword(PXPERF_PERFORMANCE_KEY, "First Counter", 0xFFFFFFE1);
  set_dword(PXPERF_PERFORMANCE_KEY, "First Help", 0xFFFFFFE1);
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  Collected c = collect(u"Global");
  ASSERT_EQ(c.status, 0u);
  check_definitions(c.buffer, 1024, 0, 0xFFFFFFE1, 0xFFFFFFE1);
  EXPECT_EQ(le32(c.buffer, 64 + 40 * 14 + 4), 0xFFFFFFFFu);
  // An item list naming the object's index is answered.
  EXPECT_EQ(collect(u"4294967265").objects, 1u);
  EXPECT_EQ(ClosePxPerf(), 0u);
}

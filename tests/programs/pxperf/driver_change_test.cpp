// Cards that come and go after the first open: the buffer keeps the size made
// at the first open, and every collection shows the driver's records of the
// moment, never those of an older answer, nor more than the answer's bytes
// hold whatever its count word says.
#include <gtest/gtest.h>

#include "pxperf_fixture.h"

using namespace pxperf_test;

namespace {

// The first counter of instance i when every name is 4 characters long.
uint32_t first_counter_of(const Collected& c, size_t i) {
  return le32(c.buffer, 664 + (36 + 80) * i + 36 + 8);
}

}  // namespace

TEST_F(PxPerfTest, CardsThatVanishAndComeBackShowFreshFigures) {
  winsim::xrfs_set_proxy_nics({nic("eth0", 100), nic("eth1", 200)});
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  Collected c = collect(nullptr);
  ASSERT_EQ(le32(c.buffer, 40), 2u);
  EXPECT_EQ(first_counter_of(c, 1), 200u);

  winsim::xrfs_set_proxy_nics({});
  c = collect(nullptr);
  EXPECT_EQ(le32(c.buffer, 40), 0u);
  EXPECT_EQ(c.bytes, 1024u);

  // Were the empty answer's count sent back, this request would only ask the
  // number of cards and the old records would be shown again.
  winsim::xrfs_set_proxy_nics({nic("eth0", 700), nic("eth1", 800)});
  c = collect(nullptr);
  ASSERT_EQ(le32(c.buffer, 40), 2u);
  EXPECT_EQ(first_counter_of(c, 0), 700u);
  EXPECT_EQ(first_counter_of(c, 1), 800u);

  // Fewer cards than at the open, then more: never more than the buffer holds.
  winsim::xrfs_set_proxy_nics({nic("eth1", 900)});
  c = collect(nullptr);
  EXPECT_EQ(le32(c.buffer, 40), 1u);
  EXPECT_EQ(first_counter_of(c, 0), 900u);
  winsim::xrfs_set_proxy_nics({nic("eth0", 1), nic("eth1", 2), nic("eth2", 3)});
  c = collect(nullptr);
  EXPECT_EQ(le32(c.buffer, 40), 2u);
  EXPECT_EQ(ClosePxPerf(), 0u);
}

TEST_F(PxPerfTest, CardsAppearingAfterAnOpenWithoutCardsAreNotRead) {
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  EXPECT_EQ(pxperf_state_for_tests().buffer_size, 12u);
  // The request for 0 records is answered with the number of cards; the
  // 12-byte buffer holds none of them.
  winsim::xrfs_set_proxy_nics({nic("eth0", 1), nic("eth1", 2)});
  Collected c = collect(nullptr);
  EXPECT_EQ(c.status, 0u);
  EXPECT_EQ(le32(c.buffer, 40), 0u);
  EXPECT_EQ(c.bytes, 1024u);
  EXPECT_EQ(ClosePxPerf(), 0u);

  // The next first open sizes the buffer for them.
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  EXPECT_EQ(pxperf_state_for_tests().buffer_size, 12u + 2 * 112);
  EXPECT_EQ(le32(collect(nullptr).buffer, 40), 2u);
  EXPECT_EQ(ClosePxPerf(), 0u);
}

// The driver's answer stops short of what its count word says: only the
// records it holds whole are shown; the bytes after them are the previous
// answer's, whose figures must not come back as this one's.
TEST_F(PxPerfTest, ShortAnswersShowOnlyTheRecordsTheyHold) {
  winsim::xrfs_set_proxy_nics({nic("eth0", 100), nic("eth1", 200)});
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  ASSERT_EQ(le32(collect(nullptr).buffer, 40), 2u);
  winsim::xrfs_set_proxy_nics({nic("eth0", 500), nic("eth1", 600)});
  struct Case {
    long bytes;          // where the answer stops
    uint32_t instances;  // records it holds whole
  } cases[] = {
      {12 + 112 * 2, 2}, {8 + 112 * 2, 2},  // the 4 bytes after the records are not read
      {8 + 112 * 2 - 1, 1}, {12 + 112, 1}, {8 + 112, 1}, {8 + 111, 0}, {4, 0},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.bytes);
    winsim::xrfs_set_proxy_answer_limit(cs.bytes);
    Collected c = collect(nullptr);
    ASSERT_EQ(c.status, 0u);
    EXPECT_EQ(c.objects, 1u);
    EXPECT_EQ(le32(c.buffer, 40), cs.instances);
    for (uint32_t i = 0; i < cs.instances; ++i) EXPECT_EQ(first_counter_of(c, i), 500 + 100 * i);
    // 664 bytes of definitions and 116 an instance, or 360 zero bytes for
    // none, rounded up to 8.
    EXPECT_EQ(c.bytes, cs.instances == 0 ? 1024u : (664 + 116 * cs.instances + 7) / 8 * 8);
  }
  // An answer that does not hold its count word tells nothing: no data, and
  // the failed request's event.
  winsim::xrfs_set_proxy_answer_limit(3);
  Collected c = collect(nullptr);
  EXPECT_EQ(c.status, 0u);
  EXPECT_EQ(c.objects, 0u);
  EXPECT_EQ(c.bytes, 0u);
  auto reported = events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, 0xC0000837u);
  EXPECT_EQ(reported[0].second, static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(ClosePxPerf(), 0u);
}

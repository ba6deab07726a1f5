// Cards that come and go after the first open: the buffer keeps the size made
// at the first open, and every collection shows the driver's records of the
// moment, never those of an older answer.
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

// Open and Close: reference counting, the first open's failures with their
// events and statuses, the logging level, and the paths that yield no data.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pxevents.h"
#include "pxperf_fixture.h"

using namespace pxperf_test;

namespace {

void expect_no_data(const Collected& c) {
  EXPECT_EQ(c.status, 0u);
  EXPECT_EQ(c.bytes, 0u);
  EXPECT_EQ(c.objects, 0u);
  EXPECT_EQ(c.advance, 0u);
  for (uint8_t b : c.buffer) ASSERT_EQ(b, kFill);
}

// Shuts the client driver down through a handle of its own: the extension's
// handle then serves nothing more.
void shut_down_driver() {
  winsim::DrvHandle h = winsim::drv_open("\\\\.\\xrfs", 0, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(winsim::drv_io_control(h, winsim::IOCTL_XRFS_SHUTDOWN, nullptr, 0, nullptr, 0,
                                     nullptr));
  winsim::drv_close(h);
}

}  // namespace

TEST_F(PxPerfTest, OpensAreCountedAndTheLastCloseReleases) {
  winsim::xrfs_set_proxy_nics({nic("eth0", 1)});
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  // A second open only counts: it reads nothing again.
  set_dword(PXPERF_PERFORMANCE_KEY, "First Counter", 900);
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  EXPECT_EQ(pxperf_state_for_tests().open_count, 2);
  EXPECT_EQ(winsim::event_sources_registered(), 1);

  EXPECT_EQ(ClosePxPerf(), 0u);
  PxPerfStateView s = pxperf_state_for_tests();
  EXPECT_TRUE(s.device_open);
  EXPECT_TRUE(s.initialised);
  Collected c = collect(nullptr);
  EXPECT_EQ(c.objects, 1u);
  EXPECT_EQ(le32(c.buffer, 12), kFirstCounter);

  EXPECT_EQ(ClosePxPerf(), 0u);
  s = pxperf_state_for_tests();
  EXPECT_EQ(s.open_count, 0);
  EXPECT_FALSE(s.device_open);
  EXPECT_FALSE(s.initialised);
  EXPECT_EQ(s.buffer_size, 0u);
  EXPECT_EQ(winsim::event_sources_registered(), 0);
  expect_no_data(collect(nullptr));

  // A close too many changes nothing; the next open starts over and reads
  // the indexes again.
  EXPECT_EQ(ClosePxPerf(), 0u);
  EXPECT_EQ(pxperf_state_for_tests().open_count, 0);
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  c = collect(nullptr);
  EXPECT_EQ(le32(c.buffer, 12), 900u);
  EXPECT_EQ(le32(c.buffer, 64 + 4), 902u);
  EXPECT_EQ(ClosePxPerf(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(PxPerfTest, NothingIsCollectedBeforeAnOpen) {
  expect_no_data(collect(u"Global"));
  expect_no_data(collect(u"Costly"));
}

TEST_F(PxPerfTest, FailedFirstOpenReportsAndKeepsNothingOpen) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    DWORD status;
    DWORD event;
  } cases[] = {
      {"driver not loaded", [] { winsim::service_set_state("xrfs", SERVICE_STOPPED); },
       ERROR_FILE_NOT_FOUND, 0xC0000839},
      {"Performance key missing",
       [] { winsim::reg_delete_tree(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\xrpxperf"); },
       ERROR_FILE_NOT_FOUND, 0xC0000834},
      {"First Counter missing", [] { delete_value(PXPERF_PERFORMANCE_KEY, "First Counter"); },
       ERROR_FILE_NOT_FOUND, 0xC0000835},
      {"First Help missing", [] { delete_value(PXPERF_PERFORMANCE_KEY, "First Help"); },
       ERROR_FILE_NOT_FOUND, 0xC0000836},
      // The indexes are numbers (REG_DWORD, 4 bytes): a text or a short value
      // read as one would publish the object under an index that names
      // nothing.
      {"First Counter a text",
       [] { set_value(PXPERF_PERFORMANCE_KEY, "First Counter", REG_SZ, "238", 4); },
       ERROR_INVALID_DATA, 0xC0000835},
      {"First Help two bytes",
       [] { set_value(PXPERF_PERFORMANCE_KEY, "First Help", REG_BINARY, "\xEF\x00", 2); },
       ERROR_INVALID_DATA, 0xC0000836},
      // The last counter's indexes are the first + 30: past 2^32 - 1 they
      // would wrap onto other objects' indexes.
      {"First Counter whose counters' indexes wrap",
       [] { set_dword(PXPERF_PERFORMANCE_KEY, "First Counter", 0xFFFFFFF0); },
       ERROR_INVALID_DATA, 0xC0000835},
      {"First Help whose counters' indexes wrap",
       [] { set_dword(PXPERF_PERFORMANCE_KEY, "First Help", 0xFFFFFFE2); },
       ERROR_INVALID_DATA, 0xC0000836},
      // An answer without its count word tells no number of cards.
      {"card count answer of 2 bytes", [] { winsim::xrfs_set_proxy_answer_limit(2); },
       ERROR_INVALID_DATA, 0xC000083A},
      {"card count beyond any buffer",
       [] { winsim::xrfs_set_proxy_nics(std::vector<winsim::ProxyNic>(5000, nic("x", 0))); },
       ERROR_OUTOFMEMORY, 0xC0000838},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    EXPECT_EQ(OpenPxPerf(nullptr), c.status);
    auto reported = events();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].first, c.event);
    EXPECT_EQ(reported[0].second, c.status);
    PxPerfStateView s = pxperf_state_for_tests();
    EXPECT_EQ(s.open_count, 0);
    EXPECT_FALSE(s.initialised);
    EXPECT_FALSE(s.device_open);
    EXPECT_EQ(s.buffer_size, 0u);
    // The open that failed keeps no reference of the event source.
    EXPECT_EQ(s.event_source_refs, 0);
    EXPECT_EQ(winsim::event_sources_registered(), 0);
    expect_no_data(collect(nullptr));
    TearDown();
  }
}

// An open that failed is never closed by the performance library: a
// reference it kept would hold the event source registered after the last
// close of the opens that followed.
TEST_F(PxPerfTest, AFailedOpenLeavesTheEventSourceToTheOpensThatFollow) {
  winsim::service_set_state("xrfs", SERVICE_STOPPED);
  EXPECT_EQ(OpenPxPerf(nullptr), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(events().size(), 1u);
  winsim::service_set_state("xrfs", SERVICE_RUNNING);
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  EXPECT_EQ(winsim::event_sources_registered(), 1);
  EXPECT_EQ(ClosePxPerf(), 0u);
  EXPECT_EQ(winsim::event_sources_registered(), 0);
}

TEST_F(PxPerfTest, MessageTableTexts) {
  EXPECT_STREQ(pxperf::message_text(0xC0000834),
               "Unable open \"Performance\" key of proxy driver in registry. Status code is "
               "returned in data.\r\n");
  EXPECT_STREQ(pxperf::message_text(0xC0000835),
               "Unable to read the \"First Counter\" value under the xrpxperf\\Performance Key. "
               "Status codes returned in data.\r\n");
  EXPECT_STREQ(pxperf::message_text(0xC0000836),
               "Unable to read the \"First Help\" value under the xrpxperf\\Performance Key. "
               "Status codes returned in data.\r\n");
  EXPECT_STREQ(pxperf::message_text(0xC0000837),
               "Unable to obtain performance information from the XRFS proxy.\r\n");
  EXPECT_STREQ(pxperf::message_text(0xC0000838),
               "Unable to allocate memory to hold proxy performance information\r\n");
  EXPECT_STREQ(pxperf::message_text(0xC0000839), "Unable to open XRFS FSD\r\n");
  EXPECT_STREQ(pxperf::message_text(0xC000083A),
               "Unable to query XRFS proxy for the number of nics.\r\n");
  EXPECT_EQ(pxperf::message_text(0xC0000840), nullptr);
}

TEST_F(PxPerfTest, FailedRequestDuringCollectionGivesNoDataAndAnEvent) {
  winsim::xrfs_set_proxy_nics({nic("eth0", 1)});
  ASSERT_EQ(OpenPxPerf(nullptr), 0u);
  shut_down_driver();
  expect_no_data(collect(u"Global"));
  auto reported = events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, 0xC0000837u);
  EXPECT_EQ(reported[0].second, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(ClosePxPerf(), 0u);
}

TEST_F(PxPerfTest, EventLogLevelZeroSilencesAndIsReadAgain) {
  set_dword(PXPERF_PERFLIB_KEY, "EventLogLevel", 0);
  winsim::service_set_state("xrfs", SERVICE_STOPPED);
  EXPECT_EQ(OpenPxPerf(nullptr), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(pxperf_state_for_tests().event_log_level, 0u);

  // A level of 0 is read again at the next open.
  set_dword(PXPERF_PERFLIB_KEY, "EventLogLevel", 2);
  EXPECT_EQ(OpenPxPerf(nullptr), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(pxperf_state_for_tests().event_log_level, 2u);
  delete_value(PXPERF_PERFLIB_KEY, "EventLogLevel");
}

TEST_F(PxPerfTest, UnreadableLevelMeansOneAndAMissingSourceReportsNothing) {
  EXPECT_EQ(OpenPxPerf(nullptr), 0u);
  EXPECT_EQ(pxperf_state_for_tests().event_log_level, 1u);
  ClosePxPerf();

  pxperf_reset_for_tests();
  winsim::event_log_set_register_error(ERROR_ACCESS_DENIED);
  winsim::service_set_state("xrfs", SERVICE_STOPPED);
  EXPECT_EQ(OpenPxPerf(nullptr), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(pxperf_state_for_tests().event_source);
  EXPECT_TRUE(events().empty());
  winsim::event_log_set_register_error(0);
}

TEST_F(PxPerfTest, SelfTestOpensCollectsAndCloses) {
  winsim::xrfs_set_proxy_nics({nic("eth0", 1), nic("eth1", 2)});
  EXPECT_EQ(PxPerfSelfTest(), 0u);
  EXPECT_EQ(pxperf_state_for_tests().open_count, 0);
  EXPECT_FALSE(pxperf_state_for_tests().device_open);
}

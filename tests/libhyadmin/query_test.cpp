// FSM queries and settings: status, stripe groups, affinities, up and down,
// debug mask, QoS, byte-range locks, disks, quotas, proxy servers and
// clients, with their record mapping and their failures.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "common/proto/fsmreq.h"
#include "hy_env.h"
#include "libhyadmin/hy_internal.h"
#include "libhyadmin/hy_state.h"
#include "winsim/status.h"

namespace hy_test {
namespace {

using Query = FsmHyTest;

// Reads the FSM status from the sample FSM and checks that each flag field is 0 or 1, taken from
// the sample's flags word, next to the counts, sizes and block figures. A name-server handle and
// handle number 30 are both refused with -1.
TEST_F(Query, StatusFlagsAreZeroOrOne) {
  FsmStat st;
  ASSERT_EQ(HYAdmin_FSMStat(fsm_, &st), 0);
  // flags 0x18C7: bits 0, 1, 2, 6, 7, 11 (and 0x1000, not carried).
  EXPECT_EQ(st.global_superuser, 1u);
  EXPECT_EQ(st.flag1, 1u);
  EXPECT_EQ(st.windows_security, 1u);
  EXPECT_EQ(st.flag3, 0u);
  EXPECT_EQ(st.qos, 1u);
  EXPECT_EQ(st.quotas, 1u);
  EXPECT_EQ(st.flag11, 1u);
  EXPECT_EQ(st.active_clients, 3u);
  EXPECT_EQ(st.stripe_groups, 2u);
  EXPECT_EQ(st.disk_devices, 1u);
  EXPECT_EQ(st.msg_buffer_size, 65536u);
  EXPECT_EQ(st.block_size, 4096u);
  EXPECT_EQ(st.value32, 0x3200000000000032ull);
  EXPECT_EQ(st.total_blocks, 1000000u);
  EXPECT_EQ(st.free_blocks, 400000u);
  // The status request needs an FSM connection, so an open name-server handle still fails.
  EXPECT_EQ(HYAdmin_FSMStat(ns_, &st), -1) << "a name-server handle";
  EXPECT_EQ(HYAdmin_FSMStat(30, &st), -1);
}

// Stripe group status for indexes 0 and 1 covers the name, the number, the flag fields, the
// multipath code mapping, the geometry and the block counts.
TEST_F(Query, StripeGroupStatusMapping) {
  StripeGroupInfo sg;
  ASSERT_EQ(HYAdmin_StripeGroupStat(fsm_, 0, &sg), 0);
  EXPECT_STREQ(sg.name, "MetaFiles");
  EXPECT_EQ(sg.number, 1u);
  EXPECT_EQ(sg.index, 0u);
  EXPECT_EQ(sg.up, 1u);
  EXPECT_EQ(sg.metadata, 1u);
  EXPECT_EQ(sg.journal, 1u);
  EXPECT_EQ(sg.realtime, 0u);
  // Wire code 1 maps to MULTIPATH_STATIC, following the table checked in MultipathCodes.
  EXPECT_EQ(sg.multipath_method, uint32_t(MULTIPATH_STATIC)) << "wire code 1";
  EXPECT_EQ(sg.valid, 1u);
  EXPECT_EQ(sg.counter3, 3u);
  // One request of code 18, the newer stripe group request, was recorded.
  // OlderFsmsGetTheOlderStripeGroupRequest covers the older code 3.
  EXPECT_EQ(keys(18).size(), 1u) << "the FSM serves the newer request";

  ASSERT_EQ(HYAdmin_StripeGroupStat(fsm_, 1, &sg), 0);
  EXPECT_STREQ(sg.name, "DataFiles");
  EXPECT_EQ(sg.number, 2u);
  EXPECT_EQ(sg.up, 0u);
  EXPECT_EQ(sg.realtime, 1u);
  EXPECT_EQ(sg.exclusive, 1u);
  // Code 7 lies beyond the mapping table, so the method reads 0 rather than the call failing.
  EXPECT_EQ(sg.multipath_method, 0u) << "wire code 7 is unknown";
  // Only the two low bits of the group's flags word are kept. The Up request below sends this
  // group's flags word as 7, and 7 masked to bits 0x1 and 0x2 gives 0x3 here.
  EXPECT_EQ(sg.flags, 0x3u) << "bits 0x1 and 0x2 only";
  EXPECT_EQ(sg.stripe_depth, 2u);
  EXPECT_EQ(sg.stripe_breadth, 64u);
  // The wire affinity set is wider than this field.
  EXPECT_EQ(sg.affinity_set, 3u) << "the low 32 bits";
  EXPECT_EQ(sg.affinity_key_count, 2u);
  EXPECT_EQ(sg.total_blocks, 900000u);
  EXPECT_EQ(sg.free_blocks, 310000u);
  EXPECT_EQ(sg.counter3, 123u);

  // The 0xAB fill makes any byte the failing call leaves behind visible. number must still read 0
  // after the -1.
  memset(&sg, 0xAB, sizeof sg);
  EXPECT_EQ(HYAdmin_StripeGroupStat(ns_, 0, &sg), -1);
  EXPECT_EQ(sg.number, 0u) << "zeroed first in every case";
}

// admin_multipath_method maps wire codes 0 to 4 onto the five named methods in the order listed: 0
// gives ROTATE and 1 gives STATIC. Code 5 here, and code 7 above, give 0.
TEST_F(Query, MultipathCodes) {
  const uint32_t expected[] = {MULTIPATH_ROTATE, MULTIPATH_STATIC, MULTIPATH_STICKY,
                               MULTIPATH_BALANCE, MULTIPATH_CYCLE, 0};
  for (uint16_t code = 0; code < 6; ++code)
    EXPECT_EQ(admin_multipath_method(code), expected[code]) << code;
}

// With old_sg_stat set, the FSM serves only the older request. After the restart the handle is
// opened again, and the stat then goes out as code 3 without any code 18 being tried.
TEST_F(Query, OlderFsmsGetTheOlderStripeGroupRequest) {
  xrpeer::FsmData d = sample_data();
  d.old_sg_stat = true;
  restart(d);
  FsmEntry e = entry();
  HYAdmin_FSMDisconnect(fsm_);
  fsm_ = HYAdmin_FSMConnect(0, &e);
  ASSERT_GE(fsm_, 0);
  StripeGroupInfo sg;
  ASSERT_EQ(HYAdmin_StripeGroupStat(fsm_, 1, &sg), 0);
  EXPECT_STREQ(sg.name, "DataFiles");
  EXPECT_EQ(sent(3), 1u);
  EXPECT_EQ(sent(18), 0u);
}

// The library allocates the affinity array and the caller releases it with free(). count holds the
// array's length. Each key is 8 raw bytes with no terminator, as the second key shows.
TEST_F(Query, AffinityKeysInANewArray) {
  AffinityKey* keys = nullptr;
  int count = -1;
  ASSERT_EQ(HYAdmin_StripeGroupAffinities(fsm_, 1, &keys, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(memcmp(keys[0].key, "video\0\0\0", 8), 0);
  const char second[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(keys[1].key, second, 8), 0);
  free(keys);

  // A group with no keys succeeds with count 0 and a null pointer, so there is nothing to free.
  EXPECT_EQ(HYAdmin_StripeGroupAffinities(fsm_, 0, &keys, &count), 0) << "a group without keys";
  EXPECT_EQ(count, 0);
  EXPECT_EQ(keys, nullptr);

  // An FSM that returns fewer keys than it announced leaves nothing allocated.
  fsm().update([](xrpeer::FsmData& d) { d.requests[8].error_code = 5; });
  // The pointer starts as a bogus non-null value, so the test can see that the failure path resets
  // it to null and count to 0.
  keys = reinterpret_cast<AffinityKey*>(1);
  EXPECT_EQ(HYAdmin_StripeGroupAffinities(fsm_, 1, &keys, &count), -1);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(HYAdmin_StripeGroupAffinities(ns_, 1, &keys, &count), -1);
}

TEST_F(Query, AffinityKeysThatOutnumberTheAnnouncedCountFail) {
  // The group gains a key between its status reply (two keys announced) and
  // the affinity request.
  fsm().update([](xrpeer::FsmData& d) { d.requests[18].delay_ms = 200; });
  // sent(18) counts stripe group status requests. The loop below waits until the delayed status
  // request has gone out before changing the FSM.
  size_t before = sent(18);
  AffinityKey* keys = reinterpret_cast<AffinityKey*>(1);
  int count = -1;
  int rc = -100;
  // The call runs on its own thread so the test can change the FSM's data while the status reply
  // is held back 200 ms. The affinity request, code 8, then meets three keys where two were
  // announced.
  std::thread t([&] { rc = HYAdmin_StripeGroupAffinities(fsm_, 1, &keys, &count); });
  while (sent(18) == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fsm().update([](xrpeer::FsmData& d) {
    d.requests.erase(18);
    d.sgs[1].keys.push_back({9, 9, 9, 9, 9, 9, 9, 9});
  });
  t.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(count, 0);
  // Exactly one affinity request went out: the count mismatch is not retried.
  EXPECT_EQ(sent(8), 1u);
}

// Up and down first read the group's status. A group already in the asked-for state gives
// ADMIN_ALREADY and sends no code 5 request. In the sample, group 0 is up and group 1 is down.
TEST_F(Query, UpAndDownSendARequestOnlyWhenTheStateChanges) {
  EXPECT_EQ(HYAdmin_UpStripeGroup(fsm_, 0), ADMIN_ALREADY);
  EXPECT_EQ(sent(5), 0u);
  EXPECT_EQ(HYAdmin_DownStripeGroup(fsm_, 1), ADMIN_ALREADY) << "status bit 0x2";
  EXPECT_EQ(sent(5), 0u);
  EXPECT_EQ(HYAdmin_UpStripeGroup(fsm_, 1), 0);
  // index, state 1, the group's own flags word and multipath code.
  EXPECT_EQ(keys(5), std::vector<std::string>{"fs1 1 1 7 7"});
  EXPECT_EQ(HYAdmin_DownStripeGroup(fsm_, 0), 0);
  // Down sends state 2, not 0: index 0, state 2, group 0's flags word 0 and its wire multipath
  // code 1.
  EXPECT_EQ(keys(5).back(), "fs1 0 2 0 1");
  // An index with no group fails with -1, and so does a name-server handle.
  EXPECT_EQ(HYAdmin_UpStripeGroup(fsm_, 9), -1);
  EXPECT_EQ(HYAdmin_UpStripeGroup(ns_, 0), -1);
}

// Each call checks privilege at its own point. Down checks before any request. Up checks only
// after its status request, so an unprivileged Up still costs one code 2 request.
TEST_F(Query, ThePrivilegeTestStandsWhereEachOperationHasIt) {
  set_privileged(false);
  ns_ = ns_handle();
  FsmEntry e = entry();
  fsm_ = HYAdmin_FSMConnect(0, &e);
  ASSERT_GE(fsm_, 0);
  size_t stats = sent(2);
  EXPECT_EQ(HYAdmin_DownStripeGroup(fsm_, 0), ADMIN_NOT_PRIVILEGED);
  EXPECT_EQ(sent(2), stats) << "down tests first";
  EXPECT_EQ(HYAdmin_UpStripeGroup(fsm_, 1), ADMIN_NOT_PRIVILEGED);
  EXPECT_EQ(sent(2), stats + 1) << "up tests after the status request";
  EXPECT_EQ(sent(5), 0u);
  fsm().update([](xrpeer::FsmData& d) { d.requests[2].error_code = 5; });
  // With the status request failing, Up returns -1 rather than ADMIN_NOT_PRIVILEGED, which shows
  // that the status request precedes the privilege test.
  EXPECT_EQ(HYAdmin_UpStripeGroup(fsm_, 1), -1) << "a failed status request comes first";
  // Down tests privilege before it looks at the handle, so a name-server handle gets
  // ADMIN_NOT_PRIVILEGED.
  EXPECT_EQ(HYAdmin_DownStripeGroup(ns_, 0), ADMIN_NOT_PRIVILEGED) << "before the handle";
  EXPECT_EQ(HYAdmin_SetQuotasState(fsm_, 1), ADMIN_NOT_PRIVILEGED);
  EXPECT_EQ(sent(12), 0u);
  // Setting the multipath method, setting quotas and listing quotas are all refused without any
  // code 12 or code 13 request.
  EXPECT_EQ(HYAdmin_MultiPathMethod(0, 0, 0), ADMIN_NOT_PRIVILEGED);
  QuotaInfo q{};
  EXPECT_EQ(HYAdmin_SetUserQuota(fsm_, "alice", &q), ADMIN_NOT_PRIVILEGED);
  EXPECT_EQ(HYAdmin_ListUserQuotas(fsm_, &q), ADMIN_NOT_PRIVILEGED);
  EXPECT_EQ(sent(13), 0u);
}

// Even with privilege, each of these argument sets gives -1.
TEST_F(Query, MultiPathMethodSendsNothing) {
  EXPECT_EQ(HYAdmin_MultiPathMethod(0, 0, 0), -1) << "privileged";
  EXPECT_EQ(HYAdmin_MultiPathMethod(-1, 0, 0), -1);
  EXPECT_EQ(HYAdmin_MultiPathMethod(0, 0, -1), -1);
}

// FSMGetDebug reads the mask the FSM holds. FSMSetDebug sends a new mask and compares the FSM's
// echo with the mask it sent.
TEST_F(Query, DebugMaskReadAndSet) {
  fsm().update([](xrpeer::FsmData& d) { d.debug_mask = 0x55; });
  uint32_t mask = 0;
  ASSERT_EQ(HYAdmin_FSMGetDebug(fsm_, &mask), 0);
  EXPECT_EQ(mask, 0x55u);
  uint32_t value = 0xF0F0;
  EXPECT_EQ(HYAdmin_FSMSetDebug(fsm_, &value), 0);
  ASSERT_EQ(HYAdmin_FSMGetDebug(fsm_, &mask), 0);
  EXPECT_EQ(mask, 0xF0F0u);
  // debug_echo makes the FSM answer with a mask other than the one sent, so the set reports -1.
  // The status call afterwards shows the handle is not dropped for that.
  fsm().update([](xrpeer::FsmData& d) { d.debug_echo = 1; });
  EXPECT_EQ(HYAdmin_FSMSetDebug(fsm_, &value), -1) << "the FSM kept another mask";
  FsmStat st;
  EXPECT_EQ(HYAdmin_FSMStat(fsm_, &st), 0) << "the connection stays usable";
  EXPECT_EQ(HYAdmin_FSMGetDebug(ns_, &mask), -1);
}

// QosStat at index 1 takes the reply words out of order. With words 10, 20, 30 and so on,
// rt_limit_mbs is 70 (the seventh word) and committed_rtio is 20 (the second). Index 5 fails.
TEST_F(Query, QosMapping) {
  QosInfo q;
  ASSERT_EQ(HYAdmin_QosStat(fsm_, 1, &q), 0);
  // Reply words P+0.. are 10, 20, 30, ...
  EXPECT_EQ(q.rt_limit_ios, 10u);
  EXPECT_EQ(q.rt_limit_mbs, 70u);
  EXPECT_EQ(q.nrt_reserve_ios, 30u);
  EXPECT_EQ(q.committed_rtio, 20u);
  EXPECT_EQ(q.nrt_clients, 60u);
  EXPECT_EQ(q.nrt_hint_ios, 50u);
  EXPECT_EQ(HYAdmin_QosStat(fsm_, 5, &q), -1);
}

// The BRL and quota states come back as 0 or 1. SetQuotasState returns the state it sent: 0 for 0,
// and 1 for 5.
TEST_F(Query, BrlsAndQuotaStates) {
  EXPECT_EQ(HYAdmin_GetBrlsState(fsm_), 1);
  fsm().update([](xrpeer::FsmData& d) { d.brls_state = 0; });
  EXPECT_EQ(HYAdmin_GetBrlsState(fsm_), 0);
  EXPECT_EQ(HYAdmin_GetQuotasState(fsm_), 1);
  EXPECT_EQ(HYAdmin_SetQuotasState(fsm_, 0), 0);
  EXPECT_EQ(HYAdmin_GetQuotasState(fsm_), 0);
  EXPECT_EQ(HYAdmin_SetQuotasState(fsm_, 5), 1);
  EXPECT_EQ(keys(12).back(), "fs1 1 1") << "any non-zero value sends 1";
  EXPECT_EQ(HYAdmin_GetQuotasState(ns_), -1);
}

// A code 12 request that the FSM never answers ends with -1 within three seconds instead of
// blocking the caller.
TEST_F(Query, ASilentFsmCannotHoldTheQuotaStateForEver) {
  fsm().update([](xrpeer::FsmData& d) { d.requests[12].silent = true; });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HYAdmin_SetQuotasState(fsm_, 1), -1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_LT(ms, 3000);
}

// Index 0 maps the wire fields of the sample's only disk onto the value, word and text fields.
// Index 1 is past that disk, so it gives ADMIN_NOT_FOUND.
TEST_F(Query, FsmDiskMapping) {
  FsmDiskInfo d;
  ASSERT_EQ(HYAdmin_GetFSMDiskList(fsm_, 0, &d), 0);
  EXPECT_EQ(d.value0, 0x0102030405060708ull);
  EXPECT_EQ(d.value8, 512u);
  EXPECT_EQ(d.word16, 16u);
  EXPECT_EQ(d.word28, 28u);
  EXPECT_STREQ(d.text32, "CvfsDisk0");
  EXPECT_STREQ(d.text288, "MetaFiles");
  EXPECT_STREQ(d.text544, "/dev/sdb");
  EXPECT_EQ(HYAdmin_GetFSMDiskList(fsm_, 1, &d), ADMIN_NOT_FOUND);
  // A handle of the wrong kind is a failure, not "no disk at this index".
  EXPECT_EQ(HYAdmin_GetFSMDiskList(ns_, 0, &d), -1);
}

// ---- quotas ----

TEST_F(Query, UserAndGroupQuotasInBytes) {
  // The FSM gives quota figures in blocks, and the library multiplies them by the FSM's block size
  // of 4096: 10 blocks in use become 40960 bytes. kind is 1 for a user and 2 for a group.
  QuotaInfo q;
  ASSERT_EQ(HYAdmin_GetUserQuota(fsm_, "alice", &q), 0);
  EXPECT_STREQ(q.name, "alice");
  EXPECT_EQ(q.kind, 1u);
  EXPECT_EQ(q.in_use, 40960u) << "10 blocks of 4096 bytes";
  EXPECT_EQ(q.hard_limit, 1000u * 4096);
  EXPECT_EQ(q.soft_limit, 800u * 4096);
  EXPECT_EQ(q.time_limit, 60u);
  EXPECT_EQ(q.quota_word, 36u);
  ASSERT_EQ(HYAdmin_GetGroupQuota(fsm_, "staff", &q), 0);
  EXPECT_EQ(q.kind, 2u);
  EXPECT_EQ(HYAdmin_GetUserQuota(fsm_, "nobody", &q), ADMIN_NOT_FOUND);
  EXPECT_EQ(HYAdmin_GetGroupQuota(fsm_, "alice", &q), ADMIN_NOT_FOUND) << "a user, not a group";
  EXPECT_EQ(HYAdmin_GetUserQuota(ns_, "alice", &q), -1);
  // A non-zero error word in the FSM's quota record becomes the return value. A failed request's
  // error code is likewise returned as it is (30), not as -1.
  fsm().update([](xrpeer::FsmData& d) { d.quotas[1].error_word = 13; });
  EXPECT_EQ(HYAdmin_GetUserQuota(fsm_, "alice", &q), 13) << "the FSM's own error";
  fsm().update([](xrpeer::FsmData& d) { d.requests[13].error_code = 30; });
  EXPECT_EQ(HYAdmin_GetUserQuota(fsm_, "alice", &q), 30) << "the failed request's error";
}

// A set turns byte limits into whole blocks, rounding down: 10000 bytes are 2 blocks and 8191
// bytes are 1. The record written back holds those blocks times 4096, that is 8192 and 4096. The
// request key carries 2 for a user set and 3 for a group set.
TEST_F(Query, SetQuotaSendsBlocksAndWritesTheAnswerBack) {
  QuotaInfo q{};
  strcpy(q.name, "keep");
  q.kind = 7;
  q.hard_limit = 10000;
  q.soft_limit = 8191;
  q.time_limit = 15;
  ASSERT_EQ(HYAdmin_SetUserQuota(fsm_, "carol", &q), 0);
  EXPECT_EQ(keys(13).back(), "fs1 2 carol");
  xrpeer::FsmData d = fsm().data();
  bool found = false;
  for (const auto& e : d.quotas)
    if (e.name == "carol") {
      found = true;
      EXPECT_EQ(e.hard, 2u) << "10000 bytes are 2 blocks";
      EXPECT_EQ(e.soft, 1u);
      EXPECT_EQ(e.time_limit, 15u);
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(q.hard_limit, 8192u);
  EXPECT_EQ(q.soft_limit, 4096u);
  EXPECT_EQ(q.in_use, 0u);
  EXPECT_STREQ(q.name, "keep") << "name and kind are left as they were";
  EXPECT_EQ(q.kind, 7u);
  EXPECT_EQ(HYAdmin_SetGroupQuota(fsm_, "staff", &q), 0);
  EXPECT_EQ(keys(13).back(), "fs1 3 staff");
}

// Each list call returns the name that follows the record's current name, starting here from an
// empty name, and gives ADMIN_END_OF_LIST after the last one. ASSERT_LT keeps a list that never
// ends from looping on.
TEST_F(Query, ListingUsersWalksTheNamesInOrder) {
  QuotaInfo q{};
  std::vector<std::string> names;
  int rc;
  while ((rc = HYAdmin_ListUserQuotas(fsm_, &q)) == 0) {
    names.push_back(q.name);
    EXPECT_EQ(q.kind, 1u);
    ASSERT_LT(names.size(), 10u);
  }
  EXPECT_EQ(rc, ADMIN_END_OF_LIST);
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob"}));
  QuotaInfo g{};
  // admin_list_group_quotas is the group counterpart. From an empty name it reaches staff, the
  // only group.
  ASSERT_EQ(admin_list_group_quotas(fsm_, &g), 0);
  EXPECT_STREQ(g.name, "staff");
  EXPECT_EQ(g.kind, 2u);
  EXPECT_EQ(admin_list_group_quotas(fsm_, &g), ADMIN_END_OF_LIST);
}

TEST_F(Query, AnFsmThatNamesNoUserGivesTwentyTwo) {
  fsm().update([](xrpeer::FsmData& d) { d.quotas[0].name = ""; });
  QuotaInfo q{};
  EXPECT_EQ(HYAdmin_ListUserQuotas(fsm_, &q), 22);
  EXPECT_STREQ(q.name, "????");
}

// A block count whose byte value does not fit 64 bits is refused (34), the
// caller's record left as it was, rather than wrapped to a smaller figure.
TEST_F(Query, ByteValuesBeyondSixtyFourBitsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(xrpeer::FsmQuotaData&)> change;
    std::function<int(QuotaInfo*)> call;
  };
  const Case cases[] = {
      {"get, in use", [](xrpeer::FsmQuotaData& a) { a.in_use = uint64_t(1) << 52; },
       [&](QuotaInfo* q) { return HYAdmin_GetUserQuota(fsm_, "alice", q); }},
      {"get, hard limit", [](xrpeer::FsmQuotaData& a) { a.hard = ~uint64_t(0); },
       [&](QuotaInfo* q) { return HYAdmin_GetUserQuota(fsm_, "alice", q); }},
      {"set, in use in the answer", [](xrpeer::FsmQuotaData& a) { a.in_use = uint64_t(1) << 62; },
       [&](QuotaInfo* q) { return HYAdmin_SetUserQuota(fsm_, "alice", q); }},
      {"list, soft limit", [](xrpeer::FsmQuotaData& a) { a.soft = uint64_t(1) << 60; },
       [&](QuotaInfo* q) { return HYAdmin_ListUserQuotas(fsm_, q); }},
  };
  // Each case starts from the sample's alice record and changes one field. In the first case, 2^52
  // blocks times 4096 is 2^64, one past the 64-bit range.
  const xrpeer::FsmQuotaData alice = sample_data().quotas[1];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fsm().update([&](xrpeer::FsmData& d) {
      d.quotas[1] = alice;
      c.change(d.quotas[1]);
    });
    QuotaInfo q;
    // Together with the memcmp below, the 0x5A fill shows that a refused record is left byte for
    // byte as it was.
    memset(&q, 0x5A, sizeof q);
    strcpy(q.name, "aaa");  // the list's next user is alice
    const QuotaInfo before = q;
    EXPECT_EQ(c.call(&q), 34);
    EXPECT_EQ(memcmp(&q, &before, sizeof q), 0) << "the record is left as it was";
  }
  // The largest count that fits is kept whole.
  const uint64_t most = ~uint64_t(0) / 4096;
  fsm().update([&](xrpeer::FsmData& d) {
    d.quotas[1] = alice;
    d.quotas[1].hard = most;
  });
  QuotaInfo q;
  ASSERT_EQ(HYAdmin_GetUserQuota(fsm_, "alice", &q), 0);
  EXPECT_EQ(q.hard_limit, most * 4096);
}

// With a block size of 0, every quota call fails with -1 before any code 13 request is sent.
TEST_F(Query, AZeroBlockSizeIsRefused) {
  fsm().update([](xrpeer::FsmData& d) { d.stat.block_size = 0; });
  QuotaInfo q{};
  q.hard_limit = 4096;
  EXPECT_EQ(HYAdmin_GetUserQuota(fsm_, "alice", &q), -1);
  EXPECT_EQ(HYAdmin_SetUserQuota(fsm_, "alice", &q), -1);
  EXPECT_EQ(HYAdmin_ListUserQuotas(fsm_, &q), -1);
  EXPECT_EQ(sent(13), 0u);
}

// ---- proxy servers and clients ----

xrpeer::FsmProxyServerData proxy(uint8_t id, uint8_t last_octet) {
  // Builds a server record whose id ends in id and whose address is the IPv4-mapped IPv6 form of
  // 10.0.0.last_octet. Its ten values are id*100+i, so 100 to 109 for id 1.
  xrpeer::FsmProxyServerData p;
  p.id[15] = id;
  p.addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, last_octet};
  for (int i = 0; i < 10; ++i) p.value[i] = uint32_t(id * 100 + i);
  return p;
}

// Servers come back sorted by id whatever order the FSM sends them in, so list[0] is id 1, with
// address ending 10 and value 100. Both free functions accept null.
TEST_F(Query, ProxyServersInIdOrder) {
  fsm().update([](xrpeer::FsmData& d) { d.proxies = {proxy(2, 20), proxy(1, 10)}; });
  ProxyServer* list = nullptr;
  ASSERT_EQ(HYAdmin_FSGetProxyServers(fsm_, &list), 2);
  EXPECT_EQ(list[0].id[15], 1);
  EXPECT_EQ(list[0].address[15], 10);
  EXPECT_EQ(list[0].value, 100u);
  EXPECT_EQ(list[1].value, 200u);
  HYAdmin_FSFreeProxyServers(list);

  ProxyServerV2* v2 = nullptr;
  ASSERT_EQ(HYAdmin_FSGetProxyServersV2(fsm_, &v2), 2);
  // The expected values skip 106, the seventh of the ten.
  const uint32_t expected[9] = {100, 101, 102, 103, 104, 105, 107, 108, 109};
  EXPECT_EQ(memcmp(v2[0].values, expected, sizeof expected), 0) << "P+64 is not passed on";
  EXPECT_EQ(v2[0].zero, 0u);
  HYAdmin_FSFreeProxyServersV2(v2);
  HYAdmin_FSFreeProxyServers(nullptr);
  HYAdmin_FSFreeProxyServersV2(nullptr);
}

// With capability bit 0x1 alone, the call returns 0 servers and a null list without sending any
// code 25 request.
TEST_F(Query, ProxyServersOfAnFsmWithoutTheCapabilityAreEmptyAndUnasked) {
  xrpeer::FsmData d = sample_data();
  d.capabilities = 0x1;
  d.proxies = {proxy(1, 10)};
  restart(d);
  FsmEntry e = entry();
  HYAdmin_FSMDisconnect(fsm_);
  fsm_ = HYAdmin_FSMConnect(0, &e);
  ASSERT_GE(fsm_, 0);
  ProxyServer* list = reinterpret_cast<ProxyServer*>(1);
  EXPECT_EQ(HYAdmin_FSGetProxyServers(fsm_, &list), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(sent(25), 0u);
  EXPECT_EQ(HYAdmin_FSGetProxyServers(ns_, &list), -1);
}

TEST_F(Query, AProxyListThatNeverEndsFails) {
  // The list bounds are set to 50 and 0 for this test, then set back to 0 and 0 at its end so
  // later tests keep their defaults.
  fsm_list_bounds_set_for_tests(50, 0);
  fsm().update([](xrpeer::FsmData& d) {
    d.proxies = {proxy(1, 10)};
    d.proxy_endless = true;
  });
  ProxyServer* list = reinterpret_cast<ProxyServer*>(1);
  // An FSM whose proxy list never ends makes the call fail with a null list instead of growing
  // without limit.
  EXPECT_EQ(HYAdmin_FSGetProxyServers(fsm_, &list), -1);
  EXPECT_EQ(list, nullptr);
  fsm_list_bounds_set_for_tests(0, 0);
}

// An empty client list gives 0 and a null list. Ordinal carries the FSM's row number, so rows 0
// and 2 come back as ordinals 0 and 2.
TEST_F(Query, ClientListMapping) {
  ClientInfo* list = reinterpret_cast<ClientInfo*>(1);
  EXPECT_EQ(HYAdmin_GetClientList(fsm_, &list), 0) << "no clients";
  EXPECT_EQ(list, nullptr);

  fsm().update([](xrpeer::FsmData& d) {
    xrpeer::FsmClientData c;
    c.row = 0;
    c.flags = 0x1 | 0x40000;
    c.type = 3;
    c.cpus = 8;
    c.word16 = 16;
    c.uptime = 90061;
    c.id = 0xABCDEF;
    c.local = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    c.remote = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
    c.ident = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 3};
    c.rate = 80;
    c.last_test = 88;
    c.build = std::string(1023, 'b');
    c.reconnect_time = 1120;
    c.reconnect_count = 1128;
    xrpeer::FsmClientData c2 = c;
    c2.row = 2;
    c2.type = 5;
    d.clients = {c, c2};
  });
  int n = HYAdmin_GetClientList(fsm_, &list);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(list[0].Ordinal, 0u);
  EXPECT_EQ(list[1].Ordinal, 2u) << "the unused row 1 is left out";
  // The flags are passed on whole: 0x1 | 0x40000 is 0x40001.
  EXPECT_EQ(list[0].flags, 0x40001u);
  EXPECT_EQ(list[0].type, 3u);
  EXPECT_EQ(list[0].ncpus, 8u);
  EXPECT_EQ(list[0].aux_word, 16u);
  EXPECT_EQ(list[0].uptime, 90061u);
  EXPECT_EQ(list[0].hashed_id, 0xABCDEFu);
  EXPECT_EQ(list[0].remote_address[15], 2) << "from P+48";
  EXPECT_EQ(list[0].local_address[15], 1) << "from P+32";
  EXPECT_EQ(list[0].id_address[15], 3);
  EXPECT_EQ(list[0].IoTstRate, 80u);
  EXPECT_EQ(list[0].IoTestLst, 88u);
  EXPECT_EQ(strlen(list[0].build), 1023u);
  EXPECT_EQ(list[0].RconTs, 1120u);
  EXPECT_EQ(list[0].RconCnt, 1128u);
  EXPECT_EQ(list[1].type, 5u);

  // The 4096-byte buffer holds the whole text, including the 1023-character build string.
  char text[4096];
  admin_format_client(&list[0], text, sizeof text);
  EXPECT_NE(strstr(text, "Ordinal=0 IsSrvr=N IsProxy=Y IsNDAD=N type=Client ncpus=8\n"), nullptr)
      << text;
  EXPECT_NE(strstr(text, "IP: Rmt=10.0.0.2 Local=10.0.0.1\nId=10.0.0.3 \n"), nullptr) << text;
  EXPECT_NE(strstr(text, "IoTstRate=80 IoTestLst=88 RconTs=1120 RconCnt=1128\n"), nullptr);
  // A 40-byte buffer gets 39 characters and a terminator.
  char small[40];
  admin_format_client(&list[0], small, sizeof small);
  EXPECT_EQ(strlen(small), sizeof small - 1) << "cut to the buffer";
  HYAdmin_FreeClientList(list);
  HYAdmin_FreeClientList(nullptr);
}

// Capability bit 0x4 alone selects the older client-list request: code 10 is counted twice and
// code 22 not at all.
TEST_F(Query, OlderFsmsListClientsWithTheOlderRequest) {
  xrpeer::FsmData d = sample_data();
  d.capabilities = 0x4;
  xrpeer::FsmClientData c;
  c.row = 0;
  c.remote = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, 9, 9};
  d.clients = {c};
  restart(d);
  FsmEntry e = entry();
  HYAdmin_FSMDisconnect(fsm_);
  fsm_ = HYAdmin_FSMConnect(0, &e);
  ASSERT_GE(fsm_, 0);
  ClientInfo* list = nullptr;
  ASSERT_EQ(HYAdmin_GetClientList(fsm_, &list), 1);
  char text[256];
  // HYAdmin_GetHostFromIp writes the mapped IPv4 address into text in dotted form and returns it.
  EXPECT_STREQ(HYAdmin_GetHostFromIp(list[0].remote_address, text), "10.9.9.9");
  EXPECT_EQ(sent(10), 2u);
  EXPECT_EQ(sent(22), 0u);
  HYAdmin_FreeClientList(list);
}

// A failed client-list request returns its error code negated, so 5 becomes -5, and the list
// pointer is set to null.
TEST_F(Query, AClientListFailureIsNegated) {
  fsm().update([](xrpeer::FsmData& d) {
    d.clients.resize(1);
    d.requests[22].error_code = 5;
  });
  ClientInfo* list = reinterpret_cast<ClientInfo*>(1);
  EXPECT_EQ(HYAdmin_GetClientList(fsm_, &list), -5);
  EXPECT_EQ(list, nullptr);
  EXPECT_LT(HYAdmin_GetClientList(ns_, &list), 0);
}

TEST_F(Query, ASilentFsmCannotHoldTheUnexportedRequestsForEver) {
  // For code 14 the silent FSM makes the call return WSAETIMEDOUT, and for code 28 it returns -1,
  // each within three seconds.
  for (int code : {14, 28}) {
    fsm().update([&](xrpeer::FsmData& d) { d.requests[code].silent = true; });
    auto start = std::chrono::steady_clock::now();
    int rc = code == 14 ? admin_fsm_request14(fsm_) : admin_fsm_request28(fsm_);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(rc, code == 14 ? WSAETIMEDOUT : -1) << code;
    EXPECT_LT(ms, 3000) << code;
    fsm().update([&](xrpeer::FsmData& d) { d.requests.erase(code); });
    // The late reply may still come: the slot gave its socket up.
    FsmEntry e = entry();
    // Connecting again gives back the same handle number.
    ASSERT_EQ(HYAdmin_FSMConnect(0, &e), fsm_) << code;
    HYAdmin_FSMDisconnect(fsm_);
  }
}

// Code 14 sends the key "fs1 2". Both unexported requests refuse a name-server handle with -1.
TEST_F(Query, TheUnexportedRequests) {
  EXPECT_EQ(admin_fsm_request14(fsm_), 0);
  EXPECT_EQ(keys(14).back(), "fs1 2");
  EXPECT_EQ(admin_fsm_request14(ns_), -1);
  EXPECT_EQ(admin_fsm_request28(fsm_), 0);
  EXPECT_EQ(admin_fsm_request28(ns_), -1);
}

}  // namespace
}  // namespace hy_test

// FSM connection and administration requests against the stand-in FSM over
// loopback: exact decoding, the older request forms, unsupported and failed
// replies, malformed and oversized replies, and bounded texts.
#include "common/proto/fsmreq.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/base/alloc.h"
#include "common/proto/fsmcomm.h"
#include "fsm_env.h"
#include "standins/cluster/wire.h"
#include "winsim/status.h"

using fsm_test::FsmTest;
using fsm_test::reply_frame;
using fsm_test::ScriptedFsm;
namespace w = xrpeer::wire;

namespace {

// Packs each value as a big-endian 32-bit word in order. For example, {3, 0} becomes 00 00 00 03
// 00 00 00 00.
std::vector<uint8_t> be_words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> b(ws.size() * 4);
  size_t i = 0;
  for (uint32_t v : ws) w::put_be32(b.data(), 4 * i++, v);
  return b;
}

// ---- connection ----

TEST_F(FsmTest, TapReturnsTheCapabilityWord) {
  // tapped(&caps) hands back the capability word from the tap reply after exactly one tap request.
  fsm().update([](xrpeer::FsmData& d) { d.capabilities = 0x5; });
  uint32_t caps = 0;
  tapped(&caps);
  EXPECT_EQ(caps, 0x5u);
  EXPECT_EQ(sent(FSM_ADMIN_TAP), 1u);
}

TEST_F(FsmTest, ConnectRecordIsAnsweredWithAHeader) {
  // connect_port gives a plain connection without the tap. FsmSendConnect sends the connect
  // record, and code receives the FSM's code on failure.
  int s = connect_port(fsm().port());
  int code = -1;
  ASSERT_EQ(FsmSendConnect(s, &code), 0) << code;
  // The FSM logs the record's value 47, the same word the golden-bytes test finds at byte 28.
  EXPECT_TRUE(fsm().journal().has(xrpeer::kFsmChannel, xrpeer::kFsmConnectKey, "fs1 47"));
  fsm_stat_t st{};
  // After the connect record, the same socket carries ordinary requests.
  ASSERT_EQ(FsmGetStat(s, &st, &code), 0) << code;

  // A refused connect record is a failure with the FSM's code.
  fsm().update([](xrpeer::FsmData& d) { d.requests[xrpeer::kFsmConnectKey].error_code = 24; });
  int s2 = connect_port(fsm().port());
  EXPECT_EQ(FsmSendConnect(s2, &code), -1);
  EXPECT_EQ(code, 24);
}

TEST(FsmConnectRecord, GoldenBytes) {
  // The record as sent, captured by a scripted FSM.
  std::vector<uint8_t> seen;
  ScriptedFsm fake([&](const std::vector<uint8_t>& req) {
    seen = req;
    return reply_frame(1, {});
  });
  int error = 0;
  int s = tcp_connect_addr(&PEER_LOOPBACK_V4, fake.port(), &error);
  ASSERT_GE(s, 0);
  int code = 0;
  ASSERT_EQ(FsmSendConnect(s, &code), 0) << code;
  close(s);
  // The record is 264 bytes. Class and code sit at bytes 8 and 9, and a little-endian sequence
  // number at byte 16. Big-endian words 4, 47, 8192 and 1 fill bytes 24 to 39, followed by two
  // bytes and a 14-character text at byte 42.
  ASSERT_EQ(seen.size(), 264u);
  EXPECT_EQ(seen[8], 0);  // class 0
  EXPECT_EQ(seen[9], 1);  // code 1
  EXPECT_EQ(w::get_be16(seen.data(), 12), 0);
  EXPECT_NE(w::get_le32(seen.data(), 16), 0u);  // a sequence number
  EXPECT_EQ(w::get_be32(seen.data(), 24), 4u);
  EXPECT_EQ(w::get_be32(seen.data(), 28), 47u);
  EXPECT_EQ(w::get_be32(seen.data(), 32), 8192u);
  EXPECT_EQ(w::get_be32(seen.data(), 36), 1u);
  EXPECT_EQ(seen[40], 1);
  EXPECT_EQ(seen[41], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&seen[42])), "123456789ABCDE");
  // Every byte after the text through byte 263 is zero, including the text's terminator.
  for (size_t i = 42 + 14; i < 264; ++i) ASSERT_EQ(seen[i], 0) << i;
}

// Replaces the standby sleep with a counter, so waiting out a standby FSM takes no time and each
// wait must ask for 1000 ms.
class FsmConnectTest : public FsmTest {
 protected:
  // The counter is static because the sleep hook is a plain function pointer with no fixture
  // instance.
  static int sleeps;
  static void count_sleep(int ms) {
    EXPECT_EQ(ms, 1000);
    ++sleeps;
  }
  void SetUp() override {
    FsmTest::SetUp();
    sleeps = 0;
    fsm_standby_sleep_set_for_tests(count_sleep);
  }
  void TearDown() override {
    // Puts the default sleep back before the base teardown.
    fsm_standby_sleep_set_for_tests(nullptr);
    FsmTest::TearDown();
  }
  // Counts the requests the name server received with the given command.
  size_t ns_sent(int command) {
    return proto_test::peer().journal().count(xrpeer::Channel::NameServer, command);
  }
};
int FsmConnectTest::sleeps = 0;

TEST_F(FsmConnectTest, ConnectsWithTapOrConnectRecord) {
  // Registers fs1 as active with the name server. A false second argument registers it as on
  // standby, and a true third argument registers it at ::1.
  announce("fs1", true);
  char err[256];
  uint32_t caps = 0;
  // With the third argument set, the name server is asked with command 130. The sixth argument 1
  // connects through the admin tap and fills caps. On success, err holds the FSM's port.
  int s = FsmConnect(nullptr, "fs1", 1, err, sizeof err, 1, &caps);
  ASSERT_GE(s, 0) << err;
  EXPECT_EQ(std::string(err), std::to_string(fsm().port()));
  EXPECT_EQ(caps, 0x7u);
  EXPECT_EQ(ns_sent(130), 1u);
  fsm_stat_t st{};
  int code = 0;
  EXPECT_EQ(FsmGetStat(s, &st, &code), 0);
  close(s);

  // Without active_only, command 140 is used. A sixth argument of 0 sends the connect record
  // instead of the tap, and the FSM logs it once.
  s = FsmConnect(nullptr, "fs1", 0, err, sizeof err, 0, nullptr);
  ASSERT_GE(s, 0) << err;
  EXPECT_EQ(ns_sent(140), 1u);
  EXPECT_EQ(fsm().journal().count(xrpeer::kFsmChannel, xrpeer::kFsmConnectKey), 1u);
  close(s);

  // An FSM announced at ::1 is reached over IPv6.
  announce("fs6", true, true);
  s = FsmConnect(nullptr, "fs6", 1, err, sizeof err, 1, nullptr);
  ASSERT_GE(s, 0) << err;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The peer address shows the connection went over IPv6.
  ASSERT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  EXPECT_EQ(ss.ss_family, AF_INET6);
  close(s);
}

TEST_F(FsmConnectTest, OlderLocateGivesTheAddressFromTheIpv4Field) {
  announce("fs1", true);
  // When command 140 is refused, FsmConnect falls back to command 12 and takes the address from
  // its IPv4 field.
  proto_test::peer().update_scenario(
      [](xrpeer::Scenario& sc) { sc.commands[140].unsupported = true; });
  char err[256];
  int s = FsmConnect(nullptr, "fs1", 0, err, sizeof err, 1, nullptr);
  ASSERT_GE(s, 0) << err;
  EXPECT_EQ(ns_sent(140), 1u);
  EXPECT_EQ(ns_sent(12), 1u);
  close(s);

  // Both forms refused.
  proto_test::peer().update_scenario(
      [](xrpeer::Scenario& sc) { sc.commands[12].unsupported = true; });
  // Once both locate forms are refused, the call fails and reports the refusal as its text.
  EXPECT_EQ(FsmConnect(nullptr, "fs1", 0, err, sizeof err, 1, nullptr), -1);
  EXPECT_STREQ(err, "unsupported request");
}

TEST_F(FsmConnectTest, StandbyIsWaitedOutOnlyForTheActiveFsm) {
  announce("fs1", false);
  char err[256];
  // With active_only set and the FSM on standby, the name server is asked 30 times with 29
  // one-second waits between. The call then fails without ever sending a tap.
  EXPECT_EQ(FsmConnect(nullptr, "fs1", 1, err, sizeof err, 1, nullptr), -1);
  // A null host is shown as 127.0.0.1. A named host, as below, is shown as given.
  EXPECT_STREQ(err, "File System Manager \"fs1\" on 127.0.0.1 is on standby.\n");
  EXPECT_EQ(ns_sent(130), 30u);
  EXPECT_EQ(sleeps, 29);
  EXPECT_EQ(sent(FSM_ADMIN_TAP), 0u);

  // Without active_only the first standby answer fails at once.
  sleeps = 0;
  // Status 5 from command 140 is read as standby, and without active_only the call fails after the
  // first answer.
  proto_test::peer().update_scenario([](xrpeer::Scenario& sc) { sc.commands[140].status = 5; });
  EXPECT_EQ(FsmConnect("localhost", "fs1", 0, err, sizeof err, 1, nullptr), -1);
  EXPECT_STREQ(err, "File System Manager \"fs1\" on localhost is on standby.\n");
  EXPECT_EQ(ns_sent(140), 1u);
  EXPECT_EQ(sleeps, 0);
}

TEST_F(FsmConnectTest, FailureTexts) {
  char err[256];
  // A name the name server does not know fails before any connection is tried.
  EXPECT_EQ(FsmConnect(nullptr, "nofs", 0, err, sizeof err, 1, nullptr), -1);
  EXPECT_STREQ(err, "Could not find File System Manager for \"nofs\" on 127.0.0.1.\n");

  // A tap the FSM drops: the "too many connections" hint.
  announce("fs1", true);
  // close_after 0 drops the connection before any reply bytes. Error 10054 is a reset connection,
  // and the text adds the too-many-connections hint.
  fsm().update([](xrpeer::FsmData& d) { d.requests[FSM_ADMIN_TAP].close_after = 0; });
  EXPECT_EQ(FsmConnect(nullptr, "fs1", 1, err, sizeof err, 1, nullptr), -1);
  std::string text = err;
  EXPECT_EQ(text.rfind("Admin Tap Connection to FSM failed: [Win32 error 10054]", 0), 0u) << text;
  EXPECT_NE(text.find("\nFSM may have too many connections active.\n"), std::string::npos) << text;

  // A refused tap: no hint.
  fsm().update([](xrpeer::FsmData& d) {
    // Resets the knob first so close_after does not carry over into this case.
    d.requests[FSM_ADMIN_TAP] = {};
    d.requests[FSM_ADMIN_TAP].error_code = 13;
  });
  EXPECT_EQ(FsmConnect(nullptr, "fs1", 1, err, sizeof err, 1, nullptr), -1);
  text = err;
  EXPECT_EQ(text.find("FSM may have"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("Admin Tap Connection to FSM failed: ", 0), 0u) << text;

  // A refused connect record.
  fsm().update([](xrpeer::FsmData& d) { d.requests[xrpeer::kFsmConnectKey].unsupported = true; });
  // A sixth argument of 0 takes the connect-record path, whose refusal has its own leading text.
  EXPECT_EQ(FsmConnect(nullptr, "fs1", 1, err, sizeof err, 0, nullptr), -1);
  EXPECT_EQ(std::string(err).rfind("Connection to FSM failed: ", 0), 0u) << err;

  // An FSM whose port is closed.
  uint16_t port = fsm().port();
  fsm().stop();
  (void)port;
  // With the FSM stopped, the name server still gives its port, and the connect is refused with
  // 10061.
  EXPECT_EQ(FsmConnect(nullptr, "fs1", 1, err, sizeof err, 1, nullptr), -1);
  EXPECT_EQ(std::string(err).rfind("Connect to FSM failed: [Win32 error 10061]", 0), 0u) << err;

  // Texts are cut to the caller's size.
  char small[12];
  memset(small, 'x', sizeof small);
  // A size of 8 leaves seven characters and a terminator, and small[8] is untouched.
  EXPECT_EQ(FsmConnect(nullptr, "nofs", 0, small, 8, 1, nullptr), -1);
  EXPECT_EQ(strlen(small), 7u);
  EXPECT_EQ(small[8], 'x');
}

TEST_F(FsmTest, StatPingReportsTheCode) {
  int s = tapped();
  char err[8] = "keep";
  // On success the text buffer is not written.
  EXPECT_EQ(FsmStatPing(s, err, sizeof err), 0);
  EXPECT_STREQ(err, "keep");
  fsm().update([](xrpeer::FsmData& d) { d.requests[FSM_ADMIN_STAT].error_code = 9; });
  // A failing ping returns the FSM's code 9 and still leaves the text buffer as it was.
  EXPECT_EQ(FsmStatPing(s, err, sizeof err), 9);
  EXPECT_STREQ(err, "keep");
}

// ---- requests ----

TEST_F(FsmTest, StatIsDecodedExactly) {
  int s = tapped();
  fsm_stat_t st;
  // Fills with 0xAB so fields the decoder does not write keep that pattern.
  memset(&st, 0xAB, sizeof st);
  int code = 0;
  ASSERT_EQ(FsmGetStat(s, &st, &code), 0) << code;
  EXPECT_EQ(st.flags, 0x10C5);
  EXPECT_EQ(st.clients, 3);
  EXPECT_EQ(st.sg_count, 2);
  EXPECT_EQ(st.disk_count, 1);
  EXPECT_EQ(st.block_size, 4096u);
  EXPECT_EQ(st.half12, 12);
  EXPECT_EQ(st.half14, 14);
  EXPECT_EQ(st.half16, 16);
  EXPECT_EQ(st.half18, 18);
  EXPECT_EQ(st.msg_buffer, 65536u);
  EXPECT_EQ(st.value24, 0xABABABABABABABABull);  // not taken
  // 0x3200000000000032 tells the high half from the low half, so a swapped 64-bit read would fail.
  EXPECT_EQ(st.value32, 0x3200000000000032ull);
  EXPECT_EQ(st.value40, 0xABABABABABABABABull);  // not taken
  EXPECT_EQ(st.value48, 0x48u);
  EXPECT_EQ(st.total_blocks, 1000000u);
  EXPECT_EQ(st.free_blocks, 400000u);
}

TEST_F(FsmTest, StripeGroupFormFollowsTheStatusFlag) {
  int s = tapped();
  int code = 0;
  fsm_stat_t st{};
  // FsmSgStat takes the stat record and picks the request form from its flags.
  ASSERT_EQ(FsmGetStat(s, &st, &code), 0);
  fsm_sg_stat_t sg;
  memset(&sg, 0xAB, sizeof sg);
  ASSERT_EQ(FsmSgStat(s, 1, &sg, &st, &code), 0) << code;
  EXPECT_EQ(sent(FSM_ADMIN_SG_STAT), 1u);
  EXPECT_EQ(sent(FSM_ADMIN_SG_STAT_V1), 0u);
  EXPECT_EQ(sg.status, 0x501u);
  EXPECT_EQ(sg.word4, 4u);
  EXPECT_EQ(sg.total_blocks, 900000u);
  EXPECT_EQ(sg.third_blocks, 123u);
  EXPECT_EQ(sg.free_blocks, 310000u);
  EXPECT_EQ(sg.affinity_set, 0x0000000100000003ull);
  EXPECT_EQ(sg.value40, 40u);
  EXPECT_EQ(sg.value48, 48u);
  EXPECT_EQ(sg.stripe_depth, 2u);
  // one_net is kept in network byte order.
  EXPECT_EQ(sg.one_net, htonl(1));
  EXPECT_EQ(sg.flags, 3u);
  EXPECT_EQ(sg.method, 2);
  EXPECT_EQ(sg.zero, 0);
  EXPECT_EQ(sg.stripe_breadth, 64u);
  EXPECT_EQ(sg.key_count, 2u);
  EXPECT_EQ(sg.word80, 80u);
  // The unfilled word keeps its 0xAB pattern because the decoder does not write it.
  EXPECT_EQ(sg.unfilled, 0xABABABABu);
  EXPECT_STREQ(sg.name, "DataFiles");

  // An FSM without 0x1000: the older request; free blocks from P+16.
  fsm().update([](xrpeer::FsmData& d) { d.old_sg_stat = true; });
  ASSERT_EQ(FsmGetStat(s, &st, &code), 0);
  EXPECT_EQ(st.flags & FSM_STAT_SG_STAT_V2, 0);
  memset(&sg, 0xAB, sizeof sg);
  ASSERT_EQ(FsmSgStat(s, 1, &sg, &st, &code), 0) << code;
  EXPECT_EQ(sent(FSM_ADMIN_SG_STAT_V1), 1u);
  // The older reply has no third count, which is set to 0 rather than left as it was.
  EXPECT_EQ(sg.third_blocks, 0u);
  EXPECT_EQ(sg.free_blocks, 310000u);
  EXPECT_EQ(sg.affinity_set, 0x0000000100000003ull);
  EXPECT_EQ(sg.stripe_depth, 2u);
  EXPECT_EQ(sg.flags, 3u);
  EXPECT_EQ(sg.method, 2);
  EXPECT_EQ(sg.stripe_breadth, 64u);
  EXPECT_EQ(sg.key_count, 2u);
  EXPECT_EQ(sg.word80, 80u);
  EXPECT_EQ(sg.one_net, htonl(1));
  EXPECT_STREQ(sg.name, "DataFiles");

  // Past the last group.
  EXPECT_EQ(FsmSgStat(s, 2, &sg, &st, &code), -1);
  EXPECT_EQ(code, FSM_END_OF_TABLE);
}

TEST_F(FsmTest, AffinityKeysAreCopiedAsTheyStandWithinTheCallersArray) {
  int s = tapped();
  int code = 0;
  uint8_t keys[3][8];
  memset(keys, 0xEE, sizeof keys);
  // Returns the number of 8-byte keys copied, here 2. Each key is copied raw: a text padded with
  // zeros, or binary bytes as they are.
  EXPECT_EQ(FsmSgAffinities(s, 1, keys, 3, &code), 2);
  EXPECT_EQ(0, memcmp(keys[0], "video\0\0\0", 8));
  const uint8_t k1[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, memcmp(keys[1], k1, 8));
  EXPECT_EQ(keys[2][0], 0xEE);
  // Group 0 has no keys, so 0 is returned.
  EXPECT_EQ(FsmSgAffinities(s, 0, keys, 3, &code), 0);  // none

  // More keys than the caller has room for: the first ones, nothing past it.
  memset(keys, 0xEE, sizeof keys);
  // Room for one key gives one key, and keys[1] keeps its fill.
  EXPECT_EQ(FsmSgAffinities(s, 1, keys, 1, &code), 1);
  EXPECT_EQ(keys[1][0], 0xEE);
  EXPECT_EQ(FsmSgAffinities(s, 5, keys, 3, &code), -1);
  EXPECT_EQ(code, FSM_END_OF_TABLE);
}

TEST(FsmReplyChecks, CountsAndLengthsAreCheckedAgainstTheReply) {
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
  } cases[] = {
      // Claims three keys, holds one.
      {"key count past the reply", reply_frame(8,
                                               [] {
                                                 auto b = be_words({3, 0});
                                                 b.resize(16, 7);
                                                 return b;
                                               }())},
      // A key count that would overflow a naive size computation.
      {"huge key count", reply_frame(8, be_words({0xFFFFFFFF, 0}))},
      // Shorter than the frame header itself.
      {"frame below header size", reply_frame(8, {}, 0, 0, 10)},
      // Missing the count.
      {"empty body", reply_frame(8, {})},
  };
  // Each case gets its own scripted FSM that answers any request with the fixed bytes. Each must
  // fail with W_EINVAL and write no key.
  for (auto& c : cases) {
    ScriptedFsm fake([&](const std::vector<uint8_t>&) { return c.reply; });
    int error = 0;
    int s = tcp_connect_addr(&PEER_LOOPBACK_V4, fake.port(), &error);
    ASSERT_GE(s, 0);
    uint8_t keys[4][8];
    memset(keys, 0xEE, sizeof keys);
    int code = 0;
    EXPECT_EQ(FsmSgAffinities(s, 0, keys, 4, &code), -1) << c.what;
    EXPECT_EQ(code, W_EINVAL) << c.what;
    EXPECT_EQ(keys[0][0], 0xEE) << c.what;
    close(s);
  }
}

TEST(FsmReplyChecks, ShortFixedRecordsFailAndTextsStopAtTheReplyEnd) {
  // A stat reply of 40 body bytes: too short for the record.
  {
    // Code 2 is the stat request. A 40-byte body fails with W_EINVAL and st keeps its zero fill.
    ScriptedFsm fake(
        [](const std::vector<uint8_t>&) { return reply_frame(2, std::vector<uint8_t>(40, 1)); });
    int error = 0;
    int s = tcp_connect_addr(&PEER_LOOPBACK_V4, fake.port(), &error);
    fsm_stat_t st;
    memset(&st, 0, sizeof st);
    int code = 0;
    EXPECT_EQ(FsmGetStat(s, &st, &code), -1);
    EXPECT_EQ(code, W_EINVAL);
    EXPECT_EQ(st.flags, 0);
    close(s);
  }
  // A debug reply whose text fills the rest of the frame without a zero:
  // the text ends with the reply, never with stale request bytes.
  {
    ScriptedFsm fake([](const std::vector<uint8_t>&) {
      // A flags word of 0x5, a zero word, then 20 'T' bytes with no terminator.
      std::vector<uint8_t> body = be_words({0x5, 0});
      body.insert(body.end(), 20, 'T');
      return reply_frame(6, body);
    });
    int error = 0;
    int s = tcp_connect_addr(&PEER_LOOPBACK_V4, fake.port(), &error);
    uint32_t flags = 0;
    char text[64];
    int code = 0;
    ASSERT_EQ(FsmDebug(s, 0, 0, &flags, text, sizeof text, &code), 0) << code;
    EXPECT_EQ(std::string(text), std::string(20, 'T'));
    close(s);
  }
  // A disk reply cut inside its texts keeps the numbers and shortens the text.
  {
    ScriptedFsm fake([](const std::vector<uint8_t>&) {
      // 32 bytes of numbers with 77 in the first, then five text bytes, so the reply ends inside
      // the first text.
      std::vector<uint8_t> body(32 + 5, 0);
      w::put_be64(body.data(), 0, 77);
      memcpy(body.data() + 32, "abcde", 5);
      return reply_frame(1, body);
    });
    int error = 0;
    int s = tcp_connect_addr(&PEER_LOOPBACK_V4, fake.port(), &error);
    fsm_disk_t d;
    memset(&d, 'x', sizeof d);
    int code = 0;
    ASSERT_EQ(FsmGetDisk(s, 0, &d, &code), 0) << code;
    EXPECT_EQ(d.value0, 77u);
    EXPECT_STREQ(d.text32, "abcde");
    EXPECT_STREQ(d.text288, "");
    EXPECT_STREQ(d.text544, "");
    close(s);
  }
}

TEST_F(FsmTest, MalformedAndOversizedRepliesFailWith22) {
  struct Case {
    const char* what;
    xrpeer::FsmRequestKnob knob;
    int code;
  } cases[] = {
      {"wrong magic",
       [] {
         xrpeer::FsmRequestKnob k;
         k.wrong_magic = true;
         return k;
       }(),
       W_EINVAL},
      {"longer than the buffer",
       [] {
         xrpeer::FsmRequestKnob k;
         k.oversize = 5000;
         return k;
       }(),
       W_EINVAL},
      {"closed mid-body",
       [] {
         xrpeer::FsmRequestKnob k;
         k.close_after = 40;
         return k;
       }(),
       WSAECONNRESET},
      {"unsupported",
       [] {
         xrpeer::FsmRequestKnob k;
         k.unsupported = true;
         return k;
       }(),
       1},
      {"error 5",
       [] {
         xrpeer::FsmRequestKnob k;
         k.error_code = 5;
         return k;
       }(),
       5},
  };
  for (auto& c : cases) {
    // Puts the case's knob on the stat request. Each case then opens a connection of its own.
    fsm().update([&](xrpeer::FsmData& d) { d.requests[FSM_ADMIN_STAT] = c.knob; });
    int s = tapped();
    fsm_stat_t st{};
    int code = 0;
    EXPECT_EQ(FsmGetStat(s, &st, &code), -1) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
  }
}

TEST_F(FsmTest, UpDownSendsTheGroupsOwnFlagsAndMethod) {
  int s = tapped();
  int code = 0;
  // Sends group 1, value 2, flags 0x3 and method 4 in that order. The FSM's group status then has
  // 2 in its low two bits.
  ASSERT_EQ(FsmSgUpDown(s, 1, 2, 0x3, 4, &code), 0) << code;
  EXPECT_EQ(keys(FSM_ADMIN_SG_UPDOWN), std::vector<std::string>{"fs1 1 2 3 4"});
  EXPECT_EQ(fsm().data().sgs[1].status & 0x3, 0x2u);
  ASSERT_EQ(FsmSgUpDown(s, 1, 1, 0x3, 4, &code), 0);
  EXPECT_EQ(fsm().data().sgs[1].status & 0x3, 0x1u);
  EXPECT_EQ(FsmSgUpDown(s, 9, 1, 0, 0, &code), -1);
  EXPECT_EQ(code, FSM_END_OF_TABLE);
}

TEST_F(FsmTest, DebugGetSetAndUnconfirmedSet) {
  fsm().update([](xrpeer::FsmData& d) {
    d.debug_mask = 0x10;
    d.debug_text = "debug text";
  });
  int s = tapped();
  int code = 0;
  uint32_t flags = 0;
  char text[64];
  ASSERT_EQ(FsmDebug(s, 0, 0, &flags, text, sizeof text, &code), 0);
  EXPECT_EQ(flags, 0x10u);
  EXPECT_STREQ(text, "debug text");
  // Operation 1 sets the mask to 0x5, and the mask the FSM answers with comes back in flags.
  ASSERT_EQ(FsmDebug(s, 1, 0x5, &flags, text, sizeof text, &code), 0);
  EXPECT_EQ(flags, 0x5u);

  fsm().update([](xrpeer::FsmData& d) { d.debug_echo = 0x4; });
  strcpy(text, "before");
  // When the FSM echoes a different mask, the call fails with 40, reports the echoed mask and
  // leaves the text untouched.
  EXPECT_EQ(FsmDebug(s, 1, 0x5, &flags, text, sizeof text, &code), -1);
  EXPECT_EQ(code, 40);
  EXPECT_EQ(flags, 0x4u);
  EXPECT_STREQ(text, "before");

  // The text is cut to the caller's size.
  char small[8];
  memset(small, 'x', sizeof small);
  // A size of 5 gives four characters and a terminator, with nothing written past it.
  ASSERT_EQ(FsmDebug(s, 0, 0, &flags, small, 5, &code), 0);
  EXPECT_STREQ(small, "debu");
  EXPECT_EQ(small[5], 'x');
}

TEST_F(FsmTest, QosIsDecodedAndP12LeftAlone) {
  int s = tapped();
  fsm_qos_t q;
  memset(&q, 0xAB, sizeof q);
  int code = 0;
  ASSERT_EQ(FsmQosStat(s, 1, &q, &code), 0) << code;
  EXPECT_EQ(q.rt_limit_ios, 10u);
  EXPECT_EQ(q.rt_committed_ios, 20u);
  EXPECT_EQ(q.nrt_reserve_ios, 30u);
  // The word at P+12 is not written, so it keeps the fill pattern.
  EXPECT_EQ(q.unfilled, 0xABABABABu);
  EXPECT_EQ(q.nrt_hint_ios, 50u);
  EXPECT_EQ(q.nrt_clients, 60u);
  EXPECT_EQ(q.rt_limit_mbs, 70u);
  EXPECT_EQ(q.word28, 80u);
  EXPECT_EQ(q.word40, 110u);
  // The request carries the FSM name and group 1.
  EXPECT_EQ(keys(FSM_ADMIN_QOS), std::vector<std::string>{"fs1 1"});
}

TEST_F(FsmTest, DiskByIndexAndItsEnd) {
  int s = tapped();
  fsm_disk_t d;
  int code = 0;
  ASSERT_EQ(FsmGetDisk(s, 0, &d, &code), 0) << code;
  EXPECT_EQ(d.value0, 0x0102030405060708ull);
  EXPECT_EQ(d.value8, 512u);
  EXPECT_EQ(d.word16, 16u);
  EXPECT_EQ(d.word20, 20u);
  EXPECT_EQ(d.word24, 24u);
  EXPECT_EQ(d.word28, 28u);
  EXPECT_STREQ(d.text32, "CvfsDisk0");
  EXPECT_STREQ(d.text288, "MetaFiles");
  EXPECT_STREQ(d.text544, "/dev/sdb");
  EXPECT_EQ(FsmGetDisk(s, 1, &d, &code), -1);
  EXPECT_EQ(code, FSM_END_OF_TABLE);

  // A text of the FSM without a terminator stays within its field.
  fsm().update([](xrpeer::FsmData& d2) { d2.disks[0].text[0] = std::string(300, 'L'); });
  ASSERT_EQ(FsmGetDisk(s, 0, &d, &code), 0);
  EXPECT_EQ(strlen(d.text32), 255u);
  EXPECT_STREQ(d.text288, "MetaFiles");
}

TEST_F(FsmTest, QuotasStateWaitsWithoutLimit) {
  fsm().update([](xrpeer::FsmData& d) {
    d.quotas_text = "quotas are on";
    // Both requests are delayed 1300 ms, longer than the timed wait.
    d.requests[FSM_ADMIN_QUOTAS_STATE].delay_ms = 1300;
    d.requests[FSM_ADMIN_BRLS].delay_ms = 1300;
  });
  int s = tapped();
  uint32_t state = 9;
  char text[64];
  int code = 0;
  // Longer than TIMEDWAIT_VALUE (1 s): still answered.
  ASSERT_EQ(FsmQuotasState(s, 1, 0, &state, text, sizeof text, &code), 0) << code;
  EXPECT_EQ(state, 0u);
  EXPECT_STREQ(text, "quotas are on");
  EXPECT_EQ(keys(FSM_ADMIN_QUOTAS_STATE), std::vector<std::string>{"fs1 1 0"});
  // A timed request with the same delay times out.
  EXPECT_EQ(FsmBrlsState(s, 0, 0, &state, &code), -1);
  // The timed request gives up with WSAETIMEDOUT.
  EXPECT_EQ(code, WSAETIMEDOUT);
}

TEST_F(FsmTest, BrlsState) {
  fsm().update([](xrpeer::FsmData& d) { d.brls_state = 1; });
  int s = tapped();
  uint32_t state = 0;
  int code = 0;
  ASSERT_EQ(FsmBrlsState(s, 0, 0, &state, &code), 0);
  EXPECT_EQ(state, 1u);
}

TEST_F(FsmTest, QuotaGetSetAndWalk) {
  fsm().update([](xrpeer::FsmData& d) {
    d.quotas.clear();
    for (const char* n : {"carol", "alice", "bob"}) {
      xrpeer::FsmQuotaData q;
      q.name = n;
      q.hard = 1000;
      q.soft = 800;
      q.in_use = 12;
      q.time_limit = 60;
      q.word36 = 36;
      d.quotas.push_back(q);
    }
  });
  int s = tapped();
  char name[256] = "bob";
  uint64_t hard = 0, soft = 0, used = 0;
  uint32_t time = 0, word = 0;
  int status = -1, code = -1;
  // Operation 0 reads one user by name. Status 1 means a record came back, and code 0 means the
  // user was found.
  ASSERT_EQ(FsmQuota(s, 0, name, &hard, &soft, &time, &word, &used, &status, &code), 0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(hard, 1000u);
  EXPECT_EQ(soft, 800u);
  EXPECT_EQ(used, 12u);
  EXPECT_EQ(time, 60u);
  EXPECT_EQ(word, 36u);
  EXPECT_STREQ(name, "bob");

  strcpy(name, "nobody");
  // For an unknown name the call still returns 0 with status 1, and the FSM's 22 arrives in code.
  ASSERT_EQ(FsmQuota(s, 0, name, &hard, &soft, &time, &word, &used, &status, &code), 0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(code, 22);

  // Walk the users in the FSM's order; the end (status 0) leaves every
  // output untouched.
  std::vector<std::string> seen;
  name[0] = '\0';
  for (int i = 0; i < 10; ++i) {
    // Operation 4 starts from an empty name and returns the next user on each call. The FSM hands
    // them back as alice, bob, carol, although they were stored as carol, alice, bob.
    ASSERT_EQ(FsmQuota(s, 4, name, &hard, &soft, &time, &word, &used, &status, &code), 0);
    if (status != 1) break;
    seen.push_back(name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(name, "carol");
  EXPECT_EQ(hard, 1000u);

  // A set sends the limits and the time.
  strcpy(name, "dave");
  hard = 5;
  soft = 4;
  time = 3;
  // Operation 2 sets the hard limit, soft limit and time for a new user, which the FSM stores as a
  // user quota, not a group quota.
  ASSERT_EQ(FsmQuota(s, 2, name, &hard, &soft, &time, &word, &used, &status, &code), 0);
  EXPECT_EQ(status, 1);
  bool stored = false;
  for (const auto& q : fsm().data().quotas)
    if (q.name == "dave" && !q.group) stored = q.hard == 5 && q.soft == 4 && q.time_limit == 3;
  EXPECT_TRUE(stored);

  // The longest name the field carries goes out whole; a name without a
  // terminator in its field is not sent cut to another name: refused with
  // 38, nothing sent.
  memset(name, 'n', sizeof name - 1);
  // A name of 255 characters with a terminator fills the field and is sent whole.
  name[sizeof name - 1] = '\0';
  ASSERT_EQ(FsmQuota(s, 0, name, &hard, &soft, &time, &word, &used, &status, &code), 0);
  EXPECT_EQ(keys(FSM_ADMIN_QUOTA).back(), "fs1 0 " + std::string(255, 'n'));
  // All 256 bytes are 'n' with no terminator, so the call fails with 38 and sends nothing.
  memset(name, 'n', sizeof name);
  const size_t before = sent(FSM_ADMIN_QUOTA);
  EXPECT_EQ(FsmQuota(s, 0, name, &hard, &soft, &time, &word, &used, &status, &code), -1);
  EXPECT_EQ(code, 38);
  EXPECT_EQ(sent(FSM_ADMIN_QUOTA), before);
}

// A quota record whose name fills its 256 bytes without a terminator is not
// handed back cut (a walk would go on from another name): -1 with 38, the
// outputs left alone. One of 255 characters comes back whole.
TEST(FsmQuotaReply, ANameFillingItsFieldIsNotHandedBackCut) {
  for (size_t chars : {size_t(255), size_t(256)}) {
    ScriptedFsm fake([&](const std::vector<uint8_t>&) {
      // The name field runs from byte 40 to the end of the 296-byte body, which is 256 bytes.
      std::vector<uint8_t> body(296, 0);
      w::put_be32(body.data(), 0, 1);    // a record
      w::put_be64(body.data(), 8, 7);    // hard limit
      memset(body.data() + 40, 'u', chars);
      return reply_frame(FSM_ADMIN_QUOTA, body);
    });
    int error = 0;
    int s = tcp_connect_addr(&PEER_LOOPBACK_V4, fake.port(), &error);
    ASSERT_GE(s, 0);
    char name[256] = "alice";
    uint64_t hard = 0, soft = 0, used = 0;
    uint32_t time = 0, word = 0;
    int status = -1, code = -1;
    int rc = FsmQuota(s, 4, name, &hard, &soft, &time, &word, &used, &status, &code);
    close(s);
    // A 255-character name comes back whole with the hard limit of 7. A name of 256 characters
    // leaves every output untouched.
    if (chars == 255) {
      ASSERT_EQ(rc, 0) << code;
      EXPECT_EQ(std::string(name), std::string(255, 'u'));
      EXPECT_EQ(hard, 7u);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(code, 38);
      EXPECT_STREQ(name, "alice");
      EXPECT_EQ(hard, 0u);
      EXPECT_EQ(status, -1);
    }
  }
}

TEST_F(FsmTest, IoTestCountIsKeptWithinTwoToTen) {
  int s = tapped();
  char err[128];
  // A count of 0 is raised to 2, 50 is lowered to 10, and 5 is kept as it is.
  EXPECT_EQ(StartIoTest(s, 0x7, 3, 0, err, sizeof err), 0) << err;
  EXPECT_EQ(StartIoTest(s, 0x7, 3, 50, err, sizeof err), 0) << err;
  EXPECT_EQ(StartIoTest(s, 0x7, 3, 5, err, sizeof err), 0) << err;
  EXPECT_EQ(keys(FSM_ADMIN_IO_TEST), (std::vector<std::string>{"fs1 3 2", "fs1 3 10", "fs1 3 5"}));

  // Caps 0x5 lacks the 0x2 bit that 0x7 has, so the call is refused before any request is sent and
  // the count stays at 3.
  EXPECT_EQ(StartIoTest(s, 0x5, 3, 5, err, sizeof err), -1);
  EXPECT_STREQ(err, "FSM does not support I/O testing");
  EXPECT_EQ(sent(FSM_ADMIN_IO_TEST), 3u);

  fsm().update([](xrpeer::FsmData& d) { d.requests[FSM_ADMIN_IO_TEST].error_code = 13; });
  // An FSM error is reported under the StartIoTest prefix.
  EXPECT_EQ(StartIoTest(s, 0x7, 3, 5, err, sizeof err), -1);
  EXPECT_EQ(std::string(err).rfind("StartIoTest failed - ", 0), 0u) << err;
}

TEST_F(FsmTest, SeldomUsedRequests) {
  fsm().update([](xrpeer::FsmData& d) {
    d.admin9_first = 91;
    d.admin9_second = 92;
    d.admin14_value = 141;
    d.admin14_code = 142;
    d.admin19_value = 19;
    for (int i = 0; i < 5; ++i) d.admin26[i] = uint32_t(260 + i);
    d.admin_text = "admin";
  });
  int s = tapped();
  int code = 0;
  uint32_t a = 0, b = 0;
  char text[32];
  ASSERT_EQ(FsmAdmin9(s, 1, 2, &a, &b, text, sizeof text, &code), 0);
  EXPECT_EQ(a, 91u);
  EXPECT_EQ(b, 92u);
  EXPECT_STREQ(text, "admin");
  ASSERT_EQ(FsmAdmin14(s, 7, &a, text, sizeof text, &code), 0);
  EXPECT_EQ(a, 141u);
  EXPECT_EQ(code, 142);
  ASSERT_EQ(FsmAdmin16(s, text, sizeof text, &code), 0);
  EXPECT_STREQ(text, "admin");
  ASSERT_EQ(FsmAdmin19(s, &a, &code), 0);
  EXPECT_EQ(a, 19u);
  ASSERT_EQ(FsmAdmin21(s, 4, text, sizeof text, &code), 0);
  EXPECT_EQ(FsmAdmin23(s, &code), 0);
  uint32_t values[5] = {};
  ASSERT_EQ(FsmAdmin26(s, values), 0);
  EXPECT_EQ(values[4], 264u);
  EXPECT_EQ(FsmAdmin28(s), 0);
  EXPECT_EQ(keys(FSM_ADMIN_Q21), std::vector<std::string>{"fs1 4"});

  // A text request failing with code 0 reports 5.
  fsm().update([](xrpeer::FsmData& d) {
    d.requests[FSM_ADMIN_Q16].error_code = 0;
    d.requests[FSM_ADMIN_Q16].unsupported = false;
  });
  ScriptedFsm fake([](const std::vector<uint8_t>&) { return reply_frame(16, {}, 0xFF, 0); });
  int error = 0;
  int f = tcp_connect_addr(&PEER_LOOPBACK_V4, fake.port(), &error);
  EXPECT_EQ(FsmAdmin16(f, text, sizeof text, &code), -1);
  EXPECT_EQ(code, 5);
  close(f);
}

TEST_F(FsmTest, NoWorkingBufferReportsOutOfMemory) {
  int s = tapped();
  int code = 0;
  fsm_stat_t st{};
  // A failed allocation gives -1 with W_ENOMEM before anything is sent.
  alloc_fail_next_for_test(1);
  EXPECT_EQ(FsmGetStat(s, &st, &code), -1);
  EXPECT_EQ(code, W_ENOMEM);
  alloc_fail_next_for_test(1);
  // FsmAdmin28 reports the same failure as -1.
  EXPECT_EQ(FsmAdmin28(s), -1);
  char err[64];
  alloc_fail_next_for_test(1);
  EXPECT_EQ(StartIoTest(s, 0x7, 1, 2, err, sizeof err), -1);
  EXPECT_STREQ(err, "StartIoTest failed - out of memory");
  alloc_fail_next_for_test(0);
  // Nothing was sent; the connection is still in step.
  EXPECT_EQ(FsmGetStat(s, &st, &code), 0);
  EXPECT_EQ(sent(FSM_ADMIN_STAT), 1u);
}

}  // namespace

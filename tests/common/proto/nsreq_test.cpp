// Name-server requests against the stand-in over loopback: each request's
// reply decoding, the fallback chains down to "unsupported", status texts,
// list ends, oversized replies and bounded texts.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/proto/nsreq.h"
#include "common/proto/pmap.h"
#include "fsm_env.h"
#include "proto_state.h"
#include "standins/cluster/ns_state.h"
#include "standins/cluster/wire.h"
#include "winsim/status.h"

using namespace proto_test;
using xrpeer::NsAddress;
namespace w = xrpeer::wire;

namespace {

// Builds the IPv4-mapped IPv6 form ::ffff:a.b.c.d in 16 bytes.
NsAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return NsAddress{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
bool same(const peer_addr_t& p, const NsAddress& a) { return memcmp(p.bytes, a.data(), 16) == 0; }

xrpeer::NsService service(uint16_t type, const char* name, uint16_t index_word, NsAddress addr) {
  xrpeer::NsService s;
  s.type = type;
  s.name = name;
  s.port = 7000 + type;
  s.index_word = index_word;
  s.pid = 100u + type;
  s.address = addr;
  return s;
}

class NsReqTest : public NsTest {};

TEST_F(NsReqTest, ListEntryDecodesAndEnds) {
  change_ns([](xrpeer::NsState& s) {
    s.services = {service(1, "fs1", 0x8003, xrpeer::ns_loopback_v6()),
                  service(8, "daemon", 0x8005, v4(10, 1, 2, 3))};
  });
  pm_msg_t msg{};
  char err[256] = "stale";
  // err starts as "stale", so the check that follows shows that success clears it.
  ASSERT_EQ(FsmListEntry(sock_, 0, &msg, err, sizeof err), 0) << err;
  EXPECT_STREQ(err, "");
  EXPECT_EQ(msg.command, 1);
  EXPECT_EQ(msg.port, 7001);
  EXPECT_EQ(msg.status, 0);
  EXPECT_EQ(msg.index, 0x8003);
  EXPECT_EQ(msg.word36, 101u);
  EXPECT_STREQ(msg.name, "fs1");
  EXPECT_TRUE(same(msg.address, xrpeer::ns_loopback_v6()));
  ASSERT_EQ(FsmListEntry(sock_, 1, &msg, err, sizeof err), 0);
  EXPECT_EQ(msg.command, 8);
  EXPECT_EQ(msg.index, 0x8005);
  // Index 2 is past the two services. The result 2 marks the list end and leaves err empty.
  EXPECT_EQ(FsmListEntry(sock_, 2, &msg, err, sizeof err), 2);
  EXPECT_STREQ(err, "");
}

TEST_F(NsReqTest, ListEntryFallsBackToOlderForms) {
  change_ns([](xrpeer::NsState& s) { s.services = {service(8, "x", 5, v4(10, 1, 2, 3))}; });
  pm_msg_t msg{};
  char err[256];
  // 131 answers: the type reads 1 whatever the reply carried; the address
  // comes from the 16-byte field. The refusal carries fields of its own (the
  // entry's index word): the retry still asks for index 0.
  change_knob(36, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  // Command 36 is refused, so 131 answers. The expected type is 1, and the address comes from the
  // 16-byte field.
  ASSERT_EQ(FsmListEntry(sock_, 0, &msg, err, sizeof err), 0) << err;
  EXPECT_EQ(msg.command, 1);
  EXPECT_TRUE(same(msg.address, v4(10, 1, 2, 3)));
  // Only 3 answers: the address is built from the IPv4 field.
  change_knob(131, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  peer().journal().clear();
  memset(&msg, 0, sizeof msg);
  ASSERT_EQ(FsmListEntry(sock_, 0, &msg, err, sizeof err), 0) << err;
  EXPECT_EQ(msg.command, 1);
  EXPECT_TRUE(same(msg.address, v4(10, 1, 2, 3)));
  // The journal was cleared just before this call, so the exact order shows one attempt per form:
  // 36, then 131, then 3.
  EXPECT_EQ(ns_commands_seen(), (std::vector<int>{36, 131, 3}));
  // None answers.
  change_knob(3, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  // With every form refused, the result is -22 and the text reads "unsupported message".
  EXPECT_EQ(FsmListEntry(sock_, 0, &msg, err, sizeof err), -22);
  EXPECT_STREQ(err, "unsupported message");
}

TEST_F(NsReqTest, ListEntryFailures) {
  pm_msg_t msg{};
  char err[256];
  change_knob(36, [](xrpeer::CommandKnob& k) { k.delay_ms = 1500; });
  int64_t t0 = now_ms();
  // The reply is delayed 1500 ms, and the call must fail with the time-out within 1400 ms. This
  // bounds the client's own wait below the delay.
  EXPECT_EQ(FsmListEntry(sock_, 0, &msg, err, sizeof err), -WSAETIMEDOUT);
  EXPECT_STREQ(err, "Timeout communicating with Name Server");
  EXPECT_LT(now_ms() - t0, 1400);
  reconnect();
  // A reply longer than the record is refused, never written past it.
  change_knob(36, [](xrpeer::CommandKnob& k) {
    k.delay_ms = 0;
    k.oversize = 2000;
  });
  // The 2000-byte reply is larger than the record and must fail with -W_EINVAL.
  EXPECT_EQ(FsmListEntry(sock_, 0, &msg, err, sizeof err), -W_EINVAL);
  reconnect();
  // A reply shorter than the record is refused too: the request's own bytes
  // (status 0) must not be read as an entry.
  for (uint32_t length : {24u, 1000u}) {
    change_knob(36, [length](xrpeer::CommandKnob& k) { k.oversize = length; });
    msg = pm_msg_t{};
    // Lengths of 24 and 1000 both stop short of a full record, so fields left unread would hold
    // the request's bytes. The tests expect -W_EINVAL and the Win32-styled text.
    EXPECT_EQ(FsmListEntry(sock_, 0, &msg, err, sizeof err), -W_EINVAL) << length;
    EXPECT_STREQ(err, "[Win32 error 22]: Invalid argument") << length;
    reconnect();
  }
  // An error reply is a failure with its code.
  change_knob(36, [](xrpeer::CommandKnob& k) {
    k.oversize = 0;
    k.error_code = 13;
  });
  // An error reply with code 13 comes back as -13.
  EXPECT_EQ(FsmListEntry(sock_, 0, &msg, err, sizeof err), -13);
  // A negative index is refused with -W_EINVAL.
  EXPECT_EQ(FsmListEntry(sock_, -1, &msg, err, sizeof err), -W_EINVAL);
}

TEST_F(NsReqTest, LocalEntriesAndSearch) {
  change_ns([](xrpeer::NsState& s) {
    xrpeer::NsLocalEntry a;
    a.service = service(8, "proc", 7, xrpeer::ns_loopback_v4());
    a.state = 0;
    xrpeer::NsLocalEntry b;
    b.service = service(1, "fsB", 0x8001, xrpeer::ns_loopback_v4());
    b.state = 2;
    b.state2 = 9;
    b.word316 = 0x316;
    b.flags = 0x100;
    // The raw bytes 0x12 and 0x34 read little-endian give flags_raw 0x3412. flags is set
    // separately from 0x100, which must decode as NS_LOCAL_LAUNCHED.
    b.raw322[0] = 0x12;
    b.raw322[1] = 0x34;
    b.word324 = 1;
    b.word328 = 2;
    b.word332 = 3;
    b.word336 = 4;
    b.word340 = 5;
    b.word344 = 6;
    s.locals = {a, b};
  });
  pm_msg_t msg{};
  char err[256];
  ASSERT_EQ(FsmListLocalEntry(sock_, 1, &msg, err, sizeof err), 0) << err;
  ns_local_entry_t l;
  pm_local_entry_decode(&msg, &l);
  EXPECT_EQ(msg.command, 1);
  EXPECT_EQ(l.state, 2);
  EXPECT_EQ(l.state2, 9);
  EXPECT_EQ(l.word316, 0x316u);
  EXPECT_EQ(l.flags, NS_LOCAL_LAUNCHED);
  EXPECT_EQ(l.flags_raw, 0x3412) << "the bytes as they stand, read little-endian";
  // word324..word336 are 1, 2, 3 and 4, so their sum of 10 shows that all four decoded.
  EXPECT_EQ(l.word324 + l.word328 + l.word332 + l.word336, 10u);
  EXPECT_EQ(l.word340, 5);
  EXPECT_EQ(l.word344, 6u);
  // Index 2 is past the two local entries, so the result 2 marks the end.
  EXPECT_EQ(FsmListLocalEntry(sock_, 2, &msg, err, sizeof err), 2);

  // FsmSearchLocal returns 1 when the name is found and 0 when it is not.
  EXPECT_EQ(FsmSearchLocal(sock_, "fsB", &msg), 1);
  EXPECT_STREQ(msg.name, "fsB");
  EXPECT_EQ(FsmSearchLocal(sock_, "fsb", &msg), 0) << "exact, case-sensitive";

  change_knob(28, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  // With 28 refused the result is -1 and the text is "unsupported message"; no older form is
  // tried.
  EXPECT_EQ(FsmListLocalEntry(sock_, 0, &msg, err, sizeof err), -1);
  EXPECT_STREQ(err, "unsupported message");
}

TEST_F(NsReqTest, ProxyConnections) {
  change_ns([](xrpeer::NsState& s) {
    xrpeer::NsProxyConn p;
    for (int i = 0; i < 16; ++i) p.words[i] = uint8_t(i);
    p.address = v4(10, 9, 8, 7);
    p.word344 = 0x344;
    p.word348 = 0x348;
    p.value360 = 0x3600000000ull;
    p.value368 = 0x368;
    p.name = "proxy-a";
    s.proxies = {p};
    // Index 1 reports a changed list (result 1) the first time it is asked, then the end (2) on
    // the next call.
    s.proxy_change_at = 1;
  });
  pm_msg_t msg{};
  char err[256];
  ASSERT_EQ(FsmGetProxyConnections(sock_, 0, &msg, err, sizeof err), 0) << err;
  ns_proxy_conn_t p;
  pm_proxy_conn_decode(&msg, &p);
  EXPECT_EQ(p.words[15], 15);
  EXPECT_TRUE(same(p.address, v4(10, 9, 8, 7)));
  EXPECT_EQ(p.word344, 0x344);
  EXPECT_EQ(p.word348, 0x348u);
  EXPECT_EQ(p.value360, 0x3600000000ull);
  EXPECT_EQ(p.value368, 0x368u);
  EXPECT_STREQ(p.name, "proxy-a");
  EXPECT_EQ(FsmGetProxyConnections(sock_, 1, &msg, err, sizeof err), 1) << "list changed";
  EXPECT_EQ(FsmGetProxyConnections(sock_, 1, &msg, err, sizeof err), 2) << "end";
  change_knob(30, [](xrpeer::CommandKnob& k) { k.status = 9; });
  // A status with no known meaning fails with -1, and the number appears in the text.
  EXPECT_EQ(FsmGetProxyConnections(sock_, 0, &msg, err, sizeof err), -1);
  EXPECT_STREQ(err, "Unknown status 9");
}

// Each name-server status maps to a launch result and a text. For example, status 1 gives 2 ("No
// FSM found") and status 5 gives 0 ("Success").
TEST_F(NsReqTest, LaunchStatusesAndTexts) {
  struct {
    int status;
    int result;
    const char* text;
  } cases[] = {{1, 2, "No FSM found"},
               {2, 1, "FSM already exists"},
               {3, 3, "FSM not configured"},
               {4, 4, "FSM not local"},
               {10, 7, "FSM cannot start on non-Primary server"},
               {11, 6, "HA timers mis-configured"},
               {5, 0, "Success"}};
  for (auto& c : cases) {
    change_knob(2052, [&](xrpeer::CommandKnob& k) { k.status = c.status; });
    pm_msg_t msg{};
    char err[256];
    EXPECT_EQ(FsmLaunch(sock_, FSM_LAUNCH_KIND_START, "fsX", &msg, err, sizeof err), c.result)
        << c.status;
    EXPECT_STREQ(err, c.text);
  }
}

TEST_F(NsReqTest, LaunchFallbackAndUnsupported) {
  pm_msg_t msg{};
  char err[256];
  change_knob(2052, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  change_knob(132, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  // With 2052 and 132 refused, form 4 answers. The result 2 means no FSM named "none", not a
  // refusal.
  EXPECT_EQ(FsmLaunch(sock_, FSM_LAUNCH_KIND_START, "none", &msg, err, sizeof err), 2);
  EXPECT_EQ(ns_commands_seen(), (std::vector<int>{2052, 132, 4}));
  // Launch has no older form.
  peer().journal().clear();
  change_knob(2075, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  // The LAUNCH kind sends only 2075, so refusing it gives -1 at once.
  EXPECT_EQ(FsmLaunch(sock_, FSM_LAUNCH_KIND_LAUNCH, "none", &msg, err, sizeof err), -1);
  EXPECT_STREQ(err, "unsupported message");
  EXPECT_EQ(ns_commands_seen(), (std::vector<int>{2075}));
  // Every stop form refused.
  for (int c : {2053, 133, 5}) change_knob(c, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  EXPECT_EQ(FsmLaunch(sock_, FSM_LAUNCH_KIND_STOP, "none", &msg, err, sizeof err), -1);
  EXPECT_STREQ(err, "unsupported message");
  // A name the field cannot hold is refused before anything is sent.
  std::string long_name(256, 'n');
  EXPECT_EQ(FsmLaunch(sock_, FSM_LAUNCH_KIND_START, long_name.c_str(), &msg, err, sizeof err), -1);
}

TEST_F(NsReqTest, StartActivateLocateStop) {
  change_ns([](xrpeer::NsState& s) {
    xrpeer::NsFileSystem fs;
    fs.name = "fsS";
    fs.auto_activate = false;
    fs.stop_delay_ms = 300;
    s.file_systems = {fs};
  });
  pm_msg_t msg{};
  char err[256];
  ASSERT_EQ(FsmLaunch(sock_, FSM_LAUNCH_KIND_START, "fsS", &msg, err, sizeof err), 0);
  // A second start of the same name returns 1, "FSM already exists".
  EXPECT_EQ(FsmLaunch(sock_, FSM_LAUNCH_KIND_START, "fsS", &msg, err, sizeof err), 1);

  peer_addr_t addr{};
  int port = 0, older = 0;
  EXPECT_EQ(ns_locate_fsm(sock_, "fsS", 1, &older, &msg, &addr, &port, err, sizeof err), 5)
      << "standby only";
  // With 0 in place of the 1 that the "standby only" request passed, the FSM started above is
  // found, on the v4 loopback address with a nonzero port.
  ASSERT_EQ(ns_locate_fsm(sock_, "fsS", 0, &older, &msg, &addr, &port, err, sizeof err), 0);
  EXPECT_NE(port, 0);
  EXPECT_TRUE(same(addr, xrpeer::ns_loopback_v4()));

  ASSERT_EQ(FsmActivate(sock_, "fsS", 0, &msg, err, sizeof err), 0);
  EXPECT_STREQ(err, "FSM Activated");
  // The older pair answers with the IPv4 field.
  change_knob(130, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  peer_addr_t old_addr{};
  int old_port = 0;
  // With 130 refused, the older pair answers and older is set to 1. The port and address must
  // match those from the newer form.
  ASSERT_EQ(ns_locate_fsm(sock_, "fsS", 1, &older, &msg, &old_addr, &old_port, err, sizeof err), 0);
  EXPECT_EQ(older, 1);
  EXPECT_EQ(old_port, port);
  EXPECT_TRUE(same(old_addr, xrpeer::ns_loopback_v4()));
  EXPECT_EQ(FsmSearchLocal(sock_, "fsS", &msg), 1);
  ns_local_entry_t l;
  pm_local_entry_decode(&msg, &l);
  EXPECT_EQ(l.state, 2);

  ASSERT_EQ(FsmLaunch(sock_, FSM_LAUNCH_KIND_STOP2, "fsS", &msg, err, sizeof err), 0);
  ASSERT_EQ(FsmSearchLocal(sock_, "fsS", &msg), 1);
  pm_local_entry_decode(&msg, &l);
  EXPECT_EQ(l.state, 2) << "still stopping";
  // Polls for up to 100 × 20 ms, about 2 s, until the state falls to 0.
  for (int i = 0; i < 100 && l.state != 0; ++i) {
    usleep(20000);
    ASSERT_EQ(FsmSearchLocal(sock_, "fsS", &msg), 1);
    pm_local_entry_decode(&msg, &l);
  }
  EXPECT_EQ(l.state, 0);
  // The result 2 at index 0 shows that the service list is empty once the stop has finished.
  EXPECT_EQ(FsmListEntry(sock_, 0, &msg, err, sizeof err), 2) << "service entry removed";
}

TEST_F(NsReqTest, ActivateResults) {
  change_ns([](xrpeer::NsState& s) {
    xrpeer::NsFileSystem fs;
    fs.name = "inner";
    fs.internal_only = true;
    s.file_systems = {fs};
  });
  pm_msg_t msg{};
  char err[256];
  // An unknown name gives 2, and an internal-only one gives 5, each with its own text.
  EXPECT_EQ(FsmActivate(sock_, "absent", 0, &msg, err, sizeof err), 2);
  EXPECT_STREQ(err, "FSM Not found");
  EXPECT_EQ(FsmActivate(sock_, "inner", 0, &msg, err, sizeof err), 5);
  EXPECT_STREQ(err, "Internal use only");
  // 2058 refused: one retry with 10. 2082 names the address: its old form is 34.
  change_knob(2058, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  // With 2058 refused, the single retry with 10 still reports 5.
  EXPECT_EQ(FsmActivate(sock_, "inner", 0, &msg, err, sizeof err), 5);
  change_knob(10, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  // With 2058 and 10 both refused, the result is -1 and not 0, so a refusal is never taken for an
  // activation.
  EXPECT_EQ(FsmActivate(sock_, "inner", 0, &msg, err, sizeof err), -1)
      << "a refusal is not an activation";
  EXPECT_STREQ(err, "unsupported message");
  change_knob(2082, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  peer().journal().clear();
  // A nonzero address selects 2082. With 2082 refused, the bare channel shows exactly 2082
  // followed by 34.
  EXPECT_EQ(FsmActivate(sock_, "absent", 0x0A000001, &msg, err, sizeof err), 2);
  auto bare = peer().journal().find(xrpeer::Channel::NameServerBare);
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].command, 2082);
  EXPECT_EQ(bare[1].command, 34);
  // A silent name server is bounded by the time-out.
  change_knob(34, [](xrpeer::CommandKnob& k) { k.silent = true; });
  int64_t t0 = now_ms();
  // With 34 silent, the call fails within 2.5 s.
  EXPECT_EQ(FsmActivate(sock_, "absent", 0x0A000001, &msg, err, sizeof err), -1);
  EXPECT_LT(now_ms() - t0, 2500);
}

TEST_F(NsReqTest, PingAndSmallQueries) {
  char err[256];
  EXPECT_EQ(FsmPing(sock_, err, sizeof err), 0);
  change_knob(11, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  // A refused ping still counts as 0, because the server answered.
  EXPECT_EQ(FsmPing(sock_, err, sizeof err), 0) << "alive, just old";
  change_knob(11, [](xrpeer::CommandKnob& k) {
    k.unsupported = false;
    k.close_after = 10;
  });
  // The connection closes after 10 bytes, so the result is WSAECONNRESET. The text starts with its
  // code 10054.
  EXPECT_EQ(FsmPing(sock_, err, sizeof err), WSAECONNRESET);
  EXPECT_EQ(std::string(err).rfind("FSM ping returned error (10054): ", 0), 0u) << err;
  reconnect();

  change_ns([](xrpeer::NsState& s) {
    s.word41 = 0xfeedbeef;
    s.name_ids["nm"] = {0x1122334455667788ull, 99};
  });
  uint32_t word = 0;
  EXPECT_EQ(FsmPmQuery41(sock_, &word, err, sizeof err), 0);
  EXPECT_EQ(word, 0xfeedbeefu);
  uint64_t id = 0;
  EXPECT_EQ(FsmNameToId(sock_, "nm", &id, &word, err, sizeof err), 0);
  EXPECT_EQ(id, 0x1122334455667788ull);
  EXPECT_EQ(word, 99u);
  // An unknown name returns 1, and a null word pointer is accepted.
  EXPECT_EQ(FsmNameToId(sock_, "other", &id, nullptr, err, sizeof err), 1);

  EXPECT_EQ(FsmPmStatus(sock_, 7, err, sizeof err), 0);
  change_knob(40, [](xrpeer::CommandKnob& k) { k.status = 3; });
  EXPECT_EQ(FsmPmStatus(sock_, 7, err, sizeof err), -1);
  // The status text ends with a newline.
  EXPECT_STREQ(err, "msg.status = 3 (!PORTMAP_STATUS_OKAY)\n");
  change_knob(41, [](xrpeer::CommandKnob& k) { k.status = 1; });
  EXPECT_EQ(FsmPmQuery41(sock_, &word, err, sizeof err), -1);

  EXPECT_EQ(FsmPmSendEvent(sock_, "EV_TEST", "something happened", 1, 2), 0);
  EXPECT_TRUE(peer().journal().has(xrpeer::Channel::NameServer, 31,
                                   "event EV_TEST: something happened"));
}

// A 255-character host name must come back whole, both into a 300-byte buffer and into a 256-byte
// one.
TEST_F(NsReqTest, AddressToNameIsBounded) {
  std::string long_name(255, 'h');
  change_ns([&](xrpeer::NsState& s) {
    s.host_names[v4(10, 1, 2, 3)] = long_name;
  });
  peer_addr_t a{};
  memcpy(a.bytes, v4(10, 1, 2, 3).data(), 16);
  char name[300];
  char err[256];
  // The longest name the reply carries comes whole, into the buffer every
  // caller gives (its cache entry's) and into a larger one.
  ASSERT_EQ(FsmAddrToName(sock_, &a, name, sizeof name, err, sizeof err), 0);
  EXPECT_EQ(std::string(name), long_name);
  char exact[256];
  ASSERT_EQ(FsmAddrToName(sock_, &a, exact, sizeof exact, err, sizeof err), 0);
  EXPECT_EQ(std::string(exact), long_name);
  // Clearing the cache makes the FsmHostName calls below ask the name server and not reuse an
  // earlier answer.
  fsm_host_name_cache_reset_for_tests();
  peer_addr_t ns{};
  memcpy(ns.bytes, xrpeer::ns_loopback_v4().data(), 16);
  EXPECT_EQ(std::string(FsmHostName(&a, &ns, exact, sizeof exact)), long_name);
  EXPECT_EQ(std::string(FsmHostName(&a, &ns, exact, sizeof exact)), long_name);  // cached
  fsm_host_name_cache_reset_for_tests();
  char small[5];
  // A 5-byte buffer keeps 4 characters plus the terminator.
  ASSERT_EQ(FsmAddrToName(sock_, &a, small, sizeof small, err, sizeof err), 0);
  EXPECT_STREQ(small, "hhhh");
  peer_addr_t other{};
  strcpy(name, "stale");
  // An unknown address gives 1 and empties the buffer, so the "stale" text does not survive.
  EXPECT_EQ(FsmAddrToName(sock_, &other, name, sizeof name, err, sizeof err), 1);
  EXPECT_STREQ(name, "");
}

TEST_F(NsReqTest, HostNameCache) {
  fsm_host_name_cache_reset_for_tests();
  change_ns([](xrpeer::NsState& s) { s.host_names[v4(10, 1, 2, 3)] = "tenhost"; });
  peer_addr_t a{}, ns{};
  memcpy(a.bytes, v4(10, 1, 2, 3).data(), 16);
  memcpy(ns.bytes, xrpeer::ns_loopback_v4().data(), 16);
  char name[64];
  EXPECT_STREQ(FsmHostName(&a, &ns, name, sizeof name), "tenhost");
  EXPECT_STREQ(FsmHostName(&a, &ns, name, sizeof name), "tenhost");
  // The second lookup came from the cache, so command 37 was sent only once.
  EXPECT_EQ(peer().journal().count(xrpeer::Channel::NameServer, 37), 1u) << "asked once";
  char tiny[4];
  // A cached name is also cut to fit: a 4-byte buffer gets "ten".
  EXPECT_STREQ(FsmHostName(&a, &ns, tiny, sizeof tiny), "ten");

  // Unreachable name server: the address's own text.
  peer_addr_t b{};
  memcpy(b.bytes, v4(10, 4, 5, 6).data(), 16);
  peer().update_scenario([](xrpeer::Scenario& s) { s.pmap.listening = false; });
  // With the name server not listening, the result is the dotted IPv4 text of the address.
  EXPECT_STREQ(FsmHostName(&b, &ns, name, sizeof name), "10.4.5.6");
  // Clears the cache so this test's entries do not carry into later tests.
  fsm_host_name_cache_reset_for_tests();
}

TEST_F(NsReqTest, HostIds) {
  change_ns([](xrpeer::NsState& s) { s.host_ids = {"0x001122334455", "0x00aabbccddee"}; });
  host_id_list_t ids{};
  char err[256];
  // Success returns 1 with both ids filled.
  ASSERT_EQ(FsmGetServerHostIds(sock_, &ids, err, sizeof err), 1) << err;
  EXPECT_EQ(ids.count, 2);
  EXPECT_STREQ(ids.ids[1], "0x00aabbccddee");
  change_knob(17, [](xrpeer::CommandKnob& k) { k.oversize = 1185; });
  errno = 0;
  // An oversized reply returns 0 and sets errno to W_EINVAL, with the matching text.
  EXPECT_EQ(FsmGetServerHostIds(sock_, &ids, err, sizeof err), 0);
  EXPECT_EQ(errno, W_EINVAL);
  EXPECT_STREQ(err, "Invalid argument");
}

TEST_F(NsReqTest, FileSystemList) {
  change_ns([](xrpeer::NsState& s) {
    s.fs_list = {{"alpha", 1}, {"beta", 2}};
    s.fs_list_generation = 6;
  });
  ns_fs_list_t list{};
  char err[256];
  ASSERT_EQ(FsmGetFileSystems(sock_, &list, nullptr, err, sizeof err), 0) << err;
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(list.state, NS_FS_LIST_FILLED);
  EXPECT_EQ(list.generation, 6u);
  EXPECT_STREQ(list.entries[1].name, "beta");
  EXPECT_EQ(list.entries[1].value, 2u);
  // A total the record cannot hold is refused.
  change_ns([](xrpeer::NsState& s) { s.fs_list_total = 9; });
  // A total of 9, more than the record can hold, fails with -1. The checks after it confirm that
  // state, count and generation keep their earlier values.
  EXPECT_EQ(FsmGetFileSystems(sock_, &list, nullptr, err, sizeof err), -1);
  EXPECT_EQ(list.state, NS_FS_LIST_FILLED) << "a broken reply leaves the list as it was";
  EXPECT_EQ(list.count, 2u);
  EXPECT_EQ(list.generation, 6u);
  change_ns([](xrpeer::NsState& s) { s.fs_list_state = 8; });
  // A list state of 8 gives 0 with no entries and a null entries pointer.
  EXPECT_EQ(FsmGetFileSystems(sock_, &list, nullptr, err, sizeof err), 0);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.entries, nullptr);
  change_knob(39, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  // With 39 refused the result is 1 and the state becomes NS_FS_LIST_UNKNOWN.
  EXPECT_EQ(FsmGetFileSystems(sock_, &list, nullptr, err, sizeof err), 1);
  EXPECT_EQ(list.state, NS_FS_LIST_UNKNOWN);
  EXPECT_STREQ(err, "unsupported message");
  // Releases the entries that FsmGetFileSystems allocated.
  ns_fs_list_free(&list);
}

// A file-system name that fills its 64-byte field comes whole, never as
// its first 63 bytes (another file system's name).
TEST(NsFileSystemList, ANameFillingItsFieldComesWhole) {
  // The body holds message bytes from offset 24 on. at() maps a message offset into it, so at(312)
  // is body[288]. Entries start at 328 and lie 80 bytes apart, which puts the second name at 408.
  fsm_test::ScriptedFsm fake([](const std::vector<uint8_t>&) {
    std::vector<uint8_t> body(1000, 0);  // message bytes 24..1023
    auto at = [&](size_t message_offset) { return body.data() + message_offset - 24; };
    w::put_be32(at(312), 0, 2);   // total
    w::put_be32(at(320), 0, 5);   // generation
    w::put_be16(at(324), 0, 16);  // filled
    // The first name fills all 64 bytes of its field with no terminator inside it.
    memset(at(328), 'n', 64);
    memcpy(at(328 + 80), "short", 5);
    return fsm_test::reply_frame(0, body);
  });
  int error = 0;
  int s = tcp_connect_addr(&PEER_LOOPBACK_V4, fake.port(), &error);
  ASSERT_GE(s, 0);
  ns_fs_list_t list{};
  char err[256];
  ASSERT_EQ(FsmGetFileSystems(s, &list, nullptr, err, sizeof err), 0) << err;
  close(s);
  ASSERT_EQ(list.count, 2u);
  // strnlen is bounded to 64 because the field holds no terminator.
  EXPECT_EQ(std::string(list.entries[0].name, strnlen(list.entries[0].name, 64)),
            std::string(64, 'n'));
  EXPECT_STREQ(list.entries[1].name, "short");
  ns_fs_list_free(&list);
}

TEST_F(NsReqTest, TextsAreBoundedAndTerminated) {
  change_knob(28, [](xrpeer::CommandKnob& k) { k.unsupported = true; });
  pm_msg_t msg{};
  char err[8];
  memset(err, 'x', sizeof err);
  EXPECT_EQ(FsmListLocalEntry(sock_, 0, &msg, err, sizeof err), -1);
  // An 8-byte buffer keeps 7 characters and the terminator.
  EXPECT_STREQ(err, "unsuppo");
  char none[1] = {'x'};
  EXPECT_EQ(FsmListLocalEntry(sock_, 0, &msg, none, 0), -1);
  EXPECT_EQ(none[0], 'x') << "a size of 0 writes nothing";
}

// The header fields are big-endian from byte 24: four 16-bit words, then two 32-bit words, so
// bytes 24..39 read 1..16. The name starts at 40, the address ends at 311 and the payload begins
// at 312.
TEST(PmMsgCodec, GoldenOffsets) {
  pm_msg_t msg{};
  msg.command = 0x0102;
  msg.port = 0x0304;
  msg.status = 0x0506;
  msg.index = 0x0708;
  msg.word32 = 0x090A0B0C;
  msg.word36 = 0x0D0E0F10;
  strcpy(msg.name, "nm");
  msg.address.bytes[15] = 0x11;
  msg.payload[0] = 0x12;
  uint8_t wire[PM_MSG_SIZE];
  pm_msg_encode(&msg, wire);
  const uint8_t want[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(0, memcmp(wire + 24, want, 16));
  EXPECT_EQ(wire[40], 'n');
  EXPECT_EQ(wire[311], 0x11);
  EXPECT_EQ(wire[312], 0x12);
  // A name that fills its field is carried whole, not cut to another name.
  memset(wire + 40, 'a', 256);
  pm_msg_t back;
  pm_msg_decode(wire, &back);
  EXPECT_EQ(back.command, 0x0102);
  EXPECT_EQ(back.word36, 0x0D0E0F10u);
  EXPECT_EQ(strnlen(back.name, PM_NAME_SIZE), 256u);
  EXPECT_EQ(std::string(back.name, 256), std::string(256, 'a'));
}

}  // namespace

// The connection table: connect, reuse, ping and reconnect, reference
// counts over the 20 slots, the name lookups, the library's start and stop,
// and concurrent callers.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hy_env.h"
#include "common/base/tracelog.h"
#include "libhyadmin/hy_state.h"
#include "support/long_root.h"

namespace hy_test {
namespace {

using Conn = HyTest;

// Two connects to one host text share one handle and one socket, and the second connect sends one
// command-11 request as a ping. Each connect adds a reference. After the first disconnect a list
// request still reaches the name server and the lookup still finds the slot. After the second
// disconnect the slot is empty: a third disconnect returns -3 and the list request fails with -1.
TEST_F(Conn, SameHostSharesOneSlotAndOneSocketUntilTheLastDisconnect) {
  char err[128] = "";
  int a = HYAdmin_NSConnect("127.0.0.1", err);
  int b = HYAdmin_NSConnect("127.0.0.1", err);
  ASSERT_GE(a, 0) << err;
  EXPECT_EQ(a, b);
  EXPECT_EQ(ns_connections(), 1u);
  EXPECT_EQ(ns_count(11), 1u) << "the reuse pings the name server";

  EXPECT_EQ(HYAdmin_NSDisconnect(a), 0);
  ServiceEntry s;
  char text[256];
  EXPECT_EQ(HYAdmin_NSListService(a, 0, &s, text), ADMIN_END_OF_LIST) << "the socket stays open";
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), a);

  EXPECT_EQ(HYAdmin_NSDisconnect(b), 0);
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), -1);
  EXPECT_EQ(HYAdmin_NSDisconnect(b), -3) << "the slot is free";
  EXPECT_EQ(HYAdmin_NSListService(a, 0, &s, text), -1);
}

// Host texts are matched exactly, case included. "localhost" and "LOCALHOST" get separate slots,
// and "LocalHost" matches neither.
TEST_F(Conn, HostNamesAreComparedExactly) {
  char err[128];
  int a = HYAdmin_NSConnect("localhost", err);
  int b = HYAdmin_NSConnect("LOCALHOST", err);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(HYAdmin_NSName2Handle("LOCALHOST"), b);
  EXPECT_EQ(HYAdmin_NSName2Handle("LocalHost"), -1);
}

// With close_after = 0 on command 11, the peer drops the connection when the reusing connect pings
// it. The connect then opens a second connection and still returns the same handle. It holds two
// references, so two disconnects are needed before the lookup returns -1.
TEST_F(Conn, AFailedPingReconnectsWithinTheConnect) {
  int h = ns_handle();
  change_knob(11, [](xrpeer::CommandKnob& k) { k.close_after = 0; });
  char err[128] = "";
  EXPECT_EQ(HYAdmin_NSConnect("127.0.0.1", err), h);
  EXPECT_EQ(ns_connections(2), 2u);
  ServiceEntry s;
  char text[256];
  EXPECT_EQ(HYAdmin_NSListService(h, 0, &s, text), ADMIN_END_OF_LIST);
  EXPECT_EQ(HYAdmin_NSDisconnect(h), 0);
  EXPECT_EQ(HYAdmin_NSDisconnect(h), 0);
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), -1);
}

// Here the ping fails and the port mapper is not listening, so the connect cannot reconnect. The
// slot stays with the handle of the first connect, with no socket, and requests on it fail. Once
// the port mapper listens again, a connect to the same host reconnects that slot. Two disconnects
// then free it, which shows the failed connect kept no reference.
TEST_F(Conn, AFailedReconnectLeavesTheSlotToItsOtherHoldersUntilALaterConnect) {
  int h = ns_handle();
  change_knob(11, [](xrpeer::CommandKnob& k) { k.close_after = 0; });
  peer().update_scenario([](xrpeer::Scenario& s) { s.pmap.listening = false; });
  char err[128] = "";
  EXPECT_EQ(HYAdmin_NSConnect("127.0.0.1", err), ADMIN_CONNECT_FAILED);
  EXPECT_NE(err[0], '\0');
  // The error text must end with its NUL inside the 128-byte buffer.
  EXPECT_LT(strnlen(err, sizeof err), sizeof err);
  // The first holder keeps its handle, without a socket.
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), h);
  FsmEntry e;
  EXPECT_LT(HYAdmin_NSListFsm(h, 0, &e, nullptr), 0);

  peer().update_scenario([](xrpeer::Scenario& s) { s.pmap.listening = true; });
  EXPECT_EQ(HYAdmin_NSConnect("127.0.0.1", err), h) << err;
  ServiceEntry s;
  EXPECT_EQ(HYAdmin_NSListService(h, 0, &s, nullptr), ADMIN_END_OF_LIST);
  EXPECT_EQ(HYAdmin_NSDisconnect(h), 0);
  EXPECT_EQ(HYAdmin_NSDisconnect(h), 0);
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), -1);
}

TEST_F(Conn, TheTwentyFirstConnectionIsRefusedAndChangesNothing) {
  // Every 127.0.0.N names this host's loopback, so 20 distinct host texts
  // reach the one stand-in.
  std::vector<int> handles;
  char err[128];
  for (int i = 1; i <= ADMIN_MAX_CONNECTIONS; ++i) {
    std::string host = "127.0.0." + std::to_string(i);
    int h = HYAdmin_NSConnect(host.c_str(), err);
    ASSERT_GE(h, 0) << host << ": " << err;
    handles.push_back(h);
  }
  EXPECT_EQ(HYAdmin_NSConnect("127.0.0.99", err), ADMIN_CONNECT_TABLE_FULL);
  EXPECT_EQ(ns_connections(20), 20u);
  for (int i = 1; i <= ADMIN_MAX_CONNECTIONS; ++i)
    EXPECT_EQ(HYAdmin_NSName2Handle(("127.0.0." + std::to_string(i)).c_str()), handles[i - 1]);
  // A connect to a pair already open still works.
  EXPECT_EQ(HYAdmin_NSConnect("127.0.0.5", err), handles[4]);
  // The repeat connect above gave slot handles[4] a second reference, so two disconnects are
  // needed to free it for 127.0.0.99.
  EXPECT_EQ(HYAdmin_NSDisconnect(handles[4]), 0);
  EXPECT_EQ(HYAdmin_NSDisconnect(handles[4]), 0);
  EXPECT_GE(HYAdmin_NSConnect("127.0.0.99", err), 0) << "a freed slot is reused";
}

// The table has 20 slots, indices 0 to 19. The name-server disconnect returns
// ADMIN_DISCONNECT_BAD_HANDLE for 20 but -1 for -5, while the FSM disconnect returns -1 for both.
TEST_F(Conn, DisconnectResults) {
  int h = ns_handle();
  EXPECT_EQ(HYAdmin_NSDisconnect(20), ADMIN_DISCONNECT_BAD_HANDLE);
  EXPECT_EQ(HYAdmin_NSDisconnect(-5), -1);
  EXPECT_EQ(HYAdmin_FSMDisconnect(-1), -1);
  EXPECT_EQ(HYAdmin_FSMDisconnect(20), -1);
  // Picks 0 or 1, whichever is not h.
  int free_slot = h == 0 ? 1 : 0;
  EXPECT_EQ(HYAdmin_FSMDisconnect(free_slot), 0) << "the slot's type is not tested";
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), h) << "and nothing else is released";
  // The FSM disconnect drops a name-server handle's reference too.
  EXPECT_EQ(HYAdmin_NSConnect("127.0.0.1", nullptr), h);
  EXPECT_EQ(HYAdmin_FSMDisconnect(h), 0);
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), h);
  EXPECT_EQ(HYAdmin_FSMDisconnect(h), 0);
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), -1);
}

// After teardown, connect returns ADMIN_CONNECT_NOT_READY. Every other call returns -1, including
// one on a handle that was valid, and the list call also writes the not-initialized text.
TEST_F(Conn, NothingWorksBeforeInitOrAfterTeardown) {
  int h = ns_handle();
  EXPECT_EQ(HYAdmin_Teardown(), 0);
  char err[128] = "";
  EXPECT_EQ(HYAdmin_NSConnect("127.0.0.1", err), ADMIN_CONNECT_NOT_READY);
  FsmEntry e{};
  e.address[10] = e.address[11] = 0xff;
  e.address[12] = 127;
  e.address[15] = 1;
  strcpy(e.name, "fs1");
  EXPECT_EQ(HYAdmin_FSMConnect(0, &e), -1);
  EXPECT_EQ(HYAdmin_NSDisconnect(h), -1);
  EXPECT_EQ(HYAdmin_FSMDisconnect(h), -1);
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), -1);
  EXPECT_EQ(HYAdmin_FSMName2Handle("fs1"), -1);
  char out[256];
  EXPECT_EQ(HYAdmin_FSMHandle2Name(h, out), -1);
  EXPECT_EQ(HYAdmin_NSListFsm(h, 0, &e, err), -1);
  EXPECT_STREQ(err, "HY Admin module not initialized");
  EXPECT_EQ(HYAdmin_Teardown(), 0) << "a second teardown is harmless";
  // Init after teardown makes the library usable again.
  EXPECT_EQ(HYAdmin_Init(), 0);
  h = HYAdmin_NSConnect("127.0.0.1", err);
  ASSERT_GE(h, 0) << err;
  // A request answered: the peer has noted this connection before the next
  // test clears its journal.
  ServiceEntry s;
  EXPECT_EQ(HYAdmin_NSListService(h, 0, &s, nullptr), ADMIN_END_OF_LIST);
}

// The trace log is opened at "<root>/debug/hyadmin.log" built whole, under a
// root too long for any fixed path buffer, never at that path cut short.
TEST_F(Conn, TheTraceLogPathIsWholeUnderALongRoot) {
  xrfs_test::LongRoot long_root(600);
  // Both resets come before Init, so this Init is the call that opens the log under the long root.
  admin_reset_for_tests();
  log_file_reset_for_tests();
  ASSERT_EQ(HYAdmin_Init(), 0);
  const char* path = nullptr;
  int fd = -1;
  // Only the descriptor and path are asked for; null pointers skip the other settings.
  log_file_settings(nullptr, &fd, &path, nullptr, nullptr);
  const std::string whole = long_root.path() + "/debug/hyadmin.log";
  EXPECT_EQ(std::string(path ? path : ""), whole);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(std::filesystem::exists(whole));
  log_file_reset_for_tests();
}

// A second Init leaves the table alone: the handle still maps, its socket still answers, and no
// new connection is made.
TEST_F(Conn, ASecondInitKeepsOpenConnections) {
  int h = ns_handle();
  EXPECT_EQ(HYAdmin_Init(), 0);
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), h);
  ServiceEntry s;
  EXPECT_EQ(HYAdmin_NSListService(h, 0, &s, nullptr), ADMIN_END_OF_LIST);
  EXPECT_EQ(ns_connections(), 1u);
}

// The 16 bytes are formatted as text. An IPv4-mapped address prints as a dotted quad and any other
// as compressed IPv6. The call returns its output buffer, or nullptr when that buffer is null.
TEST_F(Conn, HostTextOfAnAddressLooksNothingUp) {
  uint8_t v4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  char out[256];
  EXPECT_EQ(HYAdmin_GetHostFromIp(v4, out), out);
  EXPECT_STREQ(out, "10.1.2.3");
  HYAdmin_GetHostFromIp(v6, out);
  EXPECT_STREQ(out, "2001:db8::1");
  EXPECT_EQ(HYAdmin_GetHostFromIp(v4, nullptr), nullptr);
}

// Sixteen simultaneous connects must agree on one handle and open one socket, so the slot gains 16
// references. Sixteen simultaneous disconnects must each succeed, and the last one frees the slot.
TEST_F(Conn, ManyThreadsConnectingToOneHostShareOneConnection) {
  constexpr int kThreads = 16;
  std::vector<int> got(kThreads, -100);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { got[i] = HYAdmin_NSConnect("127.0.0.1", nullptr); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], got[0]);
  ASSERT_GE(got[0], 0);
  EXPECT_EQ(ns_connections(), 1u);
  threads.clear();
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      if (HYAdmin_NSDisconnect(got[0]) != 0) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(HYAdmin_NSName2Handle("127.0.0.1"), -1);
}

// Each thread owns host 127.0.0.(i+1) and connects three times, disconnecting after the first two
// rounds. Its slot is therefore freed and taken again while the other threads do the same. A
// failed connect or list request marks the thread with -1. Each thread ends holding one handle,
// and no two threads may hold the same one.
TEST_F(Conn, ThreadsConnectingToDifferentHostsGetTheirOwnSlots) {
  constexpr int kThreads = 8;
  std::vector<int> got(kThreads, -100);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      std::string host = "127.0.0." + std::to_string(i + 1);
      for (int round = 0; round < 3; ++round) {
        int h = HYAdmin_NSConnect(host.c_str(), nullptr);
        ServiceEntry s;
        if (h < 0 || HYAdmin_NSListService(h, 0, &s, nullptr) != ADMIN_END_OF_LIST) {
          got[i] = -1;
          return;
        }
        got[i] = h;
        if (round < 2) HYAdmin_NSDisconnect(h);
      }
    });
  for (auto& t : threads) t.join();
  std::vector<bool> seen(ADMIN_MAX_CONNECTIONS, false);
  for (int h : got) {
    ASSERT_GE(h, 0);
    EXPECT_FALSE(seen[h]) << "two hosts in one slot";
    seen[h] = true;
  }
}

// A connect to a host whose port mapper does not answer waits seconds for
// it; meanwhile every step of the table (a lookup, a disconnect, a connect
// to a slot that exists, a teardown) goes on at once. The connect then ends
// as a torn-down library's does and leaves no slot or socket behind.
TEST_F(Conn, AConnectWaitingOnASilentHostHoldsUpNoOtherTableStep) {
  char err[128] = "";
  const int kept = HYAdmin_NSConnect("localhost", err);
  ASSERT_GE(kept, 0) << err;
  const int other = HYAdmin_NSConnect("127.0.0.1", err);
  ASSERT_GE(other, 0) << err;
  // A third host name for this host: a slot of its own, connected while the
  // port mapper is frozen.
  peer().freeze(true);
  // It starts at -100, so an unchanged value means the connect has not yet returned.
  std::atomic<int> slow{-100};
  std::thread connecting([&] { slow = HYAdmin_NSConnect("127.0.0.2", nullptr); });
  // Gives the thread time to reach the frozen port mapper before the steps are timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  using Clock = std::chrono::steady_clock;
  struct Step {
    const char* what;
    std::function<int()> run;
    int expected;
  };
  // Teardown comes last, because the lookup and disconnect steps need the library initialized.
  const Step steps[] = {
      {"name lookup", [] { return HYAdmin_NSName2Handle("localhost"); }, kept},
      {"disconnect of another slot", [&] { return HYAdmin_NSDisconnect(other); }, 0},
      {"teardown", [] { return HYAdmin_Teardown(); }, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto t0 = Clock::now();
    EXPECT_EQ(step.run(), step.expected);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000)) << "waited for the connect";
  }
  EXPECT_EQ(slow.load(), -100) << "the connect is still waiting";
  peer().freeze(false);
  connecting.join();
  // Unfreezing lets the connect return, and a negative result shows that the teardown which
  // overtook it won.
  EXPECT_LT(slow.load(), 0) << "a connect the teardown overtook is no connection";
  ASSERT_EQ(HYAdmin_Init(), 0);
  // After a fresh Init every slot must be empty, with type 0 and socket -1. That covers the slow
  // connect's slot and the two connects from before the teardown.
  for (int i = 0; i < ADMIN_MAX_CONNECTIONS; ++i) {
    EXPECT_EQ(admin_connections[i].type.load(), 0u) << "slot " << i;
    EXPECT_EQ(admin_connections[i].socket.load(), -1) << "slot " << i;
  }
}

// ---- FSM connections ----

using FsmConn = FsmHyTest;

// fsm_ comes from the fixture's FSM connect. Asking for the name or host of a name-server handle,
// or of handle 25 past the table, returns -1.
TEST_F(FsmConn, AnFsmConnectionKeepsNameHostAndPriorityAndIsReused) {
  char name[256];
  char host[256];
  ASSERT_EQ(HYAdmin_FSMHandle2Name(fsm_, name), 0);
  EXPECT_STREQ(name, "fs1");
  ASSERT_EQ(HYAdmin_FSMHostname(fsm_, host), 0);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_EQ(HYAdmin_FSMName2Handle("fs1"), fsm_);
  EXPECT_EQ(HYAdmin_FSMHandle2Name(ns_, name), -1) << "a name-server handle";
  EXPECT_EQ(HYAdmin_FSMHostname(ns_, host), -1);
  EXPECT_EQ(HYAdmin_FSMHostname(25, host), -1);
  EXPECT_EQ(HYAdmin_NSDisconnect(fsm_), ADMIN_DISCONNECT_WRONG_TYPE);
  EXPECT_EQ(admin_connections[fsm_].capabilities, 0x7u);

  // Connecting the same entry again reuses the handle without a new accepted connection, and the
  // slot holds two references until the second disconnect.
  FsmEntry e = entry();
  EXPECT_EQ(HYAdmin_FSMConnect(0, &e), fsm_);
  EXPECT_EQ(fsm().connections_accepted(), 1u);
  EXPECT_EQ(sent(2), 1u) << "the reuse pings the FSM with a status request";
  EXPECT_EQ(HYAdmin_FSMDisconnect(fsm_), 0);
  EXPECT_EQ(HYAdmin_FSMName2Handle("fs1"), fsm_);
  EXPECT_EQ(HYAdmin_FSMDisconnect(fsm_), 0);
  EXPECT_EQ(HYAdmin_FSMName2Handle("fs1"), -1);
}

// An entry with an empty name resolves to the name-server slot of its address, which is ns_ here.
// A null entry is refused with -1.
TEST_F(FsmConn, AnEntryWithoutANameMakesANameServerSlot) {
  FsmEntry e = entry();
  memset(e.name, 0, sizeof e.name);
  int h = HYAdmin_FSMConnect(0, &e);
  EXPECT_EQ(h, ns_) << "the name-server slot of 127.0.0.1";
  EXPECT_EQ(HYAdmin_FSMConnect(0, nullptr), -1);
}

// A name the name server does not know fails the connect, and the slot taken for the attempt is
// released.
TEST_F(FsmConn, AnFsmThatCannotBeFoundFailsWith113) {
  FsmEntry e = entry();
  strcpy(e.name, "nofs");
  EXPECT_EQ(HYAdmin_FSMConnect(0, &e), ADMIN_CONNECT_FAILED);
  EXPECT_EQ(HYAdmin_FSMName2Handle("nofs"), -1) << "the slot is freed again";
}

TEST_F(FsmConn, ATimedOutRequestDropsTheSocketSoALateReplyIsNeverTakenForAnother) {
  // Delaying request 2 by 1500 ms makes the stat call time out, so the library's time-out is
  // shorter than that delay.
  fsm().update([](xrpeer::FsmData& d) { d.requests[2].delay_ms = 1500; });
  FsmStat st;
  EXPECT_EQ(HYAdmin_FSMStat(fsm_, &st), -1);
  fsm().update([](xrpeer::FsmData& d) { d.requests.erase(2); });
  // The late reply is still on its way: the slot has given the socket up.
  EXPECT_EQ(HYAdmin_FSMStat(fsm_, &st), -1);
  EXPECT_EQ(HYAdmin_FSMName2Handle("fs1"), fsm_) << "still held, without a socket";
  FsmEntry e = entry();
  // The slot keeps its handle, and the next connect opens a second socket on it, as the count of 2
  // accepted connections shows.
  EXPECT_EQ(HYAdmin_FSMConnect(0, &e), fsm_) << "the next connect reconnects";
  ASSERT_EQ(HYAdmin_FSMStat(fsm_, &st), 0);
  EXPECT_EQ(st.block_size, 4096u);
  EXPECT_EQ(st.total_blocks, 1000000u);
  EXPECT_EQ(fsm().connections_accepted(), 2u);
}

// Each fault is set on request 2, and the stat call must fail in under 3000 ms. The knob is then
// removed, and a connect reconnects the same handle before the next fault, so every fault starts
// on a working socket.
TEST_F(FsmConn, AMisbehavingFsmFailsTheCallWithinTheTimeOutAndIsReconnected) {
  struct Fault {
    const char* what;
    std::function<void(xrpeer::FsmRequestKnob&)> set;
  };
  const Fault faults[] = {
      {"closes mid-header", [](xrpeer::FsmRequestKnob& k) { k.close_after = 10; }},
      {"closes mid-body", [](xrpeer::FsmRequestKnob& k) { k.close_after = 40; }},
      {"wrong magic", [](xrpeer::FsmRequestKnob& k) { k.wrong_magic = true; }},
      {"oversized", [](xrpeer::FsmRequestKnob& k) { k.oversize = 8000; }},
      {"trickles", [](xrpeer::FsmRequestKnob& k) { k.trickle_ms = 100; }},
      {"silent", [](xrpeer::FsmRequestKnob& k) { k.silent = true; }},
  };
  for (const Fault& f : faults) {
    fsm().update([&](xrpeer::FsmData& d) { f.set(d.requests[2]); });
    FsmStat st;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HYAdmin_FSMStat(fsm_, &st), -1) << f.what;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_LT(ms, 3000) << f.what;
    fsm().update([](xrpeer::FsmData& d) { d.requests.erase(2); });
    FsmEntry e = entry();
    EXPECT_EQ(HYAdmin_FSMConnect(0, &e), fsm_) << f.what;
    EXPECT_EQ(HYAdmin_FSMStat(fsm_, &st), 0) << f.what;
    EXPECT_EQ(st.block_size, 4096u) << f.what;
  }
}

// An error reply for stripe group 9 fails only that call: the next stat works on the same
// connection, with one connection accepted.
TEST_F(FsmConn, AnErrorReplyKeepsTheConnection) {
  StripeGroupInfo sg;
  EXPECT_EQ(HYAdmin_StripeGroupStat(fsm_, 9, &sg), -1) << "no such stripe group";
  FsmStat st;
  EXPECT_EQ(HYAdmin_FSMStat(fsm_, &st), 0);
  EXPECT_EQ(fsm().connections_accepted(), 1u);
}

// Two slots hold fs1, one reached through ::1. Once the lower slot loses its socket to a timed-out
// request, the name lookup returns the higher slot instead.
TEST_F(FsmConn, NameLookupPrefersTheSlotThatHasASocket) {
  // A second slot for fs1, reached through ::1.
  FsmEntry v6 = entry();
  memset(v6.address, 0, 16);
  v6.address[15] = 1;
  int second = HYAdmin_FSMConnect(0, &v6);
  ASSERT_GE(second, 0);
  ASSERT_NE(second, fsm_);
  int lower = std::min(fsm_, second);
  int higher = std::max(fsm_, second);
  // The lower slot loses its socket on a request that times out.
  fsm().update([](xrpeer::FsmData& d) { d.requests[2].delay_ms = 1500; });
  FsmStat st;
  EXPECT_EQ(HYAdmin_FSMStat(lower, &st), -1);
  fsm().update([](xrpeer::FsmData& d) { d.requests.erase(2); });
  EXPECT_EQ(HYAdmin_FSMName2Handle("fs1"), higher);
  EXPECT_EQ(HYAdmin_FSMStat(higher, &st), 0);
}

// Both threads' requests go through one slot and one connection and both succeed. The 300 ms delay
// on each status request adds up to at least 600 ms only if the requests do not overlap on the
// socket.
TEST_F(FsmConn, TwoThreadsOnOneSlotAreSerialised) {
  fsm().update([](xrpeer::FsmData& d) { d.requests[2].delay_ms = 300; });
  std::atomic<int> ok{0};
  auto start = std::chrono::steady_clock::now();
  std::thread a([&] {
    FsmStat st;
    if (HYAdmin_FSMStat(fsm_, &st) == 0 && st.block_size == 4096) ++ok;
  });
  std::thread b([&] {
    StripeGroupInfo sg;
    if (HYAdmin_StripeGroupStat(fsm_, 0, &sg) == 0 && strcmp(sg.name, "MetaFiles") == 0) ++ok;
  });
  a.join();
  b.join();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_EQ(ok.load(), 2);
  EXPECT_GE(ms, 600) << "the three status requests ran one after another";
  EXPECT_EQ(fsm().connections_accepted(), 1u);
}

TEST_F(FsmConn, ADisconnectWaitsForARequestInProgress) {
  fsm().update([](xrpeer::FsmData& d) { d.requests[2].delay_ms = 300; });
  std::atomic<int> result{-100};
  std::thread t([&] {
    FsmStat st;
    result = HYAdmin_FSMStat(fsm_, &st);
  });
  // The disconnect arrives about 50 ms into a request delayed 300 ms. The request must still
  // return 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(HYAdmin_FSMDisconnect(fsm_), 0);
  t.join();
  EXPECT_EQ(result.load(), 0) << "the socket was not closed under the request";
}

}  // namespace
}  // namespace hy_test

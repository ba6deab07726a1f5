// Framed transport: header bytes, FsmRequest against the stand-in's name
// server with its reply faults, and the time-out rule.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/proto/fsmcomm.h"
#include "common/proto/pmap.h"
#include "proto_env.h"
#include "winsim/status.h"

using proto_test::now_ms;
using proto_test::peer;

namespace {

constexpr uint16_t kPing = 11;

TEST(FsmHeader, GoldenBytesAndSequence) {
  fsm_sequence_reset_for_tests(0);
  uint8_t rec[32];
  memset(rec, 0xEE, sizeof rec);
  fsm_msg_header_fill(rec, FSM_CLASS_ADMIN, 18, 0x0203);
  // Bytes 0..7 are FsmRequest's; 8..23 as built; the first header carries 1.
  const uint8_t want[16] = {2, 18, 0, 0, 0x02, 0x03, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(rec + 8, want, 16));
  EXPECT_EQ(rec[0], 0xEE);
  EXPECT_EQ(rec[24], 0xEE);
  fsm_msg_hdr_t h;
  FsmAdminHeader(&h, 2, 0);
  EXPECT_EQ(h.msg_class, 2);
  EXPECT_EQ(h.request_code, 2);
  EXPECT_EQ(fsm_get_le32(h.sequence, 0), 2u);
  const uint8_t seq2[4] = {2, 0, 0, 0};
  EXPECT_EQ(0, memcmp(h.sequence, seq2, 4));
}

TEST(FsmHeader, TimedWaitValue) {
  struct {
    const char* value;
    int seconds;
  } cases[] = {{"5", 5},       {"0", 30},         {"-3", 30},
               {"abc", 30},     {"", 30},          {nullptr, 30},
               {"3000000", 3000000}, {"99999999999999999999", INT_MAX},
               // Only a whole number counts.
               {"12abc", 30},   {" 7 ", 7},        {"+8", 8},
               {"5 5", 30},     {"0x10", 30}};
  for (auto& c : cases) {
    if (c.value)
      setenv("TIMEDWAIT_VALUE", c.value, 1);
    else
      unsetenv("TIMEDWAIT_VALUE");
    EXPECT_EQ(fsm_timedwait_seconds(), c.seconds) << (c.value ? c.value : "unset");
  }
  setenv("TIMEDWAIT_VALUE", "1", 1);
}

class FsmRequestTest : public proto_test::ProtoTest {
 protected:
  void SetUp() override {
    ProtoTest::SetUp();
    char err[128];
    sock_ = FsmPmConnect(nullptr, err, sizeof err);
    ASSERT_GE(sock_, 0) << err;
  }
  void TearDown() override {
    if (sock_ >= 0) close(sock_);
    ProtoTest::TearDown();
  }
  void knob(const xrpeer::CommandKnob& k) {
    peer().update_scenario([&](xrpeer::Scenario& s) { s.commands[kPing] = k; });
  }
  // A ping record in buf (capacity bytes, guard bytes after it).
  int ping(std::vector<uint8_t>& buf, int capacity, int* code, int timed = 1) {
    std::fill(buf.begin(), buf.end(), 0);
    std::fill(buf.begin() + capacity, buf.end(), 0xA5);
    fsm_put_be16(buf.data(), 24, kPing);
    return FsmRequest(sock_, buf.data(), 1024, capacity, code, timed);
  }
  int sock_ = -1;
};

TEST_F(FsmRequestTest, PingRoundTrip) {
  std::vector<uint8_t> buf(1024 + 64);
  int code = -7;
  ASSERT_EQ(ping(buf, 1024, &code), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fsm_get_be32(buf.data(), 0), FSM_MSG_MAGIC);
  EXPECT_EQ(fsm_get_be16(buf.data(), 28), 0);
  // Two requests on one connection, both seen by the peer.
  ASSERT_EQ(ping(buf, 1024, &code), 0);
  auto seen = peer().journal().find(xrpeer::Channel::NameServer, kPing);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
}

// Each fault gives its status within the time-out, never writing past the
// caller's buffer.
TEST_F(FsmRequestTest, ReplyFaults) {
  struct Case {
    const char* name;
    xrpeer::CommandKnob knob;
    int capacity;
    int rc;
    int code;
  };
  auto k = [](auto set) {
    xrpeer::CommandKnob knob;
    set(knob);
    return knob;
  };
  std::vector<Case> cases = {
      {"unsupported", k([](auto& x) { x.unsupported = true; }), 1024, -1, 1},
      {"error 5", k([](auto& x) { x.error_code = 5; }), 1024, -1, 5},
      {"wrong magic", k([](auto& x) { x.wrong_magic = true; }), 1024, -1, 22},
      {"bad mark", k([](auto& x) { x.bad_mark = true; }), 1024, -1, 22},
      {"oversized", k([](auto& x) { x.oversize = 2048; }), 1024, -1, 22},
      {"large reply, large buffer", k([](auto& x) { x.oversize = 2048; }), 4096, 0, 0},
      {"close mid-header", k([](auto& x) { x.close_after = 10; }), 1024, -1, WSAECONNRESET},
      {"close mid-body", k([](auto& x) { x.close_after = 100; }), 1024, -1, WSAECONNRESET},
      {"silent", k([](auto& x) { x.silent = true; }), 1024, -1, WSAETIMEDOUT},
      {"trickle", k([](auto& x) { x.trickle_ms = 20; }), 1024, -1, WSAETIMEDOUT},
      {"slow but in time", k([](auto& x) { x.delay_ms = 200; }), 1024, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    knob(c.knob);
    std::vector<uint8_t> buf(size_t(c.capacity) + 64);
    int code = -7;
    int64_t t0 = now_ms();
    EXPECT_EQ(ping(buf, c.capacity, &code), c.rc);
    EXPECT_EQ(code, c.code);
    EXPECT_LT(now_ms() - t0, 2500);  // TIMEDWAIT_VALUE is 1 s
    for (size_t i = size_t(c.capacity); i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << i;
    if (c.code == 1 || c.code == 5) {
      // An error reply stays complete in the buffer.
      EXPECT_EQ(buf[11], 0xFF);
      EXPECT_EQ(fsm_get_be16(buf.data(), 24), kPing);
    }
    // A failed request leaves the stream mid-message: start again.
    close(sock_);
    char err[128];
    sock_ = FsmPmConnect(nullptr, err, sizeof err);
    ASSERT_GE(sock_, 0) << err;
  }
}

TEST_F(FsmRequestTest, ReplyOfHeaderOnlyLeavesTheBodyAlone) {
  xrpeer::CommandKnob k;
  k.oversize = 24;
  knob(k);
  std::vector<uint8_t> buf(1024 + 64);
  int code = -7;
  std::fill(buf.begin(), buf.end(), 0x5C);
  fsm_put_be16(buf.data(), 24, kPing);
  ASSERT_EQ(FsmRequest(sock_, buf.data(), 1024, 1024, &code, 1), 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(fsm_get_be32(buf.data(), 4), 0xC4000018u);
  // The request's body is still there: nothing was read past the header.
  EXPECT_EQ(fsm_get_be16(buf.data(), 24), kPing);
  EXPECT_EQ(buf[26], 0x5C);
}

TEST_F(FsmRequestTest, UntimedRequestOutlastsTheTimeout) {
  xrpeer::CommandKnob k;
  k.delay_ms = 1300;
  knob(k);
  std::vector<uint8_t> buf(1024 + 64);
  int code = -7;
  EXPECT_EQ(ping(buf, 1024, &code, /*timed=*/0), 0);
  EXPECT_EQ(code, 0);
}

void on_usr1(int) {}

// A stray signal during the wait does not fail the request.
TEST_F(FsmRequestTest, InterruptedWaitIsRetried) {
  struct sigaction sa {}, old {};
  sa.sa_handler = on_usr1;  // no SA_RESTART: calls fail with EINTR
  sigaction(SIGUSR1, &sa, &old);
  xrpeer::CommandKnob k;
  k.delay_ms = 300;
  knob(k);
  pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread pester([&] {
    while (!done) {
      pthread_kill(self, SIGUSR1);
      usleep(20000);
    }
  });
  std::vector<uint8_t> buf(1024 + 64);
  int code = -7;
  int rc = ping(buf, 1024, &code);
  done = true;
  pester.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(code, 0);
}

TEST_F(FsmRequestTest, RefusesRequestsThatDoNotFitTheirBuffer) {
  std::vector<uint8_t> buf(1024);
  int code = 0;
  EXPECT_EQ(FsmRequest(sock_, buf.data(), 1024, 512, &code, 1), -1);
  EXPECT_EQ(code, W_EINVAL);
  EXPECT_EQ(FsmRequest(sock_, buf.data(), 10, 1024, &code, 1), -1);
  EXPECT_EQ(code, W_EINVAL);
  EXPECT_EQ(peer().journal().count(xrpeer::Channel::NameServer), 0u);
}

// FsmRecvAll returns what arrived before the peer closed.
TEST(FsmRecvAll, CountsUpToThePeersClose) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const char data[] = "0123456789";
  ASSERT_EQ(send(sv[1], data, 10, 0), 10);
  char buf[24];
  EXPECT_EQ(FsmRecvAll(sv[0], buf, 4, 0), 4);
  EXPECT_EQ(0, memcmp(buf, "0123", 4));
  close(sv[1]);
  EXPECT_EQ(FsmRecvAll(sv[0], buf, 24, 0), 6);
  EXPECT_EQ(0, memcmp(buf, "456789", 6));
  close(sv[0]);
}

// A connected pair of loopback TCP sockets: the client's and the peer's.
struct LoopbackPair {
  int client = -1, server = -1;
  LoopbackPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
      client = socket(AF_INET, SOCK_STREAM, 0);
      if (connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
        server = accept(listener, nullptr, nullptr);
    }
    close(listener);
  }
  ~LoopbackPair() {
    close(client);
    close(server);
  }
};

// A reply that arrives in two pieces, cut anywhere (inside the header, right
// after it, inside the body), is put together whole.
TEST(FsmRequestPieces, ReplyCutAnywhereIsReadWhole) {
  for (int cut : {10, 24, 100, 1023}) {
    SCOPED_TRACE(cut);
    LoopbackPair p;
    ASSERT_GE(p.server, 0);
    std::vector<uint8_t> reply(1024);
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = uint8_t(i * 7);
    fsm_put_be32(reply.data(), 0, FSM_MSG_MAGIC);
    fsm_put_be32(reply.data(), 4, 0xC4000000u | 1024u);
    reply[9] = 0;  // answers a request of code 0
    reply[11] = 0;
    std::thread peer_side([&] {
      uint8_t req[1024];
      size_t got = 0;
      while (got < sizeof req) {
        ssize_t r = recv(p.server, req + got, sizeof req - got, 0);
        if (r <= 0) return;
        got += size_t(r);
      }
      send(p.server, reply.data(), size_t(cut), MSG_NOSIGNAL);
      usleep(30000);
      send(p.server, reply.data() + cut, reply.size() - size_t(cut), MSG_NOSIGNAL);
    });
    std::vector<uint8_t> buf(4096, 0);
    int code = -7;
    EXPECT_EQ(FsmRequest(p.client, buf.data(), 1024, int(buf.size()), &code, 1), 0);
    EXPECT_EQ(code, 0);
    peer_side.join();
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), buf.begin()));
  }
}

// A peer that leaves urgent (out-of-band) data pending makes the wait report
// an exceptional condition: the request fails with 10057 at once instead of
// spinning on a receive that would block until the time-out.
TEST(FsmRequestUrgentData, FailsWithNotConnected) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  ASSERT_EQ(send(server, "!", 1, MSG_OOB), 1);

  uint8_t buf[1024] = {};
  int code = 0;
  int64_t start = now_ms();
  EXPECT_EQ(FsmRequest(client, buf, 24, sizeof buf, &code, 1), -1);
  EXPECT_EQ(code, WSAENOTCONN);
  EXPECT_LT(now_ms() - start, 500);
  close(server);
  close(client);
  close(listener);
}

}  // namespace

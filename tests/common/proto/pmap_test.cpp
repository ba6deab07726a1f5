// Port-mapper lookup and the name-server connection against the stand-in.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/proto/fsmcomm.h"
#include "common/proto/pmap.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "common/sysutil/sysutil.h"
#include "proto_env.h"
#include "winsim/registry.h"

using proto_test::now_ms;
using proto_test::peer;

namespace {

TEST(PmapRecord, GoldenBytes) {
  pmap_rec_t q = {{PMAP_QUERY, XRFS_PMAP_PROGRAM, XRFS_PMAP_VERSION, XRFS_PMAP_PROTOCOL}};
  uint8_t b[32];
  pmap_rec_encode(&q, b);
  const uint8_t want[32] = {0x61, 0x70, 0, 2, 0x58, 0x52, 0x46, 0x53, 0, 0, 0, 47, 0, 0, 0, 6};
  EXPECT_EQ(0, memcmp(b, want, 32));
  const uint8_t reply[32] = {0x61, 0x70, 0, 3, 0x00, 0x01, 0x14, 0x2D};
  pmap_rec_t r;
  pmap_rec_decode(reply, &r);
  EXPECT_EQ(r.word[0], PMAP_REPLY);
  EXPECT_EQ(r.word[1] & 0xFFFF, 5165u);
}

class PmapTest : public proto_test::ProtoTest {
 protected:
  std::string stopped_text() {
    return std::string("The ") + BrandName + " File System Services on 127.0.0.1 may be stopped.";
  }
  int lookup() {
    return FsmPmGetPort(&PEER_LOOPBACK_V4, XRFS_PMAP_PROGRAM, XRFS_PMAP_VERSION,
                        XRFS_PMAP_PROTOCOL);
  }
};

TEST_F(PmapTest, PortComesFromFsports) { EXPECT_EQ(fsm_pmap_port(), peer().pmap_port()); }

TEST_F(PmapTest, LookupAndConnectOnBothLoopbacks) {
  EXPECT_EQ(lookup(), peer().ns_port());
  EXPECT_EQ(FsmPmGetPort(&PEER_LOOPBACK_V6, XRFS_PMAP_PROGRAM, XRFS_PMAP_VERSION,
                         XRFS_PMAP_PROTOCOL),
            peer().ns_port());
  for (const char* host : {static_cast<const char*>(nullptr), "localhost", "::1"}) {
    char err[128] = "stale";
    int s = FsmPmConnect(host, err, sizeof err);
    ASSERT_GE(s, 0) << (host ? host : "null") << ": " << err;
    EXPECT_STREQ(err, "");
    uint8_t rec[1024] = {};
    fsm_put_be16(rec, 24, 11);
    int code = 0;
    EXPECT_EQ(FsmRequest(s, rec, 1024, 1024, &code, 1), 0) << code;
    close(s);
  }
  EXPECT_EQ(peer().journal().count(xrpeer::Channel::Auth), 0u);
}

TEST_F(PmapTest, AnotherServiceHasNoPort) {
  EXPECT_EQ(FsmPmGetPort(&PEER_LOOPBACK_V4, XRFS_PMAP_PROGRAM, 46, 6), 0);
}

// Port-mapper faults: each lookup gives port 0, and the connect the "may be
// stopped" text, within the lookup's time-outs.
TEST_F(PmapTest, PortMapperFaults) {
  struct Case {
    const char* name;
    xrpeer::PmapKnobs knobs;
    int max_ms;
  };
  auto k = [](auto set) {
    xrpeer::PmapKnobs knobs;
    set(knobs);
    return knobs;
  };
  Case cases[] = {
      {"not listening", k([](auto& x) { x.listening = false; }), 500},
      {"greeting word 1 zero", k([](auto& x) { x.greeting = xrpeer::PmapGreeting::ZeroWord; }), 500},
      {"reply of another form", k([](auto& x) { x.reply = xrpeer::PmapReply::OtherForm; }), 500},
      {"port 0", k([](auto& x) { x.reply = xrpeer::PmapReply::Port0; }), 500},
      {"20 bytes, then nothing", k([](auto& x) { x.reply = xrpeer::PmapReply::Stall20; }), 1600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer().update_scenario([&](xrpeer::Scenario& s) { s.pmap = c.knobs; });
    int64_t t0 = now_ms();
    EXPECT_EQ(lookup(), 0);
    char err[128];
    EXPECT_EQ(FsmPmConnect(nullptr, err, sizeof err), -1);
    EXPECT_EQ(err, stopped_text());
    EXPECT_LT(now_ms() - t0, 2 * c.max_ms + 200);
  }
}

TEST_F(PmapTest, SilentPortMapperGivesUpAfterFiveSeconds) {
  peer().update_scenario([](xrpeer::Scenario& s) { s.pmap.greeting = xrpeer::PmapGreeting::None; });
  int64_t t0 = now_ms();
  EXPECT_EQ(lookup(), 0);
  int64_t took = now_ms() - t0;
  EXPECT_GE(took, 4900);
  EXPECT_LT(took, 6500);
}

void on_signal(int) {}

// Signals that come faster than a wait's time-out do not move its end: each
// wait of the lookup gives up once its time has passed, however often it is
// interrupted (a signal every 50 ms against a mapper that never greets).
TEST_F(PmapTest, WaitsKeepTheirDeadlineUnderSignals) {
  peer().update_scenario([](xrpeer::Scenario& s) { s.pmap.greeting = xrpeer::PmapGreeting::None; });
  struct sigaction sa{}, old{};
  sa.sa_handler = on_signal;  // no SA_RESTART: every signal interrupts the wait
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const struct {
    const char* name;
    int (*wait)(int socket);
  } waits[] = {
      {"FsmWaitReadable", [](int s) { return FsmWaitReadable(s, 1); }},
      {"FsmRecvTimed", [](int s) {
         char rec[32];
         return FsmRecvTimed(s, 1, rec, 32);
       }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    peer_addr_t a = PEER_LOOPBACK_V4;
    sockaddr_storage ss;
    socklen_t len = peer_to_sockaddr(&a, peer().pmap_port(), &ss);
    int s = socket(ss.ss_family, SOCK_STREAM, 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&ss), len), 0);
    // The signals stop after 20 s at the latest, so a wait that restarts
    // with each of them ends then and the test can say so.
    std::atomic<bool> done{false};
    std::atomic<bool> signalling{true};
    pthread_t waiter = pthread_self();
    std::thread kicker([&] {
      const int64_t until = now_ms() + 20000;
      while (!done.load() && now_ms() < until) {
        pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      signalling = false;
    });
    const int n = w.wait(s);
    const bool ended_under_signals = signalling.load();
    done = true;
    kicker.join();
    close(s);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(ended_under_signals) << "the wait ended only when the signals stopped";
  }
  sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(PmapTest, RecvTimedOnAPartialRecord) {
  peer().update_scenario([](xrpeer::Scenario& s) { s.pmap.reply = xrpeer::PmapReply::Stall20; });
  peer_addr_t a = PEER_LOOPBACK_V4;
  sockaddr_storage ss;
  socklen_t len = peer_to_sockaddr(&a, peer().pmap_port(), &ss);
  int s = socket(ss.ss_family, SOCK_STREAM, 0);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&ss), len), 0);
  char rec[32];
  ASSERT_EQ(FsmRecvTimed(s, 1, rec, 32), 32);
  uint8_t q[32];
  pmap_rec_t query = {{PMAP_QUERY, XRFS_PMAP_PROGRAM, 47, 6}};
  pmap_rec_encode(&query, q);
  ASSERT_EQ(send(s, q, 32, 0), 32);
  // 20 bytes arrive, then the wait times out: 0.
  EXPECT_EQ(FsmRecvTimed(s, 1, rec, 32), 0);
  close(s);
}

TEST_F(PmapTest, ErrorTextIsBoundedByTheCallersBuffer) {
  peer().update_scenario([](xrpeer::Scenario& s) { s.pmap.reply = xrpeer::PmapReply::Port0; });
  char err[24];
  memset(err, 'x', sizeof err);
  EXPECT_EQ(FsmPmConnect(nullptr, err, 16), -1);
  EXPECT_EQ(strlen(err), 15u);
  EXPECT_EQ(std::string(err), stopped_text().substr(0, 15));
  for (int i = 16; i < 24; ++i) EXPECT_EQ(err[i], 'x');
}

TEST_F(PmapTest, UnknownHost) {
  char err[128];
  EXPECT_EQ(FsmPmConnect("no-such-host.invalid", err, sizeof err), -1);
  EXPECT_EQ(std::string(err).rfind("Cannot get host by name - ", 0), 0u) << err;
}

TEST_F(PmapTest, TcpConnectWithLimit) {
  int s = -1;
  char err[128] = "stale";
  EXPECT_EQ(FsmTcpConnect(&PEER_LOOPBACK_V4, peer().ns_port(), &s, err, sizeof err), 0) << err;
  EXPECT_GE(s, 0);
  EXPECT_STREQ(err, "");
  if (s >= 0) close(s);
  EXPECT_EQ(FsmTcpConnect(&PEER_LOOPBACK_V4, peer().ns_port(), nullptr, err, sizeof err), 0);
  peer().update_scenario([](xrpeer::Scenario& sc) { sc.pmap.listening = false; });
  EXPECT_EQ(FsmTcpConnect(&PEER_LOOPBACK_V4, peer().pmap_port(), &s, err, sizeof err), -1);
  EXPECT_EQ(s, -1);
  // Loopback refuses either at once or through the pending socket error.
  std::string text = err;
  EXPECT_TRUE(text.rfind("Connect failed: ", 0) == 0 ||
              text.rfind("getsockopt(SO_ERROR) returned error 10061 ", 0) == 0)
      << text;
}

void delete_port_mapper_value() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, XRFS_PRODUCT_KEY, 0, KEY_ALL_ACCESS, &key) == 0) {
    RegDeleteValueA(key, "FsmPortMapperIp");
    RegCloseKey(key);
  }
}

TEST_F(PmapTest, PortMapperHost) {
  const char* kValue = "FsmPortMapperIp";
  char host[256];
  reg_write_value(XRFS_PRODUCT_KEY, kValue, REG_SZ, 10, "mds-east1");
  ASSERT_EQ(FsmGetPortMapperHost(sizeof host, host), 0);
  EXPECT_STREQ(host, "mds-east1");
  char own[256] = {};
  gethostname(own, sizeof own - 1);
  reg_write_value(XRFS_PRODUCT_KEY, kValue, REG_SZ, 1, "");
  ASSERT_EQ(FsmGetPortMapperHost(sizeof host, host), 0);
  EXPECT_STREQ(host, own);
  delete_port_mapper_value();
  ASSERT_EQ(FsmGetPortMapperHost(sizeof host, host), 0);
  EXPECT_STREQ(host, own);
}

// A value that is not text names no host the way a text does: whatever its
// bytes spell, it is refused (-1), neither read as a name nor replaced by
// this computer's name.
TEST_F(PmapTest, APortMapperValueThatIsNotTextIsRefused) {
  const char* kValue = "FsmPortMapperIp";
  const DWORD letter = 'A';             // the bytes "A\0\0\0"
  const DWORD address = 0x0A000000;    // the bytes "\0\0\0\n": no text at all
  struct Case {
    DWORD type;
    DWORD size;
    const void* data;
  } const cases[] = {{REG_DWORD, 4, &letter}, {REG_DWORD, 4, &address}, {REG_BINARY, 10, "mds-east1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    reg_write_value(XRFS_PRODUCT_KEY, kValue, c.type, c.size, c.data);
    char host[256] = "x";
    EXPECT_EQ(FsmGetPortMapperHost(sizeof host, host), -1);
    EXPECT_STREQ(host, "");
  }
  delete_port_mapper_value();
}

// A host the registry names is the host, or nothing: one longer than the
// caller's buffer holds is refused (-1), never cut nor replaced by this
// computer's name.
TEST_F(PmapTest, APortMapperHostTheBufferCannotHoldIsRefused) {
  const char* kValue = "FsmPortMapperIp";
  const std::string longest(63, 'm');
  char host[64];
  reg_write_value(XRFS_PRODUCT_KEY, kValue, REG_SZ, DWORD(longest.size() + 1), longest.c_str());
  ASSERT_EQ(FsmGetPortMapperHost(sizeof host, host), 0);
  EXPECT_EQ(std::string(host), longest);
  const std::string longer = longest + "m";
  reg_write_value(XRFS_PRODUCT_KEY, kValue, REG_SZ, DWORD(longer.size() + 1), longer.c_str());
  EXPECT_EQ(FsmGetPortMapperHost(sizeof host, host), -1);
  EXPECT_STREQ(host, "");
  // Stored without its terminator, it is just as long.
  reg_write_value(XRFS_PRODUCT_KEY, kValue, REG_SZ, DWORD(longer.size()), longer.c_str());
  EXPECT_EQ(FsmGetPortMapperHost(sizeof host, host), -1);
  EXPECT_STREQ(host, "");
  delete_port_mapper_value();
}

}  // namespace

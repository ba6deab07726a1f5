// Shared-secret authentication: the record checks, the secret file, and the
// client's exchange against the stand-in name server.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/proto/auth.h"
#include "common/proto/auth_secret.h"
#include "common/proto/fsmcomm.h"
#include "common/proto/md5keyed.h"
#include "common/proto/pmap.h"
#include "common/base/settings.h"
#include "proto_env.h"
#include "support/fifo_wait.h"
#include "support/test_env.h"

using proto_test::now_ms;
using proto_test::peer;
using proto_test::set_local_secret;
using proto_test::set_peer_secret;
using proto_test::syslog_has;

namespace {

class AuthRecordTest : public proto_test::ProtoTest {
 protected:
  void SetUp() override {
    ProtoTest::SetUp();
    set_local_secret("Secret42");
  }
};

TEST_F(AuthRecordTest, ChallengeGoldenBytes) {
  auth_chal_t r;
  memset(r.bytes, 0xEE, sizeof r.bytes);
  EXPECT_EQ(auth_make_challenge(&r, 0x01020304, 0x05060708), 1);
  const uint8_t want[40] = {0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, memcmp(r.bytes, want, 40));
  ASSERT_EQ(auth_answer_challenge(&r), 0);
  EXPECT_EQ(0, memcmp(r.bytes + 32, r.bytes + 8, 8));
  uint32_t d[4];
  ASSERT_EQ(auth_digest(0x01020304, 0x05060708, d), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fsm_get_be32(r.bytes, 16 + 4 * size_t(i)), d[i]);
}

TEST_F(AuthRecordTest, CheckRejectsEveryAlteredField) {
  auth_chal_t good;
  auth_make_challenge(&good, 0xCAFEBABE, 0x12345678);
  ASSERT_EQ(auth_answer_challenge(&good), 0);
  uint64_t sent = 0xCAFEBABE12345678ull;
  EXPECT_EQ(auth_check_answer(&good), 1);
  EXPECT_EQ(auth_check_response(&good, sent), 1);
  // The answer is right, but for another nonce than the one sent: a replay.
  EXPECT_EQ(auth_check_response(&good, sent + 1), 0);
  for (size_t byte : {16u, 19u, 24u, 31u}) {
    auth_chal_t r = good;
    r.bytes[byte] ^= 0x01;
    EXPECT_EQ(auth_check_response(&r, sent), 0) << byte;
  }
  auth_chal_t v2 = good;
  v2.bytes[3] = 2;
  EXPECT_EQ(auth_check_answer(&v2), 0);
}

TEST_F(AuthRecordTest, NoncesUseTheirHalvesAndDiffer) {
  uint32_t t = __builtin_bswap32(uint32_t(time(nullptr)));
  uint64_t c1 = auth_client_nonce(), c2 = auth_client_nonce();
  uint64_t s1 = auth_server_nonce(), s2 = auth_server_nonce();
  // The time half (a second may tick between the calls).
  EXPECT_LE(__builtin_bswap32(uint32_t(c1)) - __builtin_bswap32(t), 1u);
  EXPECT_LE(__builtin_bswap32(uint32_t(s1 >> 32)) - __builtin_bswap32(t), 1u);
  // The random half differs from call to call (1 in 2^32 to fail by chance).
  EXPECT_NE(c1 >> 32, c2 >> 32);
  EXPECT_NE(uint32_t(s1), uint32_t(s2));
}

TEST_F(AuthRecordTest, SecretFileErrors) {
  std::string path = xrfs_test::install_root() + "/config/.auth_secret";
  struct Case {
    const char* name;
    void (*make)(const std::string&);
    const char* text;
  };
  Case cases[] = {
      {"missing", [](const std::string& p) { std::filesystem::remove(p); },
       "failed to access secret file: "},
      {"folder",
       [](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "invalid secret file: "},
      {"empty",
       [](const std::string& p) {
         std::filesystem::remove_all(p);
         FILE* f = fopen(p.c_str(), "w");
         fclose(f);
       },
       "failed to read secret file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto_test::clear_syslog();
    c.make(path);
    auth_secret_exists();  // marks the loaded block stale
    EXPECT_EQ(auth_load_secret(), -1);
    EXPECT_TRUE(syslog_has(c.text));
    auth_chal_t r;
    auth_make_challenge(&r, 1, 2);
    auth_chal_t before = r;
    EXPECT_EQ(auth_answer_challenge(&r), -1);
    EXPECT_EQ(0, memcmp(r.bytes, before.bytes, 40));  // left as it was
    EXPECT_EQ(auth_check_answer(&r), -1);
  }
  std::filesystem::remove_all(path);
  // The secret is never logged.
  for (const auto& line : proto_test::syslog_lines())
    EXPECT_EQ(line.find("Secret42"), std::string::npos) << line;
}

TEST_F(AuthRecordTest, MessageTag) {
  uint8_t msg[23];
  for (int i = 0; i < 23; ++i) msg[i] = uint8_t(i * 7 + 1);
  memset(msg + 15, 0, 8);
  uint32_t seed = auth_sum_words(msg, 23);
  ASSERT_EQ(auth_sign_message(seed, msg, 23), 0);
  uint8_t copy[23];
  memcpy(copy, msg, 23);
  int len = 23;
  EXPECT_EQ(auth_verify_message(copy, &len), 1);
  EXPECT_EQ(len, 15);
  memcpy(copy, msg, 23);
  copy[2] ^= 0x10;
  len = 23;
  EXPECT_EQ(auth_verify_message(copy, &len), 0);
  EXPECT_EQ(len, 23);
  // The 1 to 3 bytes past the last whole word do not count.
  const uint8_t words[7] = {0, 0, 0, 5, 9, 9, 9};
  EXPECT_EQ(auth_sum_words(words, 7), 5u);
}

std::string hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%x", v);
  return text;
}

TEST_F(AuthRecordTest, AdminPassword) {
  uint8_t d[16];
  ASSERT_EQ(auth_password_digest("letmein", d), 0);
  auto word = [&](int i) {
    return uint32_t(d[4 * i]) | uint32_t(d[4 * i + 1]) << 8 | uint32_t(d[4 * i + 2]) << 16 |
           uint32_t(d[4 * i + 3]) << 24;
  };
  std::string path = xrfs_test::install_root() + "/config/.admin_password";
  FILE* f = fopen(path.c_str(), "w");
  fprintf(f, "%x:%x:%x:%x\n", word(0), word(1), word(2), word(3));
  fclose(f);
  EXPECT_EQ(check_admin_password("letmein"), 1);
  EXPECT_EQ(check_admin_password("letmeout"), 0);
  // Each word is taken whole: one of more than 32 bits is no digest word
  // (cut to its low 32 bits it would match), nor is a signed one.
  const struct {
    std::string text;
    int result;
  } files[] = {
      {"12:34\n", -1},
      {"\n  0x" + hex(word(0)) + ": " + hex(word(1)) + ":" + hex(word(2)) + ":" + hex(word(3)) +
           " trailing\n",
       1},
      {"1" + std::string(8 - hex(word(0)).size(), '0') + hex(word(0)) + ":" + hex(word(1)) + ":" +
           hex(word(2)) + ":" + hex(word(3)) + "\n",
       -1},
      {hex(word(0)) + ":" + hex(word(1)) + ":" + hex(word(2)) + ":" + hex(word(3)) + "zz\n", -1},
      {"-" + hex(uint32_t(0) - word(0)) + ":" + hex(word(1)) + ":" + hex(word(2)) + ":" +
           hex(word(3)) + "\n",
       -1},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.text);
    f = fopen(path.c_str(), "w");
    fputs(c.text.c_str(), f);
    fclose(f);
    EXPECT_EQ(check_admin_password("letmein"), c.result);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(check_admin_password("letmein"), -1);
  // A pipe or a folder in the file's place is refused at once, never waited on.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  int rc = 0;
  EXPECT_TRUE(xrfs_test::ends_without_fifo_peer(path, [&] { rc = check_admin_password("letmein"); }));
  EXPECT_EQ(rc, -1);
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  proto_test::clear_syslog();
  EXPECT_EQ(check_admin_password("letmein"), -1);
  EXPECT_TRUE(syslog_has("failed to open password file: "));
  std::filesystem::remove(path);
}

// The secret line is read as 64 bytes: a zero byte inside it does not end it.
TEST_F(AuthRecordTest, EveryPositionOfTheLineCounts) {
  std::string path = xrfs_test::install_root() + "/config/.auth_secret";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite("ab\0cd\n", 1, 6, f);
  fclose(f);
  auth_secret_exists();
  uint32_t key[16] = {};
  key[0] = 'a';
  key[1] = 'b';
  key[3] = 'c';
  key[4] = uint32_t('d') << 1;  // position 4 adds c << (4 / 4)
  uint32_t want[4], got[4];
  md5_keyed_key_block(key, 0x01020304, 0x05060708, want);
  ASSERT_EQ(auth_digest(0x01020304, 0x05060708, got), 0);
  EXPECT_EQ(0, memcmp(got, want, sizeof want));
}

// The bare query: exactly 1024 bytes, zero but the command 19 at 24, no frame;
// and the reply's status at 28 decides. The peer's reply is queued on a
// socket pair before the call, so no thread is needed.
TEST_F(AuthRecordTest, BareQueryBytesAndStatus) {
  struct Case {
    const char* name;
    bool local_secret;
    uint16_t status;
    int result;
  };
  const Case cases[] = {
      {"not required, no secret here", false, 2, 1},
      {"not required, but this host holds the secret", true, 2, 0},
      {"refused", false, 1, 0},
      {"refused with the secret", true, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_local_secret(c.local_secret ? "Secret42" : "");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    uint8_t reply[1024] = {};
    fsm_put_be16(reply, 24, 19);
    fsm_put_be16(reply, 28, c.status);
    ASSERT_EQ(send(sv[1], reply, sizeof reply, 0), 1024);
    EXPECT_EQ(ns_auth_query(sv[0]), c.result);
    uint8_t sent[1100];
    close(sv[0]);
    ssize_t n = 0;
    for (ssize_t r; (r = recv(sv[1], sent + n, sizeof sent - size_t(n), 0)) > 0;) n += r;
    close(sv[1]);
    ASSERT_EQ(n, 1024);
    uint8_t want[1024] = {};
    want[25] = 19;
    EXPECT_EQ(0, memcmp(sent, want, sizeof want));
  }
}

// ---- the exchange over loopback ----

class AuthConnectTest : public proto_test::ProtoTest {
 protected:
  void mode(xrpeer::AuthMode m, xrpeer::AuthFault fault = xrpeer::AuthFault::None,
            int status = -1) {
    peer().update_scenario([&](xrpeer::Scenario& s) {
      s.auth = m;
      s.auth_knobs.fault = fault;
      s.auth_knobs.status = status;
    });
  }
  // Connects, and when connected checks the name server answers a ping.
  bool connect(std::string* err_out = nullptr) {
    char err[128];
    int s = FsmPmConnect(nullptr, err, sizeof err);
    if (err_out) *err_out = err;
    if (s < 0) return false;
    uint8_t rec[1024] = {};
    fsm_put_be16(rec, 24, 11);
    int code = 0;
    int rc = FsmRequest(s, rec, 1024, 1024, &code, 1);
    close(s);
    return rc == 0;
  }
};

TEST_F(AuthConnectTest, RequiredWithTheSharedSecret) {
  set_local_secret("Secret42");
  set_peer_secret("Secret42");
  mode(xrpeer::AuthMode::Required);
  EXPECT_TRUE(connect());
  EXPECT_TRUE(peer().journal().has(xrpeer::Channel::Auth, 19, "accepted"));
  EXPECT_EQ(peer().journal().count(xrpeer::Channel::NameServer, 11), 1u);
}

TEST_F(AuthConnectTest, OffWhenThisHostHasNoSecret) {
  mode(xrpeer::AuthMode::Required);
  // Without a local secret the client does not authenticate, and a name
  // server that requires it refuses the request.
  EXPECT_FALSE(connect());
  EXPECT_EQ(peer().journal().count(xrpeer::Channel::Auth), 0u);
  mode(xrpeer::AuthMode::Off);
  EXPECT_TRUE(connect());
}

// Every failure reads "Authentication Failed" and takes no longer than the
// 1 s exchange time-out.
TEST_F(AuthConnectTest, Failures) {
  struct Case {
    const char* name;
    const char* local;
    const char* remote;
    xrpeer::AuthMode mode;
    xrpeer::AuthFault fault;
    int status;
    const char* log;
  };
  using M = xrpeer::AuthMode;
  using F = xrpeer::AuthFault;
  Case cases[] = {
      {"refused", "S1", "S1", M::Refuse, F::None, -1, nullptr},
      // The name server rejects the proof and closes.
      {"other secret", "Secret42", "Secret43", M::Required, F::None, -1,
       "client_authenticate: RECV ERROR"},
      {"reflected record", "Secret42", "Secret42", M::Required, F::Echo, -1,
       "client_authenticate: SERVER AUTH FAILED"},
      {"wrong answer", "Secret42", "Secret42", M::Required, F::WrongAnswer, -1,
       "client_authenticate: SERVER AUTH FAILED"},
      {"version 2", "Secret42", "Secret42", M::Required, F::BadVersion, -1,
       "client_authenticate: SERVER AUTH FAILED"},
      {"silent after the query", "Secret42", "Secret42", M::Required, F::Silent, -1,
       "client_authenticate: RECV ERROR"},
      {"closed after the query", "Secret42", "Secret42", M::Required, F::Close, -1,
       "client_authenticate: RECV ERROR"},
      // Downgrade: "not required" while this host holds the secret.
      {"not required", "Secret42", "Secret42", M::Off, F::None, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proto_test::clear_syslog();
    set_local_secret(c.local);
    set_peer_secret(c.remote);
    mode(c.mode, c.fault, c.status);
    int64_t t0 = now_ms();
    std::string err;
    EXPECT_FALSE(connect(&err));
    EXPECT_EQ(err, "Authentication Failed");
    EXPECT_LT(now_ms() - t0, 2500);
    if (c.log) {
      EXPECT_TRUE(syslog_has(c.log));
    }
  }
}

TEST_F(AuthConnectTest, ReplayedResponseIsRejected) {
  set_local_secret("Secret42");
  set_peer_secret("Secret42");
  mode(xrpeer::AuthMode::Required, xrpeer::AuthFault::Replay);
  // The first exchange is genuine (and recorded by the peer) ...
  EXPECT_TRUE(connect());
  // ... the second gets the recorded response, right for an old nonce.
  std::string err;
  EXPECT_FALSE(connect(&err));
  EXPECT_EQ(err, "Authentication Failed");
  EXPECT_TRUE(syslog_has("client_authenticate: SERVER AUTH FAILED"));
}

TEST_F(AuthConnectTest, ChallengeInSmallPiecesStillAuthenticates) {
  set_local_secret("Secret42");
  set_peer_secret("Secret42");
  mode(xrpeer::AuthMode::Required, xrpeer::AuthFault::Trickle);
  EXPECT_TRUE(connect());
}

}  // namespace

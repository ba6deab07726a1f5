// The stand-in FSM over loopback, driven by raw sockets: golden reply bytes
// at the record offsets, the first-message rule, table ends, knobs, the
// scenario lines and a clean stop.
#include "standins/cluster/fsm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "standins/cluster/fsm_scenario.h"
#include "standins/cluster/wire.h"
#include "standins/standin_test_util.h"

using namespace xrpeer;
using namespace standin_test;
namespace w = xrpeer::wire;

namespace {

// Length in bytes of every frame header; each frame's body starts at this offset, and all offsets
// the tests check inside a reply body count from here.
constexpr size_t P = 24;

// Reads exactly n bytes within ms; false on close or time-out.
bool read_n(int fd, uint8_t* p, size_t n, int ms = 3000) {
  // The deadline is fixed once, so ms bounds the whole read across any number of partial recv
  // calls, not each call.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  size_t got = 0;
  while (got < n) {
    // The time left is recomputed on each pass, so poll never waits past the deadline.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    // Zero from poll is a time-out and a negative value is an error; both end the read as a
    // failure.
    if (poll(&pfd, 1, left) <= 0) return false;
    ssize_t r = recv(fd, p + got, n - got, 0);
    // recv returns 0 on an orderly close and a negative value on error; a short positive count
    // just loops for the rest.
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// True when the peer closed the connection (within ms).
bool closed_by_peer(int fd, int ms = 3000) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, ms) <= 0) return false;
  uint8_t b;
  // Only a zero-byte recv counts as a close; if the peer sends data instead, one byte is consumed
  // and the answer is false.
  return recv(fd, &b, 1, 0) == 0;
}

// Keeps the whole frame, header bytes included; p() skips the header so body offsets match the
// record layouts, and body() relies on read_reply having filled at least P bytes.
struct Reply {
  w::FrameHeader h;
  std::vector<uint8_t> msg;  // whole message
  const uint8_t* p() const { return msg.data() + P; }
  size_t body() const { return msg.size() - P; }
};

// Owns one connected socket from connect_to and closes it on destruction; fd() is negative when
// the connection failed, which the IPv6 test uses to skip.
class Client {
 public:
  explicit Client(uint16_t port, int family = AF_INET) : fd_(connect_to(family, port)) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  // Sends a request of class/code with the body given (zero-padded to
  // length - 24 bytes).
  bool send_msg(uint8_t msg_class, uint8_t code, std::vector<uint8_t> body, size_t length = 0) {
    // A length of 0 sizes the frame to header plus body; a larger length pads with zeros, e.g. a
    // 240-byte body sent with no length gives a 264-byte frame.
    if (length == 0) length = P + body.size();
    std::vector<uint8_t> m(length, 0);
    w::FrameHeader h;
    h.magic = w::kFrameMagic;
    h.mark = w::kFrameMark;
    h.length = uint32_t(length);
    h.msg_class = msg_class;
    h.code = code;
    // Every request carries the same sequence number.
    h.sequence = 7;
    w::encode_header(m.data(), h);
    // The copy is cut to length - P, so a body longer than the given length is truncated rather
    // than extending the frame.
    if (!body.empty()) std::memcpy(m.data() + P, body.data(), std::min(body.size(), length - P));
    // MSG_NOSIGNAL turns a write to a socket the server has closed into an error return instead of
    // SIGPIPE; success needs the whole frame accepted in one call.
    return send(fd_, m.data(), m.size(), MSG_NOSIGNAL) == ssize_t(m.size());
  }
  // Reads the fixed header first, then uses its declared length to read exactly the remaining body
  // bytes.
  bool read_reply(Reply* r, int ms = 3000) {
    r->msg.assign(P, 0);
    if (!read_n(fd_, r->msg.data(), P, ms)) return false;
    r->h = w::decode_header(r->msg.data());
    // A declared length below the header size or above 64 KiB fails the read before the buffer is
    // resized to it.
    if (r->h.length < P || r->h.length > 65536) return false;
    r->msg.resize(r->h.length);
    return read_n(fd_, r->msg.data() + P, r->h.length - P, ms);
  }
  // Always sends class 2; a failed send or read is recorded as a non-fatal expectation failure and
  // whatever was read is still returned.
  Reply request(uint8_t code, std::vector<uint8_t> body, size_t length = 0) {
    Reply r;
    EXPECT_TRUE(send_msg(2, code, std::move(body), length));
    EXPECT_TRUE(read_reply(&r));
    return r;
  }
  // Opens the administration tap; returns the capability word.
  uint32_t tap() {
    Reply r = request(7, std::vector<uint8_t>(8, 0));
    return r.body() >= 4 ? w::get_be32(r.p(), 0) : 0xDEAD;
  }

 private:
  int fd_;
};

// Packs each word big-endian at offset 4*i, e.g. words({0, 2, 1}) is the 12 bytes 00000000
// 00000002 00000001.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> b(ws.size() * 4);
  size_t i = 0;
  for (uint32_t v : ws) w::put_be32(b.data(), 4 * i++, v);
  return b;
}

// Gives nearly every field a distinct value, so each golden-byte check can tell which field landed
// at which offset.
FsmData sample() {
  FsmData d;
  d.capabilities = 0x7;
  d.stat.flags = 0x10C5;
  d.stat.block_size = 4096;
  d.stat.half[0] = 0x1112;
  d.stat.half[3] = 0x1718;
  d.stat.msg_buffer = 0x20000;
  d.stat.value24 = 0x2424242424242424ull;
  d.stat.total = 0x0102030405060708ull;
  d.stat.free = 0x1112131415161718ull;
  FsmStripeGroupData sg;
  sg.name = "DataFiles";
  sg.status = 0x401;
  sg.word4 = 0x44;
  sg.total = 1000;
  sg.third = 333;
  sg.free = 400;
  sg.affinity = 0xA5;
  sg.value40 = 40;
  sg.value48 = 48;
  sg.stripe_depth = 3;
  sg.flags = 0x2;
  sg.method = 4;
  sg.breadth = 64;
  sg.word80 = 0x80;
  // Two 8-byte affinity keys; their count, 2, shows up in the stripe group records and as the
  // first word of request 8.
  sg.keys = {{1, 2, 3, 4, 5, 6, 7, 8}, {'k', 'e', 'y', 0, 0, 0, 0, 9}};
  // Quality-of-service words 100 through 110, which request 11 returns in this order.
  for (int i = 0; i < 11; ++i) sg.qos[i] = uint32_t(100 + i);
  d.sgs = {sg};
  FsmDiskData disk;
  disk.value0 = 0xAABBCCDD00112233ull;
  disk.value8 = 8;
  disk.word[0] = 16;
  disk.word[3] = 28;
  disk.text[0] = "label";
  disk.text[2] = "/dev/sdz";
  d.disks = {disk};
  // Empty client and proxy tables, so the stat record reports zero clients.
  d.clients.clear();
  d.proxies.clear();
  return d;
}

// Each test gets a fresh server for file system "fs1" on an ephemeral port, started from sample()
// unless a test changes the data through update().
class StandinFsm : public testing::Test {
 protected:
  void start(FsmData data) {
    server_ = std::make_unique<FsmServer>("fs1", std::move(data));
    std::string err;
    ASSERT_TRUE(server_->start(&err)) << err;
    ASSERT_NE(server_->port(), 0);
  }
  void SetUp() override { start(sample()); }
  // Counts journal entries on the FSM channel under one request code or special key.
  size_t journal_count(int command) { return server_->journal().count(kFsmChannel, command); }
  std::unique_ptr<FsmServer> server_;
};

TEST_F(StandinFsm, TapAnswersTheCapabilityWordOnBothAddresses) {
  for (int family : {AF_INET, AF_INET6}) {
    Client c(server_->port(), family);
    // A failed IPv6 connection is skipped; a failed IPv4 connection fails the test on the next
    // line.
    if (c.fd() < 0 && family == AF_INET6) continue;  // no IPv6 on this machine
    ASSERT_GE(c.fd(), 0);
    Reply r = c.request(7, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(r.h.magic, w::kFrameMagic);
    EXPECT_EQ(r.h.msg_class, 2);
    EXPECT_EQ(r.h.code, 7);
    EXPECT_EQ(r.h.error_flag, 0);
    ASSERT_EQ(r.msg.size(), P + 8);
    EXPECT_EQ(w::get_be32(r.p(), 0), 0x7u);
  }
  // The tap is journaled with the file system name.
  EXPECT_TRUE(server_->journal().has(kFsmChannel, 7, "fs1"));
}

TEST_F(StandinFsm, FirstMessageMustBeTapOrConnectRecord) {
  {
    Client c(server_->port());
    // A stat request (code 2) as the first message breaks the first-message rule: the server
    // closes the connection and journals a bad message, not a stat.
    ASSERT_TRUE(c.send_msg(2, 2, {}));
    EXPECT_TRUE(closed_by_peer(c.fd()));
  }
  EXPECT_EQ(journal_count(kFsmBadMessageKey), 1u);
  EXPECT_EQ(journal_count(2), 0u);

  // The connect record: class 0, code 1, 264 bytes, version 47 at 28.
  Client c(server_->port());
  // A 240-byte body makes the 264-byte connect record; word 4 goes at body offset 0 and version 47
  // at body offset 4, frame offset 28.
  std::vector<uint8_t> rec(264 - P, 0);
  w::put_be32(rec.data(), 0, 4);
  w::put_be32(rec.data(), 4, 47);
  ASSERT_TRUE(c.send_msg(0, 1, rec));
  Reply r;
  ASSERT_TRUE(c.read_reply(&r));
  // An accepted connect is answered with a bare header.
  EXPECT_EQ(r.msg.size(), P);
  EXPECT_EQ(r.h.error_flag, 0);
  EXPECT_TRUE(server_->journal().has(kFsmChannel, kFsmConnectKey, "fs1 47"));
  // Requests follow on the same connection.
  Reply s = c.request(2, {});
  EXPECT_EQ(s.h.error_flag, 0);

  // Another version is refused and the connection closed.
  Client old(server_->port());
  // The same record with version 46 gets error flag 0xFF and code 22, then the server closes the
  // connection.
  w::put_be32(rec.data(), 4, 46);
  ASSERT_TRUE(old.send_msg(0, 1, rec));
  ASSERT_TRUE(old.read_reply(&r));
  EXPECT_EQ(r.h.error_flag, 0xFF);
  EXPECT_EQ(r.h.error_code, 22);
  EXPECT_TRUE(closed_by_peer(old.fd()));
}

TEST_F(StandinFsm, StatGoldenBytes) {
  Client c(server_->port());
  c.tap();
  Reply r = c.request(2, {});
  // The stat body is 72 bytes; the counts at offsets 2, 4 and 6 come from the sizes of the client,
  // stripe group and disk tables, not from stat fields.
  ASSERT_EQ(r.body(), 72u);
  const uint8_t* p = r.p();
  EXPECT_EQ(w::get_be16(p, 0), 0x10C5);
  EXPECT_EQ(w::get_be16(p, 2), 0);  // no clients
  EXPECT_EQ(w::get_be16(p, 4), 1);  // one stripe group
  EXPECT_EQ(w::get_be16(p, 6), 1);  // one disk
  EXPECT_EQ(w::get_be32(p, 8), 4096u);
  EXPECT_EQ(w::get_be16(p, 12), 0x1112);
  EXPECT_EQ(w::get_be16(p, 18), 0x1718);
  EXPECT_EQ(w::get_be32(p, 20), 0x20000u);
  EXPECT_EQ(w::get_be64(p, 24), 0x2424242424242424ull);
  EXPECT_EQ(w::get_be64(p, 56), 0x0102030405060708ull);
  EXPECT_EQ(w::get_be64(p, 64), 0x1112131415161718ull);

  // update() changes the data of the running server. With old_sg_stat the 0x1000 flag bit is
  // dropped (0x10C5 becomes 0x00C5) and request 18 becomes unknown, error code 1.
  server_->update([](FsmData& d) { d.old_sg_stat = true; });
  r = c.request(2, {});
  EXPECT_EQ(w::get_be16(r.p(), 0), 0x00C5);
  r = c.request(18, words({0}));
  EXPECT_EQ(r.h.error_flag, 0xFF);
  EXPECT_EQ(r.h.error_code, 1);
}

TEST_F(StandinFsm, StripeGroupColumnsOfBothForms) {
  Client c(server_->port());
  c.tap();
  // Request 18 returns the newer stripe group record, 344 bytes, with the third counter at 16.
  Reply n = c.request(18, words({0}));
  ASSERT_EQ(n.body(), 344u);
  const uint8_t* p = n.p();
  EXPECT_EQ(w::get_be32(p, 0), 0x401u);
  EXPECT_EQ(w::get_be32(p, 4), 0x44u);
  EXPECT_EQ(w::get_be64(p, 8), 1000u);
  EXPECT_EQ(w::get_be64(p, 16), 333u);
  EXPECT_EQ(w::get_be64(p, 24), 400u);
  EXPECT_EQ(w::get_be64(p, 32), 0xA5u);
  EXPECT_EQ(w::get_be64(p, 40), 40u);
  EXPECT_EQ(w::get_be64(p, 48), 48u);
  EXPECT_EQ(w::get_be32(p, 56), 3u);
  EXPECT_EQ(w::get_be32(p, 64), 2u);
  EXPECT_EQ(w::get_be16(p, 68), 4);
  EXPECT_EQ(w::get_be32(p, 72), 64u);
  // This count is derived from the number of keys, not from a stored field.
  EXPECT_EQ(w::get_be32(p, 76), 2u);  // the number of affinity keys
  EXPECT_EQ(w::get_be32(p, 80), 0x80u);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 88), "DataFiles");

  // Request 3 returns the older 336-byte form, which has no third counter, so each later field
  // sits 8 bytes earlier: free 24 to 16, affinity 32 to 24, depth 56 to 48 and name 88 to 80.
  Reply o = c.request(3, words({0}));
  ASSERT_EQ(o.body(), 336u);
  p = o.p();
  EXPECT_EQ(w::get_be64(p, 8), 1000u);
  EXPECT_EQ(w::get_be64(p, 16), 400u);  // free blocks, no third counter
  EXPECT_EQ(w::get_be64(p, 24), 0xA5u);
  EXPECT_EQ(w::get_be32(p, 48), 3u);
  EXPECT_EQ(w::get_be32(p, 56), 2u);
  EXPECT_EQ(w::get_be16(p, 60), 4);
  EXPECT_EQ(w::get_be32(p, 64), 64u);
  EXPECT_EQ(w::get_be32(p, 68), 2u);
  EXPECT_EQ(w::get_be32(p, 72), 0x80u);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 80), "DataFiles");

  // Past the last group: the end of the table.
  Reply e = c.request(18, words({1}));
  EXPECT_EQ(e.h.error_flag, 0xFF);
  EXPECT_EQ(e.h.error_code, 2);
  EXPECT_EQ(e.msg.size(), P);
}

TEST_F(StandinFsm, AffinitiesQosUpDownAndDisk) {
  Client c(server_->port());
  c.tap();
  Reply a = c.request(8, words({0}));
  // A count word, then from offset 8 each key's 8 bytes: 8 + 2 * 8 = 24.
  ASSERT_EQ(a.body(), 8u + 16u);
  EXPECT_EQ(w::get_be32(a.p(), 0), 2u);
  const uint8_t k0[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(0, memcmp(a.p() + 8, k0, 8));
  EXPECT_EQ(a.p()[16], 'k');

  Reply q = c.request(11, words({0, 2, 1}));
  // 44 bytes is the 11 quality-of-service words.
  ASSERT_EQ(q.body(), 44u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(w::get_be32(q.p(), 4 * size_t(i)), uint32_t(100 + i));

  // Down, then up: bits 0x1/0x2 flip, flags and method are taken.
  std::vector<uint8_t> body = words({0, 2, 0x1, 0});
  w::put_be16(body.data(), 12, 3);
  Reply u = c.request(5, body);
  EXPECT_EQ(u.msg.size(), P);
  EXPECT_EQ(server_->data().sgs[0].status, 0x402u);
  EXPECT_EQ(server_->data().sgs[0].method, 3);
  // The journal records the group index, the up/down word, the flags word and the method.
  EXPECT_TRUE(server_->journal().has(kFsmChannel, 5, "fs1 0 2 1 3"));
  c.request(5, words({0, 1, 0x1, 0}));
  EXPECT_EQ(server_->data().sgs[0].status, 0x401u);

  Reply d = c.request(1, words({0}));
  // A disk row is 800 bytes: value0 at 0, 4-byte words from 16 (word[3] at 28), and 256-byte text
  // fields from 32, so text[1] starts at 288 and text[2] at 544.
  ASSERT_EQ(d.body(), 800u);
  EXPECT_EQ(w::get_be64(d.p(), 0), 0xAABBCCDD00112233ull);
  EXPECT_EQ(w::get_be32(d.p(), 16), 16u);
  EXPECT_EQ(w::get_be32(d.p(), 28), 28u);
  EXPECT_STREQ(reinterpret_cast<const char*>(d.p() + 32), "label");
  EXPECT_STREQ(reinterpret_cast<const char*>(d.p() + 288), "");
  EXPECT_STREQ(reinterpret_cast<const char*>(d.p() + 544), "/dev/sdz");
  // Past the single disk the table ends with code 2.
  Reply end = c.request(1, words({1}));
  EXPECT_EQ(end.h.error_code, 2);
}

TEST_F(StandinFsm, DebugQuotasStateAndBrls) {
  server_->update([](FsmData& d) {
    d.debug_mask = 0x10;
    d.debug_text = "flags";
    d.quotas_text = "quota text";
  });
  Client c(server_->port());
  c.tap();
  // Op 0 reads the debug mask at 0 and its text at 8; op 1 sets the mask and echoes it back unless
  // debug_echo is set, in which case that value is returned (0x4 rather than 0x7).
  Reply g = c.request(6, words({0, 0}));
  EXPECT_EQ(w::get_be32(g.p(), 0), 0x10u);
  EXPECT_STREQ(reinterpret_cast<const char*>(g.p() + 8), "flags");
  Reply s = c.request(6, words({1, 0x5}));
  EXPECT_EQ(w::get_be32(s.p(), 0), 0x5u);
  server_->update([](FsmData& d) { d.debug_echo = 0x4; });
  s = c.request(6, words({1, 0x7}));
  EXPECT_EQ(w::get_be32(s.p(), 0), 0x4u);

  // Op 1 of request 12 returns status 0 with the quota text at 8, and quotas_on stays false.
  Reply q = c.request(12, words({1, 0}));
  EXPECT_EQ(w::get_be32(q.p(), 0), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(q.p() + 8), "quota text");
  EXPECT_FALSE(server_->data().quotas_on);

  // The request 15 reply is a single word, here 1.
  Reply b = c.request(15, words({0, 0}));
  EXPECT_EQ(b.body(), 4u);
  EXPECT_EQ(w::get_be32(b.p(), 0), 1u);
}

std::vector<uint8_t> quota_req(uint32_t op, const std::string& name, uint64_t hard = 0,
                               uint64_t soft = 0, uint32_t time = 0) {
  // A 280-byte body makes the 304-byte quota frame: op at 0, time limit at 4, hard at 8, soft at
  // 16 and a zero-padded name from 24.
  std::vector<uint8_t> b(304 - P, 0);
  w::put_be32(b.data(), 0, op);
  w::put_be32(b.data(), 4, time);
  w::put_be64(b.data(), 8, hard);
  w::put_be64(b.data(), 16, soft);
  std::memcpy(b.data() + 24, name.data(), name.size());
  return b;
}

TEST_F(StandinFsm, QuotaRecordsAndTheirWalk) {
  server_->update([](FsmData& d) {
    d.quotas.clear();
    for (const char* n : {"carol", "alice", "bob"}) {
      FsmQuotaData q;
      q.name = n;
      q.hard = 100;
      q.soft = 50;
      q.in_use = 7;
      q.time_limit = 60;
      q.word36 = 36;
      d.quotas.push_back(q);
    }
    FsmQuotaData g;
    g.group = true;
    g.name = "staff";
    d.quotas.push_back(g);
  });
  Client c(server_->port());
  c.tap();
  Reply r = c.request(13, quota_req(0, "bob"));
  // The 296-byte reply has status 1 at 0, time 4, hard 8, soft 16, in-use 24, a result word at 32,
  // word36 at 36 and the name at 40.
  ASSERT_EQ(r.body(), 296u);
  EXPECT_EQ(w::get_be32(r.p(), 0), 1u);
  EXPECT_EQ(w::get_be32(r.p(), 4), 60u);
  EXPECT_EQ(w::get_be64(r.p(), 8), 100u);
  EXPECT_EQ(w::get_be64(r.p(), 16), 50u);
  EXPECT_EQ(w::get_be64(r.p(), 24), 7u);
  EXPECT_EQ(w::get_be32(r.p(), 32), 0u);
  EXPECT_EQ(w::get_be32(r.p(), 36), 36u);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.p() + 40), "bob");

  // An unknown name still has status 1, with 22 in the result word.
  r = c.request(13, quota_req(0, "nobody"));
  EXPECT_EQ(w::get_be32(r.p(), 0), 1u);
  EXPECT_EQ(w::get_be32(r.p(), 32), 22u);

  // Users in name order from the empty name; the end has status 0.
  std::vector<std::string> seen;
  std::string name;
  // Op 4 returns the user after the given name in name order, so each returned name is fed back
  // in; the loop is capped at 10 in case no end comes, and the end is any status other than 1.
  for (int i = 0; i < 10; ++i) {
    r = c.request(13, quota_req(4, name));
    if (w::get_be32(r.p(), 0) != 1) break;
    name = reinterpret_cast<const char*>(r.p() + 40);
    seen.push_back(name);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"alice", "bob", "carol"}));
  // Op 5 walks the groups the same way; from the empty name it gives the only group.
  r = c.request(13, quota_req(5, ""));
  EXPECT_STREQ(reinterpret_cast<const char*>(r.p() + 40), "staff");

  // A set creates or changes the record.
  r = c.request(13, quota_req(3, "wheel", 9, 8, 7));
  EXPECT_EQ(w::get_be64(r.p(), 8), 9u);
  bool found = false;
  for (const auto& q : server_->data().quotas)
    if (q.group && q.name == "wheel") found = q.soft == 8 && q.time_limit == 7;
  EXPECT_TRUE(found);
}

TEST_F(StandinFsm, ClientRowsOfBothFormsAndTheirEnd) {
  server_->update([](FsmData& d) {
    FsmClientData a;
    // Rows 0 and 3 are filled, so the table runs through row 3 and rows 1 and 2 are present but
    // unused.
    a.row = 0;
    a.flags = 0x20001;
    a.type = 2;
    a.cpus = 8;
    a.word16 = 16;
    a.uptime = 20;
    a.id = 0x0102030405060708ull;
    // Addresses are 16 bytes in IPv4-mapped IPv6 form, so the last four bytes carry the IPv4
    // address.
    a.local = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    a.remote = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
    a.ident[15] = 1;
    a.rate = 80;
    a.last_test = 88;
    a.build = "build 1";
    a.reconnect_time = 1120;
    a.reconnect_count = 3;
    FsmClientData b;
    b.row = 3;
    b.flags = 0x2;
    d.clients = {a, b};
  });
  Client c(server_->port());
  c.tap();
  Reply r = c.request(22, words({0}));
  // Request 22 returns the 1132-byte client row; local, remote and ident are 16-byte fields at 32,
  // 48 and 64.
  ASSERT_EQ(r.body(), 1132u);
  const uint8_t* p = r.p();
  EXPECT_EQ(w::get_be32(p, 4), 0x20001u);
  EXPECT_EQ(w::get_be32(p, 8), 2u);
  EXPECT_EQ(w::get_be32(p, 12), 8u);
  EXPECT_EQ(w::get_be32(p, 16), 16u);
  EXPECT_EQ(w::get_be32(p, 20), 20u);
  EXPECT_EQ(w::get_be64(p, 24), 0x0102030405060708ull);
  EXPECT_EQ(p[32 + 15], 1);
  EXPECT_EQ(p[48 + 15], 2);
  EXPECT_EQ(p[64 + 15], 1);
  EXPECT_EQ(w::get_be32(p, 80), 80u);
  EXPECT_EQ(w::get_be64(p, 88), 88u);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 96), "build 1");
  EXPECT_EQ(w::get_be64(p, 1120), 1120u);
  EXPECT_EQ(w::get_be32(p, 1128), 3u);

  // Rows 1 and 2 exist but are not in use; row 4 is past the end.
  r = c.request(22, words({2}));
  EXPECT_EQ(r.h.error_flag, 0);
  // An unused row answers without error, with the low two flag bits clear.
  EXPECT_EQ(w::get_be32(r.p(), 4) & 0x3, 0u);
  r = c.request(22, words({4}));
  EXPECT_EQ(r.h.error_code, 2);

  // Request 10 is the older 36-byte row, with the remote address as 4 IPv4 bytes at 32.
  Reply v1 = c.request(10, words({0}));
  ASSERT_EQ(v1.body(), 36u);
  EXPECT_EQ(w::get_be32(v1.p(), 4), 0x20001u);
  EXPECT_EQ(w::get_be64(v1.p(), 24), 0x0102030405060708ull);
  const uint8_t ip[4] = {10, 0, 0, 2};
  EXPECT_EQ(0, memcmp(v1.p() + 32, ip, 4));

  // Without capability 0x1 request 22 is unknown.
  server_->update([](FsmData& d) { d.capabilities = 0; });
  r = c.request(22, words({0}));
  EXPECT_EQ(r.h.error_code, 1);
}

TEST_F(StandinFsm, ProxyListCursorGenerationAndChange) {
  server_->update([](FsmData& d) {
    for (uint8_t i = 1; i <= 3; ++i) {
      FsmProxyServerData p;
      p.id[15] = i;
      p.addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, i};
      // Each proxy has id byte 15 = i, address 127.0.0.i and values i*100 through i*100 + 9.
      for (int k = 0; k < 10; ++k) p.value[k] = uint32_t(i * 100 + k);
      d.proxies.push_back(p);
    }
    d.proxy_generation = 7;
    d.proxy_change_after = 2;
  });
  Client c(server_->port());
  c.tap();
  // The body is cursor then generation; a request with generation 0 still gets the list's
  // generation 7. The 80-byte reply has status at 0, generation at 4, id at 8, address at 24 and
  // ten values from 40 to 76.
  Reply r = c.request(25, words({0, 0}));
  ASSERT_EQ(r.body(), 80u);
  EXPECT_EQ(w::get_be32(r.p(), 0), 1u);
  EXPECT_EQ(w::get_be32(r.p(), 4), 7u);
  EXPECT_EQ(r.p()[8 + 15], 1);
  EXPECT_EQ(r.p()[24 + 15], 1);
  EXPECT_EQ(w::get_be32(r.p(), 40), 100u);
  EXPECT_EQ(w::get_be32(r.p(), 76), 109u);
  r = c.request(25, words({1, 7}));
  EXPECT_EQ(r.p()[8 + 15], 2);
  // After two rows the list changes: zero address, the new generation.
  r = c.request(25, words({2, 7}));
  EXPECT_EQ(w::get_be32(r.p(), 4), 8u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.p()[24 + i], 0);
  // An old generation keeps answering "changed"; the new one walks to the end.
  r = c.request(25, words({1, 7}));
  EXPECT_EQ(w::get_be32(r.p(), 4), 8u);
  EXPECT_EQ(r.p()[24 + 15], 0);
  // With generation 8, cursor 2 returns the third proxy and cursor 3 ends the table.
  r = c.request(25, words({2, 8}));
  EXPECT_EQ(r.p()[8 + 15], 3);
  r = c.request(25, words({3, 8}));
  EXPECT_EQ(r.h.error_code, 2);
}

TEST_F(StandinFsm, UnknownAndMinimalRequests) {
  Client c(server_->port());
  c.tap();
  // Codes the server does not handle get error flag 0xFF and code 1.
  for (uint8_t code : {4, 17, 20, 27, 29, 99}) {
    Reply r = c.request(code, {});
    EXPECT_EQ(r.h.error_flag, 0xFF) << int(code);
    EXPECT_EQ(r.h.error_code, 1) << int(code);
  }
  server_->update([](FsmData& d) {
    d.admin14_value = 5;
    d.admin14_code = 6;
    d.admin_text = "hello";
  });
  // Request 14 returns the configured value and code words, then the admin text at 8; request 16
  // returns only the text at offset 0.
  Reply r = c.request(14, words({3}));
  EXPECT_EQ(w::get_be32(r.p(), 0), 5u);
  EXPECT_EQ(w::get_be32(r.p(), 4), 6u);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.p() + 8), "hello");
  r = c.request(16, {});
  EXPECT_STREQ(reinterpret_cast<const char*>(r.p()), "hello");
  // Codes 23, 28 and 24 are answered with a bare header, and code 26 with a 20-byte body.
  for (uint8_t code : {23, 28, 24}) EXPECT_EQ(c.request(code, words({1, 2})).msg.size(), P);
  EXPECT_EQ(c.request(26, {}).body(), 20u);
}

TEST_F(StandinFsm, RequestKnobs) {
  server_->update([](FsmData& d) {
    // Knobs are per request code: error_code forces an error reply, unsupported makes the code
    // unknown and wrong_magic changes the first header word.
    d.requests[2].error_code = 5;
    d.requests[15].unsupported = true;
    d.requests[11].wrong_magic = true;
  });
  Client c(server_->port());
  c.tap();
  Reply r = c.request(2, {});
  EXPECT_EQ(r.h.error_flag, 0xFF);
  EXPECT_EQ(r.h.error_code, 5);
  r = c.request(15, words({0, 0}));
  EXPECT_EQ(r.h.error_code, 1);
  ASSERT_TRUE(c.send_msg(2, 11, words({0, 2, 1})));
  uint8_t h[P];
  ASSERT_TRUE(read_n(c.fd(), h, P));
  // Only the header is read, since it is the first word that differs.
  EXPECT_EQ(w::get_be32(h, 0), 0xC0C1C2C4u);

  // close-after cuts the reply mid-header and closes.
  server_->update([](FsmData& d) {
    // The knob is reset first, so the earlier error_code does not carry over to the close_after
    // case.
    d.requests[2] = FsmRequestKnob{};
    d.requests[2].close_after = 10;
  });
  // A new client each time, since close_after ends its connection.
  Client c2(server_->port());
  c2.tap();
  ASSERT_TRUE(c2.send_msg(2, 2, {}));
  uint8_t part[10];
  EXPECT_TRUE(read_n(c2.fd(), part, 10));
  EXPECT_TRUE(closed_by_peer(c2.fd()));

  // oversize announces a longer frame than it sends.
  server_->update([](FsmData& d) {
    d.requests[2] = FsmRequestKnob{};
    d.requests[2].oversize = 5000;
  });
  Client c3(server_->port());
  c3.tap();
  ASSERT_TRUE(c3.send_msg(2, 2, {}));
  ASSERT_TRUE(read_n(c3.fd(), h, P));
  // The low 24 bits of the second header word hold the frame length; only the header is read,
  // since the announced body never fully arrives.
  EXPECT_EQ(w::get_be32(h, 4) & 0xFFFFFF, 5000u);
}

TEST_F(StandinFsm, StopEndsOpenAndSilentConnectionsPromptly) {
  // A silent request gets no reply, leaving one connection waiting mid-request while the other
  // never sends anything.
  server_->update([](FsmData& d) { d.requests[2].silent = true; });
  Client c(server_->port());
  c.tap();
  ASSERT_TRUE(c.send_msg(2, 2, {}));
  Client idle(server_->port());
  // Waits up to a second for the server to count both connections before stopping it.
  for (int i = 0; i < 100 && server_->connections_open() < 2; ++i) usleep(10000);
  EXPECT_EQ(server_->connections_open(), 2u);
  auto t0 = std::chrono::steady_clock::now();
  server_->stop();
  // stop() must end both connections within 2 seconds, leave the server not running and refuse new
  // connections on its port.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(closed_by_peer(c.fd()));
  EXPECT_FALSE(server_->running());
  EXPECT_LT(connect_to(AF_INET, server_->port()), 0);
}

// ---- scenario lines ----

std::vector<std::string> split(const std::string& line) {
  // Splits on spaces; runs of spaces produce no empty tokens, and other whitespace stays inside
  // tokens.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

TEST(FsmScenarioLines, ParseIntoTheNamedFileSystem) {
  FsmScenario sc;
  std::string why;
  const char* lines[] = {
      "fsm.caps fs1 0x5",
      "fsm.stat fs1 flags=0xC5 blocksize=8192 total=99",
      "fsm.sg fs1 Meta status=0xD depth=2 keys=0102030405060708,6b65790000000009 qos=1,2,3",
      "fsm.sg fs1 Data method=3",
      "fsm.disk fs1 a=5 w3=7 t0=lab",
      "fsm.debug fs1 0x10 echo=4 text=dbg",
      "fsm.quota fs1 group staff hard=10 soft=5",
      "fsm.client fs1 row=3 flags=2 remote=10.0.0.2 build=b1",
      "fsm.proxy fs1 00000000000000000000000000000003 ::1 v=1,2",
      "fsm.proxy-change-after fs1 2",
      "fsm.req fs1 22 error 5",
      "fsm.req fs1 22 delay 10",
      "fsm.req fs1 25 twice",
      "fsm.req fs1 connect unsupported",
      "fsm.old-sg-stat fs1",
  };
  // Each line is a verb, a file system name and arguments; data_for builds that file system's data
  // from what its lines set.
  for (const char* l : lines) ASSERT_TRUE(parse_fsm_line(split(l), &sc, &why)) << l << ": " << why;
  FsmData d = sc.data_for("fs1");
  EXPECT_EQ(d.capabilities, 0x5u);
  EXPECT_EQ(d.stat.flags, 0xC5);
  EXPECT_EQ(d.stat.block_size, 8192u);
  EXPECT_EQ(d.stat.total, 99u);
  // The first fsm.sg line replaces the default groups and the second appends, giving two.
  ASSERT_EQ(d.sgs.size(), 2u);  // the default groups were replaced
  EXPECT_EQ(d.sgs[0].name, "Meta");
  EXPECT_EQ(d.sgs[0].status, 0xDu);
  ASSERT_EQ(d.sgs[0].keys.size(), 2u);
  EXPECT_EQ(d.sgs[0].keys[1][0], 'k');
  EXPECT_EQ(d.sgs[0].qos[2], 3u);
  EXPECT_EQ(d.sgs[1].method, 3);
  ASSERT_EQ(d.disks.size(), 1u);
  EXPECT_EQ(d.disks[0].word[3], 7u);
  EXPECT_EQ(d.disks[0].text[0], "lab");
  EXPECT_EQ(d.debug_echo, 4);
  ASSERT_EQ(d.quotas.size(), 1u);
  EXPECT_TRUE(d.quotas[0].group);
  ASSERT_EQ(d.clients.size(), 1u);
  EXPECT_EQ(d.clients[0].row, 3);
  EXPECT_EQ(d.clients[0].remote[12], 10);
  ASSERT_EQ(d.proxies.size(), 1u);
  EXPECT_EQ(d.proxies[0].id[15], 3);
  EXPECT_EQ(d.proxies[0].value[1], 2u);
  EXPECT_EQ(d.proxy_change_after, 2);
  // Knobs are kept per request code, so setting twice on 25 leaves 22 unchanged; "connect" names
  // the connect record's knob.
  EXPECT_EQ(d.knob(22).error_code, 5);
  EXPECT_EQ(d.knob(22).delay_ms, 10);
  EXPECT_TRUE(d.knob(25).twice);
  EXPECT_FALSE(d.knob(22).twice);
  EXPECT_TRUE(d.knob(kFsmConnectKey).unsupported);
  EXPECT_TRUE(d.old_sg_stat);
  // Another file system gets the default data.
  EXPECT_EQ(sc.data_for("other").sgs.size(), fsm_default_data().sgs.size());
}

TEST(FsmScenarioLines, DefaultsEntryAndBadLinesChangeNothing) {
  FsmScenario sc;
  std::string why;
  // "*" sets values for every file system, and an entry created later for fs2 still inherits them.
  ASSERT_TRUE(parse_fsm_line(split("fsm.caps * 0x1"), &sc, &why)) << why;
  EXPECT_EQ(sc.data_for("any").capabilities, 0x1u);
  ASSERT_TRUE(parse_fsm_line(split("fsm.brls fs2 0"), &sc, &why)) << why;
  EXPECT_EQ(sc.data_for("fs2").capabilities, 0x1u);  // inherited from "*"

  const char* bad[] = {
      "fsm.caps fs2",
      "fsm.caps fs2 x",
      "fsm.stat fs2 flags=0x10000",
      "fsm.stat fs2 bogus=1",
      "fsm.sg fs2",
      "fsm.sg fs2 G keys=0102",
      "fsm.proxy fs2 01 ::1",
      "fsm.proxy fs2 00000000000000000000000000000001 ::",
      "fsm.req fs2 22 error 0",
      "fsm.req fs2 300 unsupported",
      "fsm.req fs2 22 unsupported 1",
      "fsm.quota fs2 other x",
      "fsm.unknown fs2",
      "fsm.client fs2 remote=300.1.1.1",
  };
  // A copy of the scenario, to show the rejected lines leave it unchanged.
  FsmScenario before = sc;
  for (const char* l : bad) {
    // Each bad line must be rejected with a non-empty reason, e.g. keys=0102 is shorter than the
    // 16 hex digits of the good lines, and flags=0x10000 does not fit the 16-bit stat flags.
    EXPECT_FALSE(parse_fsm_line(split(l), &sc, &why)) << l;
    EXPECT_FALSE(why.empty()) << l;
  }
  // No entry was added, fs2 keeps its brls state, and its groups are still the defaults.
  EXPECT_EQ(sc.by_fs.size(), before.by_fs.size());
  EXPECT_EQ(sc.data_for("fs2").brls_state, 0u);
  EXPECT_EQ(sc.data_for("fs2").sgs.size(), fsm_default_data().sgs.size());
}

}  // namespace

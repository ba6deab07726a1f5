// Fixtures of the FSM request tests; see fsm_env.h.
#include "fsm_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/proto/fsmreq.h"
#include "common/net/peeraddr.h"
#include "standins/cluster/wire.h"

namespace fsm_test {

namespace w = xrpeer::wire;

// Builds the same data on every call: two stripe groups ("MetaFiles" and "DataFiles") and one
// disk, with no clients and no proxies.
xrpeer::FsmData sample_data() {
  xrpeer::FsmData d;
  d.capabilities = 0x7;
  d.stat.flags = 0x10C5;
  d.stat.clients = 3;
  d.stat.block_size = 4096;
  d.stat.half[0] = 12;
  d.stat.half[1] = 14;
  d.stat.half[2] = 16;
  d.stat.half[3] = 18;
  d.stat.msg_buffer = 65536;
  d.stat.value24 = 0x24;
  d.stat.value32 = 0x3200000000000032ull;
  d.stat.value40 = 0x40;
  d.stat.value48 = 0x48;
  d.stat.total = 1000000;
  d.stat.free = 400000;

  xrpeer::FsmStripeGroupData meta;
  meta.name = "MetaFiles";
  meta.status = 0x1 | 0x4 | 0x8;
  meta.total = 100;
  meta.third = 3;
  meta.free = 90;
  meta.affinity = 0;
  meta.stripe_depth = 1;
  meta.breadth = 16;
  xrpeer::FsmStripeGroupData data;
  data.name = "DataFiles";
  data.status = 0x1 | 0x100 | 0x400;
  data.word4 = 4;
  data.total = 900000;
  data.third = 123;
  data.free = 310000;
  data.affinity = 0x0000000100000003ull;
  data.value40 = 40;
  data.value48 = 48;
  data.stripe_depth = 2;
  data.flags = 0x3;
  data.method = 2;
  data.breadth = 64;
  data.word80 = 80;
  data.keys = {{'v', 'i', 'd', 'e', 'o', 0, 0, 0}, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Fills qos with 10, 20, … up to 110, one value per entry: i = 0 gives 10 and i = 10 gives 110.
  for (int i = 0; i < 11; ++i) data.qos[i] = uint32_t(10 * (i + 1));
  d.sgs = {meta, data};

  xrpeer::FsmDiskData disk;
  disk.value0 = 0x0102030405060708ull;
  disk.value8 = 512;
  disk.word[0] = 16;
  disk.word[1] = 20;
  disk.word[2] = 24;
  disk.word[3] = 28;
  disk.text[0] = "CvfsDisk0";
  disk.text[1] = "MetaFiles";
  disk.text[2] = "/dev/sdb";
  d.disks = {disk};
  // Empties clients and proxies explicitly, so the sample has none whatever FsmData starts with.
  d.clients.clear();
  d.proxies.clear();
  return d;
}

void FsmTest::SetUp() {
  proto_test::ProtoTest::SetUp();
  restart(sample_data());
}

// Closes the tracked client sockets before stopping the server, then runs the base teardown last,
// in the reverse order of SetUp.
void FsmTest::TearDown() {
  for (int s : sockets_) close(s);
  sockets_.clear();
  if (server_) server_->stop();
  server_.reset();
  proto_test::ProtoTest::TearDown();
}

// Stops the old server before the new one takes its place. A failed start records a fatal failure,
// but it returns only from restart, not from the calling test.
void FsmTest::restart(const xrpeer::FsmData& data) {
  if (server_) server_->stop();
  server_ = std::make_unique<xrpeer::FsmServer>("fs1", data);
  std::string err;
  ASSERT_TRUE(server_->start(&err)) << err;
}

// A failed connect records a nonfatal failure and hands back the negative value. Only descriptors
// >= 0 are kept for TearDown to close.
int FsmTest::connect_port(int port) {
  int error = 0;
  int s = tcp_connect_addr(&PEER_LOOPBACK_V4, port, &error);
  EXPECT_GE(s, 0) << "connect error " << error;
  if (s >= 0) sockets_.push_back(s);
  return s;
}

// Returns the socket even when the tap fails; the failure's code appears in the message.
// Capabilities are written only when the pointer is non-null.
int FsmTest::tapped(uint32_t* capabilities) {
  int s = connect_port(server_->port());
  uint32_t caps = 0;
  int code = 0;
  EXPECT_EQ(FsmAdminTap(s, &code, &caps), 0) << code;
  if (capabilities) *capabilities = caps;
  return s;
}

size_t FsmTest::sent(int code) const { return server_->journal().count(xrpeer::kFsmChannel, code); }

std::vector<std::string> FsmTest::keys(int code) const {
  std::vector<std::string> out;
  for (const auto& e : server_->journal().find(xrpeer::kFsmChannel, code)) out.push_back(e.key);
  return out;
}

// Appends the entry, so announcing one name twice lists it twice. Active sets index_word to 0x8000
// and standby sets it to 0.
void FsmTest::announce(const std::string& fs, bool active, bool ipv6) {
  uint16_t port = server_->port();
  proto_test::peer().update_scenario([&](xrpeer::Scenario& sc) {
    xrpeer::NsService s;
    s.type = 1;
    s.name = fs;
    s.port = port;
    s.index_word = active ? 0x8000 : 0;
    s.address = ipv6 ? xrpeer::ns_loopback_v6() : xrpeer::ns_loopback_v4();
    sc.ns.services.push_back(s);
  });
}

std::vector<uint8_t> reply_frame(uint8_t code, const std::vector<uint8_t>& body, uint8_t error_flag,
                                 uint16_t error_code, int length_override) {
  // Zeroes a 24-byte header plus the body. Without an override, a 10-byte body gives a frame
  // length of 34.
  std::vector<uint8_t> m(24 + body.size(), 0);
  uint32_t length = length_override >= 0 ? uint32_t(length_override) : uint32_t(m.size());
  w::encode_reply_header(m.data(), length, 2, code, error_flag, error_code);
  if (!body.empty()) std::memcpy(m.data() + 24, body.data(), body.size());
  return m;
}

ScriptedFsm::ScriptedFsm(Responder responder) : responder_(std::move(responder)) {
  // Binds with port 0, so the system picks a free loopback port, which getsockname then reads
  // back. A listen failure is only nonfatal, and the thread still starts.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 8) != 0)
    ADD_FAILURE() << "scripted FSM cannot listen";
  socklen_t len = sizeof a;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

ScriptedFsm::~ScriptedFsm() {
  // Both run's accept poll and read_all check stopping_ at least every 50 ms, so join returns soon
  // even mid-connection. The listener is closed only after join.
  stopping_ = true;
  thread_.join();
  close(listener_);
}

namespace {

// Reads n bytes, giving up when stop is set or the peer closes.
bool read_all(int fd, uint8_t* p, size_t n, const std::atomic<bool>& stop) {
  // A poll time-out or poll error just loops again to recheck stop. Recv returning 0 (peer closed)
  // or an error gives false. n == 0 returns true at once.
  size_t got = 0;
  while (got < n) {
    if (stop) return false;
    pollfd pfd{fd, POLLIN, 0};
    int rc = poll(&pfd, 1, 50);
    if (rc <= 0) continue;
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

}  // namespace

void ScriptedFsm::run() {
  while (!stopping_) {
    pollfd pfd{listener_, POLLIN, 0};
    if (poll(&pfd, 1, 50) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    for (;;) {
      std::vector<uint8_t> req(24);
      if (!read_all(fd, req.data(), 24, stopping_)) break;
      // Takes the length from the low 24 bits of the second big-endian word. For example,
      // 0xC4000400 gives 1024.
      uint32_t length = w::get_be32(req.data(), 4) & 0xFFFFFF;
      // A length below the header size or above 65536 drops the connection instead of resizing.
      if (length < 24 || length > 65536) break;
      req.resize(length);
      if (!read_all(fd, req.data() + 24, length - 24, stopping_)) break;
      // Counts the request before the responder runs, so a request answered by closing is counted
      // too.
      ++requests_;
      std::vector<uint8_t> reply = responder_(req);
      if (reply.empty()) break;
      // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE. A short send ends
      // the connection.
      if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size())) break;
    }
    close(fd);
  }
}

}  // namespace fsm_test

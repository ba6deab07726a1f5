// The stand-in peer over real loopback TCP, driven by raw sockets so that its
// behaviour is checked independently of the client library.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/proto/md5keyed.h"
#include "standins/cluster/nskey.h"
#include "standins/cluster/peer.h"
#include "standins/cluster/wire.h"
#include "standins/standin_test_util.h"
#include "support/test_env.h"

using namespace xrpeer;
using namespace standin_test;
namespace w = xrpeer::wire;

namespace {

bool send_all(int fd, const void* b, size_t n) {
  return send(fd, b, n, MSG_NOSIGNAL) == ssize_t(n);
}

class PeerTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = xrfs_test::base_dir() + "/peer-root";
    std::filesystem::create_directories(root_ + "/config");
    PeerOptions opt;
    opt.root = root_;
    peer_ = std::make_unique<ClusterPeer>(opt);
    std::string err;
    ASSERT_TRUE(peer_->start(&err)) << err;
  }
  void TearDown() override { peer_.reset(); }

  void write_secret(const std::string& line) {
    std::ofstream(root_ + "/config/.auth_secret") << line << "\n";
  }

  // Sends a framed name-server record with the command; returns the reply bytes.
  std::vector<uint8_t> ns_request(int fd, uint16_t command, size_t want = 1024) {
    uint8_t req[1024] = {};
    w::encode_reply_header(req, sizeof req, 0, 0, 0, 0);
    w::put_be16(req, w::kNsCommand, command);
    EXPECT_TRUE(send_all(fd, req, sizeof req));
    // The header first, then as much body as its length announces.
    std::vector<uint8_t> reply(want);
    size_t got = read_some(fd, reply.data(), 24);
    if (got == 24) {
      size_t total = std::min<size_t>(w::get_be32(reply.data(), 4) & 0xFFFFFF, want);
      if (total > 24) got += read_some(fd, reply.data() + 24, total - 24);
    }
    reply.resize(got);
    return reply;
  }

  std::string root_;
  std::unique_ptr<ClusterPeer> peer_;
};

TEST_F(PeerTest, PortMapperAnswersTheServiceOnBothLoopbacks) {
  EXPECT_NE(peer_->pmap_port(), peer_->ns_port());
  for (int family : {AF_INET, AF_INET6}) {
    int fd = connect_to(family, peer_->pmap_port());
    ASSERT_GE(fd, 0) << family;
    uint8_t rec[32];
    ASSERT_EQ(read_some(fd, rec, 32), 32u);
    EXPECT_EQ(w::get_be32(rec, 0), w::kPmapGreeting);
    EXPECT_NE(w::get_be32(rec, 4), 0u);
    w::PmapRecord q;
    q.word[0] = w::kPmapQuery;
    q.word[1] = w::kProgramXrfs;
    q.word[2] = 47;
    q.word[3] = 6;
    w::encode_pmap(rec, q);
    ASSERT_TRUE(send_all(fd, rec, 32));
    ASSERT_EQ(read_some(fd, rec, 32), 32u);
    EXPECT_EQ(w::get_be32(rec, 0), w::kPmapReply);
    EXPECT_EQ(w::get_be32(rec, 4), peer_->ns_port());
    close(fd);
  }
  EXPECT_EQ(peer_->journal().count(Channel::PortMapper), 2u);
}

// A port mapper port held on one loopback address by another program: the
// peer does not start on the other address alone (the clients that reach
// the first would be served by that program), and says why.
TEST_F(PeerTest, APortTakenOnEitherLoopbackIsRefused) {
  EXPECT_EQ(peer_->addresses(), (std::vector<NsAddress>{ns_loopback_v4(), ns_loopback_v6()}));
  for (const NsAddress& taken : {ns_loopback_v4(), ns_loopback_v6()}) {
    SCOPED_TRACE(ns_address_text(taken));
    PeerOptions first_opt;
    first_opt.root = root_;
    first_opt.listen = {taken};
    ClusterPeer first(first_opt);
    std::string err;
    ASSERT_TRUE(first.start(&err)) << err;
    PeerOptions second_opt;
    second_opt.root = root_;
    second_opt.pmap_port = first.pmap_port();
    ClusterPeer second(second_opt);
    EXPECT_FALSE(second.start(&err));
    EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  }
}

TEST_F(PeerTest, PortMapperGivesPortZeroForAnotherService) {
  int fd = connect_to(AF_INET, peer_->pmap_port());
  ASSERT_GE(fd, 0);
  uint8_t rec[32];
  ASSERT_EQ(read_some(fd, rec, 32), 32u);
  w::PmapRecord q;
  q.word[0] = w::kPmapQuery;
  q.word[1] = w::kProgramXrfs;
  q.word[2] = 46;
  q.word[3] = 6;
  w::encode_pmap(rec, q);
  ASSERT_TRUE(send_all(fd, rec, 32));
  ASSERT_EQ(read_some(fd, rec, 32), 32u);
  EXPECT_EQ(w::get_be32(rec, 4), 0u);
  close(fd);
}

TEST_F(PeerTest, PortMapperListeningCanBeSwitchedOff) {
  peer_->update_scenario([](Scenario& s) { s.pmap.listening = false; });
  EXPECT_LT(connect_to(AF_INET, peer_->pmap_port()), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  peer_->update_scenario([](Scenario& s) { s.pmap.listening = true; });
  int fd = connect_to(AF_INET, peer_->pmap_port());
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_F(PeerTest, NameServerDemultiplexesFramedAndBareRecords) {
  int fd = connect_to(AF_INET6, peer_->ns_port());
  ASSERT_GE(fd, 0);
  auto ping = ns_request(fd, w::kCmdPing);
  ASSERT_EQ(ping.size(), 1024u);
  EXPECT_TRUE(w::is_framed(ping.data()));
  EXPECT_EQ(w::get_be32(ping.data(), 4) & 0xFFFFFF, 1024u);
  EXPECT_EQ(ping[11], 0);
  EXPECT_EQ(w::get_be16(ping.data(), w::kNsStatus), 0);

  auto other = ns_request(fd, 4242);
  ASSERT_EQ(other.size(), 1024u);
  EXPECT_EQ(other[11], 0xFF);
  EXPECT_EQ(w::get_be16(other.data(), 14), 1);

  // A bare query on the same connection: bare reply, status 2 with auth off.
  uint8_t bare[1024] = {};
  w::put_be16(bare, w::kNsCommand, w::kCmdAuthQuery);
  ASSERT_TRUE(send_all(fd, bare, sizeof bare));
  uint8_t reply[1024];
  ASSERT_EQ(read_some(fd, reply, 1024), 1024u);
  EXPECT_EQ(w::get_be32(reply, 0), 0u);
  EXPECT_EQ(w::get_be16(reply, w::kNsStatus), 2);

  // Anything else is a protocol error: the connection is closed.
  uint8_t junk[24];
  memset(junk, 0x5A, sizeof junk);
  ASSERT_TRUE(send_all(fd, junk, sizeof junk));
  EXPECT_EQ(read_some(fd, reply, 1), 0u);
  close(fd);
  EXPECT_EQ(peer_->journal().count(Channel::NameServer, w::kCmdPing), 1u);
  EXPECT_TRUE(peer_->journal().has(Channel::NameServer, -1, "protocol error"));
}

// The name server reads what a connection delivers, however it is cut: two
// requests in one write are both answered, in order, and a request whose body
// comes after a pause is answered once it is complete.
TEST_F(PeerTest, NameServerAnswersRequestsHoweverTheyArriveCut) {
  int fd = connect_to(AF_INET, peer_->ns_port());
  ASSERT_GE(fd, 0);
  uint8_t two[2048] = {};
  for (int i = 0; i < 2; ++i) {
    w::encode_reply_header(two + 1024 * i, 1024, 0, 0, 0, 0);
    w::put_be16(two + 1024 * i, w::kNsCommand, i == 0 ? w::kCmdPing : 4242);
  }
  ASSERT_TRUE(send_all(fd, two, sizeof two));
  uint8_t reply[2048];
  ASSERT_EQ(read_some(fd, reply, 2048), 2048u);
  EXPECT_EQ(reply[11], 0);                        // the ping
  EXPECT_EQ(reply[1024 + 11], 0xFF);              // the unknown command
  EXPECT_EQ(w::get_be16(reply + 1024, 14), 1);

  uint8_t one[1024] = {};
  w::encode_reply_header(one, sizeof one, 0, 0, 0, 0);
  w::put_be16(one, w::kNsCommand, w::kCmdPing);
  ASSERT_TRUE(send_all(fd, one, 30));
  uint8_t none[1];
  EXPECT_EQ(read_some(fd, none, 1, 100), 0u);  // nothing before the body is complete
  ASSERT_TRUE(send_all(fd, one + 30, sizeof one - 30));
  ASSERT_EQ(read_some(fd, reply, 1024), 1024u);
  EXPECT_EQ(reply[11], 0);
  close(fd);
  EXPECT_EQ(peer_->journal().count(Channel::NameServer, w::kCmdPing), 2u);
}

// Drives the server side of the exchange by hand: the response is accepted
// only when it answers the nonce the peer sent, and the peer's answer covers
// the client's nonce.
TEST_F(PeerTest, AuthenticationChecksTheAnsweredNonce) {
  write_secret("Secret42");
  uint32_t key[16];
  ASSERT_TRUE(peer_key_block(root_, key));
  peer_->update_scenario([](Scenario& s) { s.auth = AuthMode::Required; });

  for (bool honest : {true, false}) {
    int fd = connect_to(AF_INET, peer_->ns_port());
    ASSERT_GE(fd, 0);
    uint8_t bare[1024] = {};
    w::put_be16(bare, w::kNsCommand, w::kCmdAuthQuery);
    ASSERT_TRUE(send_all(fd, bare, sizeof bare));
    ASSERT_EQ(read_some(fd, bare, 1024), 1024u);
    EXPECT_EQ(w::get_be16(bare, w::kNsStatus), 0);
    uint8_t rec[40];
    ASSERT_EQ(read_some(fd, rec, 40), 40u);
    w::Challenge c = w::decode_challenge(rec);
    EXPECT_EQ(c.version, 1u);
    uint64_t ns = c.nonce;
    // The answer is right for the nonce at 32; a dishonest client names
    // another nonce there (a replayed response).
    uint64_t answered = honest ? ns : ns ^ 1;
    md5_keyed_key_block(key, uint32_t(answered >> 32), uint32_t(answered), c.answer);
    c.answered = answered;
    c.nonce = 0x1122334455667788ull;
    w::encode_challenge(rec, c);
    ASSERT_TRUE(send_all(fd, rec, 40));
    size_t got = read_some(fd, rec, 40);
    if (honest) {
      ASSERT_EQ(got, 40u);
      w::Challenge back = w::decode_challenge(rec);
      EXPECT_EQ(back.answered, 0x1122334455667788ull);
      uint32_t want[4];
      md5_keyed_key_block(key, 0x11223344, 0x55667788, want);
      EXPECT_EQ(0, memcmp(back.answer, want, sizeof want));
      auto ping = ns_request(fd, w::kCmdPing);
      EXPECT_EQ(ping.size(), 1024u);
    } else {
      EXPECT_EQ(got, 0u);
    }
    close(fd);
  }
  EXPECT_TRUE(peer_->journal().has(Channel::Auth, 19, "accepted"));
  EXPECT_TRUE(peer_->journal().has(Channel::Auth, 19, "rejected: nonce"));
}

TEST_F(PeerTest, RequiredAuthenticationRefusesUnauthenticatedRequests) {
  peer_->update_scenario([](Scenario& s) { s.auth = AuthMode::Required; });
  int fd = connect_to(AF_INET, peer_->ns_port());
  ASSERT_GE(fd, 0);
  // An error reply with code 13, then the connection is closed.
  auto reply = ns_request(fd, w::kCmdPing);
  ASSERT_EQ(reply.size(), 1024u);
  EXPECT_TRUE(w::is_framed(reply.data()));
  EXPECT_EQ(reply[11], 0xFF);
  EXPECT_EQ(w::get_be16(reply.data(), 14), 13);
  uint8_t more;
  EXPECT_EQ(read_some(fd, &more, 1), 0u);
  close(fd);
  EXPECT_TRUE(peer_->journal().has(Channel::NameServer, w::kCmdPing, "unauthenticated"));
}

// The secret line is taken as 64 bytes as read: a zero byte does not end it.
TEST_F(PeerTest, KeyBlockCountsPositionsAfterAZeroByte) {
  std::ofstream(root_ + "/config/.auth_secret", std::ios::binary).write("ab\0cd\n", 6);
  uint32_t key[16];
  ASSERT_TRUE(peer_key_block(root_, key));
  uint32_t want[16] = {'a', 'b', 0, 'c', uint32_t('d') << 1};
  EXPECT_EQ(0, memcmp(key, want, sizeof want));
}

TEST_F(PeerTest, ReplyKnobsShapeTheFramedReply) {
  struct Case {
    const char* name;
    CommandKnob knob;
    size_t want_size;
    uint32_t magic;
    uint8_t mark;
  };
  CommandKnob close10;
  close10.close_after = 10;
  CommandKnob magic;
  magic.wrong_magic = true;
  CommandKnob mark;
  mark.bad_mark = true;
  CommandKnob big;
  big.oversize = 2048;
  CommandKnob err;
  err.error_code = 5;
  Case cases[] = {{"close-after", close10, 10, w::kFrameMagic, 0xC4},
                  {"wrong-magic", magic, 1024, w::kFrameMagic + 1, 0xC4},
                  {"bad-mark", mark, 1024, w::kFrameMagic, 0xC5},
                  {"oversize", big, 2048, w::kFrameMagic, 0xC4},
                  {"error", err, 1024, w::kFrameMagic, 0xC4}};
  for (const Case& c : cases) {
    peer_->update_scenario([&](Scenario& s) { s.commands[w::kCmdPing] = c.knob; });
    int fd = connect_to(AF_INET, peer_->ns_port());
    ASSERT_GE(fd, 0);
    auto reply = ns_request(fd, w::kCmdPing, 4096);
    EXPECT_EQ(reply.size(), c.want_size) << c.name;
    if (reply.size() >= 8) {
      EXPECT_EQ(w::get_be32(reply.data(), 0), c.magic) << c.name;
      EXPECT_EQ(reply[4], c.mark) << c.name;
    }
    if (c.knob.oversize) {
      EXPECT_EQ(w::get_be32(reply.data(), 4) & 0xFFFFFF, 2048u);
    }
    if (c.knob.error_code) {
      EXPECT_EQ(reply[11], 0xFF);
      EXPECT_EQ(w::get_be16(reply.data(), 14), 5);
    }
    close(fd);
  }
}

TEST_F(PeerTest, SettleWaitsUntilEveryWaitingConnectionIsNoted) {
  // Connects that return before the peer accepts them, on both ports and
  // both loopbacks, several on one listener.
  std::vector<int> fds;
  for (int i = 0; i < 6; ++i) {
    int fd = connect_to(i % 2 ? AF_INET6 : AF_INET, i < 4 ? peer_->ns_port() : peer_->pmap_port());
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  peer_->settle();
  EXPECT_EQ(peer_->journal().count(Channel::Connection), 6u);
  for (int fd : fds) close(fd);
  peer_->journal().clear();
  peer_->settle();  // nothing waiting: returns at once
  EXPECT_EQ(peer_->journal().count(Channel::Connection), 0u);
  peer_->stop();
  peer_->settle();  // a stopped peer has nothing to wait for
}

TEST_F(PeerTest, StopEndsStalledConnections) {
  peer_->update_scenario([](Scenario& s) { s.pmap.greeting = PmapGreeting::None; });
  int fd = connect_to(AF_INET, peer_->pmap_port());
  ASSERT_GE(fd, 0);
  uint8_t b[32];
  EXPECT_EQ(read_some(fd, b, 32, 200), 0u);
  peer_->stop();  // must not wait for the client
  EXPECT_EQ(read_some(fd, b, 32, 2000), 0u);
  close(fd);
}

// Connects to an IPv4 address; -1 when refused.
int connect_v4(const char* address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Peers on loopback addresses of their own, one port-mapper port: each
// listens only where it is told (its FSMs too), and the first lists and
// locates the FSMs of its member's name server after its own, while a member
// where nothing listens adds nothing.
TEST_F(PeerTest, ListenAddressesAndTheFsmsOfMemberHosts) {
  auto make = [&](const std::string& name, const std::string& text, const char* address,
                  uint16_t pmap_port) {
    PeerOptions opt;
    opt.root = root_ + "-" + name;
    std::filesystem::create_directories(opt.root + "/config");
    std::string err;
    EXPECT_TRUE(parse_scenario(text, &opt.scenario, &err)) << err;
    opt.listen = {};
    NsAddress a{};
    EXPECT_TRUE(ns_parse_address(address, &a));
    opt.listen.push_back(a);
    opt.pmap_port = pmap_port;
    auto peer = std::make_unique<ClusterPeer>(opt);
    EXPECT_TRUE(peer->start(&err)) << err;
    return peer;
  };
  auto member = make("member", "ns.fs beta running=1\n", "127.0.0.3", 0);
  const uint16_t pmap = member->pmap_port();
  auto first = make("first", "ns.fs alpha running=1\nns.member 127.0.0.3\nns.member 127.0.0.4\n",
                    "127.0.0.2", pmap);
  EXPECT_EQ(connect_v4("127.0.0.1", pmap), -1);
  EXPECT_EQ(connect_v4("127.0.0.1", first->ns_port()), -1);

  int fd = connect_v4("127.0.0.2", first->ns_port());
  ASSERT_GE(fd, 0);
  auto ask = [&](uint16_t command, uint16_t index, const std::string& name) {
    uint8_t req[1024] = {};
    w::encode_reply_header(req, sizeof req, 0, 0, 0, 0);
    w::put_be16(req, w::kNsCommand, command);
    w::put_be16(req, w::kNsIndex, index);
    memcpy(req + w::kNsName, name.data(), name.size());
    EXPECT_TRUE(send_all(fd, req, sizeof req));
    std::vector<uint8_t> reply(1024);
    reply.resize(read_some(fd, reply.data(), reply.size()));
    return reply;
  };
  std::vector<std::string> names;
  std::vector<uint16_t> ports;
  for (uint16_t i = 0; i < 5; ++i) {
    auto r = ask(36, i, "");
    ASSERT_EQ(r.size(), 1024u);
    if (w::get_be16(r.data(), w::kNsStatus) != 0) break;
    names.push_back(w::get_text(r.data(), w::kNsName, 256));
    ports.push_back(w::get_be16(r.data(), w::kNsPort));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  auto located = ask(140, 0, "beta");
  ASSERT_EQ(located.size(), 1024u);
  EXPECT_EQ(w::get_be16(located.data(), w::kNsStatus), 0);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(w::get_be16(located.data(), w::kNsPort), ports[1]);
  close(fd);

  // Each FSM listens on its own host's address alone.
  for (auto [address, port] : {std::pair{"127.0.0.2", ports[0]}, std::pair{"127.0.0.3", ports[1]}}) {
    int f = connect_v4(address, port);
    EXPECT_GE(f, 0) << address;
    if (f >= 0) close(f);
    EXPECT_EQ(connect_v4("127.0.0.1", port), -1) << port;
  }
}

}  // namespace

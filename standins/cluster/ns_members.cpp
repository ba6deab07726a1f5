// The FSM entries of the member hosts' name servers; see ns_members.h.
#include "standins/cluster/ns_members.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "standins/cluster/wire.h"

namespace xrpeer {

using namespace wire;

namespace {

// A blocking socket connected to address:port within timeout_ms, its
// receives and sends limited to timeout_ms each; -1 on failure.
int connect_within(const NsAddress& address, uint16_t port, int timeout_ms) {
  sockaddr_storage ss{};
  socklen_t len;
  // A v4-mapped address is dialled as IPv4 from its last 4 bytes; any other as IPv6.
  if (ns_is_v4_mapped(address)) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    memcpy(&a->sin_addr, address.data() + 12, 4);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    memcpy(&a->sin6_addr, address.data(), 16);
    len = sizeof *a;
  }
  // Non-blocking so the connect can be bounded by poll.
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof err;
    // Anything but a connect in progress that turns writable within timeout_ms with no socket
    // error closes the socket and fails.
    if (errno != EINPROGRESS || poll(&p, 1, timeout_ms) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  // Back to blocking for the exchange; the timeouts below then bound each send and receive.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool recv_all(int fd, uint8_t* b, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, b + got, n - got, 0);
    // An interrupted call is retried; 0, the peer closing, fails like an error.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

bool send_all(int fd, const uint8_t* b, size_t n) {
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a partial send counts as failure.
  return send(fd, b, n, MSG_NOSIGNAL) == ssize_t(n);
}

// The name server's port, as the port mapper at address tells it; 0 when it
// does not.
uint16_t name_server_port(const NsAddress& address, uint16_t pmap_port, int timeout_ms) {
  int fd = connect_within(address, pmap_port, timeout_ms);
  if (fd < 0) return 0;
  uint8_t rec[kPmapRecordSize];
  uint16_t port = 0;
  // The port mapper speaks first: only its greeting gets the query for the XRFS program over TCP,
  // and only a reply record yields a port.
  if (recv_all(fd, rec, sizeof rec) && decode_pmap(rec).word[0] == kPmapGreeting) {
    PmapRecord q;
    q.word[0] = kPmapQuery;
    q.word[1] = kProgramXrfs;
    q.word[2] = kVersionXrfs;
    q.word[3] = kProtocolTcp;
    encode_pmap(rec, q);
    if (send_all(fd, rec, sizeof rec) && recv_all(fd, rec, sizeof rec)) {
      PmapRecord r = decode_pmap(rec);
      if (r.word[0] == kPmapReply) port = uint16_t(r.word[1]);
    }
  }
  close(fd);
  return port;
}

}  // namespace

std::vector<NsService> ns_member_fsms(const NsAddress& address, uint16_t pmap_port,
                                      int timeout_ms) {
  std::vector<NsService> out;
  uint16_t ns_port = name_server_port(address, pmap_port, timeout_ms);
  if (ns_port == 0) return out;
  int fd = connect_within(address, ns_port, timeout_ms);
  if (fd < 0) return out;
  // The service-list command, the same number as nscmd::kEntry that answer_entry serves.
  constexpr uint16_t kEntryCommand = 36;
  constexpr size_t kMaxReply = 8192;
  std::vector<uint8_t> b(kMaxReply);
  // A member's list is short; the bound only guards against one that never ends.
  for (uint16_t index = 0; index < 1024; ++index) {
    // Only the record part is cleared each round, all the request needs.
    std::fill(b.begin(), b.begin() + kNsRecordSize, 0);
    encode_reply_header(b.data(), kNsRecordSize, 0, 0, 0, 0);
    put_be16(b.data(), kNsCommand, kEntryCommand);
    put_be16(b.data(), kNsIndex, index);
    // The header comes first to learn the whole length; a length below one record or above 8192
    // ends the walk.
    if (!send_all(fd, b.data(), kNsRecordSize) || !recv_all(fd, b.data(), kHeaderSize)) break;
    FrameHeader h = decode_header(b.data());
    if (h.magic != kFrameMagic || h.length < kNsRecordSize || h.length > kMaxReply ||
        !recv_all(fd, b.data() + kHeaderSize, h.length - kHeaderSize))
      break;
    // An error flag or a nonzero status, such as 1 past the list, ends the walk.
    if (h.error_flag || get_be16(b.data(), kNsStatus) != 0) break;
    // The reply's command word holds the service type; other types are skipped and the walk goes
    // on.
    if (get_be16(b.data(), kNsCommand) != 1) continue;
    NsService s;
    s.type = 1;
    s.port = get_be16(b.data(), kNsPort);
    s.index_word = get_be16(b.data(), kNsIndex);
    s.pid = get_be32(b.data(), kNsWord36);
    s.name = get_text(b.data(), kNsName, 256);
    memcpy(s.address.data(), b.data() + kNsAddress, 16);
    out.push_back(s);
  }
  close(fd);
  return out;
}

std::vector<NsService> ns_members_fsms(const std::vector<NsAddress>& members,
                                       uint16_t pmap_port, int timeout_ms) {
  std::vector<NsService> out;
  // Members are asked one at a time, so the waits of unreachable ones add up.
  for (const NsAddress& m : members) {
    std::vector<NsService> some = ns_member_fsms(m, pmap_port, timeout_ms);
    out.insert(out.end(), some.begin(), some.end());
  }
  return out;
}

}  // namespace xrpeer

// Server side of shared-secret authentication for the stand-in name server.
//
// The peer answers the bare query record (command 19) with its status (2 not
// required, 0 required, 1 refused); when required it sends a challenge with a
// fresh nonce, accepts the client's response only when it answers exactly
// that nonce, and answers the client's own nonce in the record it sends back.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/proto/md5keyed.h"
#include "standins/cluster/peer_impl.h"
#include "standins/cluster/wire.h"
#include "winsim/regular_file.h"

namespace xrpeer {

void peer_key_block_from_bytes(const char line[64], uint32_t key[16]) {
  // The key is zeroed first, since each position adds into its word rather than setting it.
  for (int i = 0; i < 16; ++i) key[i] = 0;
  for (int i = 0; i < 64; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // Any other byte, a zero byte or newline included, adds nothing but still takes its position.
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Each word receives four positions. For example, 'A' (65) at i = 17 adds 65 << 4 = 1040 to
    // word 1.
    if (alnum) key[i % 16] += uint32_t(c) << (i / 4);
  }
}

void peer_key_block_from_line(const char* line, uint32_t key[16]) {
  char bytes[64] = {};
  // At most 64 bytes are copied; a shorter line leaves the rest of the buffer zero.
  memcpy(bytes, line, strnlen(line, sizeof bytes));
  peer_key_block_from_bytes(bytes, key);
}

bool peer_key_block(const std::string& root, uint32_t key[16], std::string* why) {
  std::string path = root + "/config/.auth_secret";
  int fd = winsim::open_regular_file(path.c_str(), O_RDONLY);
  FILE* f = fd < 0 ? nullptr : fdopen(fd, "r");
  if (!f) {
    if (why) *why = path + ": " + winsim::open_regular_error_text(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // 65 bytes let fgets read up to 64 characters plus its terminator. A line stops at a newline or
  // after 64 bytes.
  char line[65] = {};
  errno = 0;
  bool ok = fgets(line, sizeof line, f) != nullptr;
  // An empty file reports "empty", since fgets returns null with errno still 0.
  if (!ok && why) *why = path + ": " + (errno ? strerror(errno) : "empty");
  fclose(f);
  // The 64 bytes as read: a zero byte inside the line does not end it.
  if (ok) peer_key_block_from_bytes(line, key);
  // Writing through a volatile pointer keeps the clearing of the secret line from being dropped.
  volatile char* wipe = line;
  for (size_t i = 0; i < sizeof line; ++i) wipe[i] = 0;
  return ok;
}

namespace {

uint64_t server_nonce() {
  uint32_t t = uint32_t(time(nullptr));
  uint32_t r = 0;
  // getrandom is called again until it fills all four bytes.
  while (getrandom(&r, sizeof r, 0) != sizeof r) {
  }
  // The high half is the byte-swapped time in seconds; the low half is 32 random bits.
  return uint64_t(__builtin_bswap32(t)) << 32 | r;
}

void answer(const uint32_t key[16], uint64_t nonce, uint32_t out[4]) {
  // The nonce is passed to the keyed digest as its high and low 32-bit halves.
  md5_keyed_key_block(key, uint32_t(nonce >> 32), uint32_t(nonce), out);
}

}  // namespace

bool serve_auth_query(Conn& conn, const uint8_t* query, bool* authenticated) {
  using namespace wire;
  ClusterPeer::Impl& peer = *conn.peer();
  Scenario sc = peer.snapshot();
  *authenticated = false;

  // Off answers 2, Required 0 and any other mode 1; a knob status >= 0 overrides this.
  int status = sc.auth == AuthMode::Off ? 2 : sc.auth == AuthMode::Required ? 0 : 1;
  if (sc.auth_knobs.status >= 0) status = sc.auth_knobs.status;
  uint8_t reply[kNsRecordSize] = {};
  // The reply echoes the query's command word.
  put_be16(reply, kNsCommand, get_be16(query, kNsCommand));
  put_be16(reply, kNsStatus, uint16_t(status));
  peer.journal.add(conn.id(), Channel::Auth, kCmdAuthQuery, "status " + std::to_string(status));
  if (!conn.write_all(reply, sizeof reply)) return false;
  // Close ends the connection right after the status. A nonzero status ends the exchange with true
  // but leaves *authenticated false.
  if (sc.auth_knobs.fault == AuthFault::Close) return false;
  if (status != 0) return true;
  // Silent holds the connection open after the status, with no challenge sent.
  if (sc.auth_knobs.fault == AuthFault::Silent) {
    conn.stall();
    return false;
  }

  uint8_t rec[kChallengeSize] = {};
  Challenge chal;
  chal.version = kChallengeVersion;
  chal.nonce = server_nonce();
  encode_challenge(rec, chal);
  // Trickle sends the challenge one byte at a time, 5 ms apart.
  bool sent = sc.auth_knobs.fault == AuthFault::Trickle ? conn.write_trickle(rec, sizeof rec, 5)
                                                         : conn.write_all(rec, sizeof rec);
  if (!sent) return false;

  // The client has 10 seconds to send its whole record.
  if (!conn.read_exact(rec, sizeof rec, 10000)) {
    peer.journal.add(conn.id(), Channel::Auth, kCmdAuthQuery, "rejected: short response");
    return false;
  }
  Challenge resp = decode_challenge(rec);
  uint32_t key[16];
  // The secret file is read on each exchange, so a changed file applies to the next connection.
  if (!peer_key_block(peer.options.root, key)) {
    peer.journal.add(conn.id(), Channel::Auth, kCmdAuthQuery, "rejected: no secret");
    return false;
  }
  uint32_t want[4];
  answer(key, chal.nonce, want);
  const char* verdict = nullptr;
  // The checks run in order (version, then nonce, then answer), and the first failure becomes the
  // verdict.
  if (resp.version != kChallengeVersion)
    verdict = "rejected: version";
  else if (resp.answered != chal.nonce)
    verdict = "rejected: nonce";
  else if (memcmp(resp.answer, want, sizeof want) != 0)
    verdict = "rejected: answer";
  if (verdict) {
    peer.journal.add(conn.id(), Channel::Auth, kCmdAuthQuery, verdict);
    // The key is wiped on this exit and, further down, on the success path.
    memset(key, 0, sizeof key);
    return false;
  }
  peer.journal.add(conn.id(), Channel::Auth, kCmdAuthQuery, "accepted");

  uint8_t out[kChallengeSize];
  memcpy(out, rec, sizeof out);  // the echo fault sends the client's record back
  if (sc.auth_knobs.fault != AuthFault::Echo) {
    Challenge back = resp;
    answer(key, resp.nonce, back.answer);
    // The client's nonce bytes at offset 8 are read back through out, so answered carries them
    // exactly as they arrived.
    memcpy(out + 32, rec + 8, 8);  // the answered nonce, as it arrived
    back.answered = get_be64(out, 32);
    // WrongAnswer flips one bit of the second answer word, and BadVersion sends version 2.
    if (sc.auth_knobs.fault == AuthFault::WrongAnswer) back.answer[1] ^= 0x00010000;
    if (sc.auth_knobs.fault == AuthFault::BadVersion) back.version = 2;
    encode_challenge(out, back);
  }
  memset(key, 0, sizeof key);
  // Replay stores the first record sent and sends that same record to each later client until
  // update_scenario clears it.
  if (sc.auth_knobs.fault == AuthFault::Replay) {
    std::lock_guard<std::mutex> lock(peer.mu);
    if (peer.replay_record.empty())
      peer.replay_record.assign(out, out + sizeof out);
    else
      memcpy(out, peer.replay_record.data(), sizeof out);
  }
  // *authenticated turns true only after the final record has been written.
  if (!conn.write_all(out, sizeof out)) return false;
  *authenticated = true;
  return true;
}

}  // namespace xrpeer

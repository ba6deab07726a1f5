// The stand-in name server: stream demultiplexing and the reply faults of the
// scenario; the commands themselves are answered in ns_commands.cpp.
//
// A connection carries framed messages (magic, 0xC4 and a length) and bare
// 1024-byte records (first word zero: the authentication query and the
// activate requests). Replies to framed messages are framed, to bare records
// bare. When the scenario requires authentication, a framed message before a
// successful exchange gets an error reply (flag 0xFF, code 13) and the
// connection is closed; so does a bare activate record.
#include <algorithm>
#include <deque>
#include <vector>

#include "standins/cluster/ns_commands.h"
#include "standins/cluster/peer_impl.h"
#include "standins/cluster/wire.h"

namespace xrpeer {

namespace {

using namespace wire;

// Longest framed request the name server takes; its records are 1024 bytes.
constexpr uint32_t kMaxRequest = 8192;
// Error code of the reply to a framed request before authentication.
constexpr uint16_t kNotAuthenticated = 13;

std::vector<uint8_t> framed_reply(const std::vector<uint8_t>& req) {
  std::vector<uint8_t> reply(kNsRecordSize, 0);
  encode_reply_header(reply.data(), uint32_t(reply.size()), 0, 0, 0, 0);
  put_be16(reply.data(), kNsCommand, get_be16(req.data(), kNsCommand));
  return reply;
}

// Replies of twice-knobbed commands not yet sent on a connection.
using Held = std::deque<std::vector<uint8_t>>;

// A twice-knobbed reply: the reply and its copy join the held replies, and
// the first held one goes out, with all the others behind it when it ends a
// list (unless paced). False when the connection must end.
bool send_twice(Conn& conn, const std::vector<uint8_t>& reply, bool paced, Held* held) {
  held->push_back(reply);
  held->push_back(reply);
  std::vector<uint8_t> out = std::move(held->front());
  held->pop_front();
  if (!paced && get_be16(out.data(), kNsStatus) != 0) {
    for (const auto& rest : *held) out.insert(out.end(), rest.begin(), rest.end());
    held->clear();
  }
  return conn.write_all(out.data(), out.size());
}

// Sends a framed reply with the command's faults applied. False when the
// connection must end.
bool send_reply(Conn& conn, std::vector<uint8_t> reply, const CommandKnob& k, Held* held) {
  if (k.silent) {
    conn.stall();
    return false;
  }
  if (k.delay_ms > 0 && !conn.pause(k.delay_ms)) return false;
  if (k.status >= 0 && reply.size() >= kNsStatus + 2)
    put_be16(reply.data(), kNsStatus, uint16_t(k.status));
  if (k.unsupported) ns_mark_unsupported(reply);
  if (k.error_code > 0) {
    reply[11] = kErrorFlag;
    put_be16(reply.data(), 14, uint16_t(k.error_code));
  }
  if (k.oversize > 0) {
    reply.resize(k.oversize, 0);
    put_be32(reply.data(), 4, uint32_t(kFrameMark) << 24 | k.oversize);
  }
  if (k.wrong_magic) put_be32(reply.data(), 0, kFrameMagic + 1);
  if (k.bad_mark) reply[4] = kFrameMark + 1;
  if (k.close_after >= 0) {
    conn.write_all(reply.data(), std::min(reply.size(), size_t(k.close_after)));
    return false;
  }
  if (k.trickle_ms > 0) return conn.write_trickle(reply.data(), reply.size(), k.trickle_ms);
  if (k.twice) return send_twice(conn, reply, k.twice_paced, held);
  if (!held->empty()) {
    // Copies still held go out first, one message a request, as a relay
    // that lags one message behind sends them.
    held->push_back(std::move(reply));
    std::vector<uint8_t> out = std::move(held->front());
    held->pop_front();
    return conn.write_all(out.data(), out.size());
  }
  return conn.write_all(reply.data(), reply.size());
}

// Sends a bare reply with the faults that fit a bare record (no frame to
// break). False when the connection must end.
bool send_bare_reply(Conn& conn, std::vector<uint8_t> reply, const CommandKnob& k) {
  if (k.silent) {
    conn.stall();
    return false;
  }
  if (k.delay_ms > 0 && !conn.pause(k.delay_ms)) return false;
  if (k.status >= 0) put_be16(reply.data(), kNsStatus, uint16_t(k.status));
  if (k.unsupported) ns_mark_unsupported(reply);
  if (k.error_code > 0) {
    reply[11] = kErrorFlag;
    put_be16(reply.data(), 14, uint16_t(k.error_code));
  }
  if (k.close_after >= 0) {
    conn.write_all(reply.data(), std::min(reply.size(), size_t(k.close_after)));
    return false;
  }
  if (k.trickle_ms > 0) return conn.write_trickle(reply.data(), reply.size(), k.trickle_ms);
  return conn.write_all(reply.data(), reply.size());
}

}  // namespace

void serve_name_server(Conn& conn) {
  ClusterPeer::Impl& peer = *conn.peer();
  bool authenticated = false;
  Held held;
  std::vector<uint8_t> req;  // each framed request in turn, in one allocation
  for (;;) {
    uint8_t head[kHeaderSize];
    if (!conn.read_exact(head, sizeof head)) return;
    if (is_framed(head)) {
      FrameHeader h = decode_header(head);
      if (h.length < kHeaderSize || h.length > kMaxRequest) {
        peer.journal.add(conn.id(), Channel::NameServer, -1, "bad length");
        return;
      }
      req.assign(std::max<size_t>(h.length, kNsRecordSize), 0);
      std::copy(head, head + kHeaderSize, req.begin());
      if (!conn.read_exact(req.data() + kHeaderSize, h.length - kHeaderSize, 10000)) return;
      int command = h.length >= kNsCommand + 2 ? get_be16(req.data(), kNsCommand) : -1;
      if (!conn.wait_thawed()) return;
      const ClusterPeer::Impl::RequestKnobs knobs = peer.request_knobs(command);
      if (knobs.auth_required && !authenticated) {
        // Refused with an error reply (code 13, permission denied), then closed.
        peer.journal.add(conn.id(), Channel::NameServer, command, "unauthenticated");
        std::vector<uint8_t> reply = framed_reply(req);
        reply[11] = kErrorFlag;
        put_be16(reply.data(), 14, kNotAuthenticated);
        conn.write_all(reply.data(), reply.size());
        return;
      }
      // What tests ask of a client's requests: one entry per request, under
      // the journal's own lock.
      peer.journal.add(conn.id(), Channel::NameServer, command,
                       get_text(req.data(), kNsName, 256));
      if (!send_reply(conn, ns_answer_framed(peer, conn.id(), command, req), knobs.reply, &held))
        return;
    } else if (is_bare(head)) {
      uint8_t rec[kNsRecordSize];
      std::copy(head, head + kHeaderSize, rec);
      if (!conn.read_exact(rec + kHeaderSize, kNsRecordSize - kHeaderSize, 10000)) return;
      int command = get_be16(rec, kNsCommand);
      if (!conn.wait_thawed()) return;
      peer.journal.add(conn.id(), Channel::NameServerBare, command, get_text(rec, kNsName, 256));
      if (command == kCmdAuthQuery) {
        if (!serve_auth_query(conn, rec, &authenticated)) return;
        continue;
      }
      const ClusterPeer::Impl::RequestKnobs knobs = peer.request_knobs(command);
      if (knobs.auth_required && !authenticated) {
        // As for framed messages: refused with code 13, then closed.
        std::vector<uint8_t> reply(kNsRecordSize, 0);
        put_be16(reply.data(), kNsCommand, uint16_t(command));
        reply[11] = kErrorFlag;
        put_be16(reply.data(), 14, kNotAuthenticated);
        conn.write_all(reply.data(), reply.size());
        return;
      }
      if (!ns_is_activate(command)) {
        std::vector<uint8_t> reply(kNsRecordSize, 0);
        put_be16(reply.data(), kNsCommand, uint16_t(command));
        ns_mark_unsupported(reply);
        if (!conn.write_all(reply.data(), reply.size())) return;
        continue;
      }
      if (!send_bare_reply(conn, ns_answer_activate(peer, conn.id(), command, rec),
                           knobs.reply))
        return;
    } else {
      peer.journal.add(conn.id(), Channel::NameServer, -1, "protocol error");
      return;
    }
  }
}

}  // namespace xrpeer

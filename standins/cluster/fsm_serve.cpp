// The stand-in FSM's message loop and request handlers; see fsm.h.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "standins/cluster/fsm_impl.h"
#include "standins/cluster/fsm_wire.h"
#include "standins/cluster/wire.h"

namespace xrpeer {

namespace {

using namespace fsmwire;
using wire::get_be16;
using wire::get_be32;
using wire::get_be64;
using wire::put_be32;

// Reply code for a malformed request or an out-of-range argument.
constexpr uint16_t kErrInvalid = 22;

// One reply under construction: the whole message, header included.
struct Reply {
  // Zero-initialised, so body bytes a handler does not write go out as zero.
  uint8_t msg[kMaxMessage] = {};
  size_t body = 0;     // body length
  uint16_t error = 0;  // non-zero: error reply with this code
  // Start of the body, just after the kBody-byte header.
  uint8_t* p() { return msg + kBody; }
};

// Replies of twice-knobbed requests not yet sent on a connection.
using Held = std::deque<std::vector<uint8_t>>;

// Sends the reply with the request's knob applied. False: close the
// connection.
bool send_reply(FsmConn& conn, const FsmRequestKnob& knob, uint8_t msg_class, uint8_t code,
                Reply& r, Held* held) {
  // Knobs apply in this order: delay, silent, error choice, then the byte-level faults.
  // close-after and trickle write directly, so they bypass the held queue used by twice.
  if (knob.delay_ms > 0 && !conn.pause(knob.delay_ms)) return false;
  if (knob.silent) {
    conn.stall();
    return false;
  }
  // unsupported beats error_code, which beats the handler's own error; any error reply carries no
  // body.
  uint16_t error = knob.unsupported  ? kErrUnsupported
                   : knob.error_code ? uint16_t(knob.error_code)
                                     : r.error;
  size_t length = error ? kBody : kBody + r.body;
  wire::encode_reply_header(r.msg, uint32_t(length), msg_class, code, error ? wire::kErrorFlag : 0,
                            error);
  // Overwrites the first header word after the header has been encoded.
  if (knob.wrong_magic) put_be32(r.msg, 0, 0xC0C1C2C4);
  std::vector<uint8_t> big;
  const uint8_t* out = r.msg;
  if (knob.oversize) {
    // Announce the oversize length; send at most 64 KiB of it, so that a
    // client that drops the connection is not needed for the send to end.
    put_be32(r.msg, 4, uint32_t(wire::kFrameMark) << 24 | (knob.oversize & wire::kMaxFrame));
    // Bytes past the real message stay zero. With oversize 100, the client reads the message
    // followed by zeros up to 100 bytes; an oversize shorter than the message cuts the message
    // short.
    big.assign(std::min<size_t>(knob.oversize, 65536), 0);
    std::memcpy(big.data(), r.msg, std::min(big.size(), length));
    out = big.data();
    length = big.size();
  }
  if (knob.close_after >= 0) {
    // Writes at most close_after bytes, then closes whatever the write returned; close-after 0
    // writes nothing.
    conn.write_all(out, std::min(length, size_t(knob.close_after)));
    return false;
  }
  if (knob.trickle_ms > 0) {
    for (size_t i = 0; i < length; ++i) {
      if (!conn.write_all(out + i, 1)) return false;
      // There is no pause after the last byte.
      if (i + 1 < length && !conn.pause(knob.trickle_ms)) return false;
    }
    return true;
  }
  if (knob.twice) {
    // The reply and its copy join the held ones; the first held goes out,
    // with all the others behind it when it ends a table (unless paced).
    held->emplace_back(out, out + length);
    held->emplace_back(out, out + length);
    std::vector<uint8_t> first = std::move(held->front());
    held->pop_front();
    // Header byte 11 is read as the error flag and bytes 14..15 as the error code.
    if (!knob.twice_paced && first.size() >= kBody && first[11] == wire::kErrorFlag &&
        get_be16(first.data(), 14) == kErrEndOfTable) {
      for (const auto& rest : *held) first.insert(first.end(), rest.begin(), rest.end());
      held->clear();
    }
    return conn.write_all(first.data(), first.size());
  }
  if (!held->empty()) {
    // Copies still held go out first, one message a request, as a relay
    // that lags one message behind sends them.
    held->emplace_back(out, out + length);
    // Later requests without the twice knob keep draining the queue, one message each, until it is
    // empty.
    std::vector<uint8_t> first = std::move(held->front());
    held->pop_front();
    return conn.write_all(first.data(), first.size());
  }
  return conn.write_all(out, length);
}

// The client table: rows by ordinal; rows below the end that are not listed
// are not in use.
std::map<int, FsmClientData> client_rows(const FsmData& d) {
  // A row with a negative row follows the previous one, so rows -1, 5, -1 land on ordinals 0, 5
  // and 6. A later row with the same ordinal replaces the earlier one.
  std::map<int, FsmClientData> rows;
  int next = 0;
  for (const auto& c : d.clients) {
    int row = c.row >= 0 ? c.row : next;
    rows[row] = c;
    next = row + 1;
  }
  return rows;
}

// The client row of an ordinal; false at the end of the table.
bool client_row(const FsmData& d, uint32_t ordinal, FsmClientData* out) {
  // Endless mode cycles through the listed clients by ordinal, or makes a bare row whose id is the
  // ordinal when none are listed. It always sets the in-use bit, so the table never ends.
  if (d.who_endless) {
    if (d.clients.empty()) {
      *out = FsmClientData{};
      out->id = ordinal;
    } else {
      *out = d.clients[ordinal % d.clients.size()];
    }
    out->flags |= 0x1;
    return true;
  }
  // The table is rebuilt on each call. Its end is one past the highest ordinal.
  auto rows = client_rows(d);
  if (rows.empty() || ordinal > uint32_t(rows.rbegin()->first)) return false;
  auto it = rows.find(int(ordinal));
  if (it == rows.end()) {
    *out = FsmClientData{};
    out->flags = 0;
    out->type = 0;
    out->cpus = 0;
  } else {
    *out = it->second;
  }
  return true;
}

// Journal key: the file-system name followed by the given words in decimal, e.g. "fs 3 1".
std::string args(const std::string& fs, std::initializer_list<uint64_t> words) {
  std::string key = fs;
  for (uint64_t w : words) key += " " + std::to_string(w);
  return key;
}

class Session {
 public:
  // m_ is the server state behind conn; one Session serves one connection.
  explicit Session(FsmConn& conn) : conn_(conn), m_(*conn.server()) {}
  void run();

 private:
  bool handle(const uint8_t* req, uint8_t code, Reply& r);
  void note(int command, const std::string& key) {
    // Records each request in the server's journal under this connection's id and the FSM channel.
    m_.journal->add(conn_.id(), kFsmChannel, command, key);
  }

  FsmConn& conn_;
  FsmServer::Impl& m_;
};

void Session::run() {
  uint8_t req[kMaxMessage];
  // Until the first connect or class-2 message, only connect or the tap request is accepted.
  bool first = true;
  Held held;
  for (;;) {
    if (!conn_.read_exact(req, kBody)) return;
    wire::FrameHeader h = wire::decode_header(req);
    // Any framing error is journaled and closes the connection without a reply.
    if (!wire::is_framed(req) || h.length < kBody || h.length > kMaxMessage) {
      note(kFsmBadMessageKey, m_.fs_name + " frame");
      return;
    }
    if (!conn_.read_exact(req + kBody, h.length - kBody)) return;
    // Fields past a short request read as zero.
    std::memset(req + h.length, 0, kMaxMessage - h.length);
    // A false return closes the connection before any reply.
    if (!conn_.wait_thawed()) return;
    auto r = std::make_unique<Reply>();
    if (h.msg_class == 0 && h.code == 1) {
      uint32_t version = get_be32(req, kConnectVersion);
      note(kFsmConnectKey, args(m_.fs_name, {version}));
      // A wrong length or version still gets a reply, carrying kErrInvalid; the connection then
      // closes.
      if (h.length != kConnectSize || version != kConnectVersionValue) r->error = kErrInvalid;
      if (!send_reply(conn_, m_.knob(kFsmConnectKey), 0, 1, *r, &held) || r->error) return;
      first = false;
      continue;
    }
    if (h.msg_class != 2 || (first && h.code != kReqTap)) {
      note(kFsmBadMessageKey, args(m_.fs_name, {h.msg_class, h.code}));
      return;
    }
    first = false;
    // The knob is read before the handler runs.
    const FsmRequestKnob knob = m_.knob(h.code);
    // A request the handler does not know, or one that its capability bit turns off, goes out as
    // an unsupported error.
    if (!handle(req + kBody, h.code, *r)) r->error = kErrUnsupported;
    if (!send_reply(conn_, knob, 2, h.code, *r, &held)) return;
  }
}

// Fills the reply of one class-2 request; false for a request this FSM does
// not know.
bool Session::handle(const uint8_t* q, uint8_t code, Reply& r) {
  const std::string& fs = m_.fs_name;
  // The first three body words; the zeroed tail makes them zero when the body is shorter.
  uint32_t w0 = get_be32(q, 0), w4 = get_be32(q, 4), w8 = get_be32(q, 8);
  // The lock is held for the whole request, because handlers both read and change the shared data.
  std::unique_lock<std::mutex> lock(m_.mu);
  FsmData& d = m_.data;
  auto sg_at = [&](uint32_t index) -> FsmStripeGroupData* {
    return index < d.sgs.size() ? &d.sgs[index] : nullptr;
  };
  switch (code) {
    case kReqTap:
      note(code, fs);
      put_be32(r.p(), 0, d.capabilities);
      r.body = 8;
      return true;
    case kReqStat: {
      note(code, fs);
      uint16_t flags = d.stat.flags;
      // With old_sg_stat, the stat reply clears the bit saying the newer stripe-group request is
      // served.
      if (d.old_sg_stat) flags &= uint16_t(~kFsmStatServesSg18);
      auto count = [](int given, size_t rows) {
        // A negative stat count reports the number of rows instead.
        return uint16_t(given >= 0 ? size_t(given) : rows);
      };
      r.body = encode_stat(r.p(), d.stat, flags, count(d.stat.clients, d.clients.size()),
                           count(d.stat.sg_count, d.sgs.size()),
                           count(d.stat.disk_count, d.disks.size()));
      return true;
    }
    case kReqSgStat:
    case kReqSgStatOld: {
      note(code, args(fs, {w0}));
      // With old_sg_stat, the newer request is answered as unsupported.
      if (code == kReqSgStat && d.old_sg_stat) return false;
      const FsmStripeGroupData* sg = sg_at(w0);
      if (!sg) return r.error = kErrEndOfTable, true;
      r.body = encode_sg_stat(r.p(), *sg, code == kReqSgStat);
      return true;
    }
    case kReqAffinities: {
      note(code, args(fs, {w0}));
      const FsmStripeGroupData* sg = sg_at(w0);
      if (!sg) return r.error = kErrEndOfTable, true;
      r.body = encode_affinities(r.p(), *sg);
      return true;
    }
    case kReqSgUpDown: {
      uint16_t method = get_be16(q, 12);
      note(code, args(fs, {w0, w4, w8, method}));
      FsmStripeGroupData* sg = sg_at(w0);
      if (!sg) return r.error = kErrEndOfTable, true;
      if (w4 != 1 && w4 != 2) return r.error = kErrInvalid, true;
      // w4 1 sets the group up and 2 sets it down; the other status bits stay. For example, status
      // 0x5 (up, metadata) brought down becomes 0x6. The reply has no body.
      sg->status = (sg->status & ~uint32_t{0x3}) | (w4 == 1 ? 0x1u : 0x2u);
      sg->flags = w8;
      sg->method = method;
      return true;
    }
    case kReqDebug: {
      note(code, args(fs, {w0, w4}));
      if (w0 > 1) return r.error = kErrInvalid, true;
      if (w0 == 1) d.debug_mask = w4;
      // w0 0 reads and 1 sets. echo changes only the answer to a set: with echo 7, setting 3
      // stores 3 and answers 7, and a later read answers 3.
      uint32_t mask = w0 == 1 && d.debug_echo >= 0 ? uint32_t(d.debug_echo) : d.debug_mask;
      r.body = encode_word_text(r.p(), mask, 8, d.debug_text);
      return true;
    }
    case kReqQos: {
      note(code, args(fs, {w0}));
      const FsmStripeGroupData* sg = sg_at(w0);
      if (!sg) return r.error = kErrEndOfTable, true;
      r.body = encode_qos(r.p(), *sg);
      return true;
    }
    case kReqQuotasState:
      note(code, args(fs, {w0, w4}));
      if (w0 > 1) return r.error = kErrInvalid, true;
      // Any nonzero w4 turns quotas on.
      if (w0 == 1) d.quotas_on = w4 != 0;
      r.body = encode_word_text(r.p(), d.quotas_on ? 1 : 0, 8, d.quotas_text);
      return true;
    case kReqQuota: {
      QuotaRequest qr = decode_quota_request(q);
      note(code, fs + " " + std::to_string(qr.op) + " " + qr.name);
      if (qr.op > 5) return r.error = kErrInvalid, true;
      // Bit 0 of op picks group over user. Ops 4 and 5 walk the names, 2 and 3 set limits, and 0
      // and 1 read one record.
      bool group = qr.op & 1;
      if (qr.op >= 4) {
        // The first name of the kind sorting after the one given.
        const FsmQuotaData* best = nullptr;
        // Names compare as std::string, byte by byte, and an empty name starts from the smallest.
        // With "alice" and "bob" on file, "alice" yields "bob" and "bob" yields no record.
        for (const auto& e : d.quotas)
          if (e.group == group && (qr.name.empty() || e.name > qr.name) &&
              (!best || e.name < best->name))
            best = &e;
        r.body = best ? encode_quota(r.p(), best, best->error_word, best->name)
                      : encode_quota(r.p(), nullptr, 0, "");
        return true;
      }
      auto it = std::find_if(d.quotas.begin(), d.quotas.end(), [&](const FsmQuotaData& e) {
        return e.group == group && e.name == qr.name;
      });
      // A set creates a missing record and clears its error word, so the reply below reports
      // success for it.
      if (qr.op >= 2) {
        if (it == d.quotas.end()) {
          FsmQuotaData fresh;
          fresh.group = group;
          fresh.name = qr.name;
          d.quotas.push_back(fresh);
          it = d.quotas.end() - 1;
        }
        it->hard = qr.hard;
        it->soft = qr.soft;
        it->time_limit = qr.time_limit;
        it->error_word = 0;
      }
      if (it == d.quotas.end()) {
        FsmQuotaData none;
        // A read of an unknown name answers a blank record with kErrInvalid in its error word and
        // the name that was asked for.
        r.body = encode_quota(r.p(), &none, kErrInvalid, qr.name);
      } else {
        r.body = encode_quota(r.p(), &*it, it->error_word, it->name);
      }
      return true;
    }
    case kReqBrls:
      note(code, args(fs, {w0, w4}));
      // w0 1 sets the state; any other w0 only reads it.
      if (w0 == 1) d.brls_state = w4;
      put_be32(r.p(), 0, d.brls_state);
      r.body = 4;
      return true;
    case kReqDisk:
      note(code, args(fs, {w0}));
      if (w0 >= d.disks.size()) return r.error = kErrEndOfTable, true;
      r.body = encode_disk(r.p(), d.disks[w0]);
      return true;
    case kReqWho:
    case kReqWhoV1: {
      note(code, args(fs, {w0}));
      // The newer who request depends on the capability word; the older one is always served.
      if (code == kReqWho && !(d.capabilities & kFsmCapWhoV2)) return false;
      FsmClientData c;
      if (!client_row(d, w0, &c)) return r.error = kErrEndOfTable, true;
      r.body = code == kReqWho ? encode_who(r.p(), c) : encode_who_v1(r.p(), c);
      return true;
    }
    case kReqProxyServers: {
      note(code, args(fs, {w0, w4}));
      if (!(d.capabilities & kFsmCapProxyList)) return false;
      uint32_t cursor = w0;
      // A continuing walk (cursor not 0) with a stale generation gets a reply with no row, next
      // cursor 0 and the current generation.
      if (cursor != 0 && w4 != d.proxy_generation) {
        r.body = encode_proxy(r.p(), nullptr, 0, d.proxy_generation);
        return true;
      }
      // Example with change-after 1: cursor 0 returns row 0 and next cursor 1. Cursor 1 then bumps
      // the generation and gets no row. The next walk from cursor 0 sees no further change.
      if (d.proxy_change_after >= 0 && cursor >= uint32_t(d.proxy_change_after) && cursor != 0) {
        // The list changes once, here.
        ++d.proxy_generation;
        d.proxy_change_after = -1;
        r.body = encode_proxy(r.p(), nullptr, 0, d.proxy_generation);
        return true;
      }
      if (d.proxy_endless) {
        FsmProxyServerData p;
        if (!d.proxies.empty()) p = d.proxies[cursor % d.proxies.size()];
        // The cursor goes big-endian into bytes 12..15 of the id, so endless rows differ from one
        // another even when they repeat a listed proxy.
        put_be32(p.id.data(), 12, cursor);
        p.addr[15] |= 1;  // never the zero address
        r.body = encode_proxy(r.p(), &p, cursor + 1, d.proxy_generation);
        return true;
      }
      if (cursor >= d.proxies.size()) return r.error = kErrEndOfTable, true;
      // The next cursor is cursor + 1; end of table comes only when the cursor passes the last
      // listed proxy.
      r.body = encode_proxy(r.p(), &d.proxies[cursor], cursor + 1, d.proxy_generation);
      return true;
    }
    case kReqIoTest:
      note(code, args(fs, {w0, w4}));
      // Empty body; without the capability bit the request is unsupported.
      return (d.capabilities & kFsmCapIoTest) != 0;
    case kReqAdmin14:
      note(code, args(fs, {w0}));
      r.body = encode_word_text(r.p(), d.admin14_value, 8, d.admin_text);
      // Written after encode_word_text returns, so the word at offset 4 holds admin14_code
      // whatever that call left there.
      put_be32(r.p(), 4, d.admin14_code);
      return true;
    case kReqAdmin9:
      note(code, args(fs, {w0, w4}));
      r.body = encode_word_text(r.p(), d.admin9_second, 8, d.admin_text);
      // As above, admin9_first is written after encode_word_text returns.
      put_be32(r.p(), 4, d.admin9_first);
      return true;
    case kReqAdmin16:
      note(code, fs);
      // The text field's length is the text's size capped at 255, plus one byte.
      r.body = put_text(r.p(), 0, d.admin_text, std::min<size_t>(d.admin_text.size(), 255) + 1);
      return true;
    case kReqAdmin19:
      note(code, fs);
      put_be32(r.p(), 0, d.admin19_value);
      r.body = 4;
      return true;
    case kReqAdmin21:
      note(code, args(fs, {w0}));
      r.body = put_text(r.p(), 0, d.admin_text, std::min<size_t>(d.admin_text.size(), 255) + 1);
      return true;
    case kReqAdmin26:
      note(code, fs);
      for (int i = 0; i < 5; ++i) put_be32(r.p(), 4 * size_t(i), d.admin26[i]);
      r.body = 20;
      return true;
    case kReqAdmin23:
    case kReqAdmin28:
      note(code, fs);
      // Both answer with an empty body.
      return true;
    default:
      // Unknown codes are journaled too, then answered as unsupported by the caller.
      note(code, fs);
      return false;
  }
}

}  // namespace

// The Session returns when a read fails, a frame is bad, or a reply's knob or error closes the
// connection.
void serve_fsm(FsmConn& conn) { Session(conn).run(); }

}  // namespace xrpeer

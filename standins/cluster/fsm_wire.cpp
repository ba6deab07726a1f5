// Stand-in FSM codecs; see fsm_wire.h.
#include "standins/cluster/fsm_wire.h"

#include <cstring>

#include "standins/cluster/wire.h"

namespace xrpeer::fsmwire {

using wire::get_be32;
using wire::get_be64;
using wire::put_be16;
using wire::put_be32;
using wire::put_be64;

// Zeroes max bytes and copies at most max - 1, so a terminator always remains. With max 256, a
// 300-character text keeps 255 characters, and a 10-character text leaves bytes 10 to 255 zero.
size_t put_text(uint8_t* body, size_t off, const std::string& text, size_t max) {
  std::memset(body + off, 0, max);
  size_t n = text.size() < max ? text.size() : max - 1;
  std::memcpy(body + off, text.data(), n);
  return off + max;
}

// strnlen stops at max, so a field with no NUL yields exactly max characters.
std::string get_text(const uint8_t* body, size_t off, size_t max) {
  const char* p = reinterpret_cast<const char*>(body + off);
  return std::string(p, strnlen(p, max));
}

// Four u16 counts fill 0–7, the block size 8–11, four halves 12–19 and msg_buffer 20–23. Six u64
// values then fill 24–71, giving the 72-byte body.
size_t encode_stat(uint8_t* body, const FsmStatData& s, uint16_t flags, uint16_t clients,
                   uint16_t sgs, uint16_t disks) {
  std::memset(body, 0, kStatBody);
  put_be16(body, 0, flags);
  put_be16(body, 2, clients);
  put_be16(body, 4, sgs);
  put_be16(body, 6, disks);
  put_be32(body, 8, s.block_size);
  for (int i = 0; i < 4; ++i) put_be16(body, 12 + 2 * size_t(i), s.half[i]);
  put_be32(body, 20, s.msg_buffer);
  put_be64(body, 24, s.value24);
  put_be64(body, 32, s.value32);
  put_be64(body, 40, s.value40);
  put_be64(body, 48, s.value48);
  put_be64(body, 56, s.total);
  put_be64(body, 64, s.free);
  return kStatBody;
}

// The newer layout adds third at 16 and shifts every later field by 8. Its name starts at 88 and
// ends at 344; the older name starts at 80 and ends at 336, matching the two body sizes. Gaps such
// as 60–63 in the newer layout stay zero from the memset.
size_t encode_sg_stat(uint8_t* body, const FsmStripeGroupData& sg, bool newer) {
  std::memset(body, 0, newer ? kSgStatBody : kSgStatOldBody);
  uint32_t keys = uint32_t(sg.keys.size());
  put_be32(body, 0, sg.status);
  put_be32(body, 4, sg.word4);
  put_be64(body, 8, sg.total);
  if (newer) {
    put_be64(body, 16, sg.third);
    put_be64(body, 24, sg.free);
    put_be64(body, 32, sg.affinity);
    put_be64(body, 40, sg.value40);
    put_be64(body, 48, sg.value48);
    put_be32(body, 56, sg.stripe_depth);
    put_be32(body, 64, sg.flags);
    put_be16(body, 68, sg.method);
    put_be32(body, 72, sg.breadth);
    put_be32(body, 76, keys);
    put_be32(body, 80, sg.word80);
    return put_text(body, 88, sg.name, 256);
  }
  put_be64(body, 16, sg.free);
  put_be64(body, 24, sg.affinity);
  put_be64(body, 32, sg.value40);
  put_be64(body, 40, sg.value48);
  put_be32(body, 48, sg.stripe_depth);
  put_be32(body, 56, sg.flags);
  put_be16(body, 60, sg.method);
  put_be32(body, 64, sg.breadth);
  put_be32(body, 68, keys);
  put_be32(body, 72, sg.word80);
  return put_text(body, 80, sg.name, 256);
}

// The count is capped at kAffinityMaxKeys, (4072 − 8) / 8 = 508. Only the 8-byte head is zeroed,
// because the keys overwrite what follows. For example, three keys give 8 + 24 = 32 bytes.
size_t encode_affinities(uint8_t* body, const FsmStripeGroupData& sg) {
  size_t n = sg.keys.size() < kAffinityMaxKeys ? sg.keys.size() : kAffinityMaxKeys;
  std::memset(body, 0, kAffinityKeysAt);
  put_be32(body, 0, uint32_t(n));
  for (size_t i = 0; i < n; ++i) std::memcpy(body + kAffinityKeysAt + 8 * i, sg.keys[i].data(), 8);
  return kAffinityKeysAt + 8 * n;
}

// There is no memset because the 11 words cover all 44 bytes.
size_t encode_qos(uint8_t* body, const FsmStripeGroupData& sg) {
  for (int i = 0; i < 11; ++i) put_be32(body, 4 * size_t(i), sg.qos[i]);
  return kQosBody;
}

// The four words fill 16–31, and three 256-byte texts at 32, 288 and 544 end exactly at 800.
size_t encode_disk(uint8_t* body, const FsmDiskData& d) {
  std::memset(body, 0, kDiskBody);
  put_be64(body, 0, d.value0);
  put_be64(body, 8, d.value8);
  for (int i = 0; i < 4; ++i) put_be32(body, 16 + 4 * size_t(i), d.word[i]);
  put_text(body, 32, d.text[0], 256);
  put_text(body, 288, d.text[1], 256);
  put_text(body, 544, d.text[2], 256);
  return kDiskBody;
}

size_t encode_quota(uint8_t* body, const FsmQuotaData* q, uint32_t error_word,
                    const std::string& name) {
  std::memset(body, 0, kQuotaBody);
  if (!q) return kQuotaBody;  // status 0: no record
  put_be32(body, 0, 1);
  put_be32(body, 4, q->time_limit);
  put_be64(body, 8, q->hard);
  put_be64(body, 16, q->soft);
  put_be64(body, 24, q->in_use);
  put_be32(body, 32, error_word);
  put_be32(body, 36, q->word36);
  put_text(body, 40, name, 256);
  return kQuotaBody;
}

namespace {

// The first 32 bytes, alike in both client row layouts.
void put_client_head(uint8_t* body, const FsmClientData& c) {
  put_be32(body, 0, c.word0);
  put_be32(body, 4, c.flags);
  put_be32(body, 8, c.type);
  put_be32(body, 12, c.cpus);
  put_be32(body, 16, c.word16);
  put_be32(body, 20, c.uptime);
  put_be64(body, 24, c.id);
}

}  // namespace

// The build text spans 96–1119, so the reconnect fields at 1120 and 1128 end the 1132-byte body.
size_t encode_who(uint8_t* body, const FsmClientData& c) {
  std::memset(body, 0, kWhoBody);
  put_client_head(body, c);
  std::memcpy(body + 32, c.local.data(), 16);
  std::memcpy(body + 48, c.remote.data(), 16);
  std::memcpy(body + 64, c.ident.data(), 16);
  put_be32(body, 80, c.rate);
  put_be32(body, 84, c.word84);
  put_be64(body, 88, c.last_test);
  put_text(body, 96, c.build, 1024);
  put_be64(body, 1120, c.reconnect_time);
  put_be32(body, 1128, c.reconnect_count);
  return kWhoBody;
}

// Any other remote address leaves bytes 32–35 zero.
size_t encode_who_v1(uint8_t* body, const FsmClientData& c) {
  std::memset(body, 0, kWhoV1Body);
  put_client_head(body, c);
  // The older row carries an IPv4 address only: the remote address when it is
  // IPv4-mapped, in network order as it stands.
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(c.remote.data(), kMapped, 12) == 0)
    std::memcpy(body + 32, c.remote.data() + 12, 4);
  return kWhoV1Body;
}

// The cursor and generation are written even in the null row; the ten words fill 40–79.
size_t encode_proxy(uint8_t* body, const FsmProxyServerData* p, uint32_t next_cursor,
                    uint32_t generation) {
  std::memset(body, 0, kProxyBody);
  put_be32(body, 0, next_cursor);
  put_be32(body, 4, generation);
  if (!p) return kProxyBody;
  std::memcpy(body + 8, p->id.data(), 16);
  std::memcpy(body + 24, p->addr.data(), 16);
  for (int i = 0; i < 10; ++i) put_be32(body, 40 + 4 * size_t(i), p->value[i]);
  return kProxyBody;
}

// Only bytes up to text_at are zeroed ahead of time, and put_text zeroes its own n + 1 bytes. The
// reply length follows the text: "abc" at 8 returns 12, and texts longer than 255 characters stop
// at 264.
size_t encode_word_text(uint8_t* body, uint32_t word, size_t text_at, const std::string& text) {
  std::memset(body, 0, text_at);
  put_be32(body, 0, word);
  size_t n = text.size() < 255 ? text.size() : 255;
  return put_text(body, text_at, text, n + 1);
}

// The 256-byte name at 24 ends at 280, which is kQuotaRequestBody.
QuotaRequest decode_quota_request(const uint8_t* body) {
  QuotaRequest r;
  r.op = get_be32(body, 0);
  r.time_limit = get_be32(body, 4);
  r.hard = get_be64(body, 8);
  r.soft = get_be64(body, 16);
  r.name = get_text(body, 24, 256);
  return r;
}

}  // namespace xrpeer::fsmwire

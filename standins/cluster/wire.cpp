// Stand-in codecs; see wire.h.
#include "standins/cluster/wire.h"

#include <cstring>

namespace xrpeer::wire {

FrameHeader decode_header(const uint8_t* b) {
  FrameHeader h;
  h.magic = get_be32(b, 0);
  h.mark = b[4];
  h.length = get_be32(b, 4) & kMaxFrame;
  h.msg_class = b[8];
  h.code = b[9];
  h.error_flag = b[11];
  h.subcode = get_be16(b, 12);
  h.error_code = get_be16(b, 14);
  h.sequence = get_le32(b, 16);
  return h;
}

bool is_framed(const uint8_t* b) { return get_be32(b, 0) == kFrameMagic && b[4] == kFrameMark; }

void encode_header(uint8_t* b, const FrameHeader& h) {
  put_be32(b, 0, h.magic);
  // For mark 0xC4 and length 1024 the word is 0xC4000400; a length above kMaxFrame loses its high
  // bits rather than spilling into the mark.
  put_be32(b, 4, uint32_t(h.mark) << 24 | (h.length & kMaxFrame));
  b[8] = h.msg_class;
  b[9] = h.code;
  // Byte 10 and the last word are always written as zero, so a reused buffer keeps no old bytes
  // there.
  b[10] = 0;
  b[11] = h.error_flag;
  put_be16(b, 12, h.subcode);
  put_be16(b, 14, h.error_code);
  put_le32(b, 16, h.sequence);
  put_be32(b, 20, 0);
}

// subcode and sequence stay at the FrameHeader defaults of zero.
void encode_reply_header(uint8_t* b, uint32_t length, uint8_t msg_class, uint8_t code,
                         uint8_t error_flag, uint16_t error_code) {
  FrameHeader h;
  h.magic = kFrameMagic;
  h.mark = kFrameMark;
  h.length = length;
  h.msg_class = msg_class;
  h.code = code;
  h.error_flag = error_flag;
  h.error_code = error_code;
  encode_header(b, h);
}

// A framed message starts with the nonzero magic, so is_bare and is_framed never both hold.
bool is_bare(const uint8_t* b) { return get_be32(b, 0) == 0; }

// The caller must have max readable bytes from off; with no NUL among them, all max bytes are
// taken.
std::string get_text(const uint8_t* b, size_t off, size_t max) {
  const char* p = reinterpret_cast<const char*>(b + off);
  return std::string(p, strnlen(p, max));
}

PmapRecord decode_pmap(const uint8_t* b) {
  PmapRecord r;
  for (int i = 0; i < 8; ++i) r.word[i] = get_be32(b, 4 * size_t(i));
  return r;
}

void encode_pmap(uint8_t* b, const PmapRecord& r) {
  for (int i = 0; i < 8; ++i) put_be32(b, 4 * size_t(i), r.word[i]);
}

// Reads offsets 0, 4, 8, 16..31 and 32 of the 40-byte record, the same layout encode_challenge
// writes.
Challenge decode_challenge(const uint8_t* b) {
  Challenge c;
  c.version = get_be32(b, 0);
  c.unused = get_be32(b, 4);
  c.nonce = get_be64(b, 8);
  for (int i = 0; i < 4; ++i) c.answer[i] = get_be32(b, 16 + 4 * size_t(i));
  c.answered = get_be64(b, 32);
  return c;
}

void encode_challenge(uint8_t* b, const Challenge& c) {
  put_be32(b, 0, c.version);
  put_be32(b, 4, c.unused);
  put_be64(b, 8, c.nonce);
  for (int i = 0; i < 4; ++i) put_be32(b, 16 + 4 * size_t(i), c.answer[i]);
  put_be64(b, 32, c.answered);
}

}  // namespace xrpeer::wire

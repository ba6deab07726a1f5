// The stand-in peer's own codecs for the cluster protocol's records.
//
// Written apart from the client library's codecs on purpose, so that a layout
// mistake on one side shows up as a failed exchange instead of cancelling
// itself out. Every field is read and written at an explicit offset; all
// multi-byte fields are big-endian except the frame header's sequence number,
// which is in the sender's (little-endian) order.
// Pure functions over caller-owned buffers; no state, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xrpeer::wire {

// ---- byte order ----
inline uint16_t get_be16(const uint8_t* b, size_t off) {
  return uint16_t(uint16_t(b[off]) << 8 | b[off + 1]);
}
inline uint32_t get_be32(const uint8_t* b, size_t off) {
  return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 |
         uint32_t(b[off + 3]);
}
inline uint64_t get_be64(const uint8_t* b, size_t off) {
  return uint64_t(get_be32(b, off)) << 32 | get_be32(b, off + 4);
}
inline uint32_t get_le32(const uint8_t* b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 |
         uint32_t(b[off + 3]) << 24;
}
inline void put_be16(uint8_t* b, size_t off, uint16_t v) {
  b[off] = uint8_t(v >> 8);
  b[off + 1] = uint8_t(v);
}
inline void put_be32(uint8_t* b, size_t off, uint32_t v) {
  b[off] = uint8_t(v >> 24);
  b[off + 1] = uint8_t(v >> 16);
  b[off + 2] = uint8_t(v >> 8);
  b[off + 3] = uint8_t(v);
}
inline void put_be64(uint8_t* b, size_t off, uint64_t v) {
  put_be32(b, off, uint32_t(v >> 32));
  put_be32(b, off + 4, uint32_t(v));
}
inline void put_le32(uint8_t* b, size_t off, uint32_t v) {
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
  b[off + 2] = uint8_t(v >> 16);
  b[off + 3] = uint8_t(v >> 24);
}

// ---- frame header (24 bytes) ----
constexpr uint32_t kFrameMagic = 0xC0C1C2C3;
constexpr uint8_t kFrameMark = 0xC4;  // byte 4: high byte of the frame word
constexpr size_t kHeaderSize = 24;
constexpr uint32_t kMaxFrame = 0x00FFFFFF;
constexpr uint8_t kErrorFlag = 0xFF;
constexpr uint16_t kUnsupported = 1;  // error code of "unsupported message"

struct FrameHeader {
  uint32_t magic = 0;
  uint8_t mark = 0;
  uint32_t length = 0;  // total message length, header included
  uint8_t msg_class = 0;
  uint8_t code = 0;
  uint8_t error_flag = 0;
  uint16_t subcode = 0;
  uint16_t error_code = 0;
  uint32_t sequence = 0;
};

FrameHeader decode_header(const uint8_t* b);
// True when b starts with the magic word and the frame mark.
bool is_framed(const uint8_t* b);
void encode_header(uint8_t* b, const FrameHeader& h);
// A reply header: magic, frame word with length, class and code as given,
// error flag and code.
void encode_reply_header(uint8_t* b, uint32_t length, uint8_t msg_class, uint8_t code,
                         uint8_t error_flag, uint16_t error_code);

// ---- name-server record (1024 bytes) ----
constexpr size_t kNsRecordSize = 1024;
constexpr size_t kNsCommand = 24;  // u16
constexpr size_t kNsPort = 26;     // u16
constexpr size_t kNsStatus = 28;   // u16
constexpr size_t kNsIndex = 30;    // u16
constexpr size_t kNsWord32 = 32;   // u32
constexpr size_t kNsWord36 = 36;   // u32
constexpr size_t kNsName = 40;     // char[256]
constexpr size_t kNsAddress = 296; // 16 bytes
constexpr size_t kNsPayload = 312;

constexpr uint16_t kCmdPing = 11;
constexpr uint16_t kCmdAuthQuery = 19;

// Zero bytes 0..3 mark a bare (unframed) 1024-byte record.
bool is_bare(const uint8_t* b);
// NUL-terminated text of at most max bytes at off.
std::string get_text(const uint8_t* b, size_t off, size_t max);

// ---- port-mapper records (32 bytes, eight BE words) ----
constexpr size_t kPmapRecordSize = 32;
constexpr uint32_t kPmapGreeting = 0x61700001;
constexpr uint32_t kPmapQuery = 0x61700002;
constexpr uint32_t kPmapReply = 0x61700003;
constexpr uint32_t kProgramXrfs = 0x58524653;  // 'XRFS'
constexpr uint32_t kVersionXrfs = 47;
constexpr uint32_t kProtocolTcp = 6;

struct PmapRecord {
  uint32_t word[8] = {};
};
PmapRecord decode_pmap(const uint8_t* b);
void encode_pmap(uint8_t* b, const PmapRecord& r);

// ---- authentication challenge (40 bytes) ----
constexpr size_t kChallengeSize = 40;
constexpr uint32_t kChallengeVersion = 1;

struct Challenge {
  uint32_t version = 0;
  uint32_t unused = 0;
  uint64_t nonce = 0;     // @8, the sender's nonce
  uint32_t answer[4] = {};// @16..31: d0..d3
  uint64_t answered = 0;  // @32, the nonce the answer answers
};
Challenge decode_challenge(const uint8_t* b);
void encode_challenge(uint8_t* b, const Challenge& c);

}  // namespace xrpeer::wire

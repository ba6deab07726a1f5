// The stand-in FSM's own codecs for the FSM administration records.
//
// Written from the record tables apart from the client library's decoders, so
// that a layout mistake on either side fails an exchange instead of hiding
// itself. Offsets are those of the reply body (message offset 24 + n); every
// encoder writes the whole body into a caller's buffer of the stated size,
// which it zeroes first, and returns the body length. Pure functions; safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "standins/cluster/fsm_scenario.h"

namespace xrpeer::fsmwire {

constexpr size_t kBody = 24;          // P+0 within a message
constexpr size_t kMaxMessage = 4096;  // longest request or reply
constexpr size_t kMaxBody = kMaxMessage - kBody;

// Request codes of the administration class.
enum : int {
  kReqDisk = 1,
  kReqStat = 2,
  kReqSgStatOld = 3,
  kReqSgUpDown = 5,
  kReqDebug = 6,
  kReqTap = 7,
  kReqAffinities = 8,
  kReqAdmin9 = 9,
  kReqWhoV1 = 10,
  kReqQos = 11,
  kReqQuotasState = 12,
  kReqQuota = 13,
  kReqAdmin14 = 14,
  kReqBrls = 15,
  kReqAdmin16 = 16,
  kReqSgStat = 18,
  kReqAdmin19 = 19,
  kReqAdmin21 = 21,
  kReqWho = 22,
  kReqAdmin23 = 23,
  kReqIoTest = 24,
  kReqProxyServers = 25,
  kReqAdmin26 = 26,
  kReqAdmin28 = 28,
};

// Error codes of error replies.
constexpr uint16_t kErrUnsupported = 1;
constexpr uint16_t kErrEndOfTable = 2;

// The connect record (class 0, code 1).
constexpr size_t kConnectSize = 264;
constexpr size_t kConnectVersion = 28;  // u32 47
constexpr uint32_t kConnectVersionValue = 47;

// Sizes of reply bodies.
constexpr size_t kStatBody = 72;
constexpr size_t kSgStatBody = 344;     // request 18: name at 88
constexpr size_t kSgStatOldBody = 336;  // request 3: name at 80
constexpr size_t kQosBody = 44;
constexpr size_t kDiskBody = 800;
constexpr size_t kQuotaBody = 296;         // name at 40, 256 bytes
constexpr size_t kQuotaRequestBody = 280;  // 304 bytes sent
constexpr size_t kWhoBody = 1132;
constexpr size_t kWhoV1Body = 36;
constexpr size_t kProxyBody = 80;
constexpr size_t kAffinityKeysAt = 8;
constexpr size_t kAffinityMaxKeys = (kMaxBody - kAffinityKeysAt) / 8;

// A NUL-terminated text of at most max - 1 characters at off (zero-filled to
// max bytes). Returns off + max.
size_t put_text(uint8_t* body, size_t off, const std::string& text, size_t max);
// The text at off, at most max bytes, up to the first NUL.
std::string get_text(const uint8_t* body, size_t off, size_t max);

size_t encode_stat(uint8_t* body, const FsmStatData& stat, uint16_t flags, uint16_t clients,
                   uint16_t sgs, uint16_t disks);
// Request 18's columns when newer is true, request 3's otherwise.
size_t encode_sg_stat(uint8_t* body, const FsmStripeGroupData& sg, bool newer);
size_t encode_affinities(uint8_t* body, const FsmStripeGroupData& sg);
size_t encode_qos(uint8_t* body, const FsmStripeGroupData& sg);
size_t encode_disk(uint8_t* body, const FsmDiskData& disk);
// A quota reply: status 1 with the record, or status 0 alone (q null).
size_t encode_quota(uint8_t* body, const FsmQuotaData* q, uint32_t error_word,
                    const std::string& name);
size_t encode_who(uint8_t* body, const FsmClientData& c);
size_t encode_who_v1(uint8_t* body, const FsmClientData& c);
// A proxy-server row; with p null the "list changed" row (zero address).
size_t encode_proxy(uint8_t* body, const FsmProxyServerData* p, uint32_t next_cursor,
                    uint32_t generation);
// P+0 word, then a text at off.
size_t encode_word_text(uint8_t* body, uint32_t word, size_t text_at, const std::string& text);

// The quota request body as the stand-in reads it.
struct QuotaRequest {
  uint32_t op = 0;
  uint32_t time_limit = 0;
  uint64_t hard = 0, soft = 0;
  std::string name;
};
QuotaRequest decode_quota_request(const uint8_t* body);

}  // namespace xrpeer::fsmwire

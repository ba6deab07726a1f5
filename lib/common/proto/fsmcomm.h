// Framed message transport of the cluster protocol.
//
// Every request to a name server or an FSM is one framed message on a TCP
// connection, answered by one framed reply on the same connection. A frame
// starts with the 24-byte header fsm_msg_hdr_t: magic 0xC0C1C2C3, a frame word
// 0xC4 << 24 | total length, class, request code, error flag, sub-code, error
// code, and a sequence number, all big-endian except the sequence number,
// which is in this host's (little-endian) order.
// FsmRequest sends a request built in the caller's buffer and reads the reply
// into the same buffer; the caller owns the buffer and says how large it is.
// The one piece of shared state is the process-wide sequence counter, an
// atomic. A socket carries one request at a time (callers serialise).
//
// A reply is the answer to its request: the first message after it on a
// stream that was at a message boundary. So a request is refused (22), and
// not sent, when bytes are already waiting on its connection (a reply sent
// twice, or one that came after its request gave up); a reply that names
// another request (a non-zero request code other than the request's) or that
// comes with bytes of another message behind it is refused (22) as well.
// Every failure that leaves the stream out of step (those, a reply cut short
// or not a frame, a time-out) shuts the connection down, so that no later
// request on it takes stale bytes for its answer; the caller still closes
// it. An error reply read whole leaves the connection as it was. (A name-
// server reply carries no request code: one sent twice whose copy comes
// only after the next request was sent is that request's answer to anyone;
// the request after it is refused.)
//
// Status codes: 0, an errno-style number (22: not a frame, a reply longer
// than the caller's buffer, or a stream out of step) or a Windows Sockets
// number (10054: the peer closed; 10060: no complete reply within the
// time-out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// The 24-byte message header as it travels: a byte image, read and written
// through the offsets below and the fsm_get/put helpers.
struct fsm_msg_hdr_t {
  uint8_t magic[4];       // 0
  uint8_t frame[4];       // 4: 0xC4, then the 24-bit total length
  uint8_t msg_class;      // 8: 0 name server / connect record, 2 administration
  uint8_t request_code;   // 9
  uint8_t reserved;       // 10
  uint8_t error_flag;     // 11: 0xFF in error replies
  uint8_t subcode[2];     // 12, big-endian
  uint8_t error_code[2];  // 14, big-endian
  uint8_t sequence[4];    // 16, little-endian
  uint8_t reserved2[4];   // 20
};
static_assert(sizeof(fsm_msg_hdr_t) == 24);
static_assert(std::is_standard_layout_v<fsm_msg_hdr_t>);
static_assert(offsetof(fsm_msg_hdr_t, msg_class) == 8 && offsetof(fsm_msg_hdr_t, error_flag) == 11);
static_assert(offsetof(fsm_msg_hdr_t, error_code) == 14 && offsetof(fsm_msg_hdr_t, sequence) == 16);

constexpr uint32_t FSM_MSG_MAGIC = 0xC0C1C2C3u;
constexpr uint8_t FSM_MSG_FRAME_MARK = 0xC4;
constexpr int FSM_MSG_HDR_SIZE = 24;
constexpr int FSM_MSG_MAX_LENGTH = 0xFFFFFF;
constexpr uint8_t FSM_MSG_ERROR_FLAG = 0xFF;
constexpr int FSM_MSG_UNSUPPORTED = 1;  // error code of "unsupported message"
// Header offsets.
enum : size_t {
  FSM_HDR_MAGIC = 0,
  FSM_HDR_FRAME = 4,
  FSM_HDR_CLASS = 8,
  FSM_HDR_CODE = 9,
  FSM_HDR_ERROR_FLAG = 11,
  FSM_HDR_SUBCODE = 12,
  FSM_HDR_ERROR_CODE = 14,
  FSM_HDR_SEQUENCE = 16,
};
// Message classes.
enum : int { FSM_CLASS_NS = 0, FSM_CLASS_ADMIN = 2 };
// Limit of a timed request when TIMEDWAIT_VALUE gives none.
constexpr int FSM_DEFAULT_TIMEDWAIT = 30;

// ---- byte order of protocol records ----
inline uint16_t fsm_get_be16(const uint8_t* b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}
inline uint32_t fsm_get_be32(const uint8_t* b, size_t off) {
  return uint32_t{b[off]} << 24 | uint32_t{b[off + 1]} << 16 | uint32_t{b[off + 2]} << 8 |
         b[off + 3];
}
inline uint64_t fsm_get_be64(const uint8_t* b, size_t off) {
  return uint64_t{fsm_get_be32(b, off)} << 32 | fsm_get_be32(b, off + 4);
}
inline uint32_t fsm_get_le32(const uint8_t* b, size_t off) {
  return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 |
         uint32_t{b[off + 3]} << 24;
}
inline void fsm_put_be16(uint8_t* b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
inline void fsm_put_be32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void fsm_put_be64(uint8_t* b, size_t off, uint64_t v) {
  fsm_put_be32(b, off, static_cast<uint32_t>(v >> 32));
  fsm_put_be32(b, off + 4, static_cast<uint32_t>(v));
}
inline void fsm_put_le32(uint8_t* b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The calling thread's bound on its exchanges: a usec_clock() time (0: none)
// at which every timed wait of the protocol client (a request's reply, the
// port mapper's records, the authentication exchange) ends when it comes
// before the wait's own time-out. A caller whose work must end by a time of
// its own (a wait's budget) sets it around that work and puts back the one
// it found. Per thread; costs no system call.
void fsm_thread_bound_set(uint64_t deadline_us);
uint64_t fsm_thread_bound();
// deadline_us (0: none), or the thread's bound when that comes first.
uint64_t fsm_bounded(uint64_t deadline_us);

// The time-out of a timed request in seconds: TIMEDWAIT_VALUE when it is a
// positive decimal number written whole (blanks around it allowed; one above
// the int range is held at the largest), else 30. Read at every call.
int fsm_timedwait_seconds();

// Sends the request of length bytes in buffer (offsets 8..23 already filled;
// magic and frame word are written here) and reads the reply into buffer,
// which holds capacity bytes. Returns 0, or -1 with *code set. With timed
// non-zero the whole reply, header and body, must arrive within
// fsm_timedwait_seconds(); with timed 0 there is no limit. A reply whose
// length exceeds capacity is refused with 22 before its body is read. A reply
// with its error flag set returns -1 with *code = its error code, the reply
// left complete in the buffer. The stream rules above apply.
int FsmRequest(int socket, void* buffer, int length, int capacity, int* code, int timed);
// FsmRequest with timed 1.
int FsmRequestTimed(int socket, void* buffer, int length, int capacity, int* code);

// Receives count bytes. Returns the count received (less only when the peer
// closed), or -1 with the Windows Sockets number in the last error. An
// interrupted receive is retried when retry_interrupted is non-zero; a
// non-blocking socket with nothing to read waits without limit.
int FsmRecvAll(int socket, void* buffer, int count, int retry_interrupted);

// Fill offsets 8..23: class, request code, error flag 0, sub-code, error code
// 0, the next sequence number. Offsets 0..7 are left to FsmRequest.
// Name-server records keep 8..23 zero and do not use these.
void FsmMsgHeader(fsm_msg_hdr_t* header, int msg_class, int request_code, int subcode);
void FsmAdminHeader(fsm_msg_hdr_t* header, int request_code, int subcode);
// The same on the first 24 bytes of a record buffer.
void fsm_msg_header_fill(uint8_t* record, int msg_class, int request_code, int subcode);

#ifdef XRFS_TESTING
// Sets the sequence counter, so the next header carries value + 1.
void fsm_sequence_reset_for_tests(uint32_t value);
#endif

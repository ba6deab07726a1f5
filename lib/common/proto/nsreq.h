// Name-server requests: the 1024-byte record pm_msg_t, its command numbers and
// the requests the library sends to a name server.
//
// Every request is one pm_msg_t, framed by FsmRequest (common/proto/fsmcomm.h) and
// answered by a record of the same layout (the activate request alone travels
// as a bare record, both ways). The command travels in the body at offset 24.
// A reply whose error flag is 0xFF with error code 1 says "unsupported
// message": the request is sent again with the command's older number, oldest
// last, and when every form is refused the request fails with the text
// "unsupported message".
//
// pm_msg_t is the decoded record: its numeric fields are in host order, its
// header and payload are the bytes as they travel. pm_msg_encode and
// pm_msg_decode are the only code that touches the wire image; the payload
// decoders below read the command-specific blocks by offset. The caller owns
// the record and every buffer; texts are written into the caller's buffer,
// bounded by its size and always terminated.
//
// Requests block on the caller's socket (one request at a time per socket; the
// caller serialises) and take no lock, except FsmHostName, whose process-wide
// cache is guarded by one private mutex (never held during a request). A
// failed exchange leaves the stream mid-message: the caller closes the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/net/adapters.h"
#include "common/proto/fsmcomm.h"
#include "common/net/peeraddr.h"

// ---- the record ----

constexpr int PM_MSG_SIZE = 1024;
constexpr int PM_NAME_SIZE = 256;
constexpr int PM_PAYLOAD_SIZE = 712;

struct pm_msg_t {
  fsm_msg_hdr_t hdr;       // 0: bytes as they travel
  uint16_t command;        // 24: PM_MSG; in entry replies the service type
  uint16_t port;           // 26: service port; disk list: payload size / count
  uint16_t status;         // 28: 0 = PORTMAP_STATUS_OKAY
  uint16_t index;          // 30: index asked for; entries: bit 15 active, priority
  uint32_t word32;         // 32: IPv4 (older forms), generation, argument, result
  uint32_t word36;         // 36: process id; disk list: maximum entry count
  // 40: FSM / file-system / host name. A name in a reply may fill the field
  // whole, without a terminator: it is read with strnlen(name, PM_NAME_SIZE).
  char name[PM_NAME_SIZE];
  peer_addr_t address;     // 296
  uint8_t payload[PM_PAYLOAD_SIZE];  // 312: command-specific, as it travels
};
static_assert(sizeof(pm_msg_t) == PM_MSG_SIZE);
static_assert(std::is_standard_layout_v<pm_msg_t>);
static_assert(offsetof(pm_msg_t, command) == 24 && offsetof(pm_msg_t, port) == 26);
static_assert(offsetof(pm_msg_t, status) == 28 && offsetof(pm_msg_t, index) == 30);
static_assert(offsetof(pm_msg_t, word32) == 32 && offsetof(pm_msg_t, word36) == 36);
static_assert(offsetof(pm_msg_t, name) == 40 && offsetof(pm_msg_t, address) == 296);
static_assert(offsetof(pm_msg_t, payload) == 312);

// Wire offsets of the record's fields.
enum : size_t {
  PM_OFF_COMMAND = 24,
  PM_OFF_PORT = 26,
  PM_OFF_STATUS = 28,
  PM_OFF_INDEX = 30,
  PM_OFF_WORD32 = 32,
  PM_OFF_WORD36 = 36,
  PM_OFF_NAME = 40,
  PM_OFF_ADDRESS = 296,
  PM_OFF_PAYLOAD = 312,
};

constexpr uint16_t PORTMAP_STATUS_OKAY = 0;
// Index word of an FSM entry: bit 15 active, the low 15 bits the priority.
constexpr uint16_t PM_INDEX_ACTIVE = 0x8000;
constexpr uint16_t PM_INDEX_PRIORITY = 0x7FFF;
// Service type of an FSM entry.
constexpr uint16_t PM_SERVICE_FSM = 1;

// PM_MSG: the commands the library sends (newest form first in comments).
// 19, the bare authentication query, is PM_MSG_AUTH_QUERY of common/auth.h.
constexpr uint16_t PM_MSG_ENTRY = 36;            // service entry: 36, 131, 3
constexpr uint16_t PM_MSG_ENTRY_V2 = 131;
constexpr uint16_t PM_MSG_ENTRY_V1 = 3;
constexpr uint16_t PM_MSG_LOCAL_ENTRY = 28;      // local FSM entry
constexpr uint16_t PM_MSG_LOCATE_ACTIVE = 130;   // active FSM: 130, 2
constexpr uint16_t PM_MSG_LOCATE_ACTIVE_V1 = 2;
constexpr uint16_t PM_MSG_LOCATE = 140;          // any FSM: 140, 12
constexpr uint16_t PM_MSG_LOCATE_V1 = 12;
constexpr uint16_t PM_MSG_START = 2052;          // start: 2052, 132, 4
constexpr uint16_t PM_MSG_START_V2 = 132;
constexpr uint16_t PM_MSG_START_V1 = 4;
constexpr uint16_t PM_MSG_STOP = 2053;           // stop: 2053, 133, 5
constexpr uint16_t PM_MSG_STOP_V2 = 133;
constexpr uint16_t PM_MSG_STOP_V1 = 5;
constexpr uint16_t PM_MSG_STOP2 = 2061;          // stop, second form: 2061, 141, 13
constexpr uint16_t PM_MSG_STOP2_V2 = 141;
constexpr uint16_t PM_MSG_STOP2_V1 = 13;
constexpr uint16_t PM_MSG_LAUNCH = 2075;         // launch (no older form)
constexpr uint16_t PM_MSG_ACTIVATE = 2058;       // activate: 2058, 10
constexpr uint16_t PM_MSG_ACTIVATE_V1 = 10;
constexpr uint16_t PM_MSG_ACTIVATE_IP = 2082;    // activate naming IPv4: 2082, 34
constexpr uint16_t PM_MSG_ACTIVATE_IP_V1 = 34;
constexpr uint16_t PM_MSG_PING = 11;
constexpr uint16_t PM_MSG_HOST_IDS = 17;
constexpr uint16_t PM_MSG_DISKS = 2062;          // disk list: 2062, 23, 21
constexpr uint16_t PM_MSG_DISKS_V2 = 23;
constexpr uint16_t PM_MSG_DISKS_V1 = 21;
constexpr uint16_t PM_MSG_PROXY_CONN = 30;
constexpr uint16_t PM_MSG_EVENT = 31;
constexpr uint16_t PM_MSG_ADDR_TO_NAME = 37;
constexpr uint16_t PM_MSG_NAME_TO_ID = 38;
constexpr uint16_t PM_MSG_FS_LIST = 39;
constexpr uint16_t PM_MSG_STATUS = 40;
constexpr uint16_t PM_MSG_QUERY41 = 41;

// Size of the host-id reply: the record and host_id_list_t at 1024.
constexpr int PM_HOST_IDS_REPLY_SIZE = 1186;

// The wire image of a request: header bytes as held in msg->hdr, every field
// big-endian.
void pm_msg_encode(const pm_msg_t* msg, uint8_t wire[PM_MSG_SIZE]);
// The record of a wire image: fields 24..39 to host order, the rest copied.
// The name is copied whole: one that fills its field has no terminator
// (read it with strnlen(name, PM_NAME_SIZE)).
void pm_msg_decode(const uint8_t wire[PM_MSG_SIZE], pm_msg_t* msg);

// ---- payload decoders ----

// Local entry (reply to 28), payload at 312.
struct ns_local_entry_t {
  uint16_t state;       // 312: 2 running and active, 1 standby, 0 ended
  uint16_t state2;      // 314
  uint32_t word316;     // 316
  uint16_t flags;       // 320: 0x100 launched
  uint16_t flags_raw;   // 322: the two bytes as they stand (little-endian read)
  uint32_t word324;     // 324
  uint32_t word328;     // 328
  uint32_t word332;     // 332
  uint32_t word336;     // 336
  uint16_t word340;     // 340
  uint32_t word344;     // 344
};
constexpr uint16_t NS_LOCAL_LAUNCHED = 0x100;
void pm_local_entry_decode(const pm_msg_t* msg, ns_local_entry_t* out);

// Proxy connection (reply to 30), payload at 312.
struct ns_proxy_conn_t {
  uint8_t words[16];        // 312..327, as they stand in the message
  peer_addr_t address;      // 328
  uint16_t word344;         // 344
  uint32_t word348;         // 348
  uint64_t value360;        // 360
  uint64_t value368;        // 368
  char name[PM_NAME_SIZE + 1];  // 376, up to 256 bytes, terminated here
};
void pm_proxy_conn_decode(const pm_msg_t* msg, ns_proxy_conn_t* out);

// ---- requests ----
// err / err_size: the caller's text buffer; emptied on success.

// Service entry at index (36, then 131, then 3). 0 entry present, 2 no entry
// at this index (status non-zero), negative: the negated code of the failed
// exchange (-22 with "unsupported message" when no form is known; -10060 with
// "Timeout communicating with Name Server"). An entry from an older form gets
// service type 1; from 3 also its address from the IPv4 field.
int FsmListEntry(int socket, int index, pm_msg_t* msg, char* err, int err_size);
// Local FSM entry at index (28): 0, 2 (status non-zero), -1.
int FsmListLocalEntry(int socket, int index, pm_msg_t* msg, char* err, int err_size);
// Walks the local entries from index 0: 1 when one is named `name` exactly
// (left in msg), else 0.
int FsmSearchLocal(int socket, const char* name, pm_msg_t* msg);
// Proxy connection at index (30): 0 record present, 2 end of list, 1 the list
// changed (start again at 0), -1 failure ("Unknown status %d" for others).
int FsmGetProxyConnections(int socket, int index, pm_msg_t* msg, char* err, int err_size);

// FSM_LAUNCH_RESULT of FsmLaunch.
enum FSM_LAUNCH_RESULT : int {
  FSM_LAUNCH_SUCCESS = 0,
  FSM_LAUNCH_EXISTS = 1,        // status 2 "FSM already exists"
  FSM_LAUNCH_NO_FSM = 2,        // status 1 "No FSM found"
  FSM_LAUNCH_NOT_CONFIGURED = 3,// status 3 "FSM not configured"
  FSM_LAUNCH_NOT_LOCAL = 4,     // status 4 "FSM not local"
  FSM_LAUNCH_HA_TIMERS = 6,     // status 11 "HA timers mis-configured"
  FSM_LAUNCH_NOT_PRIMARY = 7,   // status 10 "FSM cannot start on non-Primary server"
};
// Kinds of FsmLaunch.
enum : int { FSM_LAUNCH_KIND_STOP = 0, FSM_LAUNCH_KIND_START = 1, FSM_LAUNCH_KIND_STOP2 = 2,
             FSM_LAUNCH_KIND_LAUNCH = 3 };
// Start (kind 1), stop (0 or any other), stop second form (2) or launch (3)
// the FSM fsm_name. msg->port is sent as the caller set it. Returns a
// FSM_LAUNCH_RESULT with its text, or -1.
int FsmLaunch(int socket, int kind, const char* fsm_name, pm_msg_t* msg, char* err, int err_size);
// Activates fsm_name (bare record; 2058/10, or 2082/34 naming ipv4 when it is
// not 0). 0 "FSM Activated", 2 "FSM Not found", 5 "Internal use only", -1.
int FsmActivate(int socket, const char* fsm_name, uint32_t ipv4_host_order, pm_msg_t* msg,
                char* err, int err_size);

// Locates the FSM of fsm_name: the active one (130, then 2) or any, active
// first (140, then 12). *older (in and out) says that the older pair is in
// use; it is set when the newer pair was refused, so a caller that asks again
// keeps the pair that answered. Returns 0 with *address and *port (the IPv4
// field made ::ffff:a.b.c.d when the older pair answered), the non-zero status
// of the reply (5: standby only), or -1 with "unsupported request" or
// "fsmportmapper request failed: %s".
int ns_locate_fsm(int socket, const char* fsm_name, int active_only, int* older, pm_msg_t* msg,
                  peer_addr_t* address, int* port, char* err, int err_size);

// Ping (11): 0 (also for an unsupported reply: the name server is alive), or
// the code of the failed exchange with "FSM ping returned error (%d): %s"
// (12 with "FSM ping - out of memory.").
int FsmPing(int socket, char* err, int err_size);

// Host name of address (37): 0 with the name (at most min(size,
// PM_NAME_SIZE) - 1 characters: the whole name field), 1 none (empty name),
// -1.
int FsmAddrToName(int socket, const peer_addr_t* address, char* name, int size, char* err,
                  int err_size);
// Printable host name of address, asked of the name server at name_server and
// cached for 300 s; the address's text when none can be had. Returns name.
char* FsmHostName(const peer_addr_t* address, const peer_addr_t* name_server, char* name,
                  int size);

// Host ids of the name server's host (17): 1 with *ids, 0 refused (status
// non-zero, or a reply of another length: error number 22), -1 failure.
int FsmGetServerHostIds(int socket, host_id_list_t* ids, char* err, int err_size);
int FsmHostIdRequest(int socket, host_id_list_t* ids, char* err, int err_size, int command);

// Event report (31): 0 or the code of a failed exchange. The reply is not read.
int FsmPmSendEvent(int socket, const char* event_name, const char* text, uint32_t seconds,
                   uint32_t microseconds);
// The same to the port mapper of FsmGetPortMapperHost: 0 or -1.
int FsmPmEvent(const char* event_name, const char* text, uint32_t seconds, uint32_t microseconds);

// File-system list (39).
struct ns_fs_entry_t {
  char name[64];     // may fill the field without a terminator: strnlen(name, 64)
  uint64_t value;
  uint32_t zero;
};
struct ns_fs_list_t {
  uint32_t generation;
  uint32_t count;
  uint32_t state;          // 2 filled, 8 the name server does not know 39
  ns_fs_entry_t* entries;  // count entries from the allocation hook, or null
};
constexpr uint32_t NS_FS_LIST_FILLED = 2;
constexpr uint32_t NS_FS_LIST_UNKNOWN = 8;
// Most entries one reply can hold.
constexpr int NS_FS_LIST_MAX = 8;
// 0, the non-zero status of the reply, 1 unsupported (empty list, state 8),
// -1 failure (also for a reply that claims more entries than it holds).
int FsmGetFileSystems(int socket, ns_fs_list_t* list, const peer_addr_t* address, char* err,
                      int err_size);
// Releases the entry array (through the free hook) and empties the list.
void ns_fs_list_free(ns_fs_list_t* list);

// Identifier of a name (38): 0 with *id (and *word when given), the non-zero
// status, or -1.
int FsmNameToId(int socket, const char* name, uint64_t* id, uint32_t* word, char* err,
                int err_size);
// One-word query (41): 0 with *word, -1 (status non-zero: no text).
int FsmPmQuery41(int socket, uint32_t* word, char* err, int err_size);
// Port-mapper status (40): 0, or -1 with "msg.status = %d (!PORTMAP_STATUS_OKAY)\n"
// or the error text of the failed exchange.
int FsmPmStatus(int socket, uint32_t argument, char* err, int err_size);

#ifdef XRFS_TESTING
// Empties the host-name cache.
void fsm_host_name_cache_reset_for_tests();
#endif

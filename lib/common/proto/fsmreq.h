// FSM connection and administration requests, and the FSM's client and
// proxy-server lists.
//
// An FSM (the metadata server of one file system) listens on a port that only
// its host's name server knows. FsmConnect asks the name server where the
// file system's FSM runs, connects and introduces itself (the administration
// tap, which returns the FSM's capability word, or the connect record). Every
// administration request is one framed class-2 message (request code in the
// header, body from message offset 24) built in a 4096-byte working buffer
// from the allocation hook, exchanged with FsmRequest and decoded from the
// reply in that buffer; the buffer is given back on every path.
//
// Nothing of a reply is trusted: a reply shorter than the fixed fields a
// request decodes fails with 22 (as does one longer than the working buffer),
// texts are copied up to their terminating zero but never past the reply's
// end; a text bound for a caller's text buffer is cut to its size and always
// terminated, while a text field of a record is carried whole and may fill
// the field without a terminator (a cut one would be another name); counts
// are checked against the reply's length and the caller's storage.
//
// Ownership: records are filled in the caller's storage. FsmWho's array comes
// from the runtime's allocator (the caller frees it with free()); proxy-server
// nodes belong to the caller's list until proxy_server_list_free. A socket
// returned by FsmConnect belongs to the caller.
// Locks: none held during a request; the caller serialises the requests of
// one socket. get_local_adapters takes adapter_cache_lock (common/net/adapters.h)
// around its cache read. After a failed request the stream may be
// mid-message: the caller drops the connection.
//
// Results: 0, or -1 with the status code in *code (errno-style numbers, the
// transport's Windows Sockets numbers, or the FSM's own error code; 1 is
// "unsupported message", 2 "end of table"), unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/net/adapters.h"
#include "common/base/list.h"
#include "common/net/peeraddr.h"

// ---- request codes (FSM_ADMIN) ----
enum FSM_ADMIN : int {
  FSM_ADMIN_DISK = 1,
  FSM_ADMIN_STAT = 2,
  FSM_ADMIN_SG_STAT_V1 = 3,
  FSM_ADMIN_SG_UPDOWN = 5,
  FSM_ADMIN_DEBUG = 6,
  FSM_ADMIN_TAP = 7,
  FSM_ADMIN_SG_AFFINITIES = 8,
  FSM_ADMIN_Q9 = 9,
  FSM_ADMIN_WHO_V1 = 10,
  FSM_ADMIN_QOS = 11,
  FSM_ADMIN_QUOTAS_STATE = 12,
  FSM_ADMIN_QUOTA = 13,
  FSM_ADMIN_Q14 = 14,
  FSM_ADMIN_BRLS = 15,
  FSM_ADMIN_Q16 = 16,
  FSM_ADMIN_SG_STAT = 18,
  FSM_ADMIN_Q19 = 19,
  FSM_ADMIN_Q21 = 21,
  FSM_ADMIN_WHO = 22,
  FSM_ADMIN_Q23 = 23,
  FSM_ADMIN_IO_TEST = 24,
  FSM_ADMIN_PROXY_SERVERS = 25,
  FSM_ADMIN_Q26 = 26,
  FSM_ADMIN_Q28 = 28,
};

// Size of the working buffer of every request (and the longest reply).
constexpr int FSM_ADMIN_BUFFER = 4096;
// The FSM's error code at the end of a table.
constexpr int FSM_END_OF_TABLE = 2;
// Status of the list reads when memory ran out (the single requests report
// 12).
constexpr int FSM_LIST_NO_MEMORY = 20;

// Capability word of the administration tap.
constexpr uint32_t FSM_CAP_WHO_V2 = 0x1;
constexpr uint32_t FSM_CAP_IO_TEST = 0x2;
constexpr uint32_t FSM_CAP_PROXY_LIST = 0x4;

// Status flags of fsm_stat_t.
constexpr uint16_t FSM_STAT_SUPERUSER = 0x1;
constexpr uint16_t FSM_STAT_WINDOWS_SECURITY = 0x4;
constexpr uint16_t FSM_STAT_QOS = 0x40;
constexpr uint16_t FSM_STAT_QUOTAS = 0x80;
constexpr uint16_t FSM_STAT_SG_STAT_V2 = 0x1000;  // serves request 18

// Status bits of fsm_sg_stat_t.
constexpr uint32_t FSM_SG_UP = 0x1;
constexpr uint32_t FSM_SG_DOWN = 0x2;
constexpr uint32_t FSM_SG_METADATA = 0x4;
constexpr uint32_t FSM_SG_JOURNAL = 0x8;
constexpr uint32_t FSM_SG_REALTIME = 0x100;
constexpr uint32_t FSM_SG_EXCLUSIVE = 0x400;

// The connect record.
constexpr int FSM_CONNECT_SIZE = 264;
constexpr uint32_t FSM_CONNECT_VERSION = 47;
constexpr const char* FSM_CONNECT_HOST_ID = "123456789ABCDE";

// Standby budget of FsmConnect: locate requests while the FSM is on standby.
constexpr int FSM_STANDBY_TRIES = 30;
constexpr int FSM_STANDBY_WAIT_MS = 1000;

// Bounds of the list reads against an FSM whose table never ends: rows read
// in one list, and restarts of the proxy-server list after a change.
constexpr int FSM_LIST_MAX_ROWS = 65536;
constexpr int FSM_LIST_MAX_RESTARTS = 100;

// ---- records ----

// FSM status (request 2), in host order.
struct fsm_stat_t {
  uint16_t flags;       // FSM_STAT_*; bits 1, 3, 11 passed on unnamed
  uint16_t clients;     // active clients
  uint16_t sg_count;    // stripe groups
  uint16_t disk_count;  // disk devices
  uint32_t block_size;  // bytes
  uint16_t half12;
  uint16_t half14;
  uint16_t half16;
  uint16_t half18;
  uint32_t msg_buffer;  // message buffer size, bytes
  uint64_t value24;     // not taken from the reply
  uint64_t value32;
  uint64_t value40;  // not taken from the reply
  uint64_t value48;
  uint64_t total_blocks;
  uint64_t free_blocks;
};
static_assert(sizeof(fsm_stat_t) == 72);
static_assert(std::is_standard_layout_v<fsm_stat_t>);
static_assert(offsetof(fsm_stat_t, block_size) == 8 && offsetof(fsm_stat_t, msg_buffer) == 20);
static_assert(offsetof(fsm_stat_t, value24) == 24 && offsetof(fsm_stat_t, free_blocks) == 64);

// One stripe group's status (request 18 or 3), in host order.
struct fsm_sg_stat_t {
  uint32_t status;  // FSM_SG_*
  uint32_t word4;
  uint64_t total_blocks;
  uint64_t third_blocks;  // 0 from the older request
  uint64_t free_blocks;
  uint64_t affinity_set;
  uint64_t value40;
  uint64_t value48;
  uint32_t stripe_depth;  // disks
  uint32_t one_net;       // the number 1 in network byte order
  uint32_t flags;         // bits 0x1 and 0x2 used by the administration library
  uint16_t method;        // 0 Rotate, 1 Static, 2 Sticky, 3 Balance, 4 Cycle
  uint16_t zero;
  uint32_t stripe_breadth;  // blocks
  uint32_t key_count;       // affinity keys
  uint32_t word80;
  uint32_t unfilled;  // not written
  char name[256];     // may fill the field without a terminator: strnlen(name, 256)
};
static_assert(sizeof(fsm_sg_stat_t) == 344);
static_assert(std::is_standard_layout_v<fsm_sg_stat_t>);
static_assert(offsetof(fsm_sg_stat_t, stripe_depth) == 56 && offsetof(fsm_sg_stat_t, flags) == 64);
static_assert(offsetof(fsm_sg_stat_t, method) == 68 && offsetof(fsm_sg_stat_t, key_count) == 76);
static_assert(offsetof(fsm_sg_stat_t, name) == 88);

// One stripe group's quality-of-service figures (request 11), in host order.
struct fsm_qos_t {
  uint32_t rt_limit_ios;      // P+0
  uint32_t rt_committed_ios;  // P+4
  uint32_t nrt_reserve_ios;   // P+8
  uint32_t unfilled;          // P+12: not written
  uint32_t nrt_hint_ios;      // P+16
  uint32_t nrt_clients;       // P+20
  uint32_t rt_limit_mbs;      // P+24
  uint32_t word28;
  uint32_t word32;
  uint32_t word36;
  uint32_t word40;
};
static_assert(sizeof(fsm_qos_t) == 44);
static_assert(std::is_standard_layout_v<fsm_qos_t>);

// One disk of the FSM (request 1), in host order.
struct fsm_disk_t {
  uint64_t value0;
  uint64_t value8;
  uint32_t word16;
  uint32_t word20;
  uint32_t word24;
  uint32_t word28;
  char text32[256];  // each may fill its field without a terminator
  char text288[256];
  char text544[256];
};
static_assert(sizeof(fsm_disk_t) == 800);
static_assert(std::is_standard_layout_v<fsm_disk_t>);
static_assert(offsetof(fsm_disk_t, text32) == 32 && offsetof(fsm_disk_t, text544) == 544);

// Client flags.
constexpr uint32_t FSM_CLIENT_IN_USE = 0x3;  // either bit marks a row in use
constexpr uint32_t FSM_CLIENT_SERVER = 0x20000;
constexpr uint32_t FSM_CLIENT_PROXY = 0x40000;
constexpr uint32_t FSM_CLIENT_NDAD = 0x80000;

// One client of the FSM (request 22; older rows converted), in host order.
struct fsm_client_t {
  uint32_t ordinal;          // row index in the FSM's table
  uint32_t flags;            // P+4
  uint32_t type;             // P+8: 2 FSM, 3 Client, 4 NSS, 5 Admin
  uint32_t cpus;             // P+12
  uint32_t word16;           // P+16
  uint32_t uptime;           // P+20, seconds
  uint64_t hashed_id;        // P+24
  uint8_t local_addr[16];    // P+32, as it stands
  uint8_t remote_addr[16];   // P+48
  uint8_t ident_addr[16];    // P+64
  uint32_t io_test_rate;     // P+80
  uint32_t unfilled;         // P+84: not written
  uint64_t io_test_last;     // P+88
  char build[1024];          // P+96, as it stands (may fill it without a terminator)
  uint64_t reconnect_time;   // P+1120
  uint32_t reconnect_count;  // P+1128
  uint32_t zero[3];
};
static_assert(sizeof(fsm_client_t) == 1144);
static_assert(std::is_standard_layout_v<fsm_client_t>);
static_assert(offsetof(fsm_client_t, local_addr) == 32 && offsetof(fsm_client_t, build) == 96);
static_assert(offsetof(fsm_client_t, reconnect_time) == 1120);
static_assert(offsetof(fsm_client_t, reconnect_count) == 1128);

// One client row of the older request 10, in host order.
struct fsm_client_v1_t {
  uint32_t ordinal;
  uint32_t flags;
  uint32_t type;
  uint32_t cpus;
  uint32_t word16;
  uint32_t uptime;
  uint64_t hashed_id;
  uint8_t ipv4[4];  // network order, as it stands
  uint32_t unused;
};
static_assert(sizeof(fsm_client_v1_t) == 40);
static_assert(std::is_standard_layout_v<fsm_client_v1_t>);
static_assert(offsetof(fsm_client_v1_t, ipv4) == 32);

// One proxy server, a node of the caller's proxy-server list.
struct fsm_proxy_server_t {
  uint8_t id[16];       // P+8
  uint8_t address[16];  // P+24
  uint32_t v40, v44, v48;
  uint32_t reserved1;  // zero
  uint32_t v52, v56, v60;
  uint32_t reserved2;  // zero
  uint32_t v68, v72, v76;
  uint32_t reserved3;  // zero
  list_node_t node;    // object: this record
};
static_assert(std::is_standard_layout_v<fsm_proxy_server_t>);
static_assert(offsetof(fsm_proxy_server_t, v40) == 32 && offsetof(fsm_proxy_server_t, v68) == 64);

// ---- connection ----

// Connects to the FSM of fsm_name on host (null: this host): asks the host's
// name server where it runs (active_only: only the active FSM, waiting out a
// standby FSM for up to FSM_STANDBY_TRIES requests a second apart), connects,
// and opens the administration tap (tap non-zero; its capability word goes to
// *capabilities when given) or sends the connect record. Returns the socket,
// with the FSM's port in decimal in err; or -1 with a text in err. err holds
// err_size bytes (at least 256 wanted), always terminated.
int FsmConnect(const char* host, const char* fsm_name, int active_only, char* err, int err_size,
               int tap, uint32_t* capabilities);
int FsmAdminTap(int socket, int* code, uint32_t* capabilities);
int FsmSendConnect(int socket, int* code);
// 0 when the FSM answers a status request, else its status code; err is not
// written.
int FsmStatPing(int socket, char* err, int err_size);

// ---- requests ----

int FsmGetDisk(int socket, int index, fsm_disk_t* out, int* code);
int FsmGetStat(int socket, fsm_stat_t* out, int* code);
// Request 18 when stat's flags have FSM_STAT_SG_STAT_V2, else 3 (also for a
// null stat).
int FsmSgStat(int socket, int index, fsm_sg_stat_t* out, const fsm_stat_t* stat, int* code);
// Copies the group's affinity keys (8 bytes each, as they stand) into keys,
// which holds max_keys of them. Returns the number copied (0 when the group
// has none; at most max_keys, the first ones of a longer list), or -1.
int FsmSgAffinities(int socket, int index, uint8_t (*keys)[8], int max_keys, int* code);
// state 1 up, 2 down; flags and method are the group's own (fsm_sg_stat_t).
int FsmSgUpDown(int socket, int index, uint32_t state, uint32_t flags, uint16_t method, int* code);
// operation 0 get, 1 set to value. *flags = the FSM's mask; a set the FSM
// does not confirm fails with code 40 (*flags already holds the FSM's value).
// text (text_size bytes; may be null) gets the reply's text.
int FsmDebug(int socket, int operation, uint32_t value, uint32_t* flags, char* text, int text_size,
             int* code);
int FsmBrlsState(int socket, int operation, uint32_t value, uint32_t* state, int* code);
// operation 0 get, 1 set (value non-zero: on). Waits for the reply without
// limit.
int FsmQuotasState(int socket, int operation, uint32_t value, uint32_t* state, char* text,
                   int text_size, int* code);
// Quota operations: 0 get user, 1 get group, 2 set user, 3 set group, 4 next
// user after name, 5 next group after name. *status = the reply's status; when
// it is 1 the outputs are filled, *code = the record's error word (0 good, 22
// no quota record) and name (256 bytes, terminated) becomes the reply's name.
// Otherwise the outputs are left alone. Returns 0 after any complete exchange.
// A name is carried whole or not at all: one that does not end within its 256
// bytes, sent or in the reply, gives -1 with *code 38 (nothing sent, or the
// outputs left alone).
int FsmQuota(int socket, int operation, char name[256], uint64_t* hard, uint64_t* soft,
             uint32_t* time_limit, uint32_t* word, uint64_t* in_use, int* status, int* code);
int FsmQosStat(int socket, int index, fsm_qos_t* out, int* code);
// Starts an I/O test: count is kept within 2..10. 0, or -1 with a text in err.
int StartIoTest(int socket, uint32_t capabilities, uint32_t ordinal, int count, char* err,
                int err_size);

// Requests whose meaning the system does not use. Texts: text_size bytes,
// terminated; text may be null.
int FsmAdmin9(int socket, uint32_t a, uint32_t b, uint32_t* first, uint32_t* second, char* text,
              int text_size, int* code);
// *code = the reply's own code word on success. Waits without limit.
int FsmAdmin14(int socket, uint32_t argument, uint32_t* value, char* text, int text_size,
               int* code);
int FsmAdmin16(int socket, char* text, int text_size, int* code);
int FsmAdmin19(int socket, uint32_t* value, int* code);  // waits without limit
int FsmAdmin21(int socket, uint32_t argument, char* text, int text_size, int* code);
int FsmAdmin23(int socket, int* code);  // waits without limit
int FsmAdmin26(int socket, uint32_t values[5]);
int FsmAdmin28(int socket);  // waits without limit

// ---- client and proxy-server lists ----

// The FSM's clients: request 22 with capability 0x1, else the older request
// 10. Returns 0 with *list (runtime allocator; freed at once when list is
// null) and *count, or a status code with *list null and *count 0 (20 out of
// memory; 34 a table that does not end) and a text in err (err_size bytes).
int FsmWho(int socket, uint32_t capabilities, fsm_client_t** list, int* count, char* err,
           int err_size);
int FsmWhoV1(int socket, fsm_client_v1_t** rows, int* count, char* err, int err_size);
// Converts one reply body of request 22 (FSM_WHO_BODY bytes); the ordinal is
// left alone.
constexpr int FSM_WHO_BODY = 1132;
void FsmWhoUnpack(fsm_client_t* record, const uint8_t* reply_body);
// One client: 0, 2 no such client, 20 out of memory, or the failed request's
// code.
int FsmOneWho(int socket, uint32_t capabilities, uint32_t ordinal, fsm_client_t* record, char* err,
              int err_size);

// The FSM's proxy servers, in ascending id order (addr_compare). 0 with the
// list filled; a status code with the list empty (20 out of memory, 34 a list
// that does not end, 11 a list that keeps changing); -1 when no working buffer
// can be had.
int FsmGetProxyServers(int socket, list_t* list);
int proxy_server_new(fsm_proxy_server_t** node);
void proxy_server_free(fsm_proxy_server_t* node);
void proxy_server_list_free(list_t* list);

// The host's adapter record (common/net/adapters.h): 0, or -1 when the machine
// lists no adapter.
int get_local_adapters(adapter_info_t* record);
// "001122334455..." -> "00-11-22-33-44-55...": the 16 characters of source
// with a '-' after each of the first five pairs; target zero-padded, its last
// byte zero.
void format_dashed_id(const char source[16], char target[32]);

#ifdef XRFS_TESTING
// Replaces the standby wait of FsmConnect (null: the real sleep).
void fsm_standby_sleep_set_for_tests(void (*sleep_ms)(int ms));
// Lowers the list bounds (0: the defaults).
void fsm_list_bounds_set_for_tests(int max_rows, int max_restarts);
// Steps of the list reads so far in this process: reallocations of the
// client arrays and comparisons of proxy-server ids.
struct FsmListCounts {
  uint64_t reallocations = 0;
  uint64_t id_compares = 0;
};
FsmListCounts fsm_list_counts_for_tests();
#endif

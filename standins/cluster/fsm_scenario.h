// What a stand-in FSM serves and how it misbehaves: its data record.
//
// FsmData holds everything one stand-in FSM answers about its file system
// (status, stripe groups with their affinity keys and QoS figures, disks,
// quotas, debug mask, client rows, proxy servers with their list generation)
// and its fault knobs (capability word, older stripe-group request only,
// per-request error replies, delays, a debug set that echoes another mask,
// never-ending lists, a proxy list that changes between pages). It is a plain
// value: the FSM listener (fsm.h) keeps its own copy under its lock.
// FsmScenario maps file-system names to their FsmData; data_for() gives the
// record of a name, falling back to the "*" entry and then to
// fsm_default_data().
//
// Scenario lines: the scenario parser (scenario.cpp) hands every line whose
// first word starts with "fsm." to parse_fsm_line, split into words. The
// second word names the file system ("*" for every file system without its
// own entry; an entry is created from the "*" entry, or from
// fsm_default_data(), on its first line). The first line that adds a stripe
// group, disk, quota, client or proxy server to an entry replaces the rows of
// that kind it inherited. Numbers are decimal or 0x-hex; KEY=VALUE pairs may
// come in any order.
//   fsm.caps FS WORD                       capability word of the tap reply
//   fsm.old-sg-stat FS                     stat flags without 0x1000; 18 unknown
//   fsm.stat FS KEY=V...                   flags clients sgs disks blocksize
//                                          half12 half14 half16 half18 msgbuf
//                                          v24 v32 v40 v48 total free
//                                          (sgs/disks/clients default to the
//                                          number of rows given)
//   fsm.sg FS NAME KEY=V...                adds a stripe group: status word4
//                                          total third free affinity v40 v48
//                                          depth flags method breadth word80
//                                          keys=HEX16,HEX16... qos=W,W,...(11)
//   fsm.disk FS KEY=V...                   adds a disk: a b w0 w1 w2 w3 t0 t1 t2
//   fsm.debug FS MASK [echo=N] [text=T]    debug mask; a set answers N instead
//   fsm.quotas FS on|off [text=T]          quota enforcement state and text
//   fsm.quota FS user|group NAME KEY=V...  hard soft time used error word
//   fsm.brls FS STATE                      byte-range-lock state
//   fsm.client FS KEY=V...                 adds a client row: row flags type
//                                          cpus word16 uptime id local remote
//                                          ident rate last build rtime rcount
//                                          (addresses as IP text)
//   fsm.who-endless FS                     every ordinal is a client in use
//   fsm.proxy FS ID ADDR [v=W,...(10)]     adds a proxy server (ID 32 hex
//                                          digits, ADDR as IP text)
//   fsm.proxy-generation FS N
//   fsm.proxy-change-after FS N            the list changes once, after N rows
//                                          (N >= 1)
//   fsm.proxy-endless FS                   the proxy list never ends
//   fsm.req FS CODE|connect KNOB [VALUE]   unsupported | error N | delay MS |
//                                          silent | close-after N |
//                                          wrong-magic | oversize LEN |
//                                          trickle MS | twice | twice-paced
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace xrpeer {

// Key of the connect record (class 0, code 1) in FsmData::requests; class-2
// requests use their request code.
constexpr int kFsmConnectKey = 256;

// Capability bits of the tap reply.
constexpr uint32_t kFsmCapWhoV2 = 0x1;
constexpr uint32_t kFsmCapIoTest = 0x2;
constexpr uint32_t kFsmCapProxyList = 0x4;

// Status flag: the FSM serves the newer stripe-group request (18).
constexpr uint16_t kFsmStatServesSg18 = 0x1000;

// Faults of the reply to one request.
struct FsmRequestKnob {
  bool unsupported = false;  // error flag 0xFF, code 1
  int error_code = 0;        // non-zero: error flag 0xFF with this code
  int delay_ms = 0;          // wait before replying
  bool silent = false;       // never reply (until the client closes)
  int close_after = -1;      // >= 0: send this many reply bytes, then close
  bool wrong_magic = false;  // first word 0xC0C1C2C4
  uint32_t oversize = 0;     // non-zero: reply of this total length
  int trickle_ms = 0;        // send the reply one byte per interval
  // Every reply is sent twice, paced one message a request as the name
  // server's twice knob (scenario.h); the end of a table (error 2) goes out
  // with everything still held behind it.
  bool twice = false;
  // As twice, but the end of a table is paced too (its copy answers the
  // next request).
  bool twice_paced = false;
};

struct FsmStatData {
  uint16_t flags = 0x10C5;  // superuser, Windows security, QoS, quotas, serves 18
  int clients = -1;         // < 0: the number of client rows
  int sg_count = -1;        // < 0: the number of stripe groups
  int disk_count = -1;      // < 0: the number of disks
  uint32_t block_size = 4096;
  uint16_t half[4] = {12, 14, 16, 18};  // P+12..P+18
  uint32_t msg_buffer = 65536;
  uint64_t value24 = 24, value32 = 32, value40 = 40, value48 = 48;
  uint64_t total = 1000000, free = 400000;
};

struct FsmStripeGroupData {
  std::string name;
  uint32_t status = 0x1;  // 0x1 up, 0x2 down, 0x4 metadata, 0x8 journal, ...
  uint32_t word4 = 0;
  uint64_t total = 0, third = 0, free = 0, affinity = 0, value40 = 0, value48 = 0;
  uint32_t stripe_depth = 1;
  uint32_t flags = 0;
  uint16_t method = 0;  // 0 Rotate .. 4 Cycle
  uint32_t breadth = 16;
  uint32_t word80 = 0;
  std::vector<std::array<uint8_t, 8>> keys;  // affinity keys, as sent
  uint32_t qos[11] = {};                     // request 11's reply words
};

struct FsmDiskData {
  uint64_t value0 = 0, value8 = 0;
  uint32_t word[4] = {};
  std::string text[3];  // at most 255 characters each are sent
};

struct FsmQuotaData {
  bool group = false;
  std::string name;
  uint32_t time_limit = 0;
  uint64_t hard = 0, soft = 0, in_use = 0;
  uint32_t error_word = 0;  // 0 good, 22 no quota record
  uint32_t word36 = 0;
};

struct FsmClientData {
  int row = -1;  // ordinal in the FSM's table; < 0: after the previous row
  uint32_t word0 = 0;
  uint32_t flags = 0x1;  // 0x1/0x2 in use
  uint32_t type = 3;     // 2 FSM, 3 Client, 4 NSS, 5 Admin
  uint32_t cpus = 1, word16 = 0, uptime = 0;
  uint64_t id = 0;
  std::array<uint8_t, 16> local{}, remote{}, ident{};
  uint32_t rate = 0, word84 = 0;
  uint64_t last_test = 0;
  std::string build;  // at most 1023 characters are sent
  uint64_t reconnect_time = 0;
  uint32_t reconnect_count = 0;
};

struct FsmProxyServerData {
  std::array<uint8_t, 16> id{};
  std::array<uint8_t, 16> addr{};  // never all zero (that means "list changed")
  uint32_t value[10] = {};         // P+40 .. P+76
};

struct FsmData {
  uint32_t capabilities = kFsmCapWhoV2 | kFsmCapIoTest | kFsmCapProxyList;
  bool old_sg_stat = false;  // clear 0x1000 in stat replies and refuse 18
  FsmStatData stat;
  std::vector<FsmStripeGroupData> sgs;
  std::vector<FsmDiskData> disks;

  uint32_t debug_mask = 0;
  int64_t debug_echo = -1;  // >= 0: a debug set answers this mask
  std::string debug_text = "debug";

  bool quotas_on = true;
  std::string quotas_text = "quotas";
  std::vector<FsmQuotaData> quotas;
  uint32_t brls_state = 1;

  std::vector<FsmClientData> clients;
  bool who_endless = false;

  std::vector<FsmProxyServerData> proxies;  // in the FSM's order
  uint32_t proxy_generation = 1;
  int proxy_change_after = -1;  // >= 1: the list changes once, after this many rows
  bool proxy_endless = false;

  // Requests that no program of this system sends; minimal replies.
  uint32_t admin9_first = 0, admin9_second = 0;
  uint32_t admin14_value = 0, admin14_code = 0;
  uint32_t admin19_value = 0;
  uint32_t admin26[5] = {};
  std::string admin_text = "ok";

  std::map<int, FsmRequestKnob> requests;  // by request code / kFsmConnectKey

  FsmRequestKnob knob(int key) const;
};

// A plausible file system: two stripe groups (metadata and data, the second
// with two affinity keys), two disks, two clients, one quota record each for
// a user and a group, two proxy servers.
FsmData fsm_default_data();

struct FsmScenario {
  std::map<std::string, FsmData> by_fs;  // "*": every other file system
  FsmData data_for(const std::string& fs_name) const;
  // Per file system, the kinds of rows (bits of FsmRowKind) that its lines
  // gave: the first line of a kind replaces the rows it inherited.
  std::map<std::string, unsigned> rows_given;
};

enum FsmRowKind : unsigned {
  kFsmRowsSg = 1,
  kFsmRowsDisk = 2,
  kFsmRowsQuota = 4,
  kFsmRowsClient = 8,
  kFsmRowsProxy = 16,
};

// Parses one "fsm." line split into words (words[0] starts with "fsm.").
// Returns false with a reason in *why; *fsm is then unchanged.
bool parse_fsm_line(const std::vector<std::string>& words, FsmScenario* fsm, std::string* why);

}  // namespace xrpeer

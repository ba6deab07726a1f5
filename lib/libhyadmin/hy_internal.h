// Operations the administration library offers without exporting them, and
// the record mappings its families share. Nothing here takes a lock of its
// own beyond what each function says; lists and texts are the caller's,
// released as each function says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "common/proto/fsmreq.h"
#include "common/proto/nsdisk.h"
#include "common/proto/nsreq.h"
#include "libhyadmin/hyadmin.h"

// ---- record mappings (hy_records.cpp) ----

// Whether a name field (that may fill its N bytes without a terminator) holds
// exactly name: never read past the field, never equal to a prefix of it.
template <size_t N>
bool admin_name_is(const char (&field)[N], const char* name) {
  const size_t len = strnlen(field, N);
  return name && strnlen(name, len + 1) == len && memcmp(field, name, len) == 0;
}

// Copies a text of at most source_size bytes (terminated when shorter) into
// a field of out_size bytes: whole, the rest of the field zero. A text that
// fills the field keeps its last byte and has no terminator there (readers
// bound it with strnlen); a name cut by one byte would be another name.
void admin_copy_text(char* out, size_t out_size, const char* source, size_t source_size);
// admin_copy_text between two fields, the field no narrower than its source.
template <size_t N, size_t M>
void admin_copy_field(char (&out)[N], const char (&source)[M]) {
  static_assert(N >= M, "a field narrower than its source would cut the text");
  admin_copy_text(out, N, source, M);
}

void admin_fill_fsm_entry(const pm_msg_t* msg, int ordinal, FsmEntry* out);
void admin_fill_service_entry(const pm_msg_t* msg, int ordinal, ServiceEntry* out);
// From a local-entry reply (28). with_raw_flags: the 16 bits at reply byte 322,
// as they stand, go into the high half of flags.
void admin_fill_local_entry(const pm_msg_t* msg, int with_raw_flags, LocalFsmEntry* out);
void admin_fill_disk_info(const ns_disk_t* disk, DiskInfo* out);
void admin_fill_proxy_connection(const pm_msg_t* msg, ProxyConnection* out);
void admin_fill_fsm_stat(const fsm_stat_t* stat, FsmStat* out);
void admin_fill_sg_info(const fsm_sg_stat_t* sg, int group, StripeGroupInfo* out);
void admin_fill_qos(const fsm_qos_t* qos, QosInfo* out);
void admin_fill_fsm_disk(const fsm_disk_t* disk, FsmDiskInfo* out);
void admin_fill_client(const fsm_client_t* client, ClientInfo* out);
void admin_fill_proxy_server(const fsm_proxy_server_t* node, ProxyServer* out);
void admin_fill_proxy_server_v2(const fsm_proxy_server_t* node, ProxyServerV2* out);
// Multipath method of a stripe group's wire code (0 for an unknown code).
uint32_t admin_multipath_method(uint16_t wire_code);

// ---- connections (hy_conn.cpp) ----

// HYAdmin_FSMConnect, with the reason of a failure in reason (128 bytes, may
// be null).
int admin_fsm_connect(const FsmEntry* entry, char* reason);

// ---- name-server family (hy_ns.cpp) ----

// HYAdmin_NSFsmLocate with the reason of a failure (-1 or a negative list
// error) in err (256 bytes, may be null); 0 found, 2 not listed.
int admin_ns_fsm_locate(int handle, const char* fsm_name, int which, FsmEntry* out, char* err);

// Result of admin_local_walk when the thread's wait budget ran out before
// the walk found its answer (no request left outstanding on the socket).
constexpr int kAdminWalkCut = -2;
// Walks the local entries of the name server on socket from index 0 for the
// one named fsm_name exactly; with fsm_only only an FSM's own entry counts,
// never another service listed under that name. 0 found (the entry in
// *msg), ADMIN_NOT_FOUND when the list ends without it in two walks in a row
// that saw the same list (ADMIN_MAX_LIST_READS), -1 when a request failed or
// the list does not end or keeps changing (the reason in err, err_size
// bytes), kAdminWalkCut as above. *started_us (when given): when the last request
// was sent.
int admin_local_walk(int socket, const char* fsm_name, bool fsm_only, pm_msg_t* msg, char* err,
                     int err_size, uint64_t* started_us = nullptr);
// HYAdmin_NSFsmSearch, with fsm_only as admin_local_walk's; a walk cut by
// the wait's budget gives kAdminWalkCut, with its reason in err.
int admin_ns_local_search(int handle, const char* fsm_name, bool fsm_only, LocalFsmEntry* out,
                          char* err);

// Reads the service entry at ordinal into a LocalFsmEntry, the block from
// reply byte 312 taken as it stands: 0, 6 no entry, -1.
int admin_ns_read_entry(int handle, int ordinal, LocalFsmEntry* out, char* err);

// ---- FSM control (hy_fsmctl.cpp, hy_waits.cpp) ----

// Result of admin_fsm_activate when the name server refuses the activation
// ("Internal use only", status 6).
constexpr int ADMIN_INTERNAL_ONLY = 12;
// Result of a start, activate or stop whose request went out but whose
// answer did not come whole (the connection dropped or the time ran out):
// the name server may have carried it out. Only its lists can tell. The
// exported calls report it as -1 (a failure, its reason in err).
constexpr int ADMIN_OUTCOME_UNKNOWN = 13;
// HYAdmin_FSMStart, HYAdmin_FSMStop and HYAdmin_FSMStopByHost, but a request
// whose answer was lost is ADMIN_OUTCOME_UNKNOWN, not -1.
// admin_fsm_stop's *target (when given) gets the entry the stop was sent to
// (zeroed when none was).
int admin_fsm_start(int handle, const char* fsm_name, const char* host, char* err);
int admin_fsm_stop(int handle, const char* fsm_name, unsigned how, char* err,
                   FsmEntry* target = nullptr);
int admin_fsm_stop_by_host(int handle, const char* fsm_name, const char* host, char* err);
// HYAdmin_FSMActivate, but a refusal is told apart: status 6 gives
// ADMIN_INTERNAL_ONLY with "Internal use only" in err, where the exported
// call keeps its table (0); an answer lost gives ADMIN_OUTCOME_UNKNOWN.
// Every other result as HYAdmin_FSMActivate's.
int admin_fsm_activate(int handle, const char* fsm_name, const char* host, char* err);

// Which FSM entry admin_ns_fsm_locate_on_host looks for: any of the name,
// the active one, or (>= 0) the one of that priority.
constexpr int ADMIN_LOCATE_ANY = -2;
constexpr int ADMIN_LOCATE_ACTIVE = -1;
// Locates in the handle's FSM list the FSM of fsm_name that runs on host (a
// name or an address text; listed under one of its addresses, or under this
// host's own when host is a loopback name): 0 with *out, 2 not listed there,
// -1 with the reason in err (256 bytes) when the list cannot be read, a name
// is refused or the host is unknown.
int admin_ns_fsm_locate_on_host(int handle, const char* fsm_name, const char* host, int which,
                                FsmEntry* out, char* err);
// A list that the name server hands out by position is read one entry a
// request, so an entry removed before the reader's place moves every later
// one up past it, unseen, and a read that reaches the end without what it
// looks for may have passed it by. Such a read is made again until two in a
// row see the same list (the same entries, by what names each: type, name,
// address, port, process), at most this many times.
constexpr int ADMIN_MAX_LIST_READS = 8;
// What names the entries of one read of a positional list, folded into one
// value (FNV-1a): two reads with equal digests saw the same list.
class AdminListDigest {
 public:
  void add(const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) value_ = (value_ ^ p[i]) * 0x100000001b3ull;
  }
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 0xcbf29ce484222325ull;
};

// Walks the handle's FSM list from ordinal 0, handing each FSM entry named
// fsm_name to take, which answers true to end the walk there; services of
// other kinds are passed over. A walk that reaches the list's end is made
// again until two in a row see the same list (ADMIN_MAX_LIST_READS); begin
// (when given) is called before each walk, so a caller that collects
// entries starts over. 1 when take ended a walk, 0 at the end of a list read
// the same twice, a negative result (the list request's, or -1 for a list
// that kept changing) with the reason in err.
int admin_walk_fsms(int handle, const char* fsm_name,
                    const std::function<bool(const FsmEntry&)>& take, char* err,
                    const std::function<void()>& begin = nullptr);
// Whether an FSM of fsm_name is listed at address in the handle's list:
// 1 listed, 0 not, -1 with the reason in err when the list cannot be read.
int admin_ns_fsm_listed_at(int handle, const char* fsm_name, const uint8_t address[16],
                           char* err);

int admin_is_local_address(const uint8_t address[16]);
// Most addresses of one host that are looked at.
constexpr int ADMIN_MAX_HOST_ADDRESSES = 32;
// The addresses of host in the resolver's order, at most max, IPv4 ones as
// ::ffff:a.b.c.d: their number, 0 when the host is unknown. No host (null
// or empty) is this host, whose name server a connection to no host reaches.
int admin_host_addresses(const char* host, peer_addr_t* out, int max);
// The common request step: connects to host's name server (HYAdmin_NSConnect),
// sends one start (launch 0) or launch (1) / stop (variant 0: the plain stop,
// 1 the second form; port goes in the message's port field) there and drops
// the connection. -1 when the connection fails or the request is refused
// without an answer; ADMIN_OUTCOME_UNKNOWN when its answer was lost; else
// the mapped result (ADMIN_*), the text in err (256 bytes).
int admin_start_request(const char* host, const char* fsm_name, int launch, char* err);
int admin_stop_request(const char* host, const char* fsm_name, int variant, uint16_t port,
                       char* err);
// Start (launch 0) or launch (launch 1), then wait until the FSM is active.
int admin_start_wait_active(int handle, const char* fsm_name, const char* host, int seconds,
                            int launch, LocalFsmEntry* out, char* err);
int admin_launch_and_wait(int handle, const char* fsm_name, const char* host, int seconds,
                          int* cancel, LocalFsmEntry* out, char* err);
int admin_stop_wait_search(int handle, const char* fsm_name, const char* host, int seconds,
                           int* cancel, char* err);

// One FSM of a stop-and-wait, in the order it is stopped.
struct AdminStopNode {
  char host[256];  // the printable form of the entry's address
  FsmEntry entry;
};
// Most FSMs of one file system a stop-and-wait collects.
constexpr int ADMIN_MAX_STOP_NODES = 64;
// Collects the FSMs of fsm_name in the handle's list: standbys in list order,
// the active one (the last listed) after them. Returns the number of nodes
// (at most max), or -1 with a text in err.
int admin_stop_order(int handle, const char* fsm_name, AdminStopNode* nodes, int max, char* err);

// ---- FSM queries (hy_query.cpp, hy_quota.cpp) ----

// One administration request with the transport's time-out on the whole
// reply, for the requests whose protocol-layer form waits without limit (a
// slot's mutex must never be held for ever). buffer: FSM_ADMIN_BUFFER bytes
// from the allocation hook, the body from byte 24 already in place; length:
// the request's length. 0 with the reply in buffer (at least min_body body
// bytes; the rest of the buffer zeroed), or -1 with *code.
int admin_fsm_timed_request(int socket, uint8_t* buffer, int request, int length, int min_body,
                            int* code);
// Administration request 14 with argument 2: -1 (wrong kind), 1 (not
// privileged), the request's error number, or 0.
int admin_fsm_request14(int handle);
// Administration request 28: -1 (wrong kind), else the request's result.
int admin_fsm_request28(int handle);
// The group twin of HYAdmin_ListUserQuotas (operation 5, kind 2).
int admin_list_group_quotas(int handle, QuotaInfo* in_out);

// ---- configuration-file wrappers (hy_config.cpp) ----

// Message formats: 1, or any other value for 2 (one allocated text).
char* admin_cfg_default_text(const char* fsname, int format, char** messages);
// The file system's configuration text, every byte of the file, with its
// length in *length (when given); null when there is none or the file cannot
// be handed back whole as a text (a NUL byte: the messages say so). The text
// is checked as it is handed back; it is returned also when that check fails.
char* admin_cfg_read(const char* fsname, int convert, int format, char** messages,
                     size_t* length = nullptr);
int admin_cfg_apply(int install, const char* fsname, const char* text, int format,
                    char** messages);
int admin_cfg_check_text(const char* fsname, const char* text, int format, char** messages);
int admin_cfg_install_text(const char* fsname, const char* text, int format, char** messages);
int admin_cfg_remove(const char* fsname, int format, char** messages);

// ---- service names and utilities (hy_split.cpp, hy_text.cpp) ----

// "process/<program>/" + fsname + "/<args>" (parts left out when empty); out
// holds 256 bytes. False, with out empty, when the name does not fit whole.
bool admin_service_name_build(char* out, const char* program, const char* args,
                              const char* fsname);
// Cuts text at the first separator: head gets the part before it (256 bytes),
// the rest after it is returned; null (and all of text in head) without one.
char* admin_split_at(char* text, char* head, int separator);
const char* admin_install_root();

// Port-mapper status (name-server message 40): -1, 1 not privileged, 0.
// text: 256 bytes.
int admin_pm_status(int handle, int argument, char* text);
int admin_pm_status1(int handle, char* text);
int admin_pm_status2(int handle, char* text);
int admin_pm_status3(int handle, char* text);
int admin_pm_status4(int handle, char* text);
int admin_pm_status6(int handle, char* text);

// One-line text of an FSM entry / multi-line text of a client, in buf.
void admin_format_ns_entry(const FsmEntry* entry, char* buf, int size);
void admin_format_client(const ClientInfo* client, char* buf, int size);
// The host name of address as the name server at name_server knows it.
char* admin_host_name(const uint8_t address[16], const uint8_t name_server[16], char* buf,
                      int size);
// A 256-byte block of the runtime's allocator, and its release.
char* admin_alloc_text();
void admin_free_text(char* text);

// The administration library: the exported HYAdmin_ interface over the
// name-server and FSM administration protocols.
//
// A caller starts the library with HYAdmin_Init, opens connections with
// HYAdmin_NSConnect (a host's name server) or HYAdmin_FSMConnect (one FSM)
// and passes the returned handle, a slot index 0..19, to the other calls.
// Connections to the same host (and FSM) share one slot and one socket; every
// connect needs its disconnect, and the last disconnect closes the socket.
//
// Results follow one convention (AdminResult): 0 success, 1 the process lacks
// the administrator privilege, small positive codes for conditions the peer
// reports (ADMIN_* below), -1 failure; the connects return a handle or a
// negative code. Text buffers are the caller's: 256 bytes unless a call says
// otherwise (128 for the connects); texts written into them are always
// terminated.
//
// Ownership: records are filled in the caller's storage. Lists the library
// allocates (ClientInfo, ProxyServer, ProxyServerV2, ProxyConnection arrays)
// are given back through HYAdmin_FreeClientList, HYAdmin_FSFreeProxyServers,
// HYAdmin_FSFreeProxyServersV2 and HYAdmin_NSFreeProxyConnections; the
// AffinityKey array is released by the caller with free().
//
// Threads: any thread may call. The connection table is guarded by one lock,
// each slot by its own mutex held for the whole of one request, so requests
// on one handle are serialised and different handles proceed in parallel.
// A handle must not be disconnected while another thread of the caller still
// uses it.
//
// Every record below is part of the shared library's binary interface: sizes
// and offsets are fixed. Fields are host-order words; addresses are 16-byte
// IPv6-form addresses (IPv4 held as ::ffff:a.b.c.d). A name a name server
// lists may fill its 256-byte field whole, without a terminator: read it
// with strnlen(name, 256).
// The export ordinal of each call is given in brackets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

// ---- results ----

typedef int AdminResult;
enum {
  ADMIN_OK = 0,
  ADMIN_NOT_PRIVILEGED = 1,
  ADMIN_NOT_FOUND = 2,
  ADMIN_ALREADY = 3,
  ADMIN_NOT_CONFIGURED = 4,
  ADMIN_NOT_LOCAL = 5,
  ADMIN_END_OF_LIST = 6,
  ADMIN_LIST_CHANGED = 7,
  ADMIN_TIMED_OUT = 8,
  ADMIN_INTERRUPTED = 9,
  ADMIN_NOT_PRIMARY = 10,
  ADMIN_HA_TIMERS = 11,
  ADMIN_FAILED = -1,
};
// Further results of single calls.
enum {
  ADMIN_CONNECT_NOT_READY = -22,
  ADMIN_CONNECT_TABLE_FULL = -23,
  ADMIN_CONNECT_FAILED = -113,
  ADMIN_DISCONNECT_BAD_HANDLE = -2,
  ADMIN_DISCONNECT_WRONG_TYPE = -3,
  ADMIN_LIST_BAD_HANDLE = -24,
  ADMIN_LIST_WRONG_TYPE = -77,
  ADMIN_CLIENTS_NO_MEMORY = -20,
};

// Number of connection slots; a handle is 0..ADMIN_MAX_CONNECTIONS-1.
#define ADMIN_MAX_CONNECTIONS 20
// Sizes of the caller's text buffers.
#define ADMIN_TEXT_SIZE 256
#define ADMIN_CONNECT_TEXT_SIZE 128

// ---- records ----

// State of an FSM entry.
typedef enum FsmState { FSM_STATE_DOWN = 0, FSM_STATE_INACTIVE = 1, FSM_STATE_ACTIVE = 2 } FsmState;

// One FSM of a name server's list (HYAdmin_NSListFsm, HYAdmin_NSFsmLocate).
typedef struct FsmEntry {
  uint32_t ordinal;     // the list position asked for
  uint32_t state;       // FsmState: 2 active, 1 standby
  uint32_t priority;    // low 15 bits of the entry's index word
  uint8_t address[16];
  uint32_t port;
  uint32_t pid;
  char name[256];       // file-system name
} FsmEntry;

// Any service of a name server's list (HYAdmin_NSListService).
typedef struct ServiceEntry {
  uint32_t service_type;  // 0 Empty, 1 FSM, ... 9 daemon (HYAdmin_NSTypeName)
  uint32_t ordinal;
  uint32_t state;         // FSM: 2 or 1; other types: 0
  uint32_t priority;      // FSM: low 15 bits; other types: the whole index word
  uint8_t address[16];
  uint32_t port;
  uint32_t pid;
  char name[256];
} ServiceEntry;

// One entry of the name server's list of services on its own host.
typedef struct LocalFsmEntry {
  uint32_t service_type;
  uint32_t state;       // FsmState of the local process: 2 active, 1 standby, 0 ended
  uint32_t state2;
  uint32_t active;      // 1 when bit 15 of the index word is set
  uint32_t word16;
  uint32_t priority;
  uint8_t address[16];
  uint32_t port;
  uint32_t pid;
  char name[256];
  uint32_t flags;       // 0x100: launched (not started as an FSM)
  uint32_t word308;
  uint32_t word312;
  uint32_t word316;
  uint32_t word320;
  uint32_t word324;
  uint32_t word328;
} LocalFsmEntry;
#define LOCAL_FSM_LAUNCHED 0x100u

// One FSM's status (HYAdmin_FSMStat). Flag fields are 0 or 1.
typedef struct FsmStat {
  uint32_t global_superuser;
  uint32_t flag1;
  uint32_t windows_security;
  uint32_t flag3;
  uint32_t qos;
  uint32_t quotas;
  uint32_t active_clients;
  uint32_t stripe_groups;
  uint32_t disk_devices;
  uint32_t flag11;
  uint32_t msg_buffer_size;
  uint32_t block_size;
  uint64_t value32;
  uint64_t total_blocks;
  uint64_t free_blocks;
} FsmStat;

// Multipath methods of StripeGroupInfo.
enum { MULTIPATH_ROTATE = 1, MULTIPATH_STICKY = 2, MULTIPATH_STATIC = 3, MULTIPATH_BALANCE = 4,
       MULTIPATH_CYCLE = 5 };

// One stripe group (HYAdmin_StripeGroupStat). Flag fields are 0 or 1.
typedef struct StripeGroupInfo {
  char name[256];
  uint32_t number;            // index + 1
  uint32_t index;
  uint32_t up;
  uint32_t metadata;
  uint32_t journal;
  uint32_t realtime;
  uint32_t exclusive;
  uint32_t multipath_method;  // MULTIPATH_*, 0 for an unknown wire code
  uint32_t stripe_depth;      // disks
  uint32_t stripe_breadth;    // blocks
  uint32_t affinity_set;      // low 32 bits
  uint32_t affinity_key_count;
  uint32_t valid;             // 1 after every successful fill
  uint32_t flags;             // bits 0x1 and 0x2 of the group's flags word
  uint8_t reserved312[8];
  uint64_t total_blocks;
  uint64_t free_blocks;
  uint64_t counter3;
  uint8_t reserved344[8];
} StripeGroupInfo;

// One affinity key, the 8 bytes as the FSM sends them.
typedef struct AffinityKey {
  char key[8];
} AffinityKey;

// One stripe group's quality-of-service figures (HYAdmin_QosStat).
typedef struct QosInfo {
  uint32_t rt_limit_ios;
  uint32_t rt_limit_mbs;
  uint32_t nrt_reserve_ios;
  uint32_t committed_rtio;
  uint32_t nrt_clients;
  uint32_t nrt_hint_ios;
} QosInfo;

// One user's or group's quota; byte values are block counts times the file
// system's block size.
typedef struct QuotaInfo {
  char name[256];
  uint32_t kind;          // 1 user, 2 group
  uint8_t reserved260[4];
  uint64_t in_use;
  uint64_t hard_limit;
  uint64_t soft_limit;
  uint32_t time_limit;    // minutes
  uint32_t quota_word;
} QuotaInfo;

// Client flags and types of ClientInfo.
#define CLIENT_IS_SERVER 0x20000u
#define CLIENT_IS_PROXY 0x40000u
#define CLIENT_IS_NDAD 0x80000u
enum { CLIENT_TYPE_FSM = 2, CLIENT_TYPE_CLIENT = 3, CLIENT_TYPE_NSS = 4, CLIENT_TYPE_ADMIN = 5 };

// One client of an FSM (HYAdmin_GetClientList).
typedef struct ClientInfo {
  uint32_t Ordinal;
  uint32_t flags;
  uint32_t type;
  uint32_t ncpus;
  uint32_t aux_word;
  uint32_t uptime;        // seconds
  uint64_t hashed_id;
  uint8_t remote_address[16];
  uint8_t local_address[16];
  uint8_t id_address[16];
  uint32_t IoTstRate;
  uint8_t reserved84[4];
  uint64_t IoTestLst;
  char build[1024];
  uint64_t RconTs;
  uint32_t RconCnt;
  uint8_t reserved1132[4];
} ClientInfo;

// One disk a name server sees (HYAdmin_NSGetDisks).
typedef struct DiskInfo {
  char label[256];
  char device[256];
  char raw_device[256];
  char text768[256];
  char text1024[256];
  char text1280[256];
  uint64_t sectors;
  uint32_t word1544;
  uint32_t sector_size;
  uint32_t word1552;
  uint32_t word1556;
  uint32_t word1560;
  uint32_t byte1564;
  uint32_t byte1568;
  uint32_t path_flags;
} DiskInfo;

// One disk of an FSM (HYAdmin_GetFSMDiskList).
typedef struct FsmDiskInfo {
  uint64_t value0;
  uint64_t value8;
  uint32_t word16;
  uint32_t word20;
  uint32_t word24;
  uint32_t word28;
  char text32[256];
  char text288[256];
  char text544[256];
} FsmDiskInfo;

// One proxy server of an FSM.
typedef struct ProxyServer {
  uint8_t id[16];
  uint8_t address[16];
  uint32_t value;
} ProxyServer;

typedef struct ProxyServerV2 {
  uint8_t id[16];
  uint8_t address[16];
  uint32_t values[9];
  uint32_t zero;
} ProxyServerV2;

// One proxy connection a name server reports.
typedef struct ProxyConnection {
  uint32_t words[4];      // as they stand in the message
  uint8_t address[16];
  uint32_t word32;
  uint32_t word36;
  uint64_t value40;
  uint64_t value48;
  char name[256];
  uint8_t name_end;       // always 0
  uint8_t reserved313[7];
} ProxyConnection;

// ---- library and connections ----

int HYAdmin_Init(void);                                             // [1]
int HYAdmin_Teardown(void);                                         // [2]
// err: 128 bytes. Handle, or -22 not initialised, -23 table full, -113
// connection failed (text in err), -38 a host name longer than 255
// characters (refused, text in err), or a negated error number.
int HYAdmin_NSConnect(const char* host, char* err);                 // [10]
int HYAdmin_NSDisconnect(int handle);                               // [11]
// Handle, or as HYAdmin_NSConnect (-1 not initialised); an entry whose name
// fills its field without a terminator is refused with -38.
int HYAdmin_FSMConnect(int ignored, const FsmEntry* entry);         // [20]
int HYAdmin_FSMDisconnect(int handle);                              // [21]
// out: 256 bytes. No name lookup takes place.
char* HYAdmin_GetHostFromIp(const uint8_t address[16], char* out);  // [100]
int HYAdmin_NSName2Handle(const char* host);                        // [101]
int HYAdmin_FSMName2Handle(const char* fsm_name);                   // [102]
int HYAdmin_FSMHandle2Name(int handle, char* out);                  // [103]
int HYAdmin_FSMHostname(int handle, char* out);                     // [105]

// ---- name-server family ----

int HYAdmin_NSListFsm(int handle, int ordinal, FsmEntry* out, char* err);          // [15]
// Locate and search refuse a file-system name longer than 255 characters
// with -1 (search: its reason in err) rather than report it not found; a
// request that fails during the search is -1 too, its reason in err.
int HYAdmin_NSFsmLocate(int handle, const char* fsm_name, int which, FsmEntry* out);  // [16]
int HYAdmin_NSListService(int handle, int ordinal, ServiceEntry* out, char* err);  // [17]
int HYAdmin_NSFsmSearch(int handle, const char* fsm_name, LocalFsmEntry* out, char* err);  // [18]
int HYAdmin_NSListLocalFsm(int handle, int index, LocalFsmEntry* out, char* err);  // [19]
int HYAdmin_NSGetDisk(int handle, int index, DiskInfo* out, char* err);            // [70]
int HYAdmin_NSRefreshDisks(int handle);                                            // [71]
int HYAdmin_NSGetDisks(int handle, int first, int count, DiskInfo* out, int* got,
                       int* generation, char* err);                                // [72]
int HYAdmin_NSGetProxyConnections(int handle, ProxyConnection** list);             // [73]
void HYAdmin_NSFreeProxyConnections(ProxyConnection* list);                        // [74]
// out: 256 bytes or null.
char* HYAdmin_NSTypeName(int service_type, char* out);                             // [106]

// ---- FSM control ----

// A file-system name longer than 255 characters, or a host name longer than
// 255, is refused with -1 and its reason in err before anything is sent or
// stopped (the waits included). A request whose exchange fails, or a stop
// whose look-up in the name server's list fails, gives -1 with the reason.
// 2 from a stop: no such FSM is listed.
// The waits watch an FSM on the name server of the host that runs it (the
// handle's own when it names that host's server, else a connection of their
// own, dropped after the wait). A stop-and-wait stops every FSM of the file
// system it finds listed, or none when there are more than it keeps (64; -1
// with the reason); a wait that fails on one host does not keep the others
// from being stopped, and makes the result -1 with that wait's reason.
int HYAdmin_FSMStart(int handle, const char* fsm_name, const char* host, char* err);     // [22]
int HYAdmin_FSMActivate(int handle, const char* fsm_name, const char* host, char* err);  // [23]
int HYAdmin_FSMStop(int handle, const char* fsm_name, unsigned how, char* err);          // [24]
int HYAdmin_FSMStopByHost(int handle, const char* fsm_name, const char* host, char* err);  // [25]
int HYAdmin_FSMStartAndWait(int handle, const char* fsm_name, const char* host, int seconds,
                            LocalFsmEntry* out, char* err);                              // [26]
int HYAdmin_FSMStopAndWait(int handle, const char* fsm_name, int seconds, char* err);    // [27]
// Waits on a name-server connection until the FSM's local entry is gone or
// stopped; *seconds is the remaining budget. 0, 8 timed out, -1.
int WaitForStoppedFsm(int socket, const char* fsm_name, const char* host, int* seconds);  // [200]

// ---- FSM queries and settings ----

int HYAdmin_FSMStat(int handle, FsmStat* out);                                     // [30]
int HYAdmin_QosStat(int handle, int group, QosInfo* out);                          // [31]
int HYAdmin_GetClientList(int handle, ClientInfo** list);                          // [32]
void HYAdmin_FreeClientList(ClientInfo* list);                                     // [33]
int HYAdmin_StripeGroupStat(int handle, int group, StripeGroupInfo* out);          // [34]
int HYAdmin_UpStripeGroup(int handle, int group);                                  // [35]
int HYAdmin_DownStripeGroup(int handle, int group);                                // [36]
int HYAdmin_MultiPathMethod(int a, int b, int c);                                  // [42]
int HYAdmin_GetQuotasState(int handle);                                            // [43]
int HYAdmin_SetQuotasState(int handle, int on);                                    // [44]
int HYAdmin_GetBrlsState(int handle);                                              // [45]
// A user or group name longer than 255 characters (for the list, a record
// whose name fills its field) is refused with 38 before anything is sent. An
// answer whose byte values (block counts times the block size) do not fit 64
// bits is refused with 34, the caller's record left as it was (a set has
// then been made).
int HYAdmin_GetUserQuota(int handle, const char* name, QuotaInfo* out);            // [47]
int HYAdmin_GetGroupQuota(int handle, const char* name, QuotaInfo* out);           // [48]
int HYAdmin_SetUserQuota(int handle, const char* name, QuotaInfo* in_out);         // [49]
int HYAdmin_SetGroupQuota(int handle, const char* name, QuotaInfo* in_out);        // [50]
int HYAdmin_ListUserQuotas(int handle, QuotaInfo* in_out);                         // [51]
int HYAdmin_FSGetProxyServers(int handle, ProxyServer** list);                     // [52]
void HYAdmin_FSFreeProxyServers(ProxyServer* list);                                // [53]
int HYAdmin_FSGetProxyServersV2(int handle, ProxyServerV2** list);                 // [54]
void HYAdmin_FSFreeProxyServersV2(ProxyServerV2* list);                            // [55]
int HYAdmin_GetFSMDiskList(int handle, int index, FsmDiskInfo* out);               // [66]
int HYAdmin_StripeGroupAffinities(int handle, int group, AffinityKey** keys, int* count);  // [67]
int HYAdmin_FSMGetDebug(int handle, uint32_t* mask);                               // [98]
int HYAdmin_FSMSetDebug(int handle, const uint32_t* mask);                         // [99]

// ---- utilities ----

// number: at least 24 bytes; unit: at least 3. Returns the unit's length.
int HYAdmin_SizeStr(int64_t bytes, char* number, char* unit);                      // [104]
// Splits a service name ("fs", or "process/prog[/fs[/args]]"); the four
// buffers hold 256 bytes each. A part its buffer cannot hold whole is refused
// with the error program: a file-system name with kind -3, arguments -4.
// The error program is "<root>/bin/xrerror", or empty when the root leaves
// the buffer no room for it (a path is never handed on cut short).
void HYAdmin_FSMName_Split(const char* service, char* program, char* args, char* fsname,
                           char* cfgpath, int* kind);                              // [107]

}  // extern "C"

// ---- layout of the exported records ----
static_assert(sizeof(FsmEntry) == 292 && std::is_standard_layout_v<FsmEntry>);
static_assert(offsetof(FsmEntry, address) == 12 && offsetof(FsmEntry, port) == 28);
static_assert(offsetof(FsmEntry, pid) == 32 && offsetof(FsmEntry, name) == 36);
static_assert(sizeof(ServiceEntry) == 296 && std::is_standard_layout_v<ServiceEntry>);
static_assert(offsetof(ServiceEntry, address) == 16 && offsetof(ServiceEntry, name) == 40);
static_assert(sizeof(LocalFsmEntry) == 332 && std::is_standard_layout_v<LocalFsmEntry>);
static_assert(offsetof(LocalFsmEntry, priority) == 20 && offsetof(LocalFsmEntry, address) == 24);
static_assert(offsetof(LocalFsmEntry, name) == 48 && offsetof(LocalFsmEntry, flags) == 304);
static_assert(offsetof(LocalFsmEntry, word328) == 328);
static_assert(sizeof(FsmStat) == 72 && std::is_standard_layout_v<FsmStat>);
static_assert(offsetof(FsmStat, flag11) == 36 && offsetof(FsmStat, block_size) == 44);
static_assert(offsetof(FsmStat, value32) == 48 && offsetof(FsmStat, free_blocks) == 64);
static_assert(sizeof(StripeGroupInfo) == 352 && std::is_standard_layout_v<StripeGroupInfo>);
static_assert(offsetof(StripeGroupInfo, number) == 256);
static_assert(offsetof(StripeGroupInfo, multipath_method) == 284);
static_assert(offsetof(StripeGroupInfo, valid) == 304 && offsetof(StripeGroupInfo, flags) == 308);
static_assert(offsetof(StripeGroupInfo, total_blocks) == 320);
static_assert(offsetof(StripeGroupInfo, counter3) == 336);
static_assert(sizeof(AffinityKey) == 8);
static_assert(sizeof(QosInfo) == 24 && std::is_standard_layout_v<QosInfo>);
static_assert(offsetof(QosInfo, nrt_hint_ios) == 20);
static_assert(sizeof(QuotaInfo) == 296 && std::is_standard_layout_v<QuotaInfo>);
static_assert(offsetof(QuotaInfo, kind) == 256 && offsetof(QuotaInfo, in_use) == 264);
static_assert(offsetof(QuotaInfo, time_limit) == 288 && offsetof(QuotaInfo, quota_word) == 292);
static_assert(sizeof(ClientInfo) == 1136 && std::is_standard_layout_v<ClientInfo>);
static_assert(offsetof(ClientInfo, hashed_id) == 24 && offsetof(ClientInfo, remote_address) == 32);
static_assert(offsetof(ClientInfo, id_address) == 64 && offsetof(ClientInfo, IoTstRate) == 80);
static_assert(offsetof(ClientInfo, IoTestLst) == 88 && offsetof(ClientInfo, build) == 96);
static_assert(offsetof(ClientInfo, RconTs) == 1120 && offsetof(ClientInfo, RconCnt) == 1128);
static_assert(sizeof(DiskInfo) == 1576 && std::is_standard_layout_v<DiskInfo>);
static_assert(offsetof(DiskInfo, text1280) == 1280 && offsetof(DiskInfo, sectors) == 1536);
static_assert(offsetof(DiskInfo, sector_size) == 1548 && offsetof(DiskInfo, path_flags) == 1572);
static_assert(sizeof(FsmDiskInfo) == 800 && std::is_standard_layout_v<FsmDiskInfo>);
static_assert(offsetof(FsmDiskInfo, text32) == 32 && offsetof(FsmDiskInfo, text544) == 544);
static_assert(sizeof(ProxyServer) == 36 && std::is_standard_layout_v<ProxyServer>);
static_assert(offsetof(ProxyServer, value) == 32);
static_assert(sizeof(ProxyServerV2) == 72 && std::is_standard_layout_v<ProxyServerV2>);
static_assert(offsetof(ProxyServerV2, values) == 32 && offsetof(ProxyServerV2, zero) == 68);
static_assert(sizeof(ProxyConnection) == 320 && std::is_standard_layout_v<ProxyConnection>);
static_assert(offsetof(ProxyConnection, address) == 16 && offsetof(ProxyConnection, word32) == 32);
static_assert(offsetof(ProxyConnection, value40) == 40 && offsetof(ProxyConnection, name) == 56);
static_assert(offsetof(ProxyConnection, name_end) == 312);

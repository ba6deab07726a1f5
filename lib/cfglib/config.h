// The in-memory model of one file system's configuration.
//
// A config_context holds the Globals value slots, the disk types, disks and
// stripe groups declared by a configuration text, the source position every
// value remembers and the messages recorded while the text was parsed and
// checked. The setters below are what the parser, the defaults and the checks
// change it through; the server configuration runtime reads the fields
// directly.
//
// Ownership: config_context_new hands the caller a context that the caller
// releases with config_context_free; every record, message and source
// position inside belongs to the context. Source positions are shared
// (std::shared_ptr) by every slot and message that refers to them.
//
// Locks: none. A context belongs to one caller at a time. Parsing keeps its
// scanner and parser state in a per-parse object (cfglib/parse.h), so
// separate contexts may be used from separate threads.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Limits of the model.
constexpr size_t CONFIG_NAME_MAX = 255;          // disk type, disk and stripe-group names
constexpr size_t CONFIG_STRING_MAX = 1023;       // string slots, DeviceName, paths
constexpr size_t CONFIG_AFFINITY_MAX = 8;        // characters kept of an affinity name
constexpr size_t CONFIG_POS_FILE_MAX = 63;       // source_pos.file
constexpr size_t CONFIG_POS_NAME_MAX = 31;       // source_pos.name
constexpr int CONFIG_MAX_STRIPE_GROUPS = 256;
constexpr int CONFIG_MAX_DISKS_PER_GROUP = 128;
constexpr int CONFIG_MAX_DISKS = 512;            // checked by validation
constexpr size_t CONFIG_MSG_MAX = 2046;          // characters of one message text
// File-system names the readers accept, names already stored included.
constexpr size_t CONFIG_FSNAME_MAX = 255;
// The longest file name one folder entry holds. A new configuration is
// installed only under a name every file made from it can carry
// (write_config): its history copy "<name>.cfg.<YYYY-MM-DD_hh-mm-ss>" is the
// longest, so names of at most CONFIG_FSNAME_INSTALL_MAX characters.
constexpr size_t CONFIG_LEAF_MAX = 255;
constexpr size_t CONFIG_FSNAME_INSTALL_MAX = CONFIG_LEAF_MAX - 24;

// Message levels of config_msg.
enum config_msg_level : int {
  CONFIG_MSG_ERROR = 1,
  CONFIG_MSG_WARNING = 2,
  CONFIG_MSG_INFO = 3,
  CONFIG_MSG_DEBUG = 4,
};

// Format of config_get_messages: one text, a prefixed message a line.
constexpr int CONFIG_MSG_FORMAT_TEXT = 2;

// How a number was written (source_pos.unit).
enum config_unit : uint8_t {
  CONFIG_UNIT_PLAIN = 0,   // a plain number
  CONFIG_UNIT_BYTES = 1,   // bytes, given with a K, M, G or T suffix
  CONFIG_UNIT_BLOCKS = 2,  // a plain number that counts file-system blocks
};

// The caller's mode, kept in the context. The numbers are shared by three
// layers that each give them their own meaning; never merge their tables:
//  - validation: 0 the default-template check (no reserved-space check);
//    1 the server (restore-journal note, small systems lose reserved space);
//    3 making a new file system (journal size, mixed layouts and reserved
//    space are errors); 5 and 6 the reserved-space check is an error; 10
//    mixed layouts are errors and reserved space is turned off with a
//    warning; 2, 4, 7 reserved space off with a warning; 8, 9, 11 and others
//    no reserved-space check;
//  - the language: token 275 (ForceStripeAlignment) only reports in mode 3;
//  - the run-time loader: 1 the server, 5 the labeler's wizard, 2, 3, 10, 11
//    copies for comparison and checking.
enum config_mode : int {
  CONFIG_MODE_TEMPLATE = 0,    // default-template check
  CONFIG_MODE_SERVER = 1,      // the server configuration runtime
  CONFIG_MODE_NEW_FS = 3,      // making a new file system
  CONFIG_MODE_LABELER = 5,     // the labeler loading a configuration
  CONFIG_MODE_ADMIN = 6,       // the administration library
  CONFIG_MODE_MIXED_CHECK = 10,
  CONFIG_MODE_CHECK_ALL = 11,  // the check of every configuration file
};

// Where a value came from. Shared by every slot set by one statement.
struct source_pos {
  int32_t explicit_ = 0;       // 1 when written in the text, 0 for defaults and derived values
  uint8_t unit = CONFIG_UNIT_PLAIN;
  int32_t line = 0;            // 0 for defaults and derived values
  std::string file;            // caller-given source file (at most 63 characters)
  std::string name;            // caller-given label (at most 31 characters)
};
using config_source = std::shared_ptr<source_pos>;

// Value slots. A slot is set when it holds a source, whatever its value.
struct config_bool {
  uint8_t value = 0;
  config_source source;
  bool is_set() const { return source != nullptr; }
};
// A number slot keeps the value its statement read (cfglib/numbers.h): a
// signed statement's as is, an unsigned one's (0 .. 2^64-1) as its bit pattern.
struct config_int {
  int64_t value = 0;
  config_source source;
  bool is_set() const { return source != nullptr; }
};
struct config_string {
  std::string text;            // at most CONFIG_STRING_MAX characters
  config_source source;
  bool is_set() const { return source != nullptr; }
};

struct config_disktype {
  config_string name;          // at most CONFIG_NAME_MAX characters
  config_int Sectors;
  config_int SectorSize;
};

// One [Disk] section, or a disk known only from a Node line (ordinal -1).
struct config_disk {
  config_string name;          // label name, at most CONFIG_NAME_MAX
  config_string type_name;     // at most CONFIG_NAME_MAX
  config_string DeviceName;    // at most CONFIG_STRING_MAX
  config_int index;            // position in its stripe group; -1 until a Node line names it
  config_int ordinal;          // order of the [Disk] sections; -1 for Node-only disks
  config_bool Status;          // 1 Up, 0 Down
  const config_disktype* disktype = nullptr;  // resolved by validation
  uint64_t list_stamp = 0;     // grows with each append or move to the end of the disk list
};

struct config_affinity {
  std::string name;            // at most CONFIG_AFFINITY_MAX characters
  config_source source;
};

struct config_stripegroup {
  config_string name;          // at most CONFIG_NAME_MAX
  config_bool Exclusive;
  config_bool Status;          // 1 Up, 0 Down
  config_bool Write, Read;     // 1 Enabled, 0 Disabled
  config_int MultiPathMethod;  // 0 Rotate, 1 Static, 2 Sticky, 3 Balance, 4 Cycle
  config_int StripeBreadth;    // blocks, or bytes when its unit is CONFIG_UNIT_BYTES
  config_bool Journal, Metadata;
  config_bool user_data;
  config_int index;            // order of the [StripeGroup] sections; -1 until set
  config_bool exclusive_data;
  config_int rt_ios_effective;
  config_int rt_reserve_effective;
  // As written; validation refuses what the run-time tables cannot hold.
  config_int Rtios, Rtmb, RtiosReserve, RtmbReserve, RtTokenTimeout;
  int32_t disk_count = 0;      // Node lines accepted
  std::list<config_affinity> affinities;  // newest first
  std::vector<config_disk*> nodes;        // in Node order; the disks belong to the context
};

struct config_msg_rec {
  config_source source;
  int level = 0;
  std::string text;            // trailing newlines removed
};

struct config_context;
struct config_format_handler;  // cfglib/format.h

using config_msg_callback = void (*)(int level, const char* text);

struct config_context {
  config_context() = default;
  // The name index refers into the context's own disk list.
  config_context(const config_context&) = delete;
  config_context& operator=(const config_context&) = delete;

  int32_t out_of_order = 0;
  int32_t unused_disks = 0;
  uint64_t total_data_space = 0;

  config_bool ABMFreeLimit;
  config_int AllocationStrategy;        // 1 Round, 2 Fill, 3 Balance
  config_bool AllocSessionReservation;
  config_int token_365;                 // no keyword; read by the server runtime
  config_int BrlResyncTimeout;
  config_bool FileLocks;
  config_int BufferCacheSize;
  config_string XrRootDir;
  config_bool DataMigration;
  config_int DataMigrationThreadPoolSize;
  config_int Debug;
  config_bool DirWarp;
  config_bool EnforceACLs;
  config_bool EnableSpotlight;
  config_bool EventFiles;
  config_string EventFileDir;
  config_int ExtentCountThreshold;
  config_bool ForcePerfectFit;
  config_int FsBlockSize;
  config_int FsCapacityThreshold;
  config_bool FSMRealtime;
  config_bool FSMMemlock;
  config_string fs_name;
  config_bool GlobalSuperUser;
  config_int HaFsType;                  // 0 HaUnmonitored, 1 HaShared, 2 HaManaged, 3 HaUnmanaged
  config_int InodeCacheSize;
  config_int InodeExpandMin, InodeExpandInc, InodeExpandMax;
  config_int InodeDeleteMax;
  config_int InodeStripeWidth;
  config_int JournalSize;
  config_int MaxConnections;
  config_int MaxLogSize;
  config_int MaxLogs;
  config_int OpHangLimitSecs;
  config_int PerfectFitSize;
  config_bool Quotas;
  config_bool ReservedSpace;
  config_bool RemoteNotification;
  config_bool RestoreJournal;
  config_string RestoreJournalDir;
  config_int RestoreJournalMaxHours;
  config_int RestoreJournalMaxMB;
  config_int StripeAlignSize;           // -1 automatic
  config_int TrimOnClose;
  config_int ThreadPoolSize;
  config_int UnixDirectoryCreationModeOnWindows;
  config_bool UnixIdFabricationOnWindows;
  config_int UnixFileCreationModeOnWindows;
  config_int UnixNobodyUidOnWindows;
  config_int UnixNobodyGidOnWindows;
  config_int token_372;                 // no keyword
  config_bool WindowsSecurity;
  config_bool Blocklets;

  int32_t mode = 0;                     // config_mode
  std::string config_path;              // file being parsed, at most CONFIG_STRING_MAX
  int32_t error_count = 0;
  int32_t warning_count = 0;
  int32_t message_level = 0;
  config_msg_callback message_callback = nullptr;

  // Records are only appended while parsing; the current disk type, disk or
  // stripe group is the last of its list. std::list keeps every record at a
  // fixed address, so node lists and the disk type link stay valid.
  std::list<config_disktype> disk_types;
  std::list<config_stripegroup> stripe_groups;
  std::list<config_disk> disks;
  int32_t disk_count = 0;               // [Disk] sections (Node-only disks not counted)
  // Every disk record by name, so that [Disk] and Node lines find their disk
  // without walking the list (a parse stays linear). Kept by the disk setters.
  std::unordered_map<std::string, std::vector<std::list<config_disk>::iterator>> disks_by_name;
  uint64_t disk_stamp = 0;
  std::list<config_msg_rec> messages;
  std::list<config_format_handler> handlers;   // newest first
  const config_format_handler* handler = nullptr;
  config_source current_pos;
};

// Globals tokens (config_set_global, config_set_global_path), named by keyword.
enum config_token : int {
  TK_AttrTokenSize = 263,
  TK_InodeExpandMin = 264,
  TK_InodeExpandInc = 265,
  TK_InodeExpandMax = 266,
  TK_PerfectFitSize = 267,
  TK_InodeStripeWidth = 268,
  TK_MaxMBPerClientReserve = 269,
  TK_ReservedSpace = 270,
  TK_TrimOnClose = 271,
  TK_InodeDeleteMax = 272,
  TK_StaticInodes = 273,
  TK_Debug = 274,
  TK_ForceStripeAlignment = 275,
  TK_StripeAlignSize = 276,
  TK_DataMigration = 277,
  TK_DataMigrationThreadPoolSize = 278,
  TK_RestoreJournal = 279,
  TK_RestoreJournalDir = 280,
  TK_RestoreJournalMaxMB = 281,
  TK_RestoreJournalMaxHours = 282,
  TK_EventFiles = 283,
  TK_EventFileDir = 284,
  TK_BufferCacheSize = 285,
  TK_BufferCacheBlockSize = 286,  // no keyword
  TK_BufferPoolSize = 287,
  TK_XrRootDir = 288,
  TK_DirCacheSize = 289,
  TK_DirFDCacheSize = 290,
  TK_DirWarp = 291,
  TK_ForcePerfectFit = 292,
  TK_FsBlockSize = 293,
  TK_ABMFreeLimit = 294,
  TK_GlobalSuperUser = 295,
  TK_InodeCacheSize = 296,
  TK_IoHangLimitSecs = 297,
  TK_OpHangLimitSecs = 298,
  TK_MaxConnections = 299,
  TK_MaxLogSize = 300,
  TK_MaxLogs = 301,
  TK_MbufSize = 302,
  TK_Mbufs = 303,
  TK_ThreadPoolSize = 305,
  TK_JournalSize = 319,
  TK_JournalIcBufSize = 320,
  TK_JournalIcBufNum = 321,
  TK_AllocationStrategy = 331,
  TK_WindowsSecurity = 341,
  TK_EnforceACLs = 342,
  TK_EnableSpotlight = 343,
  TK_Quotas = 344,
  TK_ReaddirForcedVersion = 345,
  TK_FileLocks = 351,
  TK_BrlResyncTimeout = 352,
  TK_FSMRealtime = 353,
  TK_FSMMemlock = 354,
  TK_UnixNobodyUidOnWindows = 355,
  TK_UnixNobodyGidOnWindows = 356,
  TK_UnixIdFabricationOnWindows = 357,
  TK_UnixFileCreationModeOnWindows = 358,
  TK_UnixDirectoryCreationModeOnWindows = 359,
  TK_FsCapacityThreshold = 362,
  TK_ExtentCountThreshold = 363,
  TK_AllocSessionReservation = 364,
  TK_token_365 = 365,
  TK_HaFsType = 366,
  TK_RemoteNotification = 371,
  TK_token_372 = 372,
  TK_fs_name = 373,
  TK_Blocklets = 376,
};

// Results: 0 success; 1 a refused value (its message recorded); W_ENOMEM (12)
// and W_EINVAL (22) as listed.

// Context.
// Allocates an empty context with the "ASCII" format handler registered.
// 0, or 12 without memory (*out is then null).
int config_context_new(config_context** out, int message_level);
// Releases the context with everything it holds; null is a no-op.
void config_context_free(config_context* ctx);
// Installs the message callback (null: none).
void config_set_flags(config_context* ctx, config_msg_callback callback);
int config_error_count(const config_context* ctx);
// Drops the source of every slot of the context and of its records.
void config_release_sources(config_context* ctx);

// Source positions.
// Makes a new current_pos (file and name are copied unless null or "(null)")
// and returns it; on allocation failure records "Unable to allocate context
// pointer", keeps the old one and returns null.
config_source config_source_begin(config_context* ctx, int line, const char* file,
                                  const char* name, int unit, int explicit_);
// An unshared copy of pos (null when pos is null or memory ran out).
config_source config_source_copy(const config_context* ctx, const config_source& pos);

// Messages.
// Records a message (dropped when level > message_level): counts errors and
// warnings, strips trailing newlines, appends it and calls the callback.
void config_msg(config_context* ctx, const config_source& source, int level, const char* format,
                ...) __attribute__((format(printf, 4, 5)));
void config_vmsg(config_context* ctx, const config_source& source, int level, const char* format,
                 va_list args);
// Format CONFIG_MSG_FORMAT_TEXT: *out becomes a malloc'ed text of every message
// ("error: ", "warning: ", "info: ", "debug: " prefixes, one a line), or null
// when there are none; the caller frees it. Any other format prints "Unknown
// message format: %d\n" on standard output and leaves *out alone.
void config_get_messages(const config_context* ctx, char** out, int format);

// Globals.
// 0, or 1 for an unknown token (recorded).
int config_set_global(config_context* ctx, int token, int64_t value);
// Token 280, 284, 288 or 373: 0, or 1 when the text is 1024 characters or
// more (recorded) or the token is not a path token.
int config_set_global_path(config_context* ctx, int token, const char* text);

// Disk types. A null record means the current (last) one.
int config_add_disktype(config_context* ctx, const char* name);
int config_disktype_set_sectors(config_context* ctx, config_disktype* dt, int64_t value);
int _set_disktype_sectorsize(config_context* ctx, config_disktype* dt, int64_t value);

// Disks. A null record means the current (last) one.
int config_add_disk(config_context* ctx, const char* name);
// Appends a new disk record with index and ordinal -1; 0, 1 (a name over
// CONFIG_NAME_MAX, recorded), 12 or 22 (no name).
int create_disk(config_context* ctx, const char* name, config_disk** out);
// The first disk in list order of that name for which match holds, or
// ctx->disks.end(). List order is read from list_stamp, which the disk
// setters keep; code that reorders the disk list must renumber the stamps.
std::list<config_disk>::iterator config_find_disk(config_context* ctx, const char* name,
                                                  bool (*match)(const config_disk&));
int config_disk_set_type(config_context* ctx, config_disk* disk, const char* type_name);
int config_disk_set_devicename(config_context* ctx, config_disk* disk, const char* device);
int config_disk_set_status(config_context* ctx, config_disk* disk, uint8_t status);
int config_disk_set_ordinal_text(config_context* ctx, config_disk* disk, const char* text);

// Stripe groups. A null record means the current (last) one.
int config_add_stripegroup(config_context* ctx, const char* name);
int config_sg_set_status(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_metadata(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_journal(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_user_data(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_read(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_write(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_stripe_breadth(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_multipath(config_context* ctx, config_stripegroup* sg, int32_t value);
int config_sg_set_exclusive(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_exclusive_data(config_context* ctx, config_stripegroup* sg, uint8_t value);
int config_sg_set_rtios(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_rtmb(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_rtios_reserve(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_rtmb_reserve(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_rt_token_timeout(config_context* ctx, config_stripegroup* sg, int64_t value);
int config_sg_set_index(config_context* ctx, config_stripegroup* sg, int32_t value);
// Withdrawn keywords: info message only, 0.
int config_sg_stripe_clusters(config_context* ctx, int64_t value);
int config_sg_bwm_fields(config_context* ctx, int64_t value);
// A Node line: the first disk of that name not yet in a group, else a new
// Node-only disk. 0, 1 or the result of create_disk.
int config_sg_add_node(config_context* ctx, config_stripegroup* sg, const char* disk_name,
                       int64_t index);
int config_sg_add_affinity(config_context* ctx, config_stripegroup* sg, const char* name);

// Size texts; buffer must hold at least CONFIG_SIZE_TEXT bytes. Return buffer.
constexpr size_t CONFIG_SIZE_TEXT = 32;
// "0"; else "%dG", "%dM" or "%dK" on an exact multiple, else the plain number.
char* config_size_text(char* buffer, int64_t value);
// "0"; else sign and magnitude truncated to K, M, G or T.
char* config_size_text_rounded(char* buffer, int64_t value);
// The same for a byte count of 2^63 or more too.
char* config_size_text_rounded_u64(char* buffer, uint64_t value);

// Product of two 64-bit values; false (out untouched) when it does not fit.
bool config_mul_u64(uint64_t a, uint64_t b, uint64_t* out);

// A group's StripeBreadth in file-system blocks, as the run-time loader takes
// it: bytes (a value written with a suffix) divided by the context's
// FsBlockSize (4096 when not set or 0), any other value as it stands.
uint64_t config_breadth_blocks(const config_context* ctx, const config_stripegroup& sg);

// True when name is a usable file-system name: 1 to CONFIG_FSNAME_MAX
// letters, digits, "_" and "-". Checked before any path is built from it.
bool config_fsname_valid(const char* name);

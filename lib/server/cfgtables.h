// Run-time configuration tables and their loader.
//
// The loader parses one file system's configuration through the
// configuration library and applies it to process-wide run-time variables
// (one per Globals keyword, plus values derived from them) and to the tables
// UnitTypeTable (disk types), DiskTable (disks), PartTable (stripe groups,
// with the working copy TempPartTable in the comparison and check modes) and
// PioTable (the physical I/O descriptor of each group, filled by the physical
// I/O layer). Every consumer reads them directly.
//
// config_global_defaults (common/startup/libinit.h) puts the variables back to their
// reset values through the hook this module installs. A load does not: it
// starts its own values from the same reset, parses and applies into them,
// and makes them the values in force only when its apply succeeds, under
// disktable_lock held for writing with the new tables, each variable written
// only when it changes and then as one atomic store. So a refused load
// changes no variable and no table, and a load of the configuration in force
// writes none: the server's threads, which read the variables without a
// lock, never see a reset value or one of a configuration not in force.
// force_stripe_alignment is decided by the disk (the ICB check) and kept for
// the process: no load changes it. The run-time ForcePerfectFit is
// lib_settings.force_perfect_fit, which the common library resets itself.
//
// Ownership: the tables belong to this module; a load that applies a new
// configuration replaces the tables of the previous one and releases them.
// Locks: the loader runs in one thread at a time. A thread of the server
// that uses the tables (or a lock that lives in them) holds disktable_lock
// for reading meanwhile and keeps no pointer into them past its unlock: an
// apply builds the new tables and swaps them in holding disktable_lock for
// writing, and releases the old ones after its unlock, so no thread ever
// sees a table half built or one released under it. disktable_lock and
// Proxylock are ready from process start and never initialised again; each
// group's lock, pin lock, rtio_lock and pg_stats_lock (mode 1) live with
// their table, initialised when it is built.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "common/base/list.h"
#include "server/rdwrlk.h"

struct config_context;

// Load modes as this module reads them.
constexpr int CFG_MODE_SERVER = 1;   // locks initialised; meta-only groups skip alignment
constexpr int CFG_MODE_WIZARD = 5;   // no event/metadump directory defaults, no InodeDeleteMax default
constexpr int CFG_MODE_CHECK = 11;   // the check of every configuration file
// Modes 2, 3, 10 and 11 build TempPartTable and the ptab records.
bool cfg_mode_builds_temp(int mode);

constexpr size_t CFG_TEXT_SIZE = 1024;   // RestoreJournalDir, XrRootDir, EventFileDir, cfg_path

// ---- Run-time variables of the Globals keywords ----
extern int ABMFreeLimit;
extern int32_t AllocationStrategy;
extern int32_t HaFsType;                 // not reset
extern int32_t BrlResyncTimeout;
extern int32_t BufferCacheSize;
extern int storage_manager;              // set by DataMigration or Blocklets; reset 0
extern int32_t DataMigrationThreadPoolSize;
extern int32_t Debug;                    // 0x4000 traces stripe alignment
extern int DirWarp;
extern uint32_t cfg_flags;               // not reset
extern int32_t ExtentCountThreshold;     // not reset
extern int32_t FsBlockSize;
extern int32_t FsBlockShift;
extern int32_t InodesPerFsBlock;
extern int32_t InodeFsBlockShift;
extern int32_t FsCapacityThreshold;      // token 362; not reset
extern int32_t InodeCacheSize;
extern uint64_t InodeExpandMin, InodeExpandInc, InodeExpandMax;
extern uint64_t InodeDeleteMax;
extern uint32_t InodeStripeWidth;
extern int32_t JournalSize;              // in blocks
extern uint64_t alloc_session_blocks;
extern uint64_t cfg_token365;            // the integer of token 365
extern int32_t MaxConnections;
extern int32_t MaxLogSize;
extern int32_t MaxLogs;
extern int ReservedSpace;
extern int RemoteNotification;           // not reset
extern int FSMRealtime, FSMMemlock;
extern int Blocklets;
extern int32_t OpHangLimitSecs;
extern int32_t PerfectFitSize;
extern int RestoreJournal;
extern char RestoreJournalDir[CFG_TEXT_SIZE];  // also the metadump directory
extern char XrRootDir[CFG_TEXT_SIZE];
extern int32_t RestoreJournalMaxHours, RestoreJournalMaxMB;
extern int32_t StripeAlignSize;          // blocks; -1 automatic
extern int stripe_align_explicit;
extern uint64_t TrimOnClose;
extern int32_t ThreadPoolSize;
extern int32_t UnixDirectoryCreationModeOnWindows, UnixFileCreationModeOnWindows;
extern int UnixIdFabricationOnWindows;
extern int32_t UnixNobodyUidOnWindows, UnixNobodyGidOnWindows;
extern int EventFiles;                   // not reset (1 at start)
extern char EventFileDir[CFG_TEXT_SIZE]; // not reset

// Bits of cfg_flags.
enum : uint32_t {
  CFG_GLOBAL_SUPER_USER = 0x1,
  CFG_WINDOWS_SECURITY = 0x4,
  CFG_QUOTAS = 0x80,
  CFG_FILE_LOCKS = 0x100,
  CFG_TOKEN_342 = 0x2000,
};

// Deprecated settings the reset sets and no keyword changes.
extern int32_t AttrTokenSize, BufferPoolSize, DirCacheSize, DirFDCacheSize, IoHangLimitSecs;
extern int32_t JournalIcBufSize, JournalIcBufNum, MbufSize, Mbufs, ReaddirForcedVersion;
// 1 when the value beside it counts file-system blocks.
extern int InodeExpandMinUnit, InodeExpandIncUnit, InodeExpandMaxUnit;
extern int InodeStripeWidthUnit, PerfectFitSizeUnit;

// ---- Derived values ----
extern int inode_expand_explicit;
extern int32_t hash_prime;
extern int meta_sg_index, journal_sg_index;
extern uint32_t max_stripe_breadth;
extern int meta_with_data;
// Set by the server program and by the ICB check (what the disk shows),
// then kept for the process; read by the physical I/O layer at each
// request. Written and read whole: see stripe_alignment_forced.
extern int force_stripe_alignment;
inline int stripe_alignment_forced() {
  return __atomic_load_n(&force_stripe_alignment, __ATOMIC_ACQUIRE) ? 1 : 0;
}
inline void set_stripe_alignment_forced(int on) {
  __atomic_store_n(&force_stripe_alignment, on ? 1 : 0, __ATOMIC_RELEASE);
}
extern int cfg_geometry_at_risk;
extern int cfg_error_count;
extern uint64_t data_total_blocks;       // never reset; see cfg_partition_totals
extern char cfg_path[CFG_TEXT_SIZE];

// The built-in prime table (77 values, ended by 0).
extern const int32_t cfg_prime_table[];

// Proxy bookkeeping: initialised, emptied and zeroed by every load.
extern pthread_mutex_t Proxylock;
extern list_t proxy_list;
extern int proxy_count, proxy_count2;
extern rdwrlk disktable_lock;            // guards the tables' use; see above

// ---- Tables ----
struct unit_type_t {
  char name[264];
  uint64_t sectors;
  int32_t sectorsize;
};

struct disk_entry_t {
  int32_t down;             // 1 when Status is DOWN
  char name[256];           // label name
  char devname[1024];       // DeviceName
  int32_t ordinal;
  int32_t partgroup;        // holding stripe group, -1 until claimed
  int32_t pg_position;      // Node index in that group, -1 until claimed
  int32_t unittype;         // index into UnitTypeTable
  int64_t disknum;          // 1-based position in DiskTable
};

struct natkey_t {
  uint64_t key;
  natkey_t* next;
};

// The server's per-group record; this module sets `first` and `bitmap_size`.
struct ptab_t {
  int32_t first;
  int32_t pad;
  uint64_t server_state[14];
  uint64_t bitmap_size;
  uint64_t server_tail;
};

// PartTable flags.
enum : int32_t {
  PG_UP = 0x1,
  PG_DOWN = 0x2,
  PG_METADATA = 0x4,
  PG_JOURNAL = 0x8,
  PG_NO_USER_DATA = 0x400,
  PG_REALTIME = 0x2000,
};
constexpr uint64_t PG_CLASS_METADATA = 0x1000;
constexpr uint64_t PG_CLASS_JOURNAL = 0x2000;
constexpr int32_t PG_ACCESS_READ = 0x1;
constexpr int32_t PG_ACCESS_WRITE = 0x2;

struct part_entry_t {
  int32_t flags;
  int32_t index;
  char name[256];
  uint64_t class_mask;
  int32_t natkey_count;
  natkey_t* natkeys;            // newest first
  uint32_t stripe_breadth;      // file-system blocks
  int32_t constant8;            // 8
  uint64_t total_blocks;
  uint64_t min_disk_blocks;
  uint64_t total_blocks_fsa;
  uint64_t min_disk_blocks_fsa;
  uint64_t capacity;
  int32_t num_disks;
  int32_t access;
  uint16_t multipath;
  disk_entry_t** units;         // num_disks pointers into DiskTable, by Node index
  int32_t names_size;           // num_disks * 256 + 1
  char* names;                  // the disks' names in Node order, one after the other
  rdwrlk lock;                  // mode 1
  uint64_t counter1;            // 1 in mode 1
  pthread_mutex_t pin_lock;     // mode 1
  ptab_t* ptab;
  int32_t rt_limit;             // validated realtime I/Os per second
  int32_t rt_committed;
  int32_t rt_reserve;
  int32_t rt_token_timeout;     // microseconds
  pthread_mutex_t rtio_lock;    // mode 1
  list_t rt_list;               // emptied in mode 1
  uint64_t counter2;            // 0 in mode 1
  pthread_mutex_t pg_stats_lock;  // mode 1
  // Beyond the system's record: the four totals as the first
  // cfg_partition_totals on this entry found them (it overwrites them), from
  // which every later call chooses again; totals_kept is set once they are.
  uint64_t kept_total_blocks;
  uint64_t kept_min_disk_blocks;
  uint64_t kept_total_blocks_fsa;
  uint64_t kept_min_disk_blocks_fsa;
  int32_t totals_kept;
};

extern int NumDiskTypes, NumDisks, NumParts;
extern unit_type_t* UnitTypeTable;
extern disk_entry_t* DiskTable;
extern part_entry_t* PartTable;
extern part_entry_t* TempPartTable;
// NumParts descriptors or -1 (the physical I/O layer's; see Physio_init);
// null after the reset unless stripe groups are open.
extern int* PioTable;
extern int max_natkeys;
extern natkey_t* lnatkey_list;           // distinct keys of every group, newest first
extern int lnatkey_count;

// ---- Loader ----
// Message callback of the configuration library (level, text).
using cfg_msg_callback = void (*)(int level, const char* text);

// The load entries: each starts from the reset values (the ones
// config_global_defaults puts back), then cfg_load's steps. cfg_load_fd
// parses the open file (no path); cfg_load_path the file at path (at most
// 1023 characters, which becomes cfg_path); cfg_load_default the current
// file system's file (cfg_path := the file found).
int cfg_load_fd(int mode, int fd, char** messages, cfg_msg_callback callback);
int cfg_load_path(int mode, const char* path, char** messages, cfg_msg_callback callback);
int cfg_load_default(int mode, void* ignored, char** messages, cfg_msg_callback callback);
// 0, or -1 when the configuration has errors or cannot be read (nothing in
// force changes then; cfg_error_count counts the load's errors). Starts from
// the values in force. *messages (when given) receives a malloc'ed text of
// every message (or null when there are none); the caller frees it.
int cfg_load(int mode, const char* path, int fd, char** messages, cfg_msg_callback callback);
// The Globals pass, apply_disktypes, build_disks and the stripe-group pass
// on values starting from those in force; on success they and the new tables
// are put in force together. 0, or -1 when the tables cannot hold the
// configuration (what validation excludes: a value a run-time variable
// cannot hold, a disk type or disk that is not there, a Node index out of
// place, mixed sector sizes in a group, a disk smaller than its stripe
// breadth, a breadth of 0 or beyond 32 bits). Then the reason is an error
// message in ctx (the load fails with it) and the variables and tables of
// the last successful apply stay. The process goes on.
int apply_config(int mode, config_context* ctx);
// The table passes: 0, or -1 with the reason recorded in ctx and the tables
// partly built (apply_config puts the last ones back).
int apply_disktypes(config_context* ctx);
int build_disks(int mode, config_context* ctx);

// Usable blocks of one disk, rounded down to a multiple of the stripe breadth.
uint64_t cfg_calculate_blocks(const char* device, uint64_t sectors, uint32_t sector_size,
                              uint32_t stripe_breadth, int aligned);
// Each group's totals once the stripe alignment is known. Returns 0, or -1
// (logged, no total changed) when forced stripe alignment leaves a group
// without usable blocks. Called again (a second start, a reload), it chooses
// from the load's figures with the alignment then in force, and
// data_total_blocks counts the data groups of the tables in force once: what
// the last call added is replaced, not added to.
int cfg_partition_totals();
// 1 when the flags have 0x400 and any of 0x4 or 0x8.
int sg_is_meta_only(const int32_t* flags);
// Sets (written only when it changes) and returns cfg_geometry_at_risk.
int cfg_check_geometry(int mode);

// Installs the reset of this module's variables as the hook of
// config_global_defaults (done by every load entry; idempotent).
void cfg_install_reset_hook();
// The reset itself: the variables in force back to their reset values,
// force_stripe_alignment 0, cfg_path empty, PioTable as pio_table_reset
// leaves it.
void cfg_runtime_defaults();

#ifdef XRFS_TESTING
// Releases the tables and puts every variable (the "not reset" ones included)
// back to its value at process start.
void cfgtables_reset_for_tests();
#endif

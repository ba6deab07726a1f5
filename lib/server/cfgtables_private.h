// Internals shared by the loader's modules; not for other subsystems.
#pragma once

#include <cstddef>
#include <cstdint>

#include "server/cfgtables.h"

struct config_context;

// ---- The values of one load ----
// Every run-time variable a load sets (besides the tables and the texts
// below), as X(type, name). A load works on values of its own from its reset
// to its apply and makes them the values in force only when the apply
// succeeds: the server's threads, which read the variables without a lock,
// never see a reset value or one of a refused configuration.
#define CFG_RUNTIME_SCALARS(X)                                                              \
  X(int, ABMFreeLimit) X(int32_t, AllocationStrategy) X(int32_t, HaFsType)                  \
  X(int32_t, BrlResyncTimeout) X(int32_t, BufferCacheSize) X(int, storage_manager)          \
  X(int32_t, DataMigrationThreadPoolSize) X(int32_t, Debug) X(int, DirWarp)                 \
  X(uint32_t, cfg_flags) X(int32_t, ExtentCountThreshold) X(int32_t, FsBlockSize)           \
  X(int32_t, FsBlockShift) X(int32_t, InodesPerFsBlock) X(int32_t, InodeFsBlockShift)       \
  X(int32_t, FsCapacityThreshold) X(int32_t, InodeCacheSize) X(uint64_t, InodeExpandMin)    \
  X(uint64_t, InodeExpandInc) X(uint64_t, InodeExpandMax) X(uint64_t, InodeDeleteMax)       \
  X(uint32_t, InodeStripeWidth) X(int32_t, JournalSize) X(uint64_t, alloc_session_blocks)   \
  X(uint64_t, cfg_token365) X(int32_t, MaxConnections) X(int32_t, MaxLogSize)               \
  X(int32_t, MaxLogs) X(int, ReservedSpace) X(int, RemoteNotification) X(int, FSMRealtime)  \
  X(int, FSMMemlock) X(int, Blocklets) X(int32_t, OpHangLimitSecs) X(int32_t, PerfectFitSize) \
  X(int, RestoreJournal) X(int32_t, RestoreJournalMaxHours) X(int32_t, RestoreJournalMaxMB) \
  X(int32_t, StripeAlignSize) X(int, stripe_align_explicit) X(uint64_t, TrimOnClose)        \
  X(int32_t, ThreadPoolSize) X(int32_t, UnixDirectoryCreationModeOnWindows)                 \
  X(int32_t, UnixFileCreationModeOnWindows) X(int, UnixIdFabricationOnWindows)              \
  X(int32_t, UnixNobodyUidOnWindows) X(int32_t, UnixNobodyGidOnWindows) X(int, EventFiles)  \
  X(int32_t, AttrTokenSize) X(int32_t, BufferPoolSize) X(int32_t, DirCacheSize)             \
  X(int32_t, DirFDCacheSize) X(int32_t, IoHangLimitSecs) X(int32_t, JournalIcBufSize)       \
  X(int32_t, JournalIcBufNum) X(int32_t, MbufSize) X(int32_t, Mbufs)                        \
  X(int32_t, ReaddirForcedVersion) X(int, InodeExpandMinUnit) X(int, InodeExpandIncUnit)    \
  X(int, InodeExpandMaxUnit) X(int, InodeStripeWidthUnit) X(int, PerfectFitSizeUnit)        \
  X(int, inode_expand_explicit) X(int32_t, hash_prime) X(int, meta_sg_index)                \
  X(int, journal_sg_index) X(uint32_t, max_stripe_breadth) X(int, meta_with_data)

struct cfg_values {
#define CFG_VALUE_FIELD(type, name) type name;
  CFG_RUNTIME_SCALARS(CFG_VALUE_FIELD)
#undef CFG_VALUE_FIELD
  char RestoreJournalDir[CFG_TEXT_SIZE];
  char XrRootDir[CFG_TEXT_SIZE];
  char EventFileDir[CFG_TEXT_SIZE];
  char cfg_path[CFG_TEXT_SIZE];
  int force_perfect_fit;  // lib_settings.force_perfect_fit (ForcePerfectFit)
};

// The values in force.
void cfg_values_read(cfg_values* v);
// The reset every load starts from: the reset values over v; the variables
// marked not reset keep what v holds.
void cfg_values_reset(cfg_values* v);
// Makes v the values in force. Each variable is written only when its value
// changes, as one atomic store, so that a thread reading it without a lock
// sees the old value or the new one whole, and a load of the configuration
// in force writes nothing. (A text that changes is copied in place.)
void cfg_values_publish(const cfg_values& v);

// The passes that set variables, on the load's own values; see apply_config.
int apply_globals(int mode, config_context* ctx, cfg_values* v);
int apply_stripegroups(int mode, config_context* ctx, cfg_values* v);
// cfg_calculate_blocks with the load's block size and Debug value.
uint64_t cfg_blocks(const char* device, uint64_t sectors, uint32_t sector_size,
                    uint32_t stripe_breadth, int aligned, int32_t block_size, int32_t debug);

// Releases every table of the last apply (UnitTypeTable, DiskTable,
// PartTable with its units, names and natkeys, TempPartTable, the ptab
// records and the distinct-key list) and clears their counts.
void cfg_release_tables();
// While an apply builds new tables: the current ones are set aside (the
// variables are left empty), then either dropped when the apply succeeded or
// put back, after the partial new ones are released, when it failed.
void cfg_tables_set_aside();
void cfg_tables_drop_aside();
void cfg_tables_restore_aside();

// A broken invariant outside the table pass (a failed table allocation, the
// totals of cfg_partition_totals): assert_fail with "ASSERT failed ", the
// expression text and the source name "cfgparse"; the process ends (should
// the panic callback return, through abort).
[[noreturn]] void cfg_assert_failed(const char* expression, int line);
#define CFG_ASSERT(expr) ((expr) ? (void)0 : cfg_assert_failed(#expr, __LINE__))
// A failed lock initialisation named by text: empty prefix, the text, the
// fatal flag, then abort. (A failed table allocation is an assertion named
// after the table, through cfg_assert_failed.)
[[noreturn]] void cfg_fatal(const char* text, int line);

// Sets PartTable[i]'s ptab record (first word -1, one bitmap bit per block)
// and copies the entry and its record into TempPartTable[i], which keeps its
// own record. Only when TempPartTable exists.
void cfg_sync_temp(int i);

// What the last cfg_partition_totals added to data_total_blocks.
extern uint64_t cfg_totals_counted;

// Allocation of the loader's tables (alignment 8, source "cfgparse").
void* cfg_alloc_zeroed(size_t size, int line);
void cfg_free(void* block);

// Internals shared by the loader's modules; not for other subsystems.
#pragma once

#include <cstddef>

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

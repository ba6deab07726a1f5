// The table passes of the loader (disk types, disks, stripe groups), block
// counts, totals and the geometry check; see cfgtables.h.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfglib/config.h"
#include "cfglib/numbers.h"
#include "common/base/alloc.h"
#include "common/base/list.h"
#include "common/base/log.h"
#include "disks/dvhinfo.h"
#include "server/cfgtables.h"
#include "server/cfgtables_private.h"
#include "server/physio.h"

namespace {

// Converts a signed configuration value to unsigned; a negative value becomes 2^64 plus the value,
// so it lands at or above 2^63.
uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }

// Copies at most size minus one bytes and always ends the result with a NUL, so size must be at
// least 1. With size 8, a ten-character text keeps its first seven characters.
void copy_bounded(char* out, size_t size, const std::string& text) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

// A failed mutex set-up ends the process through cfg_fatal, with the given text and line in the
// report.
void init_mutex(pthread_mutex_t* m, const char* text, int line) {
  if (pthread_mutex_init(m, nullptr) != 0) cfg_fatal(text, line);
}

// Reads each node's next link before freeing the node; a null list frees nothing.
void free_natkeys(natkey_t* k) {
  while (k) {
    natkey_t* next = k->next;
    cfg_free(k);
    k = next;
  }
}

// The affinity's 8 name bytes as a big-endian number (zero-padded).
uint64_t affinity_key(const std::string& name) {
  // Only the first 8 bytes count, so two names sharing those bytes get the same key. For example,
  // "ab" packs to 0x6162000000000000.
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i)
    key = (key << 8) | (i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
  return key;
}

// Pushes the key on the front of the group's own list, which therefore runs in reverse order of
// the affinities and may repeat a key. It also raises the process-wide maximum count. The key
// joins lnatkey_list only when no node there has it yet, so lnatkey_count counts distinct keys
// across every group. A failed allocation aborts.
void sg_add_natkey(part_entry_t* entry, const config_affinity& affinity) {
  auto* nk = static_cast<natkey_t*>(cfg_alloc_zeroed(sizeof(natkey_t), __LINE__));
  if (!nk) cfg_assert_failed("natkey", __LINE__);
  nk->key = affinity_key(affinity.name);
  if (++entry->natkey_count > max_natkeys) max_natkeys = entry->natkey_count;
  nk->next = entry->natkeys;
  entry->natkeys = nk;
  for (natkey_t* l = lnatkey_list; l; l = l->next)
    if (l->key == nk->key) return;
  auto* lk = static_cast<natkey_t*>(cfg_alloc_zeroed(sizeof(natkey_t), __LINE__));
  if (!lk) cfg_assert_failed("lnatkey", __LINE__);
  lk->key = nk->key;
  lk->next = lnatkey_list;
  lnatkey_list = lk;
  ++lnatkey_count;
}

// The validated realtime amounts (I/Os per second) and the token time-out in
// microseconds; false when a field cannot hold them (validation keeps the
// rates below 2^31 and the time-out at most 2147 seconds).
bool sg_apply_realtime(int mode, part_entry_t* entry, const config_stripegroup& sg) {
  // Both rates must fit their fields first; on failure the realtime flag and the time-out are left
  // untouched.
  if (!config_fit(sg.rt_ios_effective.value, CONFIG_UNSIGNED, &entry->rt_limit) ||
      !config_fit(sg.rt_reserve_effective.value, CONFIG_UNSIGNED, &entry->rt_reserve))
    return false;
  entry->rt_committed = 0;
  if (entry->rt_limit > 0) entry->flags |= PG_REALTIME;
  // A time-out of 0 keeps the 1.5 second default. The largest accepted value, 2147 seconds, gives
  // 2,147,000,000 microseconds, which is still under 2^31. A negative value, wrapped by u64,
  // always overflows the product and is refused.
  uint64_t micros = 1500000;
  if (sg.RtTokenTimeout.value != 0 &&
      __builtin_mul_overflow(u64(sg.RtTokenTimeout.value), uint64_t{1000000}, &micros))
    return false;
  if (!config_fit(static_cast<int64_t>(micros), CONFIG_UNSIGNED, &entry->rt_token_timeout))
    return false;
  // Only the server sets up the realtime waiting list and its counter.
  if (mode == CFG_MODE_SERVER) {
    list_init(&entry->rt_list);
    entry->counter2 = 0;
  }
  return true;
}

// Holds the ptab records of both tables in one allocation. PartTable's records take the first half
// and TempPartTable's the second.
ptab_t* g_ptab_block = nullptr;

// Every table of one apply: the process-wide pointers and counts.
struct table_set {
  unit_type_t* unit_types = nullptr;
  int num_disk_types = 0;
  disk_entry_t* disks = nullptr;
  int num_disks = 0;
  part_entry_t* parts = nullptr;
  part_entry_t* temp_parts = nullptr;
  ptab_t* ptabs = nullptr;
  int num_parts = 0;
  natkey_t* lnatkeys = nullptr;
  int lnatkey_count = 0;
  int max_natkeys = 0;
};

// The tables of the last apply while a new apply builds its own.
table_set g_aside;
// Tells restore whether g_aside holds tables to put back, because an empty table_set cannot say so
// itself.
bool g_has_aside = false;

// Moves the current tables out of the process-wide variables, which are left
// empty.
table_set take_tables() {
  // The initialiser is positional, so its order must match the fields of table_set. The globals
  // are emptied afterwards, so a later release cannot free the tables that moved out.
  table_set t{UnitTypeTable, NumDiskTypes, DiskTable,    NumDisks,
              PartTable,     TempPartTable, g_ptab_block, NumParts,
              lnatkey_list,  lnatkey_count, max_natkeys};
  UnitTypeTable = nullptr;
  DiskTable = nullptr;
  PartTable = TempPartTable = nullptr;
  g_ptab_block = nullptr;
  lnatkey_list = nullptr;
  lnatkey_count = 0;
  max_natkeys = 0;
  NumParts = NumDisks = NumDiskTypes = 0;
  return t;
}

// Overwrites the globals without freeing them; the caller must release the current tables first,
// as cfg_tables_restore_aside does.
void put_tables(const table_set& t) {
  UnitTypeTable = t.unit_types;
  NumDiskTypes = t.num_disk_types;
  DiskTable = t.disks;
  NumDisks = t.num_disks;
  PartTable = t.parts;
  TempPartTable = t.temp_parts;
  g_ptab_block = t.ptabs;
  NumParts = t.num_parts;
  lnatkey_list = t.lnatkeys;
  lnatkey_count = t.lnatkey_count;
  max_natkeys = t.max_natkeys;
}

// Only PartTable's natkeys, units and names are freed. cfg_sync_temp copies those pointers into
// TempPartTable, so freeing them again there would free them twice. Resetting to an empty set
// makes a second call free nothing.
void free_tables(table_set* t) {
  if (t->parts) {
    for (int i = 0; i < t->num_parts; ++i) {
      free_natkeys(t->parts[i].natkeys);
      cfg_free(t->parts[i].units);
      cfg_free(t->parts[i].names);
    }
  }
  cfg_free(t->parts);
  cfg_free(t->temp_parts);
  cfg_free(t->ptabs);
  cfg_free(t->disks);
  cfg_free(t->unit_types);
  free_natkeys(t->lnatkeys);
  *t = table_set{};
}

// A configuration the tables cannot hold: an error in the context, so that
// the load fails with its messages instead of ending the process.
int not_applicable(config_context* ctx, const config_source& source, const char* function,
                   const char* expression, const std::string& element) {
  // The message names the failing function and the text of the checked expression. The returned -1
  // is what CFG_REQUIRE hands back to the pass's caller.
  config_msg(ctx, source, CONFIG_MSG_ERROR, "Internal error in %s(): \"%s\" fails for %s",
             function, expression, element.c_str());
  return -1;
}

}  // namespace

// Checks one invariant of the table pass; when it fails, the pass returns -1
// after recording the error (see not_applicable).
#define CFG_REQUIRE(expr, source, element)                                      \
  do {                                                                          \
    if (!(expr)) return not_applicable(ctx, source, __func__, #expr, element); \
  } while (0)

// The abort keeps the noreturn promise whatever assert_fail does.
[[noreturn]] void cfg_assert_failed(const char* expression, int line) {
  assert_fail("ASSERT failed ", expression, 1, "cfgparse", line);
  abort();
}

[[noreturn]] void cfg_fatal(const char* text, int line) {
  assert_fail("", text, 1, "cfgparse", line);
  abort();
}

// A zero size still allocates one zeroed byte, so a table with no entries gets a real pointer.
void* cfg_alloc_zeroed(size_t size, int line) {
  void* p = xr_alloc(8, size ? size : 1, "cfgparse", line);
  if (p) memset(p, 0, size ? size : 1);
  return p;
}

// The line reported is this one, not the caller's.
void cfg_free(void* block) { xr_free(block, "cfgparse", __LINE__); }

// Resets the group's ptab and sizes its bitmap at one bit per block, rounded up: 1000 blocks need
// 125 bytes and 1001 need 126. It must run after total_blocks is final. The temporary entry
// becomes a full copy, so it shares the names, units and natkeys pointers, but it keeps its own
// ptab, which gets the contents.
void cfg_sync_temp(int i) {
  part_entry_t& pg = PartTable[i];
  if (pg.ptab) {
    pg.ptab->first = -1;
    pg.ptab->bitmap_size = (pg.total_blocks + 7) / 8;
  }
  ptab_t* own = TempPartTable[i].ptab;
  TempPartTable[i] = pg;
  TempPartTable[i].ptab = own;
  if (own && pg.ptab) *own = *pg.ptab;
}

// True only for a group that takes no user data and holds metadata or a journal.
int sg_is_meta_only(const int32_t* flags) {
  return (*flags & PG_NO_USER_DATA) && (*flags & (PG_METADATA | PG_JOURNAL)) ? 1 : 0;
}

void cfg_release_tables() {
  table_set t = take_tables();
  free_tables(&t);
}

// Frees any tables set aside earlier, so a second call does not leak. The globals are left empty
// for the new apply.
void cfg_tables_set_aside() {
  free_tables(&g_aside);
  g_aside = take_tables();
  g_has_aside = true;
}

void cfg_tables_drop_aside() {
  free_tables(&g_aside);
  g_has_aside = false;
}

// Drops the tables of the failed apply and puts the earlier ones back. Without an aside, the
// globals stay empty. g_aside is cleared without freeing, because its tables belong to the globals
// again.
void cfg_tables_restore_aside() {
  cfg_release_tables();
  if (g_has_aside) put_tables(g_aside);
  g_aside = table_set{};
  g_has_aside = false;
}

int apply_disktypes(config_context* ctx) {
  // The count is stored before the check, so a refusal leaves NumDiskTypes at 0 with no table.
  NumDiskTypes = static_cast<int>(ctx->disk_types.size());
  CFG_REQUIRE(NumDiskTypes, nullptr, "the configuration");
  UnitTypeTable = static_cast<unit_type_t*>(
      cfg_alloc_zeroed(sizeof(unit_type_t) * static_cast<size_t>(NumDiskTypes), __LINE__));
  if (!UnitTypeTable) cfg_assert_failed("UnitTypeTable", __LINE__);
  int i = 0;
  for (const config_disktype& dt : ctx->disk_types) {
    unit_type_t& u = UnitTypeTable[i++];
    copy_bounded(u.name, sizeof u.name, dt.name.text);
    u.sectors = u64(dt.Sectors.value);
    if (dt.SectorSize.is_set()) {
      CFG_REQUIRE(config_fit(dt.SectorSize.value, CONFIG_UNSIGNED, &u.sectorsize),
                  dt.SectorSize.source, "disk type " + dt.name.text);
    } else {
      // An unset sector size defaults to 512; the message is logged only when disk_debug_level is
      // negative.
      u.sectorsize = 512;
      if (disk_debug_level < 0)
        lib_hooks.syslog_hook(7, "apply_disktypes: sectorsize set to 512!.\n");
    }
  }
  return 0;
}

// Disks get disknum from 1 upward in configuration order.
int build_disks(int, config_context* ctx) {
  // disktable_lock is ready from process start and never initialised again:
  // a reload runs while the server's threads hold and wait for it.
  NumDisks = static_cast<int>(ctx->disks.size());
  DiskTable = static_cast<disk_entry_t*>(
      cfg_alloc_zeroed(sizeof(disk_entry_t) * static_cast<size_t>(NumDisks), __LINE__));
  if (!DiskTable) cfg_assert_failed("DiskTable", __LINE__);
  int n = 0;
  for (const config_disk& d : ctx->disks) {
    disk_entry_t& e = DiskTable[n];
    CFG_REQUIRE(config_fit(d.ordinal.value, CONFIG_SIGNED, &e.ordinal), d.ordinal.source,
                "disk " + d.name.text);
    // -1 marks a disk that no stripe group has claimed yet; apply_stripegroups refuses a second
    // claim.
    e.pg_position = -1;
    e.partgroup = -1;
    // A disk is down only when Status is set and false.
    e.down = d.Status.is_set() && !d.Status.value ? 1 : 0;
    copy_bounded(e.name, sizeof e.name, d.name.text);
    e.disknum = ++n;
    copy_bounded(e.devname, sizeof e.devname, d.DeviceName.text);
    int i = 0;
    // The type name is compared with the bounded copy in UnitTypeTable. A type name longer than
    // that field therefore matches nothing and fails the next check.
    for (; i < NumDiskTypes; ++i)
      if (d.type_name.text == UnitTypeTable[i].name) break;
    CFG_REQUIRE(i < NumDiskTypes, d.type_name.source, "disk " + d.name.text);
    e.unittype = i;
  }
  return 0;
}

int apply_stripegroups(int mode, config_context* ctx, cfg_values* values) {
  cfg_values& v = *values;
  NumParts = static_cast<int>(ctx->stripe_groups.size());
  CFG_REQUIRE(NumParts, nullptr, "the configuration");
  v.meta_sg_index = 0;
  const size_t parts = static_cast<size_t>(NumParts);
  PartTable = static_cast<part_entry_t*>(cfg_alloc_zeroed(sizeof(part_entry_t) * parts, __LINE__));
  if (!PartTable) cfg_assert_failed("PartTable", __LINE__);
  // With 3 groups, PartTable[0..2] point at g_ptab_block[0..2] and TempPartTable[0..2] at
  // g_ptab_block[3..5].
  const bool temp = cfg_mode_builds_temp(mode);
  if (temp) {
    TempPartTable =
        static_cast<part_entry_t*>(cfg_alloc_zeroed(sizeof(part_entry_t) * parts, __LINE__));
    if (!TempPartTable) cfg_assert_failed("TempPartTable", __LINE__);
    g_ptab_block = static_cast<ptab_t*>(cfg_alloc_zeroed(sizeof(ptab_t) * 2 * parts, __LINE__));
    if (!g_ptab_block) cfg_assert_failed("ptab", __LINE__);
    for (size_t i = 0; i < parts; ++i) {
      PartTable[i].ptab = &g_ptab_block[i];
      TempPartTable[i].ptab = &g_ptab_block[parts + i];
    }
  }

  // journal_sg_index takes the index of the first journal group in configuration order.
  bool journal_seen = false;
  int gi = 0;
  for (const config_stripegroup& sg : ctx->stripe_groups) {
    part_entry_t* pgroup = &PartTable[gi];
    const std::string group = "stripe group " + sg.name.text;
    // 1.
    CFG_REQUIRE(config_fit(sg.index.value, CONFIG_SIGNED, &pgroup->index), sg.index.source, group);
    if (mode == CFG_MODE_SERVER) {
      if (rdwrlk_init(&pgroup->lock, nullptr) != 0)
        cfg_fatal("apply_stripegroups pgroup rdwrlk_init", __LINE__);
      init_mutex(&pgroup->pin_lock, "apply_stripegroups pgroup pin lock THREAD_MUTEX_INIT",
                 __LINE__);
      init_mutex(&pgroup->rtio_lock, "apply_stripegroups pgroup rtio_lock THREAD_MUTEX_INIT",
                 __LINE__);
      init_mutex(&pgroup->pg_stats_lock,
                 "apply_stripegroups pgroup pg_stats_lock THREAD_MUTEX_INIT", __LINE__);
      pgroup->counter1 = 1;
    }
    // 2.
    pgroup->flags = sg.Status.is_set() && !sg.Status.value ? PG_DOWN : PG_UP;
    if (sg.Metadata.value) {
      pgroup->flags |= PG_METADATA;
      pgroup->class_mask |= PG_CLASS_METADATA;
    }
    if (sg.Journal.value) {
      pgroup->flags |= PG_JOURNAL;
      pgroup->class_mask |= PG_CLASS_JOURNAL;
      if (!journal_seen) {
        v.journal_sg_index = pgroup->index;
        journal_seen = true;
      }
    }
    // A group takes no user data when user_data is off or either exclusive flag is on.
    if (!sg.user_data.value || sg.exclusive_data.value || sg.Exclusive.value)
      pgroup->flags |= PG_NO_USER_DATA;
    // Once set by any group, meta_with_data stays set for the rest of the pass.
    if ((pgroup->flags & PG_METADATA) && !(pgroup->flags & PG_NO_USER_DATA)) v.meta_with_data = 1;
    // 3.
    copy_bounded(pgroup->name, sizeof pgroup->name, sg.name.text);
    // Read and write access are granted unless explicitly switched off.
    if (!sg.Read.is_set() || sg.Read.value) pgroup->access |= PG_ACCESS_READ;
    if (!sg.Write.is_set() || sg.Write.value) pgroup->access |= PG_ACCESS_WRITE;
    // Starting at the maximum lets the first disk's count become the minimum.
    pgroup->min_disk_blocks = UINT64_MAX;
    pgroup->min_disk_blocks_fsa = UINT64_MAX;
    // 4.
    for (const config_affinity& a : sg.affinities) sg_add_natkey(pgroup, a);
    // 5.
    // In blocks, as every reader of the configuration counts it.
    const uint64_t breadth = config_breadth_blocks(ctx, sg);
    // A breadth that does not fit, or that is zero, refuses the group.
    const bool breadth_fits =
        config_fit(static_cast<int64_t>(breadth), CONFIG_UNSIGNED, &pgroup->stripe_breadth);
    CFG_REQUIRE(breadth_fits && pgroup->stripe_breadth, sg.StripeBreadth.source, group);
    pgroup->constant8 = 8;
    pgroup->multipath = 0;
    if (sg.MultiPathMethod.is_set())
      CFG_REQUIRE(config_fit(sg.MultiPathMethod.value, CONFIG_UNSIGNED, &pgroup->multipath),
                  sg.MultiPathMethod.source, group);
    // 6. The Node lines decide the group's size.
    pgroup->num_disks = static_cast<int32_t>(sg.nodes.size());
    const size_t ndisks = sg.nodes.size();
    // Each disk gets 256 bytes: up to 255 of name and a NUL. Three disks need 769 bytes.
    pgroup->names_size = static_cast<int32_t>(ndisks * 256 + 1);
    pgroup->names = static_cast<char*>(cfg_alloc_zeroed(ndisks * 256 + 1, __LINE__));
    // At least one slot is allocated even when the group has no Node lines.
    pgroup->units = static_cast<disk_entry_t**>(
        cfg_alloc_zeroed(sizeof(disk_entry_t*) * (ndisks ? ndisks : 1), __LINE__));
    if (!pgroup->names || !pgroup->units) cfg_assert_failed("pgroup->units", __LINE__);
    // 7.
    CFG_REQUIRE(sg_apply_realtime(mode, pgroup, sg), sg.Rtios.source, group);
    // 8.
    int32_t sectorsize = -1;
    // Each node's disk must exist, its index must lie in range, its slot must be free, it must
    // belong to no other group, and its sector size must equal the first disk's.
    for (const config_disk* dk : sg.nodes) {
      int i = 0;
      for (; i < NumDisks; ++i)
        if (dk->name.text == DiskTable[i].name) break;
      const std::string disk = "disk " + dk->name.text + " in " + group;
      CFG_REQUIRE(i < NumDisks, dk->index.source, disk);
      // A negative Node index is as broken as one past the group's end.
      CFG_REQUIRE(dk->index.value >= 0 && dk->index.value < static_cast<int64_t>(ndisks),
                  dk->index.source, disk);
      CFG_REQUIRE(pgroup->units[dk->index.value] == nullptr, dk->index.source, disk);
      disk_entry_t* unitptr = &DiskTable[i];
      pgroup->units[dk->index.value] = unitptr;
      CFG_REQUIRE(unitptr->partgroup == -1, dk->index.source, disk);
      unitptr->partgroup = pgroup->index;
      unitptr->pg_position = static_cast<int32_t>(dk->index.value);
      const unit_type_t* unittype = &UnitTypeTable[unitptr->unittype];
      if (sectorsize < 0) sectorsize = unittype->sectorsize;
      CFG_REQUIRE(unittype->sectorsize == sectorsize, dk->index.source, disk);
      // Each disk is counted twice, with the fifth argument 0 and then 1. The first count feeds
      // total and minimum blocks, the second the _fsa pair. Only the first count must reach one
      // stripe breadth.
      uint64_t blocks = cfg_blocks(unitptr->name, unittype->sectors,
                                   static_cast<uint32_t>(sectorsize), pgroup->stripe_breadth, 0,
                                   v.FsBlockSize, v.Debug);
      CFG_REQUIRE(blocks >= pgroup->stripe_breadth, dk->index.source, disk);
      pgroup->total_blocks += blocks;
      if (blocks < pgroup->min_disk_blocks) pgroup->min_disk_blocks = blocks;
      blocks = cfg_blocks(unitptr->name, unittype->sectors, static_cast<uint32_t>(sectorsize),
                          pgroup->stripe_breadth, 1, v.FsBlockSize, v.Debug);
      pgroup->total_blocks_fsa += blocks;
      if (blocks < pgroup->min_disk_blocks_fsa) pgroup->min_disk_blocks_fsa = blocks;
    }
    // 9.
    char* at = pgroup->names;
    // The names are packed one after another, each ending in a NUL, in slot order.
    for (size_t slot = 0; slot < ndisks; ++slot) {
      disk_entry_t* unitptr = pgroup->units[slot];
      CFG_REQUIRE(unitptr, sg.name.source, group);
      size_t n = strnlen(unitptr->name, 255);
      memcpy(at, unitptr->name, n);
      at += n + 1;  // the block was zeroed: each name stays NUL-ended
    }
    // 10.
    pgroup->capacity = static_cast<uint64_t>(pgroup->num_disks) * pgroup->min_disk_blocks;
    // 11.
    if (!((mode == CFG_MODE_SERVER && sg_is_meta_only(&pgroup->flags)) ||
          (pgroup->flags & PG_DOWN))) {
      // Only groups that are up, and in server mode not meta-only, raise the largest breadth.
      if (pgroup->stripe_breadth > v.max_stripe_breadth) v.max_stripe_breadth = pgroup->stripe_breadth;
      // An automatic alignment is the largest breadth (compared unsigned), or
      // 0 with a session reservation; the breadth must fit the signed
      // variable (validation refuses one that does not).
      if (!v.stripe_align_explicit && v.alloc_session_blocks != 0) {
        // For example, with breadths 16 and 64 and no explicit size, StripeAlignSize ends at 64. A
        // session reservation keeps it at 0 instead.
        v.StripeAlignSize = 0;
      } else if (!v.stripe_align_explicit &&
                 v.max_stripe_breadth > static_cast<uint32_t>(v.StripeAlignSize)) {
        CFG_REQUIRE(config_fit(int64_t{v.max_stripe_breadth}, CONFIG_UNSIGNED, &v.StripeAlignSize),
                    sg.StripeBreadth.source, group);
      }
    }
    // 12.
    if (temp) cfg_sync_temp(gi);
    ++gi;
  }
  return 0;
}

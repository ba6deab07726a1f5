// Loading configuration files into records through the run-time loader, and
// the count of HA and non-HA configurations that the wizard checks before it
// adds a file system.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "common/base/alloc.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "common/sysutil/sysutil.h"
#include "labeler/cfgrec_private.h"
#include "labeler/cfgrecord.h"
#include "mountcfg/errbox.h"
#include "server/cfgtables.h"
#include "winsim/errors.h"
#include "winsim/paths.h"
#include "winsim/status.h"

using cfgrec_detail::put_text;

namespace {

// Set by cfgrec_set_loaded_hook, null when there is none. cfgrec_load calls it after each
// successful parse.
cfgrec_loaded_hook_fn g_loaded_hook = nullptr;

// Size of the message buffer the directory scan loads with.
constexpr size_t kLoadMsgSize = 128;

// The format attribute lets the compiler check the arguments of every put_msg call against its
// format.
void put_msg(char* msg, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void put_msg(char* msg, size_t size, const char* format, ...) {
  // With no buffer or a zero size the message is dropped.
  if (!msg || size == 0) return;
  va_list args;
  va_start(args, format);
  xvsnprintf(msg, size, format, args);
  va_end(args);
}

// A masked flag test can yield any nonzero bit; this turns it into 0 or 1.
int to_int(bool v) { return v ? 1 : 0; }

// The run-time globals of a load, copied unchanged unless noted.
void copy_globals(CfgRecGlobals* g) {
  g->AllocationStrategy = AllocationStrategy;
  g->BrlResyncTimeout = BrlResyncTimeout;
  g->BufferCacheSize = BufferCacheSize;
  g->DataMigrationThreadPoolSize = DataMigrationThreadPoolSize;
  g->Debug = Debug;
  g->DirWarp = DirWarp;
  g->EventFiles = EventFiles;
  put_text(g->EventFileDir, EventFileDir, CFGREC_TEXT_SIZE - 1);
  // Unlike its neighbours, ForcePerfectFit comes from lib_settings rather than from a loader
  // global.
  g->ForcePerfectFit = lib_settings.force_perfect_fit;
  g->FsBlockSize = FsBlockSize;
  g->InodeCacheSize = InodeCacheSize;
  // Unsigned 64-bit settings keep their bit pattern (cfgrecord.h).
  g->InodeDeleteMax = static_cast<int64_t>(InodeDeleteMax);
  g->InodeStripeWidth = InodeStripeWidth;
  g->MaxConnections = MaxConnections;
  g->MaxLogSize = MaxLogSize;
  g->MaxLogs = MaxLogs;
  g->ReservedSpace = ReservedSpace;
  g->FSMRealtime = FSMRealtime;
  g->FSMMemlock = FSMMemlock;
  g->OpHangLimitSecs = OpHangLimitSecs;
  g->PerfectFitSize = static_cast<int64_t>(PerfectFitSize);
  g->RestoreJournal = RestoreJournal;
  put_text(g->RestoreJournalDir, RestoreJournalDir, CFGREC_TEXT_SIZE - 1);
  g->RestoreJournalMaxHours = RestoreJournalMaxHours;
  g->RestoreJournalMaxMB = RestoreJournalMaxMB;
  g->StripeAlignSize = StripeAlignSize;
  g->TrimOnClose = static_cast<int64_t>(TrimOnClose);
  g->ThreadPoolSize = ThreadPoolSize;
  g->UnixDirectoryCreationModeOnWindows = UnixDirectoryCreationModeOnWindows;
  g->UnixIdFabricationOnWindows = UnixIdFabricationOnWindows;
  g->UnixFileCreationModeOnWindows = UnixFileCreationModeOnWindows;
  g->UnixNobodyUidOnWindows = UnixNobodyUidOnWindows;
  g->UnixNobodyGidOnWindows = UnixNobodyGidOnWindows;
  g->ABMFreeLimit = ABMFreeLimit;
  put_text(g->XrRootDir, XrRootDir, CFGREC_TEXT_SIZE - 1);

  // The single cfg_flags word is split into separate 0/1 fields.
  g->DataMigration = storage_manager;
  g->FileLocks = to_int(cfg_flags & CFG_FILE_LOCKS);
  g->GlobalSuperUser = to_int(cfg_flags & CFG_GLOBAL_SUPER_USER);
  g->Quotas = to_int(cfg_flags & CFG_QUOTAS);
  g->WindowsSecurity = to_int(cfg_flags & CFG_WINDOWS_SECURITY);
  // HaFsType is copied only when it lies within the known range; otherwise the record's field
  // keeps its previous value.
  if (HaFsType >= CFGREC_HA_UNMONITORED && HaFsType <= CFGREC_HA_UNMANAGED) g->HaFsType = HaFsType;
  // The three inode-expansion values are kept only when the file set them explicitly; otherwise
  // all three are 0.
  if (inode_expand_explicit) {
    g->InodeExpandMin = static_cast<int64_t>(InodeExpandMin);
    g->InodeExpandInc = static_cast<int64_t>(InodeExpandInc);
    g->InodeExpandMax = static_cast<int64_t>(InodeExpandMax);
  } else {
    g->InodeExpandMin = g->InodeExpandInc = g->InodeExpandMax = 0;
  }
  // Two 32-bit factors: the product always fits the 64-bit field.
  g->JournalSize = static_cast<int64_t>(JournalSize) * static_cast<int64_t>(FsBlockSize);
  // Withdrawn settings: only the loader's reset sets them.
  g->AttrTokenSize = AttrTokenSize;
  g->BufferPoolSize = BufferPoolSize;
  g->DirCacheSize = DirCacheSize;
  g->DirFDCacheSize = DirFDCacheSize;
  g->IoHangLimitSecs = IoHangLimitSecs;
  g->JournalIcBufSize = JournalIcBufSize;
  g->JournalIcBufNum = JournalIcBufNum;
  g->MbufSize = MbufSize;
  g->Mbufs = Mbufs;
  g->ReaddirForcedVersion = ReaddirForcedVersion;
  // Reserved is always written as 0.
  g->Reserved = 0;
}

// Disk types, disks and stripe groups from the run-time tables. 0, or
// W_ENOMEM when an element cannot be allocated.
int copy_tables(CfgRecord* rec) {
  // Each family is emptied before it is rebuilt, so a record loaded twice keeps nothing from the
  // earlier load.
  cfgrec_dtype_free_list(&rec->disk_types);
  // A null table ends the loop at once. If the table names a type twice, the first entry is kept
  // and later ones are skipped.
  for (int i = 0; UnitTypeTable && i < NumDiskTypes; ++i) {
    const unit_type_t& u = UnitTypeTable[i];
    if (cfgrec_dtype_find(rec->disk_types, u.name)) continue;
    CfgRecDiskType* t = cfgrec_dtype_add(&rec->disk_types, u.name);
    if (!t) return W_ENOMEM;
    t->sectors = static_cast<int64_t>(u.sectors);
    t->sector_size = u.sectorsize;
  }

  cfgrec_disk_free_list(&rec->disks);
  for (int i = 0; DiskTable && i < NumDisks; ++i) {
    const disk_entry_t& e = DiskTable[i];
    // A disk with an out-of-range type index, a type missing from the record, or a name already
    // added is skipped without failing the load.
    if (e.unittype < 0 || e.unittype >= NumDiskTypes || !UnitTypeTable) continue;
    const CfgRecDiskType* t = cfgrec_dtype_find(rec->disk_types, UnitTypeTable[e.unittype].name);
    if (!t || cfgrec_disk_find(rec->disks, e.name)) continue;
    CfgRecDisk* d = cfgrec_disk_add(&rec->disks, e.name);
    if (!d) return W_ENOMEM;
    put_text(d->type_name, t->name, CFGREC_ELEM_NAME_MAX);
    // An empty device name leaves the disk's device list empty.
    if (e.devname[0] != '\0' && !cfgrec_name_add(&d->device_names, e.devname)) return W_ENOMEM;
    d->used = 0;
  }

  cfgrec_sg_free_list(&rec->stripe_groups);
  for (int i = 0; PartTable && i < NumParts; ++i) {
    const part_entry_t& p = PartTable[i];
    // A group with a negative disk count, or with disks but no units array, is skipped.
    if (p.num_disks < 0 || (p.num_disks > 0 && !p.units)) continue;
    // Every disk must be in the record, unclaimed, and named once in the group.
    bool usable = true;
    // A unit that is null, absent from the record or already claimed makes the group unusable. So
    // does the same disk listed twice: with units {d1, d2, d1}, at u = 2 the inner loop finds v =
    // 0 resolving to the same record.
    for (int u = 0; usable && u < p.num_disks; ++u) {
      const disk_entry_t* unit = p.units[u];
      const CfgRecDisk* d = unit ? cfgrec_disk_find(rec->disks, unit->name) : nullptr;
      if (!d || d->used) usable = false;
      for (int v = 0; usable && v < u; ++v)
        if (p.units[v] && cfgrec_disk_find(rec->disks, p.units[v]->name) == d) usable = false;
    }
    // Unusable groups and groups whose name is already taken are skipped rather than failing the
    // load.
    if (!usable || cfgrec_sg_find(rec->stripe_groups, p.name)) continue;
    CfgRecStripeGroup* sg = cfgrec_sg_add(&rec->stripe_groups, p.name);
    if (!sg) return W_ENOMEM;
    sg->Read = to_int(p.access & PG_ACCESS_READ);
    sg->Write = to_int(p.access & PG_ACCESS_WRITE);
    // A group is marked down unless the table flags it as up.
    sg->status = (p.flags & PG_UP) ? 0 : CFGREC_STATUS_DOWN;
    sg->Exclusive = to_int(p.flags & PG_NO_USER_DATA);
    sg->MetaData = to_int(p.flags & PG_METADATA);
    sg->Journal = to_int(p.flags & PG_JOURNAL);
    sg->StripeBreadth = p.stripe_breadth;
    // Only the low 16 bits of constant8 are kept: 0x12345 becomes 0x2345.
    sg->part_constant = static_cast<uint16_t>(static_cast<uint32_t>(p.constant8) & 0xFFFF);
    // The check above found every unit non-null and present in rec->disks, so find returns an
    // element here.
    for (int u = 0; u < p.num_disks; ++u) {
      CfgRecDisk* d = cfgrec_disk_find(rec->disks, p.units[u]->name);
      if (!cfgrec_name_add(&sg->nodes, d->name)) return W_ENOMEM;
      // Claiming the disk makes any later group that names it unusable, so the first group in
      // table order owns it.
      d->used = 1;
    }
  }
  return 0;
}

}  // namespace

// Replaces any earlier hook; null removes it.
void cfgrec_set_loaded_hook(cfgrec_loaded_hook_fn hook) { g_loaded_hook = hook; }

int cfgrec_load(CfgRecord* rec, char* msg, size_t msg_size) {
  // msg is emptied first, so on success the caller sees an empty message.
  if (msg && msg_size > 0) msg[0] = '\0';
  if (!rec) return W_EINVAL;
  // Forcing a terminator keeps the string functions below within the path buffer.
  rec->path[CFGREC_PATH_SIZE - 1] = '\0';

  // The file-system name comes from the file name; it is checked before the
  // loader builds anything from it.
  char name[LIB_FS_NAME_SIZE];
  cfgrec_name_from_path(rec->path, name, sizeof name);
  if (!config_fsname_valid(name)) {
    put_msg(msg, msg_size, "Invalid file system name '%s'", name);
    return W_EINVAL;
  }
  set_fs_name(name);

  // A regular file only: what else holds the name is refused at once.
  int fd = config_open_file(rec->path);
  // errno is read at once, before building the backslashed string, which could change it.
  const int err = fd < 0 ? winsim::crt_errno_from_linux(errno) : 0;
  // Messages name the file in the system's backslash form.
  const std::string shown = winsim::backslashed(rec->path);
  if (fd < 0) {
    put_msg(msg, msg_size, "Failed to open '%s'", shown.c_str());
    return err;
  }

  char* messages = nullptr;
  // The loader allocates messages; it is freed with free on both the failure and the success path.
  int rc = cfg_load_fd(CFG_MODE_WIZARD, fd, &messages, nullptr);
  // The descriptor is closed right after the load, whether or not the load succeeded.
  close(fd);
  if (rc != 0) {
    if (messages && messages[0] != '\0')
      put_msg(msg, msg_size, "Error parsing file '%s'.\n\n%s", shown.c_str(), messages);
    else
      put_msg(msg, msg_size, "Error parsing file '%s'\n", shown.c_str());
    free(messages);
    return rc;
  }
  free(messages);
  // The hook runs only after a successful parse, before the globals and tables are copied into the
  // record.
  if (g_loaded_hook) g_loaded_hook();

  put_text(rec->name, lib_settings.fs_name, CFGREC_NAME_SIZE - 1);
  copy_globals(&rec->g);
  rc = copy_tables(rec);
  // copy_tables fails only with W_ENOMEM; the record may then hold partly built lists.
  if (rc != 0) put_msg(msg, msg_size, "Not enough memory to load '%s'", shown.c_str());
  return rc;
}

// Null counters are redirected to locals, so a caller can ask for only some counts. The counters
// are added to, never reset.
void cfgrec_load_file(const char* fs_name, int* ha, int* non_ha, int* broken) {
  int dummy_ha = 0, dummy_non_ha = 0, dummy_broken = 0;
  if (!ha) ha = &dummy_ha;
  if (!non_ha) non_ha = &dummy_non_ha;
  if (!broken) broken = &dummy_broken;
  // A null name is used as the empty name.
  const char* name = fs_name ? fs_name : "";

  CfgRecord* rec = nullptr;
  // A record that cannot be allocated is counted as broken.
  int rc = cfgrec_new(&rec);
  if (rc != 0) {
    ReportError(ERRBOX_STOP, rc, "Could not allocate configuration for %s", name);
    ++*broken;
    return;
  }

  char msg[kLoadMsgSize] = "";
  if (!config_fsname_valid(name)) {
    rc = W_EINVAL;
    xsnprintf(msg, sizeof msg, "Invalid file system name");
  } else if (xsnprintf(rec->path, sizeof rec->path, "%s\\config\\%s.cfg", get_install_root(), name) >=
             static_cast<int>(sizeof rec->path)) {
    // xsnprintf returns the length it needed, so a result at or above the buffer size means the
    // path was cut. The cut path is cleared so it is never used.
    rc = W_ENAMETOOLONG;
    rec->path[0] = '\0';
    xsnprintf(msg, sizeof msg, "Configuration path too long");
  } else {
    rc = cfgrec_load(rec, msg, sizeof msg);
  }
  // Any load failure counts as broken. Otherwise unmonitored counts as non-HA, unmanaged counts as
  // HA, and any other type counts as broken.
  if (rc != 0) {
    ReportError(ERRBOX_STOP, rc, "Could not load configuration for '%s'\n\n%s", name, msg);
    ++*broken;
  } else if (rec->g.HaFsType == CFGREC_HA_UNMONITORED) {
    ++*non_ha;
  } else if (rec->g.HaFsType == CFGREC_HA_UNMANAGED) {
    ++*ha;
  } else {
    ++*broken;
  }
  // Reached on every path after a successful allocation, so the record is always freed.
  cfgrec_free(&rec);
}

// Unlike cfgrec_load_file, this resets all three counters to 0 first; each .cfg file then adds to
// them.
void cfgrec_scan_dir(int* ha, int* non_ha, int* broken) {
  int dummy_ha = 0, dummy_non_ha = 0, dummy_broken = 0;
  if (!ha) ha = &dummy_ha;
  if (!non_ha) non_ha = &dummy_non_ha;
  if (!broken) broken = &dummy_broken;
  *ha = *non_ha = *broken = 0;

  char folder[CFGREC_PATH_SIZE];
  // If the folder path does not fit or the folder cannot be opened, the counts stay 0.
  if (xsnprintf(folder, sizeof folder, "%s\\config", get_install_root()) >=
      static_cast<int>(sizeof folder))
    return;
  dir_stream_t* dir = dir_open(folder);
  if (!dir) return;
  while (dir_entry_t* e = dir_read(dir)) {
    char name[256];
    size_t len = strnlen(e->name, sizeof e->name);
    // A name that cannot fit in 256 bytes with its terminator is skipped.
    if (len >= sizeof name) continue;
    memcpy(name, e->name, len + 1);
    // The match is case-sensitive and must end the name. "fs1.cfg" loads as "fs1". "a.cfg.bak" is
    // skipped, and so is "x.cfg.cfg", because strstr finds the first ".cfg" and ext[4] is then
    // '.'.
    char* ext = strstr(name, ".cfg");
    if (!ext || ext[4] != '\0') continue;
    *ext = '\0';
    // Each file is loaded, counted and freed before the next entry is read.
    cfgrec_load_file(name, ha, non_ha, broken);
  }
  dir_close(dir);
}

#ifdef XRFS_TESTING
// Clears the hook so one test's hook cannot run during another test.
void cfgrec_reset_for_tests() { g_loaded_hook = nullptr; }
#endif

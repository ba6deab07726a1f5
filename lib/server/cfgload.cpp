// The loader's entry points and the Globals pass; see cfgtables.h.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "cfglib/numbers.h"
#include "cfglib/parse.h"
#include "common/base/alloc.h"
#include "common/startup/libinit.h"
#include "common/base/list.h"
#include "common/base/log.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "server/cfgtables.h"
#include "server/cfgtables_private.h"
#include "server/physio.h"
#include "server/srvruntime.h"

namespace {

uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }

bool with_suffix(const config_source& s) { return s && s->unit == CONFIG_UNIT_BYTES; }
bool in_blocks(const config_source& s) { return s && s->unit == CONFIG_UNIT_BLOCKS; }

// The block size every conversion of the pass divides by; never 0 (the
// configuration library refuses such a value, and a bad table must not turn
// into a division by zero here).
uint64_t block_size(int32_t fs_block_size) {
  return fs_block_size > 0 ? static_cast<uint64_t>(fs_block_size) : 4096;
}

void copy_text(char* out, const std::string& text) {
  size_t n = text.size() < CFG_TEXT_SIZE - 1 ? text.size() : CFG_TEXT_SIZE - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

void set_flag(uint32_t* flags, uint32_t bit, bool on) {
  if (on)
    *flags |= bit;
  else
    *flags &= ~bit;
}

int32_t prime_for(int32_t size) {
  if (size < 2) return cfg_prime_table[0];
  int32_t best = cfg_prime_table[0];
  for (const int32_t* p = cfg_prime_table; *p; ++p)
    if (*p <= size) best = *p;
  return best;
}

// Puts each slot into its run-time variable through config_fit, with the
// sign its statement reads it with: a value the variable cannot hold
// (validation refuses every such value) fails the load with an error in the
// context and leaves the variable as it was, never cut.
class globals_pass {
 public:
  explicit globals_pass(config_context* ctx) : ctx_(ctx) {}
  int result() const { return ok_ ? 0 : -1; }

  template <typename T>
  void put(const char* name, int64_t value, config_sign sign, const config_source& source,
           T* var) {
    T v{};
    if (config_fit(value, sign, &v))
      *var = v;
    else
      refuse(name, value, sign, source);
  }
  // A slot, when set.
  template <typename T>
  void slot(const char* name, const config_int& s, config_sign sign, T* var) {
    if (s.is_set()) put(name, s.value, sign, s.source, var);
  }
  // A size the variable keeps in blocks: with a suffix, bytes in whole blocks
  // (divided as a 64-bit number); without, the number as written.
  template <typename T>
  void blocks(const char* name, const config_int& s, config_sign sign, uint64_t bs, T* var) {
    if (!s.is_set()) return;
    if (!with_suffix(s.source)) return put(name, s.value, sign, s.source, var);
    if (sign == CONFIG_SIGNED && s.value < 0) return refuse(name, s.value, sign, s.source);
    put(name, static_cast<int64_t>(u64(s.value) / bs), CONFIG_UNSIGNED, s.source, var);
  }
  void refuse(const char* name, int64_t value, config_sign sign, const config_source& source) {
    ok_ = false;
    if (sign == CONFIG_UNSIGNED)
      config_msg(ctx_, source, CONFIG_MSG_ERROR,
                 "Internal error in apply_globals(): %s %" PRIu64
                 " does not fit its run-time variable",
                 name, u64(value));
    else
      config_msg(ctx_, source, CONFIG_MSG_ERROR,
                 "Internal error in apply_globals(): %s %" PRId64
                 " does not fit its run-time variable",
                 name, value);
  }

 private:
  config_context* ctx_;
  bool ok_ = true;
};

constexpr config_sign U = CONFIG_UNSIGNED;
constexpr config_sign S = CONFIG_SIGNED;

}  // namespace

int apply_globals(int mode, config_context* ctx, cfg_values* values) {
  cfg_values& v = *values;
  globals_pass p(ctx);
  if (ctx->ABMFreeLimit.is_set()) v.ABMFreeLimit = ctx->ABMFreeLimit.value ? 1 : 0;
  p.slot("AllocationStrategy", ctx->AllocationStrategy, U, &v.AllocationStrategy);
  p.slot("HaFsType", ctx->HaFsType, U, &v.HaFsType);
  p.slot("BrlResyncTimeout", ctx->BrlResyncTimeout, U, &v.BrlResyncTimeout);
  p.slot("BufferCacheSize", ctx->BufferCacheSize, U, &v.BufferCacheSize);
  if (ctx->DataMigration.is_set() && ctx->DataMigration.value) v.storage_manager = 1;
  p.slot("DataMigrationThreadPoolSize", ctx->DataMigrationThreadPoolSize, U,
         &v.DataMigrationThreadPoolSize);
  if (ctx->Debug.is_set()) {
    // A mask of 32 bits, kept bit for bit in the signed variable.
    uint32_t mask = static_cast<uint32_t>(v.Debug);
    p.slot("Debug", ctx->Debug, U, &mask);
    v.Debug = static_cast<int32_t>(mask);
  }
  if (ctx->DirWarp.is_set()) v.DirWarp = ctx->DirWarp.value ? 1 : 0;
  if (ctx->FileLocks.is_set()) set_flag(&v.cfg_flags, CFG_FILE_LOCKS, ctx->FileLocks.value != 0);
  if (ctx->EnforceACLs.is_set()) set_flag(&v.cfg_flags, CFG_TOKEN_342, ctx->EnforceACLs.value != 0);
  p.slot("ExtentCountThreshold", ctx->ExtentCountThreshold, U, &v.ExtentCountThreshold);
  if (ctx->ForcePerfectFit.is_set()) v.force_perfect_fit = ctx->ForcePerfectFit.value ? 1 : 0;
  if (ctx->FsBlockSize.is_set()) {
    p.slot("FsBlockSize", ctx->FsBlockSize, U, &v.FsBlockSize);
    v.FsBlockShift = log2_u64(static_cast<uint64_t>(static_cast<uint32_t>(v.FsBlockSize)));
    v.InodesPerFsBlock = 0;
    v.InodeFsBlockShift = 0;
  }
  const uint64_t bs = block_size(v.FsBlockSize);
  p.slot("FsCapacityThreshold", ctx->FsCapacityThreshold, U, &v.FsCapacityThreshold);
  if (ctx->GlobalSuperUser.is_set())
    set_flag(&v.cfg_flags, CFG_GLOBAL_SUPER_USER, ctx->GlobalSuperUser.value != 0);
  p.slot("InodeCacheSize", ctx->InodeCacheSize, U, &v.InodeCacheSize);

  p.blocks("InodeExpandMin", ctx->InodeExpandMin, U, bs, &v.InodeExpandMin);
  p.blocks("InodeExpandInc", ctx->InodeExpandInc, U, bs, &v.InodeExpandInc);
  p.blocks("InodeExpandMax", ctx->InodeExpandMax, U, bs, &v.InodeExpandMax);
  auto written = [](const config_int& slot) { return slot.is_set() && slot.source->explicit_; };
  if ((written(ctx->InodeExpandMin) || written(ctx->InodeExpandInc) ||
       written(ctx->InodeExpandMax)) &&
      (v.InodeExpandMin || v.InodeExpandInc || v.InodeExpandMax))
    v.inode_expand_explicit = 1;
  if (v.InodeExpandMin == 0 || v.InodeExpandMax == 0) {
    v.InodeExpandMin = 8;
    v.InodeExpandInc = 32;
    v.InodeExpandMax = 2048;
  }
  p.slot("InodeDeleteMax", ctx->InodeDeleteMax, U, &v.InodeDeleteMax);
  if (v.InodeDeleteMax == 0 && mode != CFG_MODE_WIZARD) {
    // Ten times the expansion maximum, which validation keeps within 64 bits.
    uint64_t product = 0;
    if (__builtin_mul_overflow(v.InodeExpandMax, uint64_t{10}, &product))
      p.refuse("InodeDeleteMax (ten times InodeExpandMax)", static_cast<int64_t>(v.InodeExpandMax),
               U, ctx->InodeExpandMax.source);
    else
      v.InodeDeleteMax = product;
  }
  p.blocks("InodeStripeWidth", ctx->InodeStripeWidth, U, bs, &v.InodeStripeWidth);
  if (ctx->JournalSize.is_set()) {
    if (in_blocks(ctx->JournalSize.source))
      p.slot("JournalSize", ctx->JournalSize, U, &v.JournalSize);
    else
      p.put("JournalSize", static_cast<int64_t>(u64(ctx->JournalSize.value) / bs), U,
            ctx->JournalSize.source, &v.JournalSize);
  } else {
    p.put("JournalSize", static_cast<int64_t>(v.JournalSize) / static_cast<int64_t>(bs), S, nullptr,
          &v.JournalSize);
  }
  if (ctx->AllocSessionReservation.is_set() && ctx->AllocSessionReservation.value) {
    const uint64_t gib = uint64_t{1} << 30;
    v.alloc_session_blocks = ((gib + bs - 1) / bs * bs) / bs;
  } else {
    v.alloc_session_blocks = 0;
  }
  p.slot("token 365", ctx->token_365, U, &v.cfg_token365);
  p.slot("MaxConnections", ctx->MaxConnections, U, &v.MaxConnections);
  p.slot("MaxLogSize", ctx->MaxLogSize, U, &v.MaxLogSize);
  p.slot("MaxLogs", ctx->MaxLogs, S, &v.MaxLogs);
  if (ctx->ReservedSpace.is_set()) v.ReservedSpace = ctx->ReservedSpace.value ? 1 : 0;
  if (ctx->RemoteNotification.is_set()) v.RemoteNotification = ctx->RemoteNotification.value ? 1 : 0;
  if (ctx->FSMRealtime.is_set()) v.FSMRealtime = ctx->FSMRealtime.value ? 1 : 0;
  if (ctx->FSMMemlock.is_set()) v.FSMMemlock = ctx->FSMMemlock.value ? 1 : 0;
  if (ctx->Blocklets.is_set()) {
    v.Blocklets = ctx->Blocklets.value ? 1 : 0;
    if (v.Blocklets) v.storage_manager = 1;
  }
  p.slot("OpHangLimitSecs", ctx->OpHangLimitSecs, S, &v.OpHangLimitSecs);
  p.blocks("PerfectFitSize", ctx->PerfectFitSize, U, bs, &v.PerfectFitSize);
  if (ctx->Quotas.is_set()) set_flag(&v.cfg_flags, CFG_QUOTAS, ctx->Quotas.value != 0);
  if (ctx->RestoreJournal.is_set()) v.RestoreJournal = ctx->RestoreJournal.value ? 1 : 0;
  if (ctx->RestoreJournalDir.is_set()) copy_text(v.RestoreJournalDir, ctx->RestoreJournalDir.text);
  if (ctx->XrRootDir.is_set()) copy_text(v.XrRootDir, ctx->XrRootDir.text);
  p.slot("RestoreJournalMaxHours", ctx->RestoreJournalMaxHours, U, &v.RestoreJournalMaxHours);
  p.slot("RestoreJournalMaxMB", ctx->RestoreJournalMaxMB, U, &v.RestoreJournalMaxMB);
  if (ctx->StripeAlignSize.is_set()) {
    if (ctx->StripeAlignSize.source->explicit_) {
      v.stripe_align_explicit = 1;
      p.blocks("StripeAlignSize", ctx->StripeAlignSize, S, bs, &v.StripeAlignSize);
    } else {
      v.StripeAlignSize = 0;
    }
  }
  p.slot("TrimOnClose", ctx->TrimOnClose, U, &v.TrimOnClose);
  p.slot("ThreadPoolSize", ctx->ThreadPoolSize, U, &v.ThreadPoolSize);
  p.slot("UnixDirectoryCreationModeOnWindows", ctx->UnixDirectoryCreationModeOnWindows, S,
         &v.UnixDirectoryCreationModeOnWindows);
  if (ctx->UnixIdFabricationOnWindows.is_set())
    v.UnixIdFabricationOnWindows = ctx->UnixIdFabricationOnWindows.value ? 1 : 0;
  p.slot("UnixFileCreationModeOnWindows", ctx->UnixFileCreationModeOnWindows, S,
         &v.UnixFileCreationModeOnWindows);
  p.slot("UnixNobodyUidOnWindows", ctx->UnixNobodyUidOnWindows, S, &v.UnixNobodyUidOnWindows);
  p.slot("UnixNobodyGidOnWindows", ctx->UnixNobodyGidOnWindows, S, &v.UnixNobodyGidOnWindows);
  if (ctx->WindowsSecurity.is_set())
    set_flag(&v.cfg_flags, CFG_WINDOWS_SECURITY, ctx->WindowsSecurity.value != 0);
  if (ctx->EventFiles.is_set()) v.EventFiles = ctx->EventFiles.value ? 1 : 0;
  if (ctx->EventFileDir.is_set()) copy_text(v.EventFileDir, ctx->EventFileDir.text);
  v.hash_prime = prime_for(v.AttrTokenSize);

  if (mode == CFG_MODE_WIZARD) return p.result();

  if (!ctx->EventFiles.is_set() && v.storage_manager) v.EventFiles = 1;
  if (v.EventFiles && v.EventFileDir[0] == '\0')
    copy_text(v.EventFileDir, "/usr/bexa/VRM/internal/event_dir");
  if (v.RestoreJournalDir[0] == '\0') {
    if (v.storage_manager)
      copy_text(v.RestoreJournalDir, "/usr/bexa/database/metadumps");
    else
      snprintf(v.RestoreJournalDir, sizeof v.RestoreJournalDir, "%s/data/%s", XRFS_DEFAULT_ROOT,
               lib_settings.fs_name);
  }
  return p.result();
}

namespace {

// The apply of one load, on its own values: the passes build the new tables
// and set the values; on success both are put in force together, under
// disktable_lock held for writing (the server's threads use the tables
// under it held for reading: they see the last tables or the new ones
// whole, never a table being built, and the last ones are freed only once
// none can reach them). A failed pass puts the last tables back and changes
// nothing in force.
int apply_values(cfg_values* v, int mode, config_context* ctx) {
  rdwrlk_wlock(&disktable_lock);
  cfg_tables_set_aside();
  int rc = apply_globals(mode, ctx, v);
  if (rc == 0) rc = apply_disktypes(ctx);
  if (rc == 0) rc = build_disks(mode, ctx);
  if (rc == 0) rc = apply_stripegroups(mode, ctx, v);
  if (rc != 0) {
    cfg_tables_restore_aside();
    rdwrlk_wunlock(&disktable_lock);
    return rc;
  }
  // The inode geometry in force (binode_set_geometry's) was derived for the
  // block size in force: a load that keeps the block size keeps it; one that
  // changes it leaves it 0 until the geometry is set for the new size.
  if (v->FsBlockSize == __atomic_load_n(&FsBlockSize, __ATOMIC_ACQUIRE)) {
    v->InodesPerFsBlock = __atomic_load_n(&InodesPerFsBlock, __ATOMIC_ACQUIRE);
    v->InodeFsBlockShift = __atomic_load_n(&InodeFsBlockShift, __ATOMIC_ACQUIRE);
  }
  cfg_values_publish(*v);
  // The descriptors of groups still open are found through PioTable: it
  // follows the new tables before any thread can read them.
  pio_table_reset();
  pio_table_follow_tables();
  rdwrlk_wunlock(&disktable_lock);
  cfg_tables_drop_aside();
  return 0;
}

// cfg_load's steps on the load's own values.
int load_values(cfg_values* v, int mode, const char* path, int fd, char** messages,
                cfg_msg_callback callback) {
  if (messages) *messages = nullptr;
  // Proxylock is ready from process start and never initialised again (a
  // thread of the server may hold it); the list and counters start over
  // under it.
  mutex_lock(&Proxylock);
  list_init(&proxy_list);
  proxy_count = 0;
  proxy_count2 = 0;
  mutex_unlock(&Proxylock);
  cfg_error_count = 0;

  config_context* ctx = nullptr;
  if (config_context_new(&ctx, CONFIG_MSG_INFO) != 0 || !ctx) return -1;
  if (callback) config_set_flags(ctx, callback);

  int rc;
  if (fd >= 0) {
    rc = parse_config_fd(ctx, mode, lib_settings.fs_name, path, fd);
  } else {
    rc = 0;
    if (v->cfg_path[0] == '\0') {
      char* found = nullptr;
      rc = find_config_path(ctx, lib_settings.fs_name, &found);
      if (rc == 0 && found) {
        size_t n = strnlen(found, CFG_TEXT_SIZE - 1);
        memcpy(v->cfg_path, found, n);
        v->cfg_path[n] = '\0';
      }
      free(found);
    }
    if (rc == 0) rc = parse_config_file(ctx, mode, lib_settings.fs_name, v->cfg_path);
  }
  if (rc == 0) rc = apply_values(v, mode, ctx);
  if (messages) config_get_messages(ctx, messages, CONFIG_MSG_FORMAT_TEXT);
  cfg_error_count = config_error_count(ctx);
  const bool refused = cfg_error_count > 0 || rc != 0;
  // The geometry of the tables in force (unchanged when the load is refused).
  if (!refused) cfg_check_geometry(mode);
  config_context_free(ctx);
  return refused ? -1 : 0;
}

// The values every load entry starts from: those in force put back to
// their reset values (the not-reset ones kept).
cfg_values reset_values() {
  cfg_install_reset_hook();
  cfg_values v;
  cfg_values_read(&v);
  cfg_values_reset(&v);
  return v;
}

}  // namespace

int apply_config(int mode, config_context* ctx) {
  cfg_values v;
  cfg_values_read(&v);
  return apply_values(&v, mode, ctx);
}

int cfg_load(int mode, const char* path, int fd, char** messages, cfg_msg_callback callback) {
  cfg_values v;
  cfg_values_read(&v);
  return load_values(&v, mode, path, fd, messages, callback);
}

int cfg_load_fd(int mode, int fd, char** messages, cfg_msg_callback callback) {
  cfg_values v = reset_values();
  return load_values(&v, mode, nullptr, fd, messages, callback);
}

int cfg_load_path(int mode, const char* path, char** messages, cfg_msg_callback callback) {
  cfg_values v = reset_values();
  // A longer path would be cut into the name of some other file: refuse it.
  if (!path || strnlen(path, CFG_TEXT_SIZE) >= CFG_TEXT_SIZE) {
    if (messages) *messages = nullptr;
    return -1;
  }
  memcpy(v.cfg_path, path, strlen(path) + 1);
  return load_values(&v, mode, nullptr, -1, messages, callback);
}

int cfg_load_default(int mode, void*, char** messages, cfg_msg_callback callback) {
  cfg_values v = reset_values();
  return load_values(&v, mode, nullptr, -1, messages, callback);
}

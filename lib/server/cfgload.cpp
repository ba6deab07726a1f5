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
uint64_t block_size() { return FsBlockSize > 0 ? static_cast<uint64_t>(FsBlockSize) : 4096; }

void copy_text(char* out, const std::string& text) {
  size_t n = text.size() < CFG_TEXT_SIZE - 1 ? text.size() : CFG_TEXT_SIZE - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

void set_flag(uint32_t bit, bool on) {
  if (on)
    cfg_flags |= bit;
  else
    cfg_flags &= ~bit;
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

int apply_globals(int mode, config_context* ctx) {
  globals_pass p(ctx);
  if (ctx->ABMFreeLimit.is_set()) ABMFreeLimit = ctx->ABMFreeLimit.value ? 1 : 0;
  p.slot("AllocationStrategy", ctx->AllocationStrategy, U, &AllocationStrategy);
  p.slot("HaFsType", ctx->HaFsType, U, &HaFsType);
  p.slot("BrlResyncTimeout", ctx->BrlResyncTimeout, U, &BrlResyncTimeout);
  p.slot("BufferCacheSize", ctx->BufferCacheSize, U, &BufferCacheSize);
  if (ctx->DataMigration.is_set() && ctx->DataMigration.value) storage_manager = 1;
  p.slot("DataMigrationThreadPoolSize", ctx->DataMigrationThreadPoolSize, U,
         &DataMigrationThreadPoolSize);
  if (ctx->Debug.is_set()) {
    // A mask of 32 bits, kept bit for bit in the signed variable.
    uint32_t mask = static_cast<uint32_t>(Debug);
    p.slot("Debug", ctx->Debug, U, &mask);
    Debug = static_cast<int32_t>(mask);
  }
  if (ctx->DirWarp.is_set()) DirWarp = ctx->DirWarp.value ? 1 : 0;
  if (ctx->FileLocks.is_set()) set_flag(CFG_FILE_LOCKS, ctx->FileLocks.value != 0);
  if (ctx->EnforceACLs.is_set()) set_flag(CFG_TOKEN_342, ctx->EnforceACLs.value != 0);
  p.slot("ExtentCountThreshold", ctx->ExtentCountThreshold, U, &ExtentCountThreshold);
  if (ctx->ForcePerfectFit.is_set()) lib_settings.force_perfect_fit = ctx->ForcePerfectFit.value ? 1 : 0;
  if (ctx->FsBlockSize.is_set()) {
    p.slot("FsBlockSize", ctx->FsBlockSize, U, &FsBlockSize);
    FsBlockShift = log2_u64(static_cast<uint64_t>(static_cast<uint32_t>(FsBlockSize)));
    InodesPerFsBlock = 0;
    InodeFsBlockShift = 0;
  }
  const uint64_t bs = block_size();
  p.slot("FsCapacityThreshold", ctx->FsCapacityThreshold, U, &FsCapacityThreshold);
  if (ctx->GlobalSuperUser.is_set())
    set_flag(CFG_GLOBAL_SUPER_USER, ctx->GlobalSuperUser.value != 0);
  p.slot("InodeCacheSize", ctx->InodeCacheSize, U, &InodeCacheSize);

  p.blocks("InodeExpandMin", ctx->InodeExpandMin, U, bs, &InodeExpandMin);
  p.blocks("InodeExpandInc", ctx->InodeExpandInc, U, bs, &InodeExpandInc);
  p.blocks("InodeExpandMax", ctx->InodeExpandMax, U, bs, &InodeExpandMax);
  auto written = [](const config_int& slot) { return slot.is_set() && slot.source->explicit_; };
  if ((written(ctx->InodeExpandMin) || written(ctx->InodeExpandInc) ||
       written(ctx->InodeExpandMax)) &&
      (InodeExpandMin || InodeExpandInc || InodeExpandMax))
    inode_expand_explicit = 1;
  if (InodeExpandMin == 0 || InodeExpandMax == 0) {
    InodeExpandMin = 8;
    InodeExpandInc = 32;
    InodeExpandMax = 2048;
  }
  p.slot("InodeDeleteMax", ctx->InodeDeleteMax, U, &InodeDeleteMax);
  if (InodeDeleteMax == 0 && mode != CFG_MODE_WIZARD) {
    // Ten times the expansion maximum, which validation keeps within 64 bits.
    uint64_t product = 0;
    if (__builtin_mul_overflow(InodeExpandMax, uint64_t{10}, &product))
      p.refuse("InodeDeleteMax (ten times InodeExpandMax)", static_cast<int64_t>(InodeExpandMax),
               U, ctx->InodeExpandMax.source);
    else
      InodeDeleteMax = product;
  }
  p.blocks("InodeStripeWidth", ctx->InodeStripeWidth, U, bs, &InodeStripeWidth);
  if (ctx->JournalSize.is_set()) {
    if (in_blocks(ctx->JournalSize.source))
      p.slot("JournalSize", ctx->JournalSize, U, &JournalSize);
    else
      p.put("JournalSize", static_cast<int64_t>(u64(ctx->JournalSize.value) / bs), U,
            ctx->JournalSize.source, &JournalSize);
  } else {
    p.put("JournalSize", static_cast<int64_t>(JournalSize) / static_cast<int64_t>(bs), S, nullptr,
          &JournalSize);
  }
  if (ctx->AllocSessionReservation.is_set() && ctx->AllocSessionReservation.value) {
    const uint64_t gib = uint64_t{1} << 30;
    alloc_session_blocks = ((gib + bs - 1) / bs * bs) / bs;
  } else {
    alloc_session_blocks = 0;
  }
  p.slot("token 365", ctx->token_365, U, &cfg_token365);
  p.slot("MaxConnections", ctx->MaxConnections, U, &MaxConnections);
  p.slot("MaxLogSize", ctx->MaxLogSize, U, &MaxLogSize);
  p.slot("MaxLogs", ctx->MaxLogs, S, &MaxLogs);
  if (ctx->ReservedSpace.is_set()) ReservedSpace = ctx->ReservedSpace.value ? 1 : 0;
  if (ctx->RemoteNotification.is_set()) RemoteNotification = ctx->RemoteNotification.value ? 1 : 0;
  if (ctx->FSMRealtime.is_set()) FSMRealtime = ctx->FSMRealtime.value ? 1 : 0;
  if (ctx->FSMMemlock.is_set()) FSMMemlock = ctx->FSMMemlock.value ? 1 : 0;
  if (ctx->Blocklets.is_set()) {
    Blocklets = ctx->Blocklets.value ? 1 : 0;
    if (Blocklets) storage_manager = 1;
  }
  p.slot("OpHangLimitSecs", ctx->OpHangLimitSecs, S, &OpHangLimitSecs);
  p.blocks("PerfectFitSize", ctx->PerfectFitSize, U, bs, &PerfectFitSize);
  if (ctx->Quotas.is_set()) set_flag(CFG_QUOTAS, ctx->Quotas.value != 0);
  if (ctx->RestoreJournal.is_set()) RestoreJournal = ctx->RestoreJournal.value ? 1 : 0;
  if (ctx->RestoreJournalDir.is_set()) copy_text(RestoreJournalDir, ctx->RestoreJournalDir.text);
  if (ctx->XrRootDir.is_set()) copy_text(XrRootDir, ctx->XrRootDir.text);
  p.slot("RestoreJournalMaxHours", ctx->RestoreJournalMaxHours, U, &RestoreJournalMaxHours);
  p.slot("RestoreJournalMaxMB", ctx->RestoreJournalMaxMB, U, &RestoreJournalMaxMB);
  if (ctx->StripeAlignSize.is_set()) {
    if (ctx->StripeAlignSize.source->explicit_) {
      stripe_align_explicit = 1;
      p.blocks("StripeAlignSize", ctx->StripeAlignSize, S, bs, &StripeAlignSize);
    } else {
      StripeAlignSize = 0;
    }
  }
  p.slot("TrimOnClose", ctx->TrimOnClose, U, &TrimOnClose);
  p.slot("ThreadPoolSize", ctx->ThreadPoolSize, U, &ThreadPoolSize);
  p.slot("UnixDirectoryCreationModeOnWindows", ctx->UnixDirectoryCreationModeOnWindows, S,
         &UnixDirectoryCreationModeOnWindows);
  if (ctx->UnixIdFabricationOnWindows.is_set())
    UnixIdFabricationOnWindows = ctx->UnixIdFabricationOnWindows.value ? 1 : 0;
  p.slot("UnixFileCreationModeOnWindows", ctx->UnixFileCreationModeOnWindows, S,
         &UnixFileCreationModeOnWindows);
  p.slot("UnixNobodyUidOnWindows", ctx->UnixNobodyUidOnWindows, S, &UnixNobodyUidOnWindows);
  p.slot("UnixNobodyGidOnWindows", ctx->UnixNobodyGidOnWindows, S, &UnixNobodyGidOnWindows);
  if (ctx->WindowsSecurity.is_set())
    set_flag(CFG_WINDOWS_SECURITY, ctx->WindowsSecurity.value != 0);
  if (ctx->EventFiles.is_set()) EventFiles = ctx->EventFiles.value ? 1 : 0;
  if (ctx->EventFileDir.is_set()) copy_text(EventFileDir, ctx->EventFileDir.text);
  hash_prime = prime_for(AttrTokenSize);

  if (mode == CFG_MODE_WIZARD) return p.result();

  if (!ctx->EventFiles.is_set() && storage_manager) EventFiles = 1;
  if (EventFiles && EventFileDir[0] == '\0')
    copy_text(EventFileDir, "/usr/bexa/VRM/internal/event_dir");
  if (RestoreJournalDir[0] == '\0') {
    if (storage_manager)
      copy_text(RestoreJournalDir, "/usr/bexa/database/metadumps");
    else
      snprintf(RestoreJournalDir, sizeof RestoreJournalDir, "%s/data/%s", XRFS_DEFAULT_ROOT,
               lib_settings.fs_name);
  }
  return p.result();
}

int apply_config(int mode, config_context* ctx) {
  // The server's threads use the tables under disktable_lock held for
  // reading: they see the last tables or the new ones whole, never a table
  // being built, and the last ones are freed only once none can reach them.
  rdwrlk_wlock(&disktable_lock);
  cfg_tables_set_aside();
  int rc = apply_globals(mode, ctx);
  if (rc == 0) rc = apply_disktypes(ctx);
  if (rc == 0) rc = build_disks(mode, ctx);
  if (rc == 0) rc = apply_stripegroups(mode, ctx);
  if (rc != 0) {
    // As after any failed load: the last good tables, the reset variables.
    cfg_tables_restore_aside();
    rdwrlk_wunlock(&disktable_lock);
    config_global_defaults();
    return rc;
  }
  // The descriptors of groups still open are found through PioTable: it
  // follows the new tables before any thread can read them.
  pio_table_follow_tables();
  rdwrlk_wunlock(&disktable_lock);
  cfg_tables_drop_aside();
  return 0;
}

int cfg_load(int mode, const char* path, int fd, char** messages, cfg_msg_callback callback) {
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
    if (cfg_path[0] == '\0') {
      char* found = nullptr;
      rc = find_config_path(ctx, lib_settings.fs_name, &found);
      if (rc == 0 && found) {
        size_t n = strnlen(found, CFG_TEXT_SIZE - 1);
        memcpy(cfg_path, found, n);
        cfg_path[n] = '\0';
      }
      free(found);
    }
    if (rc == 0) rc = parse_config_file(ctx, mode, lib_settings.fs_name, cfg_path);
  }
  if (rc == 0) rc = apply_config(mode, ctx);
  if (messages) config_get_messages(ctx, messages, CONFIG_MSG_FORMAT_TEXT);
  cfg_error_count = config_error_count(ctx);
  cfg_check_geometry(mode);
  config_context_free(ctx);
  return cfg_error_count > 0 || rc != 0 ? -1 : 0;
}

int cfg_load_fd(int mode, int fd, char** messages, cfg_msg_callback callback) {
  cfg_install_reset_hook();
  config_global_defaults();
  return cfg_load(mode, nullptr, fd, messages, callback);
}

int cfg_load_path(int mode, const char* path, char** messages, cfg_msg_callback callback) {
  cfg_install_reset_hook();
  config_global_defaults();
  // A longer path would be cut into the name of some other file: refuse it.
  if (!path || strnlen(path, CFG_TEXT_SIZE) >= CFG_TEXT_SIZE) {
    if (messages) *messages = nullptr;
    return -1;
  }
  memcpy(cfg_path, path, strlen(path) + 1);
  return cfg_load(mode, nullptr, -1, messages, callback);
}

int cfg_load_default(int mode, void*, char** messages, cfg_msg_callback callback) {
  cfg_install_reset_hook();
  config_global_defaults();
  return cfg_load(mode, nullptr, -1, messages, callback);
}

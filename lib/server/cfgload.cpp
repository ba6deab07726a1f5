// The loader's entry points and the Globals pass; see cfgtables.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfglib/cfgfiles.h"
#include "cfglib/config.h"
#include "cfglib/parse.h"
#include "common/base/alloc.h"
#include "common/startup/libinit.h"
#include "common/base/list.h"
#include "common/base/log.h"
#include "common/startup/root.h"
#include "common/base/settings.h"
#include "server/cfgtables.h"
#include "server/cfgtables_private.h"
#include "server/srvruntime.h"

namespace {

uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }
uint32_t low32(int64_t v) { return static_cast<uint32_t>(u64(v)); }
int32_t slow32(int64_t v) { return static_cast<int32_t>(low32(v)); }
// A byte count in whole blocks, divided as a 64-bit number before it is kept
// in 32 bits (validation refuses a count the variables cannot hold).
uint32_t blocks32(int64_t bytes, uint64_t bs) { return static_cast<uint32_t>(u64(bytes) / bs); }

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

}  // namespace

void apply_globals(int mode, const config_context* ctx) {
  if (ctx->ABMFreeLimit.is_set()) ABMFreeLimit = ctx->ABMFreeLimit.value ? 1 : 0;
  if (ctx->AllocationStrategy.is_set()) AllocationStrategy = slow32(ctx->AllocationStrategy.value);
  if (ctx->HaFsType.is_set()) HaFsType = slow32(ctx->HaFsType.value);
  if (ctx->BrlResyncTimeout.is_set()) BrlResyncTimeout = slow32(ctx->BrlResyncTimeout.value);
  if (ctx->BufferCacheSize.is_set()) BufferCacheSize = slow32(ctx->BufferCacheSize.value);
  if (ctx->DataMigration.is_set() && ctx->DataMigration.value) storage_manager = 1;
  if (ctx->DataMigrationThreadPoolSize.is_set())
    DataMigrationThreadPoolSize = slow32(ctx->DataMigrationThreadPoolSize.value);
  if (ctx->Debug.is_set()) Debug = slow32(ctx->Debug.value);
  if (ctx->DirWarp.is_set()) DirWarp = ctx->DirWarp.value ? 1 : 0;
  if (ctx->FileLocks.is_set()) set_flag(CFG_FILE_LOCKS, ctx->FileLocks.value != 0);
  if (ctx->EnforceACLs.is_set()) set_flag(CFG_TOKEN_342, ctx->EnforceACLs.value != 0);
  if (ctx->ExtentCountThreshold.is_set())
    ExtentCountThreshold = slow32(ctx->ExtentCountThreshold.value);
  if (ctx->ForcePerfectFit.is_set()) lib_settings.force_perfect_fit = ctx->ForcePerfectFit.value ? 1 : 0;
  if (ctx->FsBlockSize.is_set()) {
    FsBlockSize = slow32(ctx->FsBlockSize.value);
    FsBlockShift = log2_u64(static_cast<uint64_t>(static_cast<uint32_t>(FsBlockSize)));
    InodesPerFsBlock = 0;
    InodeFsBlockShift = 0;
  }
  const uint64_t bs = block_size();
  if (ctx->FsCapacityThreshold.is_set()) FsCapacityThreshold = slow32(ctx->FsCapacityThreshold.value);
  if (ctx->GlobalSuperUser.is_set())
    set_flag(CFG_GLOBAL_SUPER_USER, ctx->GlobalSuperUser.value != 0);
  if (ctx->InodeCacheSize.is_set()) InodeCacheSize = slow32(ctx->InodeCacheSize.value);

  auto expand = [bs](const config_int& slot, uint64_t* out) {
    if (!slot.is_set()) return;
    *out = with_suffix(slot.source) ? u64(slot.value) / bs : u64(slot.value);
  };
  expand(ctx->InodeExpandMin, &InodeExpandMin);
  expand(ctx->InodeExpandInc, &InodeExpandInc);
  expand(ctx->InodeExpandMax, &InodeExpandMax);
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
  if (ctx->InodeDeleteMax.is_set()) InodeDeleteMax = u64(ctx->InodeDeleteMax.value);
  if (InodeDeleteMax == 0 && mode != CFG_MODE_WIZARD) InodeDeleteMax = 10 * InodeExpandMax;
  if (ctx->InodeStripeWidth.is_set())
    InodeStripeWidth = with_suffix(ctx->InodeStripeWidth.source)
                           ? blocks32(ctx->InodeStripeWidth.value, bs)
                           : low32(ctx->InodeStripeWidth.value);
  if (ctx->JournalSize.is_set()) {
    JournalSize = in_blocks(ctx->JournalSize.source)
                      ? slow32(ctx->JournalSize.value)
                      : static_cast<int32_t>(blocks32(ctx->JournalSize.value, bs));
  } else {
    JournalSize = static_cast<int32_t>(static_cast<uint64_t>(static_cast<uint32_t>(JournalSize)) / bs);
  }
  if (ctx->AllocSessionReservation.is_set() && ctx->AllocSessionReservation.value) {
    const uint64_t gib = uint64_t{1} << 30;
    alloc_session_blocks = ((gib + bs - 1) / bs * bs) / bs;
  } else {
    alloc_session_blocks = 0;
  }
  if (ctx->token_365.is_set()) cfg_token365 = u64(ctx->token_365.value);
  if (ctx->MaxConnections.is_set()) MaxConnections = slow32(ctx->MaxConnections.value);
  if (ctx->MaxLogSize.is_set()) MaxLogSize = slow32(ctx->MaxLogSize.value);
  if (ctx->MaxLogs.is_set()) MaxLogs = slow32(ctx->MaxLogs.value);
  if (ctx->ReservedSpace.is_set()) ReservedSpace = ctx->ReservedSpace.value ? 1 : 0;
  if (ctx->RemoteNotification.is_set()) RemoteNotification = ctx->RemoteNotification.value ? 1 : 0;
  if (ctx->FSMRealtime.is_set()) FSMRealtime = ctx->FSMRealtime.value ? 1 : 0;
  if (ctx->FSMMemlock.is_set()) FSMMemlock = ctx->FSMMemlock.value ? 1 : 0;
  if (ctx->Blocklets.is_set()) {
    Blocklets = ctx->Blocklets.value ? 1 : 0;
    if (Blocklets) storage_manager = 1;
  }
  if (ctx->OpHangLimitSecs.is_set()) OpHangLimitSecs = slow32(ctx->OpHangLimitSecs.value);
  if (ctx->PerfectFitSize.is_set())
    PerfectFitSize = with_suffix(ctx->PerfectFitSize.source)
                         ? static_cast<int32_t>(blocks32(ctx->PerfectFitSize.value, bs))
                         : slow32(ctx->PerfectFitSize.value);
  if (ctx->Quotas.is_set()) set_flag(CFG_QUOTAS, ctx->Quotas.value != 0);
  if (ctx->RestoreJournal.is_set()) RestoreJournal = ctx->RestoreJournal.value ? 1 : 0;
  if (ctx->RestoreJournalDir.is_set()) copy_text(RestoreJournalDir, ctx->RestoreJournalDir.text);
  if (ctx->XrRootDir.is_set()) copy_text(XrRootDir, ctx->XrRootDir.text);
  if (ctx->RestoreJournalMaxHours.is_set())
    RestoreJournalMaxHours = slow32(ctx->RestoreJournalMaxHours.value);
  if (ctx->RestoreJournalMaxMB.is_set()) RestoreJournalMaxMB = slow32(ctx->RestoreJournalMaxMB.value);
  if (ctx->StripeAlignSize.is_set()) {
    if (ctx->StripeAlignSize.source->explicit_) {
      stripe_align_explicit = 1;
      StripeAlignSize = with_suffix(ctx->StripeAlignSize.source)
                            ? static_cast<int32_t>(blocks32(ctx->StripeAlignSize.value, bs))
                            : slow32(ctx->StripeAlignSize.value);
    } else {
      StripeAlignSize = 0;
    }
  }
  if (ctx->TrimOnClose.is_set()) TrimOnClose = u64(ctx->TrimOnClose.value);
  if (ctx->ThreadPoolSize.is_set()) ThreadPoolSize = slow32(ctx->ThreadPoolSize.value);
  if (ctx->UnixDirectoryCreationModeOnWindows.is_set())
    UnixDirectoryCreationModeOnWindows = slow32(ctx->UnixDirectoryCreationModeOnWindows.value);
  if (ctx->UnixIdFabricationOnWindows.is_set())
    UnixIdFabricationOnWindows = ctx->UnixIdFabricationOnWindows.value ? 1 : 0;
  if (ctx->UnixFileCreationModeOnWindows.is_set())
    UnixFileCreationModeOnWindows = slow32(ctx->UnixFileCreationModeOnWindows.value);
  if (ctx->UnixNobodyUidOnWindows.is_set())
    UnixNobodyUidOnWindows = slow32(ctx->UnixNobodyUidOnWindows.value);
  if (ctx->UnixNobodyGidOnWindows.is_set())
    UnixNobodyGidOnWindows = slow32(ctx->UnixNobodyGidOnWindows.value);
  if (ctx->WindowsSecurity.is_set())
    set_flag(CFG_WINDOWS_SECURITY, ctx->WindowsSecurity.value != 0);
  if (ctx->EventFiles.is_set()) EventFiles = ctx->EventFiles.value ? 1 : 0;
  if (ctx->EventFileDir.is_set()) copy_text(EventFileDir, ctx->EventFileDir.text);
  hash_prime = prime_for(AttrTokenSize);

  if (mode == CFG_MODE_WIZARD) return;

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
}

int apply_config(int mode, config_context* ctx) {
  cfg_tables_set_aside();
  apply_globals(mode, ctx);
  int rc = apply_disktypes(ctx);
  if (rc == 0) rc = build_disks(mode, ctx);
  if (rc == 0) rc = apply_stripegroups(mode, ctx);
  if (rc != 0) {
    // As after any failed load: the last good tables, the reset variables.
    cfg_tables_restore_aside();
    config_global_defaults();
    return rc;
  }
  cfg_tables_drop_aside();
  return 0;
}

int cfg_load(int mode, const char* path, int fd, char** messages, cfg_msg_callback callback) {
  if (messages) *messages = nullptr;
  if (pthread_mutex_init(&Proxylock, nullptr) != 0) cfg_fatal("Proxylock THREAD_MUTEX_INIT", __LINE__);
  list_init(&proxy_list);
  proxy_count = 0;
  proxy_count2 = 0;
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

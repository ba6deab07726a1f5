// Setting the Globals slots by token.
#include <cstring>

#include "cfglib/config.h"

namespace {

// The slot keeps the current statement's position as its source along with the value.
void set_int(config_context* ctx, config_int& slot, int64_t value) {
  slot.value = value;
  slot.source = ctx->current_pos;
}

void set_bool(config_context* ctx, config_bool& slot, int64_t value) {
  // Any nonzero value is stored as 1, so 5 and -1 both mean true.
  slot.value = value != 0 ? 1 : 0;
  slot.source = ctx->current_pos;
}

// Messages at info level are attached to the statement being applied.
void info(config_context* ctx, const char* text) {
  config_msg(ctx, ctx->current_pos, CONFIG_MSG_INFO, "%s", text);
}

// Rounds down to a power of two; 0 and powers of two stay.
int64_t round_down_pow2(int64_t value) {
  uint64_t v = static_cast<uint64_t>(value);
  // v & (v - 1) clears the lowest set bit, so the result is zero only for a single bit. Zero is
  // returned before __builtin_clzll, which has no defined result for 0.
  if (v == 0 || (v & (v - 1)) == 0) return value;
  // The highest set bit is kept: 96 has 57 leading zeros, so 1 << (63 - 57) gives 64.
  return static_cast<int64_t>(uint64_t{1} << (63 - __builtin_clzll(v)));
}

}  // namespace

// Each known token returns 0; withdrawn statements only report at info level and leave every slot
// as it was. An unknown token returns 1, and only a failed position copy returns 12.
int config_set_global(config_context* ctx, int token, int64_t value) {
  switch (token) {
    case TK_AttrTokenSize: info(ctx, "Attribute Token Size no longer used"); return 0;
    case TK_InodeExpandMin:
      set_int(ctx, ctx->InodeExpandMin, value);
      // A nonzero minimum also fills PerfectFitSize unless a PerfectFitSize statement came first;
      // one coming later overwrites it. A value of 0 leaves PerfectFitSize alone.
      if (value != 0 && !ctx->PerfectFitSize.is_set()) set_int(ctx, ctx->PerfectFitSize, value);
      return 0;
    case TK_InodeExpandInc: set_int(ctx, ctx->InodeExpandInc, value); return 0;
    case TK_InodeExpandMax: set_int(ctx, ctx->InodeExpandMax, value); return 0;
    case TK_PerfectFitSize: set_int(ctx, ctx->PerfectFitSize, value); return 0;
    case TK_InodeStripeWidth: set_int(ctx, ctx->InodeStripeWidth, value); return 0;
    case TK_MaxMBPerClientReserve:
      // Only a zero value has an effect here, turning ReservedSpace off; any other value is
      // dropped after the message.
      if (value != 0) {
        info(ctx, "Max MB Per Client Reserve' has been deprecated, ignoring.");
      } else {
        info(ctx, "Max MB Per Client Reserve' DEPRECATED, setting ReservedSpace to FALSE");
        set_bool(ctx, ctx->ReservedSpace, 0);
      }
      return 0;
    case TK_ReservedSpace: set_bool(ctx, ctx->ReservedSpace, value); return 0;
    case TK_TrimOnClose: set_int(ctx, ctx->TrimOnClose, value); return 0;
    case TK_InodeDeleteMax: set_int(ctx, ctx->InodeDeleteMax, value); return 0;
    case TK_StaticInodes: info(ctx, "Static Inodes is no longer used"); return 0;
    case TK_Debug: set_int(ctx, ctx->Debug, value); return 0;
    case TK_ForceStripeAlignment:
      if (ctx->mode == CONFIG_MODE_NEW_FS) {
        info(ctx, "Force Stripe Alignment is no longer used");
        return 0;
      }
      // Outside the making of a new file system the value has always switched
      // GlobalSuperUser; existing files rely on it.
      set_bool(ctx, ctx->GlobalSuperUser, value);
      return 0;
    case TK_StripeAlignSize:
      // This branch is taken only when there is a current position whose unit is not bytes; with
      // no position, or already in bytes, the plain set below applies.
      if (value == -1 && ctx->current_pos && ctx->current_pos->unit != CONFIG_UNIT_BYTES) {
        // Automatic alignment is a byte size whatever the statement said.
        config_source pos = config_source_copy(ctx, ctx->current_pos);
        if (!pos) return 12;
        pos->unit = CONFIG_UNIT_BYTES;
        ctx->StripeAlignSize.value = value;
        ctx->StripeAlignSize.source = pos;
        return 0;
      }
      set_int(ctx, ctx->StripeAlignSize, value);
      return 0;
    case TK_DataMigration: set_bool(ctx, ctx->DataMigration, value); return 0;
    case TK_DataMigrationThreadPoolSize:
      set_int(ctx, ctx->DataMigrationThreadPoolSize, value);
      return 0;
    case TK_RestoreJournal: set_bool(ctx, ctx->RestoreJournal, value); return 0;
    case TK_RestoreJournalMaxMB: set_int(ctx, ctx->RestoreJournalMaxMB, value); return 0;
    case TK_RestoreJournalMaxHours: set_int(ctx, ctx->RestoreJournalMaxHours, value); return 0;
    case TK_EventFiles: set_bool(ctx, ctx->EventFiles, value); return 0;
    // The cache size is stored rounded down to a power of two, so 96 is kept as 64.
    case TK_BufferCacheSize: set_int(ctx, ctx->BufferCacheSize, round_down_pow2(value)); return 0;
    case TK_BufferCacheBlockSize: info(ctx, "Buffer Cache Blocksize is no longer used"); return 0;
    case TK_BufferPoolSize: info(ctx, "Buffer Pool Size no longer used"); return 0;
    case TK_DirCacheSize:
    case TK_DirFDCacheSize: info(ctx, "Dir Cache Size is no longer used"); return 0;
    case TK_DirWarp: set_bool(ctx, ctx->DirWarp, value); return 0;
    case TK_ForcePerfectFit: set_bool(ctx, ctx->ForcePerfectFit, value); return 0;
    case TK_FsBlockSize: set_int(ctx, ctx->FsBlockSize, value); return 0;
    case TK_ABMFreeLimit: set_bool(ctx, ctx->ABMFreeLimit, value); return 0;
    case TK_GlobalSuperUser: set_bool(ctx, ctx->GlobalSuperUser, value); return 0;
    case TK_InodeCacheSize: set_int(ctx, ctx->InodeCacheSize, value); return 0;
    case TK_IoHangLimitSecs: info(ctx, "IO Hang Limit is no longer used"); return 0;
    case TK_OpHangLimitSecs: set_int(ctx, ctx->OpHangLimitSecs, value); return 0;
    case TK_MaxConnections: set_int(ctx, ctx->MaxConnections, value); return 0;
    case TK_MaxLogSize: set_int(ctx, ctx->MaxLogSize, value); return 0;
    case TK_MaxLogs: set_int(ctx, ctx->MaxLogs, value); return 0;
    case TK_MbufSize: info(ctx, "MBuf Size is no longer used"); return 0;
    case TK_Mbufs: info(ctx, "MBufs is no longer used"); return 0;
    case TK_ThreadPoolSize: set_int(ctx, ctx->ThreadPoolSize, value); return 0;
    case TK_JournalSize: set_int(ctx, ctx->JournalSize, value); return 0;
    case TK_JournalIcBufSize: info(ctx, "Journal IC Buffer Size is no longer used"); return 0;
    case TK_JournalIcBufNum: info(ctx, "Journal IC Buffer Number is no longer used"); return 0;
    case TK_AllocationStrategy: set_int(ctx, ctx->AllocationStrategy, value); return 0;
    case TK_WindowsSecurity: set_bool(ctx, ctx->WindowsSecurity, value); return 0;
    case TK_EnforceACLs: set_bool(ctx, ctx->EnforceACLs, value); return 0;
    case TK_EnableSpotlight:
      // The value is stored whatever it is, but the notice appears only when it is enabled.
      set_bool(ctx, ctx->EnableSpotlight, value);
      if (value != 0) info(ctx, "Enable Spotlight has no effect on non-Ombrix systems");
      return 0;
    case TK_Quotas: set_bool(ctx, ctx->Quotas, value); return 0;
    case TK_ReaddirForcedVersion: info(ctx, "Readdir Forced Version is no longer used"); return 0;
    case TK_FileLocks: set_bool(ctx, ctx->FileLocks, value); return 0;
    case TK_BrlResyncTimeout: set_int(ctx, ctx->BrlResyncTimeout, value); return 0;
    case TK_FSMRealtime: set_bool(ctx, ctx->FSMRealtime, value); return 0;
    case TK_FSMMemlock: set_bool(ctx, ctx->FSMMemlock, value); return 0;
    case TK_UnixNobodyUidOnWindows: set_int(ctx, ctx->UnixNobodyUidOnWindows, value); return 0;
    case TK_UnixNobodyGidOnWindows: set_int(ctx, ctx->UnixNobodyGidOnWindows, value); return 0;
    case TK_UnixIdFabricationOnWindows:
      set_bool(ctx, ctx->UnixIdFabricationOnWindows, value);
      return 0;
    case TK_UnixFileCreationModeOnWindows:
      set_int(ctx, ctx->UnixFileCreationModeOnWindows, value);
      return 0;
    case TK_UnixDirectoryCreationModeOnWindows:
      set_int(ctx, ctx->UnixDirectoryCreationModeOnWindows, value);
      return 0;
    case TK_FsCapacityThreshold: set_int(ctx, ctx->FsCapacityThreshold, value); return 0;
    case TK_ExtentCountThreshold: set_int(ctx, ctx->ExtentCountThreshold, value); return 0;
    case TK_AllocSessionReservation: set_bool(ctx, ctx->AllocSessionReservation, value); return 0;
    case TK_token_365: set_int(ctx, ctx->token_365, value); return 0;
    case TK_HaFsType: set_int(ctx, ctx->HaFsType, value); return 0;
    case TK_RemoteNotification: set_bool(ctx, ctx->RemoteNotification, value); return 0;
    case TK_token_372: set_int(ctx, ctx->token_372, value); return 0;
    case TK_Blocklets: set_bool(ctx, ctx->Blocklets, value); return 0;
    default:
      // The error message counts toward the context's errors, and 1 tells the caller the statement
      // was not applied.
      config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Unknown global token %d", token);
      return 1;
  }
}

// The four path-valued Globals share one length check; the switch picks only the slot and the
// message.
int config_set_global_path(config_context* ctx, int token, const char* text) {
  config_string* slot;
  const char* too_long;
  switch (token) {
    case TK_RestoreJournalDir:
      slot = &ctx->RestoreJournalDir;
      too_long = "Restore Journal directory path is too long.";
      break;
    case TK_EventFileDir:
      slot = &ctx->EventFileDir;
      too_long = "Event file directory path is too long.";
      break;
    case TK_XrRootDir:
      slot = &ctx->XrRootDir;
      too_long = "XrRootDir directory path is too long.";
      break;
    case TK_fs_name:
      slot = &ctx->fs_name;
      too_long = "FS Name is too long.";
      break;
    default:
      config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Unknown global token %d", token);
      return 1;
  }
  // A missing text is stored as the empty text.
  if (text == nullptr) text = "";
  // Scanning at most one byte past the limit is enough to tell: a length of exactly
  // CONFIG_STRING_MAX is accepted, anything longer is refused with the slot's own message and the
  // slot left unchanged.
  if (strnlen(text, CONFIG_STRING_MAX + 1) > CONFIG_STRING_MAX) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "%s", too_long);
    return 1;
  }
  slot->text = text;
  slot->source = ctx->current_pos;
  return 0;
}

// Post-parse reset of the withdrawn inode-expansion settings and the defaults.
#include "cfglib/config.h"
#include "cfglib/parse.h"

namespace {

// K and M are 1 << 10 and 1 << 20, so 32 * K is 32768 bytes and 8 * M is 8388608 bytes.
constexpr int64_t K = int64_t{1} << 10;
constexpr int64_t M = int64_t{1} << 20;

// All three hold one of the two earlier default sets.
bool old_default_set(const config_context* ctx) {
  // A slot with no source reports unit -1 instead of reading through a null source pointer.
  auto unit = [](const config_int& slot) { return slot.source ? slot.source->unit : -1; };
  const config_int& mn = ctx->InodeExpandMin;
  const config_int& inc = ctx->InodeExpandInc;
  const config_int& mx = ctx->InodeExpandMax;
  // Each value is passed together with the unit it was given in, so the same number written in
  // another unit is compared as a different setting.
  return config_inode_expand_old_default(mn.value, unit(mn), inc.value, unit(inc), mx.value,
                                         unit(mx));
}

// Fills only a slot the configuration left unset, and takes its source from ctx->current_pos at
// the time of the call.
void default_int(config_context* ctx, config_int& slot, int64_t value) {
  // A value set by the configuration, or by an earlier defaults pass, is never overwritten, so a
  // repeated call changes nothing.
  if (slot.is_set()) return;
  slot.value = value;
  slot.source = ctx->current_pos;
}

void default_bool(config_context* ctx, config_bool& slot, uint8_t value) {
  if (slot.is_set()) return;
  slot.value = value;
  slot.source = ctx->current_pos;
}

void default_string(config_context* ctx, config_string& slot, const char* text) {
  if (slot.is_set()) return;
  slot.text = text;
  slot.source = ctx->current_pos;
}

// The slot is not written here; the value goes through config_set_global under the given token,
// and only when the slot is unset.
void default_global_token(config_context* ctx, config_int& slot, int token, int64_t value) {
  if (!slot.is_set()) config_set_global(ctx, token, value);
}

}  // namespace

// True only when all three values and all three units match one set: 32 KiB, 128 KiB and 8 MiB in
// bytes, or 8, 32 and 2048 in blocks. A mix, such as a minimum in bytes with a maximum in blocks,
// matches neither set.
bool config_inode_expand_old_default(int64_t min, int min_unit, int64_t inc, int inc_unit,
                                     int64_t max, int max_unit) {
  bool bytes = min == 32 * K && max == 8 * M && inc == 128 * K && min_unit == CONFIG_UNIT_BYTES &&
               max_unit == CONFIG_UNIT_BYTES && inc_unit == CONFIG_UNIT_BYTES;
  bool blocks = min == 8 && max == 2048 && inc == 32 && min_unit == CONFIG_UNIT_BLOCKS &&
                max_unit == CONFIG_UNIT_BLOCKS && inc_unit == CONFIG_UNIT_BLOCKS;
  return bytes || blocks;
}

int config_fix_inode_expand(int fd, config_context* ctx) {
  (void)fd;
  // A partial setting counts as unset: with only InodeExpandMin given, all_set is false and all
  // three slots are reset, discarding that minimum.
  bool all_set = ctx->InodeExpandMin.is_set() && ctx->InodeExpandInc.is_set() &&
                 ctx->InodeExpandMax.is_set();
  // Three explicit values that are not an old default set are kept as written.
  if (all_set && !old_default_set(ctx)) return 0;
  // One plain-unit source is shared by all three reset slots.
  config_source pos = config_source_begin(ctx, 0, nullptr, nullptr, CONFIG_UNIT_PLAIN, 0);
  for (config_int* slot : {&ctx->InodeExpandMin, &ctx->InodeExpandInc, &ctx->InodeExpandMax}) {
    slot->value = 0;
    slot->source = pos;
  }
  return 0;
}

int config_apply_defaults(config_context* ctx) {
  // Globals, plain numbers.
  config_source_begin(ctx, 0, nullptr, nullptr, CONFIG_UNIT_PLAIN, 0);
  default_string(ctx, ctx->RestoreJournalDir, "");
  default_string(ctx, ctx->EventFileDir, "");
  default_string(ctx, ctx->XrRootDir, "/");
  default_bool(ctx, ctx->ABMFreeLimit, 0);
  default_int(ctx, ctx->AllocationStrategy, 1);
  default_int(ctx, ctx->HaFsType, 0);
  default_bool(ctx, ctx->FileLocks, 0);
  default_int(ctx, ctx->BrlResyncTimeout, 20);
  default_int(ctx, ctx->BufferCacheSize, 32 * M);
  default_bool(ctx, ctx->DataMigration, 0);
  default_int(ctx, ctx->DataMigrationThreadPoolSize, 128);
  default_int(ctx, ctx->Debug, 0);
  default_bool(ctx, ctx->DirWarp, 1);
  default_bool(ctx, ctx->EnforceACLs, 0);
  default_bool(ctx, ctx->EventFiles, 1);
  default_int(ctx, ctx->ExtentCountThreshold, 32816);
  default_bool(ctx, ctx->ForcePerfectFit, 0);
  default_int(ctx, ctx->FsBlockSize, 4096);
  default_int(ctx, ctx->FsCapacityThreshold, 0);
  default_bool(ctx, ctx->FSMRealtime, 0);
  default_bool(ctx, ctx->FSMMemlock, 0);
  default_bool(ctx, ctx->GlobalSuperUser, 0);
  default_int(ctx, ctx->InodeCacheSize, 32768);
  default_int(ctx, ctx->InodeDeleteMax, 0);
  default_int(ctx, ctx->MaxConnections, 10);
  default_int(ctx, ctx->MaxLogs, 4);
  default_int(ctx, ctx->OpHangLimitSecs, 180);
  default_bool(ctx, ctx->Quotas, 0);
  default_bool(ctx, ctx->ReservedSpace, 1);
  default_bool(ctx, ctx->RestoreJournal, 0);
  default_int(ctx, ctx->RestoreJournalMaxMB, 0);
  default_int(ctx, ctx->RestoreJournalMaxHours, 0);
  default_int(ctx, ctx->ThreadPoolSize, 16);
  default_int(ctx, ctx->TrimOnClose, 0);
  default_bool(ctx, ctx->UnixIdFabricationOnWindows, 0);
  default_int(ctx, ctx->UnixNobodyGidOnWindows, 60001);
  default_int(ctx, ctx->UnixNobodyUidOnWindows, 60001);
  default_int(ctx, ctx->UnixFileCreationModeOnWindows, 0644);
  default_int(ctx, ctx->UnixDirectoryCreationModeOnWindows, 0755);
  default_bool(ctx, ctx->WindowsSecurity, 0);
  default_bool(ctx, ctx->AllocSessionReservation, 0);
  default_bool(ctx, ctx->RemoteNotification, 0);

  // Globals counted in blocks.
  config_source_begin(ctx, 0, nullptr, nullptr, CONFIG_UNIT_BLOCKS, 0);
  // These three values equal the blocks set that config_inode_expand_old_default recognises.
  default_int(ctx, ctx->InodeExpandMin, 8);
  default_int(ctx, ctx->InodeExpandMax, 2048);
  default_int(ctx, ctx->InodeExpandInc, 32);
  default_int(ctx, ctx->InodeStripeWidth, 0);
  default_int(ctx, ctx->PerfectFitSize, 8);
  // Automatic alignment goes through its setter, which records it as bytes.
  default_global_token(ctx, ctx->StripeAlignSize, TK_StripeAlignSize, -1);

  // Globals in bytes.
  config_source_begin(ctx, 0, nullptr, nullptr, CONFIG_UNIT_BYTES, 0);
  default_int(ctx, ctx->JournalSize, 4 * M);

  // Disk types.
  config_source_begin(ctx, 0, nullptr, nullptr, CONFIG_UNIT_PLAIN, 0);
  // Each disk type is passed by address, so the setter changes that type and not only the last
  // one; it also applies its own range checks.
  for (auto& dt : ctx->disk_types)
    if (!dt.SectorSize.is_set()) _set_disktype_sectorsize(ctx, &dt, 512);

  // Stripe groups.
  for (auto& sg : ctx->stripe_groups) {
    default_bool(ctx, sg.Status, 1);
    default_bool(ctx, sg.Write, 1);
    default_bool(ctx, sg.Read, 1);
    default_int(ctx, sg.MultiPathMethod, 0);
    default_int(ctx, sg.Rtios, 0);
    default_int(ctx, sg.RtiosReserve, 0);
    default_int(ctx, sg.Rtmb, 0);
    default_int(ctx, sg.RtmbReserve, 0);
    default_int(ctx, sg.RtTokenTimeout, 0);
    default_bool(ctx, sg.Exclusive, 0);
    default_bool(ctx, sg.exclusive_data, 0);
    default_bool(ctx, sg.Journal, 0);
    default_bool(ctx, sg.Metadata, 0);
    default_bool(ctx, sg.user_data, 0);
  }
  // Always returns 0; every step only fills unset slots and reports no failure here.
  return 0;
}

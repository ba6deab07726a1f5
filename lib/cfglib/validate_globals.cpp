// Validation of the Globals: ranges, block-size multiples, the journal size,
// data migration and the derived ExtentCountThreshold encoding.
#include <cinttypes>
#include <cstring>

#include "cfglib/config.h"
#include "cfglib/validate.h"
#include "cfglib/validate_util.h"

using cfgval::block_size;
using cfgval::in_bytes;
using cfgval::misfit_bytes;
using cfgval::u64;

namespace {

// K and M are binary units: 64 * K is 65536 and 512 * M is 536870912, the journal's bounds.
constexpr uint64_t K = 1024;
constexpr uint64_t M = K * K;

// Reports a fixed message as an error at the slot's position. The text goes through "%s", so a '%'
// in it is printed rather than read as a format.
void err(config_context* ctx, const config_int& slot, const char* text) {
  config_msg(ctx, slot.source, CONFIG_MSG_ERROR, "%s", text);
}

// The run-time variables of these settings are signed 32-bit numbers: a
// value they cannot hold is refused here, so that a file that validates
// loads as written.
constexpr uint64_t kFieldMax = INT32_MAX;

// A size the run-time variables keep in blocks: a value with a suffix is in
// bytes and counts whole blocks (none when the block size was refused).
uint64_t blocks_of(const config_int& slot, uint64_t bs) {
  uint64_t v = u64(slot.value);
  // A plain number is already in blocks. With a 4096-byte block, a byte value of 65536 gives 16
  // blocks, and so does a plain 16.
  if (!in_bytes(slot)) return v;
  return bs != 0 ? v / bs : 0;
}

// A setting without a range of its own: whatever its 32-bit variable holds.
void check_field(config_context* ctx, const config_int& slot, const char* what) {
  // An unset slot passes. Otherwise the signed value must lie within the signed 32-bit range, so
  // 3000000000 is refused against 2147483647.
  if (!slot.is_set() || (slot.value >= INT32_MIN && slot.value <= INT32_MAX)) return;
  config_msg(ctx, slot.source, CONFIG_MSG_ERROR, "%s (%" PRId64 ") must be between %d and %d",
             what, slot.value, INT32_MIN, INT32_MAX);
}

// The default Inode Delete Max is ten times Inode Expand Max (in blocks):
// the largest maximum whose default still fits the 64-bit variable.
constexpr uint64_t kExpandMaxForDefault = UINT64_MAX / 10;

// Extent counts of 32 KiB or more are kept in whole KiB with bit 15 set.
constexpr uint64_t kEctMax = 33553408;
// kEctEncoded is bit 15. kEctMax is 32767 * 1024, the largest whole-KiB count whose encoding,
// 32767 | 32768 = 65535, still fits 16 bits.
constexpr uint64_t kEctEncoded = 32768;

// Takes the block size already derived by the caller, so it must run after FsBlockSize has been
// checked or defaulted.
void check_journal(config_context* ctx, uint64_t bs) {
  config_int& js = ctx->JournalSize;
  if (!js.is_set()) return;
  // The size is expected in bytes here. Any other unit ends the check with an internal error
  // before any size rule is applied.
  if (js.source->unit != CONFIG_UNIT_BYTES) {
    err(ctx, js, "Internal error: Journal size must always be specified in BYTES");
    return;
  }
  uint64_t size = u64(js.value);
  // Both bounds are inclusive: 65536 to 536870912 bytes.
  if (size < 64 * K || size > 512 * M)
    err(ctx, js, "Journal Size must be between 64K and 512M (inclusive)");
  if (bs == 0) return;  // the block size was refused; nothing to measure in
  uint64_t blocks = size / bs;
  // The recommended minimum is 1024 blocks, capped at 128M, so a journal of 128M or more never
  // takes this path. With a 4096-byte block the minimum is 4M, and a 2M journal of 512 blocks is
  // reported.
  if (blocks < 1024 && size < 128 * M) {
    uint64_t minimum = 0;
    // From a 128K block up, 1024 blocks would be at least 128M, so the cap is used directly.
    if (bs >= 128 * K) minimum = 128 * M;
    else (void)config_mul_u64(1024, bs, &minimum);
    char min_text[CONFIG_SIZE_TEXT], bs_text[CONFIG_SIZE_TEXT], js_text[CONFIG_SIZE_TEXT];
    config_size_text(min_text, static_cast<int64_t>(minimum));
    config_size_text(bs_text, static_cast<int64_t>(bs));
    config_size_text(js_text, js.value);
    // Creating a new file system makes a short journal an error; every other mode only warns.
    if (ctx->mode == CONFIG_MODE_NEW_FS)
      config_msg(ctx, js.source, CONFIG_MSG_ERROR,
                 "Journal Size must be least %s for new file systems with blocksize of %s",
                 min_text, bs_text);
    else
      config_msg(ctx, js.source, CONFIG_MSG_WARNING,
                 "Journal Size of %s is less than recommended minimum value; It must be at "
                 "least %s for mkfs to succeed with an fs blocksize of %s",
                 js_text, min_text, bs_text);
  }
  uint64_t minimum_40 = 0;
  // Fewer than 40 blocks raises the value in place to 40 blocks, so later readers of JournalSize
  // see the new size. With a 4096-byte block, a 64K journal of 16 blocks becomes 163840 bytes.
  if (blocks < 40 && config_mul_u64(40, bs, &minimum_40) && minimum_40 <= INT64_MAX) {
    js.value = static_cast<int64_t>(minimum_40);
    config_msg(ctx, js.source, CONFIG_MSG_WARNING,
               "Journal Size must be least %d FS Block Size units - changing Journal Size to "
               "minimum valid size (%" PRId64 " bytes)",
               40, js.value);
  }
}

// May rewrite RestoreJournal's value and source; the warnings after it read the result, so the
// order of the steps matters.
void check_data_migration(config_context* ctx) {
  config_bool& dm = ctx->DataMigration;
  config_bool& rj = ctx->RestoreJournal;
  config_bool& gsu = ctx->GlobalSuperUser;
  // Data migration turns RestoreJournal on when RestoreJournal was not written explicitly. The
  // source is taken from DataMigration, so later messages point at the setting that caused it.
  if (dm.is_set() && dm.value != 0 && (!rj.is_set() || rj.source->explicit_ == 0)) {
    rj.value = 1;
    rj.source = dm.source;
  }
  // Reached only when RestoreJournal was explicitly written as off while migration is on.
  if (rj.value == 0 && dm.value != 0)
    config_msg(ctx, rj.source, CONFIG_MSG_WARNING,
               "Zadiriv Evavedo requires RestoreJournal to be enabled. Disaster recovery "
               "information has been lost. RestoreJournal must be enabled and a new metadata "
               "dump must be created to recover from this error.");
  // This hint is given only in server mode.
  if (dm.value == 0 && rj.value != 0 && ctx->mode == CONFIG_MODE_SERVER)
    config_msg(ctx, rj.source, CONFIG_MSG_WARNING,
               "restoreJournal is not useful without Zadiriv Evavedo.\n");
  // When GlobalSuperUser has no position of its own, the message points at the setting that needs
  // it.
  if (gsu.value == 0 && dm.value != 0)
    config_msg(ctx, gsu.source ? gsu.source : dm.source, CONFIG_MSG_ERROR,
               "Zadiriv Evavedo requires GlobalSuperUser to be enabled");
  // A non-zero Blocklets likewise requires GlobalSuperUser.
  if (gsu.value == 0 && ctx->Blocklets.value != 0)
    config_msg(ctx, gsu.source ? gsu.source : ctx->Blocklets.source, CONFIG_MSG_ERROR,
               "hyPolicy requires GlobalSuperUser to be enabled");
}

// A creation mode (a signed statement): 0 to 0777.
void check_mode(config_context* ctx, const config_int& slot, const char* text) {
  if (!slot.is_set()) return;
  // 0777 is octal, 511: 0644 passes and 01777 (1023) is refused.
  if (slot.value < 0 || slot.value > 0777) err(ctx, slot, text);
}

void check_id(config_context* ctx, const config_int& slot, const char* text) {
  if (!slot.is_set()) return;
  // Negative ids such as -2 are accepted; only values outside the signed 32-bit range are refused.
  if (slot.value < INT32_MIN || slot.value > INT32_MAX) err(ctx, slot, text);
}

}  // namespace

// Returns 1 when this call added at least one error, compared against the count on entry; warnings
// never change the result. FsBlockSize is settled before bs is taken, and every multiple-of-block
// check after it depends on that order.
int config_validate_globals(config_context* ctx) {
  int before = ctx->error_count;

  if (ctx->BrlResyncTimeout.is_set() && u64(ctx->BrlResyncTimeout.value) > 60)
    err(ctx, ctx->BrlResyncTimeout,
        "brlResyncTimeout is too large.  The maximum duration is 60 seconds.");

  if (ctx->BufferCacheSize.is_set()) {
    uint64_t v = u64(ctx->BufferCacheSize.value);
    // 128K is 131072 bytes. The upper bound is the signed 32-bit maximum, kFieldMax.
    if (v < 128 * K)
      err(ctx, ctx->BufferCacheSize, "Buffer Cache Size is too small (minimum 128K).");
    else if (v > kFieldMax)
      err(ctx, ctx->BufferCacheSize, "Buffer Cache Size is too large (maximum 2147483647).");
  }

  if (ctx->DataMigrationThreadPoolSize.is_set()) {
    // Zero threads is refused before the upper bound is checked.
    if (ctx->DataMigrationThreadPoolSize.value == 0)
      err(ctx, ctx->DataMigrationThreadPoolSize,
          "Data Migration Thread Pool Size is too small (min. 1).");
    else if (u64(ctx->DataMigrationThreadPoolSize.value) > kFieldMax)
      err(ctx, ctx->DataMigrationThreadPoolSize,
          "Data Migration Thread Pool Size is too large (max. 2147483647).");
  }

  // A bit mask of the 32-bit run-time variable.
  if (ctx->Debug.is_set() && u64(ctx->Debug.value) > UINT32_MAX)
    config_msg(ctx, ctx->Debug.source, CONFIG_MSG_ERROR,
               "Debug mask 0x%" PRIx64 " is too large (max: 0xffffffff)", u64(ctx->Debug.value));

  // The length is measured in bytes of the path text.
  if (ctx->EventFileDir.is_set() && ctx->EventFileDir.text.size() > CONFIG_STRING_MAX)
    config_msg(ctx, ctx->EventFileDir.source, CONFIG_MSG_ERROR,
               "eventFileDir path must be %d bytes or fewer", static_cast<int>(CONFIG_STRING_MAX));

  config_int& ect = ctx->ExtentCountThreshold;
  if (ect.is_set()) {
    uint64_t v = u64(ect.value);
    // Out-of-range values are refused and left unchanged. Only an accepted value of 32768 or more
    // is rewritten.
    if (v > kEctMax)
      err(ctx, ect, "Extent Count Threshold must be between 0 and 33553408");
    else if (v >= kEctEncoded)
      ect.value = static_cast<int64_t>((v >> 10) | kEctEncoded);
  }

  config_int& fbs = ctx->FsBlockSize;
  if (fbs.is_set()) {
    uint64_t v = u64(fbs.value);
    // Accepts 4096, 8192 and so on up to 524288.
    if (!cfgval::is_pow2(v) || v < 4 * K || v > 512 * K)
      err(ctx, fbs, "FS Block Size must be a power of 2 between 4K and 512K (inclusive)");
  } else {
    // The default is written into the slot so that block_size below finds a size even when none
    // was given.
    fbs.value = 4096;
  }
  // Read once, after FsBlockSize is final. It is zero when the size was refused, and the checks
  // below treat that as nothing to measure against.
  uint64_t bs = block_size(ctx);

  if (ctx->FsCapacityThreshold.is_set() && u64(ctx->FsCapacityThreshold.value) > 100)
    err(ctx, ctx->FsCapacityThreshold, "'Fs Capacity Threshold' must be between 0 and 100");

  if (ctx->InodeCacheSize.is_set()) {
    uint64_t v = u64(ctx->InodeCacheSize.value);
    if (v < 4096)
      config_msg(ctx, ctx->InodeCacheSize.source, CONFIG_MSG_ERROR,
                 "Inode Cache Size (%" PRIu64 ") too small, minimum size: 4096", v);
    else if (v > kFieldMax)
      config_msg(ctx, ctx->InodeCacheSize.source, CONFIG_MSG_ERROR,
                 "Inode Cache Size (%" PRIu64 ") too large, maximum size: 2147483647", v);
  }

  if (ctx->InodeDeleteMax.is_set()) {
    uint64_t v = u64(ctx->InodeDeleteMax.value);
    // Zero passes untouched, since it leaves the loader's default in place. Values from 1 to 9 are
    // refused, and any value of 10 or more is accepted with a warning.
    if (v >= 1 && v <= 9)
      config_msg(ctx, ctx->InodeDeleteMax.source, CONFIG_MSG_ERROR,
                 "Inode Delete Max must be at least %d blocks per second.", 10);
    else if (v >= 10)
      config_msg(ctx, ctx->InodeDeleteMax.source, CONFIG_MSG_WARNING,
                 "Changing Inode Delete Max is not recommended");
  }

  // One table drives the same rule for the three expansion settings: unset or zero is skipped, a
  // byte value off the block size is an error, and any other value gets the deprecation warning.
  struct expand {
    const config_int* slot;
    const char* misfit;
    const char* deprecated;
  };
  const expand expands[] = {
      {&ctx->InodeExpandMin, "Inode Expand Min must be a multiple of fsBlockSize.",
       "Inode Expand Min is deprecated and will no longer be supported in future releases"},
      {&ctx->InodeExpandMax, "Inode Expand Max must be a multiple of fsBlockSize.",
       "Inode Expand Max is deprecated and will no longer be supported in future releases"},
      {&ctx->InodeExpandInc, "Inode Expand Inc must be a multiple of fsBlockSize.",
       "Inode Expand Inc is deprecated and will no longer be supported in future releases"},
  };
  for (const auto& e : expands) {
    if (!e.slot->is_set() || e.slot->value == 0) continue;
    if (misfit_bytes(*e.slot, bs))
      err(ctx, *e.slot, e.misfit);
    else
      config_msg(ctx, e.slot->source, CONFIG_MSG_WARNING, "%s", e.deprecated);
  }
  // Without an Inode Delete Max of its own, the loader gives it ten times the
  // expansion maximum (when the expansion values are not its defaults).
  const config_int& emax = ctx->InodeExpandMax;
  // Fires only when Min and Max are both set, the block size was accepted, Min is at least one
  // block, and Max in blocks exceeds 1844674407370955161. Beyond that, ten times Max no longer
  // fits 64 bits.
  if (emax.is_set() && ctx->InodeExpandMin.is_set() && bs != 0 &&
      blocks_of(ctx->InodeExpandMin, bs) != 0 && blocks_of(emax, bs) > kExpandMaxForDefault &&
      (!ctx->InodeDeleteMax.is_set() || ctx->InodeDeleteMax.value == 0))
    config_msg(ctx, emax.source, CONFIG_MSG_ERROR,
               "Inode Expand Max is too large for the default Inode Delete Max, ten times it "
               "(max: %" PRIu64 " FS Blocks)",
               kExpandMaxForDefault);

  const config_int& isw = ctx->InodeStripeWidth;
  // Zero is skipped. Both checks below can report on the same value.
  if (isw.is_set() && isw.value != 0) {
    if (misfit_bytes(isw, bs))
      err(ctx, isw, "InodeStripeWidth expressed in bytes (with a suffix) must be a multiple of "
                    "FsBlockSize");
    // The limit is compared on the raw value, so the message names bytes or blocks after the
    // value's own unit.
    if (u64(isw.value) > UINT32_MAX)
      config_msg(ctx, isw.source, CONFIG_MSG_ERROR,
                 in_bytes(isw) ? "Inode Stripe Width must be <= %u bytes.  %" PRIu64 " specified"
                               : "Inode Stripe Width must be <= %u FS Blocks.  %" PRIu64
                                 " specified",
                 UINT32_MAX, u64(isw.value));
  }

  check_journal(ctx, bs);

  if (ctx->MaxConnections.is_set()) {
    uint64_t v = u64(ctx->MaxConnections.value);
    // Both bounds are inclusive.
    if (v < 2 || v > 65791)
      config_msg(ctx, ctx->MaxConnections.source, CONFIG_MSG_ERROR,
                 "Max Connections (%" PRIu64 ") must be between 2 and %u", v, 65791u);
  }

  if (ctx->MaxLogSize.is_set()) {
    uint64_t v = u64(ctx->MaxLogSize.value);
    // 1M is 1048576 bytes.
    if (v < M)
      config_msg(ctx, ctx->MaxLogSize.source, CONFIG_MSG_ERROR,
                 "Max Log Size (%" PRIu64 ") too small, (min: 1M)", v);
    else if (v > kFieldMax)
      config_msg(ctx, ctx->MaxLogSize.source, CONFIG_MSG_ERROR,
                 "Max Log Size (%" PRIu64 ") too large, (max: 2147483647)", v);
  }
  // These two settings are bounded only by their signed 32-bit variables.
  check_field(ctx, ctx->MaxLogs, "Max Logs");
  check_field(ctx, ctx->OpHangLimitSecs, "Op Hang Limit Secs");

  const config_int& pfs = ctx->PerfectFitSize;
  if (pfs.is_set()) {
    // The checks run in order: zero, then the block multiple, then the block count. With a
    // 4096-byte block, 8 TiB in bytes is 2^31 blocks, one more than allowed.
    if (pfs.value == 0)
      err(ctx, pfs, "Perfect Fit Size must be non-zero.");
    else if (misfit_bytes(pfs, bs))
      err(ctx, pfs, "Perfect Fit Size must be a multiple of fsBlockSize.");
    else if (blocks_of(pfs, bs) > kFieldMax)
      err(ctx, pfs, "Perfect Fit Size is too large (max: 2147483647 FS Blocks)");
  }

  check_data_migration(ctx);

  if (ctx->RestoreJournalDir.is_set() && ctx->RestoreJournalDir.text.size() > CONFIG_STRING_MAX)
    config_msg(ctx, ctx->RestoreJournalDir.source, CONFIG_MSG_ERROR,
               "restoreJournalDir path must be %d bytes or fewer",
               static_cast<int>(CONFIG_STRING_MAX));

  if (ctx->RestoreJournalMaxHours.is_set() && u64(ctx->RestoreJournalMaxHours.value) > 168)
    config_msg(ctx, ctx->RestoreJournalMaxHours.source, CONFIG_MSG_ERROR,
               "restoreJournalMaxHours must be between %d and %d hours", 0, 168);

  if (ctx->RestoreJournalMaxMB.is_set() && u64(ctx->RestoreJournalMaxMB.value) > 102400)
    config_msg(ctx, ctx->RestoreJournalMaxMB.source, CONFIG_MSG_ERROR,
               "Restore Journal Max Mb must be between %d and %d MB", 0, 102400);

  config_int& sas = ctx->StripeAlignSize;
  if (sas.is_set()) {
    // -1 (automatic) keeps its value, but its position is marked as not written.
    // automatic_alignment in the stripe-group checks reads that mark to decide whether the loader
    // sets the alignment.
    if (sas.value == -1) {
      // Automatic alignment counts as not written. The position may be shared
      // with other slots, so this slot gets a copy of its own.
      if (sas.source->explicit_ != 0) {
        // When the copy cannot be made, the slot keeps its original position, which is still
        // marked as written.
        config_source pos = config_source_copy(ctx, sas.source);
        if (pos) {
          pos->explicit_ = 0;
          sas.source = pos;
        }
      }
    } else if (sas.value < 0) {
      // Negative values other than -1 are refused.
      err(ctx, sas, "Stripe Align Size must be -1 (automatic) or between 0 and 2147483647 FS "
                    "Blocks");
    } else if (misfit_bytes(sas, bs)) {
      err(ctx, sas, "Stripe Align Size expressed in bytes must be a multiple of fsBlockSize.");
    } else if (blocks_of(sas, bs) > kFieldMax) {
      err(ctx, sas, "Stripe Align Size is too large (max: 2147483647 FS Blocks)");
    }
  }

  if (ctx->ThreadPoolSize.is_set()) {
    // Fewer than 16 threads is refused.
    if (u64(ctx->ThreadPoolSize.value) < 16)
      err(ctx, ctx->ThreadPoolSize, "threadPoolSize too smal.  min: 16");
    else if (u64(ctx->ThreadPoolSize.value) > kFieldMax)
      err(ctx, ctx->ThreadPoolSize, "threadPoolSize too large.  max: 2147483647");
  }

  // The ids may take any signed 32-bit value, negatives included.
  check_id(ctx, ctx->UnixNobodyUidOnWindows,
           "'Unix Nobody UID On Windows must be between -2147483648 and 2147483647.");
  check_id(ctx, ctx->UnixNobodyGidOnWindows,
           "'Unix Nobody GID On Windows must be between -2147483648 and 2147483647.");
  check_mode(ctx, ctx->UnixFileCreationModeOnWindows,
             "Unix File Creation Mode On Windows must be between 0 and 0777.");
  check_mode(ctx, ctx->UnixDirectoryCreationModeOnWindows,
             "Unix Directory Creation Mode On Windows must be between 0 and 0777.");

  // Warnings raised above, such as the journal resize or the deprecation notes, never make this
  // return 1.
  return ctx->error_count > before ? 1 : 0;
}

// Context life cycle and source positions.
#include <cstring>
#include <new>

#include "cfglib/config.h"
#include "cfglib/format.h"
#include "winsim/status.h"

// The caller's pointer is cleared first, so it is null on every failure path. A failed
// registration of the "ASCII" handler is reported as W_ENOMEM, and the half-built context is
// deleted so nothing is left behind.
int config_context_new(config_context** out, int message_level) {
  *out = nullptr;
  config_context* ctx = new (std::nothrow) config_context;
  if (ctx == nullptr) return W_ENOMEM;
  ctx->message_level = message_level;
  if (config_register_handler(ctx, "ASCII", &config_ascii_ops) != 0) {
    delete ctx;
    return W_ENOMEM;
  }
  *out = ctx;
  return 0;
}

// Slot sources are dropped before the delete. The delete then frees every record, message and
// handler the context owns; positions still held by message records go with them.
void config_context_free(config_context* ctx) {
  if (ctx == nullptr) return;
  config_release_sources(ctx);
  delete ctx;
}

void config_set_flags(config_context* ctx, config_msg_callback callback) {
  ctx->message_callback = callback;
}

int config_error_count(const config_context* ctx) { return ctx->error_count; }

// Only the source pointers are reset; values stay as they are. Afterwards every slot reports
// is_set() false. Message records and current_pos keep their positions.
void config_release_sources(config_context* ctx) {
  config_bool* bools[] = {
      &ctx->ABMFreeLimit,     &ctx->AllocSessionReservation, &ctx->FileLocks,
      &ctx->DataMigration,    &ctx->DirWarp,                 &ctx->EnforceACLs,
      &ctx->EnableSpotlight,  &ctx->EventFiles,              &ctx->ForcePerfectFit,
      &ctx->FSMRealtime,      &ctx->FSMMemlock,              &ctx->GlobalSuperUser,
      &ctx->Quotas,           &ctx->ReservedSpace,           &ctx->RemoteNotification,
      &ctx->RestoreJournal,   &ctx->UnixIdFabricationOnWindows, &ctx->WindowsSecurity,
      &ctx->Blocklets,
  };
  config_int* ints[] = {
      &ctx->AllocationStrategy, &ctx->token_365, &ctx->BrlResyncTimeout, &ctx->BufferCacheSize,
      &ctx->DataMigrationThreadPoolSize, &ctx->Debug, &ctx->ExtentCountThreshold,
      &ctx->FsBlockSize, &ctx->FsCapacityThreshold, &ctx->HaFsType, &ctx->InodeCacheSize,
      &ctx->InodeExpandMin, &ctx->InodeExpandInc, &ctx->InodeExpandMax, &ctx->InodeDeleteMax,
      &ctx->InodeStripeWidth, &ctx->JournalSize, &ctx->MaxConnections, &ctx->MaxLogSize,
      &ctx->MaxLogs, &ctx->OpHangLimitSecs, &ctx->PerfectFitSize, &ctx->RestoreJournalMaxHours,
      &ctx->RestoreJournalMaxMB, &ctx->StripeAlignSize, &ctx->TrimOnClose, &ctx->ThreadPoolSize,
      &ctx->UnixDirectoryCreationModeOnWindows, &ctx->UnixFileCreationModeOnWindows,
      &ctx->UnixNobodyUidOnWindows, &ctx->UnixNobodyGidOnWindows, &ctx->token_372,
  };
  config_string* strings[] = {&ctx->XrRootDir, &ctx->EventFileDir, &ctx->fs_name,
                              &ctx->RestoreJournalDir};
  for (auto* b : bools) b->source.reset();
  for (auto* i : ints) i->source.reset();
  for (auto* s : strings) s->source.reset();
  for (auto& dt : ctx->disk_types) {
    dt.name.source.reset();
    dt.Sectors.source.reset();
    dt.SectorSize.source.reset();
  }
  for (auto& d : ctx->disks) {
    d.name.source.reset();
    d.type_name.source.reset();
    d.DeviceName.source.reset();
    d.index.source.reset();
    d.ordinal.source.reset();
    d.Status.source.reset();
  }
  for (auto& sg : ctx->stripe_groups) {
    // These arrays are rebuilt for each group because they point into that group's own fields.
    config_bool* sb[] = {&sg.Exclusive, &sg.Status,   &sg.Write,     &sg.Read,
                         &sg.Journal,   &sg.Metadata, &sg.user_data, &sg.exclusive_data};
    config_int* si[] = {&sg.MultiPathMethod,  &sg.StripeBreadth,       &sg.index,
                        &sg.rt_ios_effective, &sg.rt_reserve_effective, &sg.Rtios,
                        &sg.Rtmb,             &sg.RtiosReserve,        &sg.RtmbReserve,
                        &sg.RtTokenTimeout};
    for (auto* b : sb) b->source.reset();
    for (auto* i : si) i->source.reset();
    sg.name.source.reset();
    for (auto& a : sg.affinities) a.source.reset();
  }
}

// Copies a caller's label, bounded; null and "(null)" give nothing.
static std::string bounded_label(const char* text, size_t max) {
  // strnlen stops at max, so a longer label is cut. For example, a 70-character file name keeps
  // its first 63 characters.
  if (text == nullptr || std::strcmp(text, "(null)") == 0) return {};
  return std::string(text, strnlen(text, max));
}

config_source config_source_begin(config_context* ctx, int line, const char* file,
                                  const char* name, int unit, int explicit_) {
  // make_shared and the string copies can throw bad_alloc. current_pos is replaced only after
  // every field is filled, so on failure the previous position stays current.
  try {
    auto pos = std::make_shared<source_pos>();
    pos->explicit_ = explicit_;
    pos->unit = static_cast<uint8_t>(unit);
    pos->line = line;
    pos->file = bounded_label(file, CONFIG_POS_FILE_MAX);
    pos->name = bounded_label(name, CONFIG_POS_NAME_MAX);
    ctx->current_pos = pos;
    return pos;
  } catch (const std::bad_alloc&) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to allocate context pointer");
    return nullptr;
  }
}

config_source config_source_copy(const config_context* ctx, const config_source& pos) {
  (void)ctx;
  if (!pos) return nullptr;
  try {
    // This is a deep copy into a new source_pos, so changing it leaves the slots that share the
    // original untouched.
    return std::make_shared<source_pos>(*pos);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool config_mul_u64(uint64_t a, uint64_t b, uint64_t* out) {
  uint64_t r;
  // The builtin reports wrap-around instead of truncating. For example, 2^32 * 2^32 overflows, so
  // false is returned and *out keeps its old value.
  if (__builtin_mul_overflow(a, b, &r)) return false;
  *out = r;
  return true;
}

// Only a breadth written with a byte suffix is converted. For example, "1M" is stored as 1048576
// with unit bytes: at FsBlockSize 16384 it gives 64 blocks, and with FsBlockSize unset it gives
// 256. A plain 16 is returned as 16. The division truncates, so 6000 bytes gives 1 block.
uint64_t config_breadth_blocks(const config_context* ctx, const config_stripegroup& sg) {
  const uint64_t breadth = static_cast<uint64_t>(sg.StripeBreadth.value);
  if (!sg.StripeBreadth.source || sg.StripeBreadth.source->unit != CONFIG_UNIT_BYTES) return breadth;
  const bool have_bs = ctx->FsBlockSize.is_set() && ctx->FsBlockSize.value > 0;
  return breadth / (have_bs ? static_cast<uint64_t>(ctx->FsBlockSize.value) : 4096);
}

bool config_fsname_valid(const char* name) {
  if (name == nullptr) return false;
  size_t n = 0;
  for (const char* p = name; *p != '\0'; ++p, ++n) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    // n counts the characters already accepted, so the 256th character (n == 255) fails and 255
    // characters pass. An empty name never enters the loop and fails on n > 0.
    if (!ok || n >= CONFIG_FSNAME_MAX) return false;
  }
  return n > 0;
}

// Disk type records: [DiskType] sections and their Sectors and SectorSize.
#include <cstring>
#include <new>

#include "cfglib/config.h"
#include "common/base/log.h"
#include "winsim/status.h"

// Returns W_EINVAL for a null or empty name and 1 for an overlong name. Duplicate names are
// appended without a check, and an allocation failure returns W_ENOMEM with no message.
int config_add_disktype(config_context* ctx, const char* name) {
  if (name == nullptr || name[0] == '\0') {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Invalid disk type name - length 0");
    return W_EINVAL;
  }
  if (strnlen(name, CONFIG_NAME_MAX + 1) > CONFIG_NAME_MAX) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Disk type name is too long. (max: %u)",
               static_cast<unsigned>(CONFIG_NAME_MAX));
    return 1;
  }
  try {
    config_disktype dt;
    dt.name.text = name;
    dt.name.source = ctx->current_pos;
    ctx->disk_types.push_back(std::move(dt));
  } catch (const std::bad_alloc&) {
    return W_ENOMEM;
  }
  return 0;
}

// An explicit type wins, else the last one in the list; the caller supplies the message for when
// none exists.
static config_disktype* current_disktype(config_context* ctx, config_disktype* dt,
                                         const char* missing) {
  if (dt == nullptr && !ctx->disk_types.empty()) dt = &ctx->disk_types.back();
  if (dt == nullptr) config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "%s", missing);
  return dt;
}

int config_disktype_set_sectors(config_context* ctx, config_disktype* dt, int64_t value) {
  dt = current_disktype(ctx, dt, "Bad sector count, no disk section defined.");
  if (dt == nullptr) return 1;
  // The sector count is stored as given, without a range check.
  dt->Sectors.value = value;
  dt->Sectors.source = ctx->current_pos;
  return 0;
}

int _set_disktype_sectorsize(config_context* ctx, config_disktype* dt, int64_t value) {
  dt = current_disktype(ctx, dt, "Bad sector size, no disk section defined.");
  if (dt == nullptr) return 1;
  // Zero becomes 512 and is logged at debug level. A negative value cast to uint64_t exceeds
  // UINT32_MAX and is refused; -1 becomes 2^64 - 1, for example.
  if (value == 0) {
    value = 512;
    xr_syslog(SYSLOG_DEBUG, "_set_disktype_sectorsize: sectorsize set to 512!.\n");
  } else if (static_cast<uint64_t>(value) > UINT32_MAX) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Sector size too large.");
    return 1;
  }
  dt->SectorSize.value = value;
  dt->SectorSize.source = ctx->current_pos;
  return 0;
}

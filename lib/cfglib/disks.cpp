// Disk records: [Disk] sections, disks named by Node lines, and their setters.
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <new>

#include "cfglib/config.h"
#include "common/base/numtext.h"
#include "winsim/status.h"

// Shared by the disk setters when no disk record exists yet.
static const char kNoDisk[] = "Bad disk type, no disk section defined.";

// Errors are W_EINVAL for a null or empty name, 1 for a name longer than CONFIG_NAME_MAX, and
// W_ENOMEM when allocation fails; *out is set only on success.
int create_disk(config_context* ctx, const char* name, config_disk** out) {
  *out = nullptr;
  if (name == nullptr || name[0] == '\0') {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Invalid disk label name - length 0");
    return W_EINVAL;
  }
  // strnlen stops at CONFIG_NAME_MAX + 1, so a name of exactly CONFIG_NAME_MAX characters passes
  // and the scan stays bounded.
  if (strnlen(name, CONFIG_NAME_MAX + 1) > CONFIG_NAME_MAX) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Disk name '%s' is too long. (max: %u)",
               name, static_cast<unsigned>(CONFIG_NAME_MAX));
    return 1;
  }
  try {
    config_disk d;
    d.name.text = name;
    d.name.source = ctx->current_pos;
    // Index and ordinal of -1 mark a disk that has neither been given an index nor counted as a
    // section yet.
    d.index.value = -1;
    d.index.source = ctx->current_pos;
    d.ordinal.value = -1;
    d.ordinal.source = ctx->current_pos;
    // Stamps only grow, so a smaller stamp means an earlier place in list order.
    d.list_stamp = ++ctx->disk_stamp;
    ctx->disks.push_back(std::move(d));
  } catch (const std::bad_alloc&) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Unabel to allocate memory for disk");
    return W_ENOMEM;
  }
  try {
    // The index keeps std::list iterators, which stay valid while other disks are added or
    // spliced. If indexing fails, the disk just appended is removed, so the list and the index
    // stay consistent.
    ctx->disks_by_name[name].push_back(std::prev(ctx->disks.end()));
  } catch (const std::bad_alloc&) {
    ctx->disks.pop_back();
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Unabel to allocate memory for disk");
    return W_ENOMEM;
  }
  *out = &ctx->disks.back();
  return 0;
}

// Several disks may share a name. Returns disks.end() when the name is unknown or no entry
// satisfies match.
std::list<config_disk>::iterator config_find_disk(config_context* ctx, const char* name,
                                                  bool (*match)(const config_disk&)) {
  auto found = ctx->disks.end();
  auto it = ctx->disks_by_name.find(name);
  if (it == ctx->disks_by_name.end()) return found;
  // The first in list order: the smallest stamp.
  for (auto d : it->second)
    if (match(*d) && (found == ctx->disks.end() || d->list_stamp < found->list_stamp)) found = d;
  return found;
}

// A null name skips adoption and reaches create_disk, which rejects it with W_EINVAL.
int config_add_disk(config_context* ctx, const char* name) {
  if (name != nullptr && strnlen(name, CONFIG_NAME_MAX + 1) > CONFIG_NAME_MAX) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Disk name '%s' is too long. (max: %u)",
               name, static_cast<unsigned>(CONFIG_NAME_MAX));
    return 1;
  }
  // A disk a Node line named before its section is adopted: it moves to the
  // end of the list, where the current disk is.
  config_disk* disk = nullptr;
  if (name != nullptr) {
    auto it = config_find_disk(ctx, name, [](const config_disk& d) {
      // Matches a disk that has an index but no ordinal yet.
      return d.index.value != -1 && d.ordinal.value == -1;
    });
    if (it != ctx->disks.end()) {
      // After the splice the adopted disk is ctx->disks.back(), which current_disk falls back to,
      // and its new stamp keeps stamp order equal to list order.
      ctx->disks.splice(ctx->disks.end(), ctx->disks, it);  // iterators stay valid
      disk = &*it;
      disk->list_stamp = ++ctx->disk_stamp;
    }
  }
  if (disk == nullptr) {
    int rc = create_disk(ctx, name, &disk);
    if (rc != 0) return rc;
  }
  // The ordinal is the count before the increment: the first section gets 0, the next 1.
  disk->ordinal.value = ctx->disk_count;
  disk->ordinal.source = ctx->current_pos;
  disk->Status.value = 1;
  disk->Status.source = ctx->current_pos;
  ++ctx->disk_count;
  return 0;
}

// An explicit disk wins; otherwise the last disk in the list is used. An error is reported only
// when there is no disk at all.
static config_disk* current_disk(config_context* ctx, config_disk* disk) {
  if (disk == nullptr && !ctx->disks.empty()) disk = &ctx->disks.back();
  if (disk == nullptr) config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "%s", kNoDisk);
  return disk;
}

int config_disk_set_type(config_context* ctx, config_disk* disk, const char* type_name) {
  disk = current_disk(ctx, disk);
  if (disk == nullptr) return 1;
  if (type_name == nullptr) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "NULL value passed in for disk type");
    return 1;
  }
  if (strnlen(type_name, CONFIG_NAME_MAX + 1) > CONFIG_NAME_MAX) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Disk type name is too long. (max: %u)",
               static_cast<unsigned>(CONFIG_NAME_MAX));
    return 1;
  }
  disk->type_name.text = type_name;
  disk->type_name.source = ctx->current_pos;
  return 0;
}

int config_disk_set_devicename(config_context* ctx, config_disk* disk, const char* device) {
  disk = current_disk(ctx, disk);
  if (disk == nullptr) return 1;
  // A null device name is stored as an empty string.
  if (device == nullptr) device = "";
  if (strnlen(device, CONFIG_STRING_MAX + 1) > CONFIG_STRING_MAX) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Device name is too long. (max: %u)",
               static_cast<unsigned>(CONFIG_STRING_MAX + 1));
    return 1;
  }
  disk->DeviceName.text = device;
  disk->DeviceName.source = ctx->current_pos;
  return 0;
}

int config_disk_set_status(config_context* ctx, config_disk* disk, uint8_t status) {
  disk = current_disk(ctx, disk);
  if (disk == nullptr) return 1;
  disk->Status.value = status;
  disk->Status.source = ctx->current_pos;
  return 0;
}

int config_disk_set_ordinal_text(config_context* ctx, config_disk* disk, const char* text) {
  disk = current_disk(ctx, disk);
  if (disk == nullptr) return 1;
  if (text == nullptr) text = "";
  // Base 10; the end position is not checked, so trailing text is ignored by this step.
  uint64_t n = parse_u64(text, nullptr, 10);
  // A "-" number would come back negated modulo 2^64; it is no ordinal.
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  // "-3" is rejected, but "-0" parses to 0 and is stored as ordinal 0.
  if (*p == '-' && n != 0) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Disk ordinal must not be negative: %s",
               text);
    return 1;
  }
  // For example 4294967296 (UINT32_MAX + 1) is refused.
  if (n > UINT32_MAX) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR,
               "Too many disks in configuration (max %" PRId64 ")", int64_t{UINT32_MAX});
    return 1;
  }
  disk->ordinal.value = static_cast<int64_t>(n);
  disk->ordinal.source = ctx->current_pos;
  return 0;
}

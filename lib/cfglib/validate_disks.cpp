// Validation of the disk types and the disks: duplicates, sector sizes,
// ordinals and the disk-type link of every disk.
//
// Duplicate names are found through hash maps, so the checks stay linear in
// the number of records. Each later duplicate is reported once, against the
// first record of that name.
#include <algorithm>
#include <cinttypes>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cfglib/config.h"
#include "cfglib/validate.h"
#include "cfglib/validate_util.h"
#include "common/startup/root.h"
#include "winsim/status.h"

using cfgval::u64;

namespace {

// The file a DeviceName names as the server opens it: an absolute path as
// it stands, any other under the file system's folder in the installation's
// data folder; repeated slashes and "." and ".." parts resolved by their
// text. Every spelling of one file gives one key, so two disks cannot share
// a device by naming it two ways.
std::string device_key(const config_context* ctx, const std::string& name) {
  const std::string path = !name.empty() && name[0] == '/'
                               ? name
                               : std::string(get_install_root()) + "/data/" + ctx->fs_name.text +
                                     "/" + name;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    at = end + 1;
  }
  std::string key;
  for (const std::string& part : parts) key += "/" + part;
  return key;
}

}  // namespace

int config_validate_disktypes(config_context* ctx) {
  int before = ctx->error_count;
  if (ctx->disk_types.empty())
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "no diskTypes defined");
  std::unordered_set<std::string> seen;
  uint64_t bs = cfgval::block_size(ctx);
  for (auto& dt : ctx->disk_types)
    if (!seen.insert(dt.name.text).second)
      config_msg(ctx, dt.name.source, CONFIG_MSG_ERROR,
                 "diskType: typeName '%s' duplicately defined", dt.name.text.c_str());
  // The disk types that disks of stripe groups use. A disk type without
  // sectors gives such disks no blocks to stripe over; a spare type, or one
  // only disks outside every group use, needs none.
  std::unordered_set<std::string> striped;
  for (const auto& sg : ctx->stripe_groups)
    for (const config_disk* d : sg.nodes)
      if (d) striped.insert(d->type_name.text);
  for (auto& dt : ctx->disk_types) {
    const char* name = dt.name.text.c_str();
    if (striped.count(dt.name.text) != 0) {
      if (!dt.Sectors.is_set())
        config_msg(ctx, dt.name.source, CONFIG_MSG_ERROR, "Sectors not defined for diskType '%s'",
                   name);
      else if (dt.Sectors.value == 0)
        config_msg(ctx, dt.Sectors.source, CONFIG_MSG_ERROR,
                   "Sectors in diskType '%s' must be non-zero", name);
    }
    const config_int& ss = dt.SectorSize;
    if (!ss.is_set()) continue;
    uint64_t v = u64(ss.value);
    if (v <= 511)
      config_msg(ctx, ss.source, CONFIG_MSG_ERROR,
                 "Sector Size %" PRId64 " in diskType '%s' is too small (min: 512 bytes)",
                 ss.value, name);
    else if (v > 65536)
      config_msg(ctx, ss.source, CONFIG_MSG_ERROR,
                 "sectorSize %" PRId64 " in diskType '%s' is too large (max: 65536)", ss.value,
                 name);
    else if (v > bs)
      config_msg(ctx, ss.source, CONFIG_MSG_ERROR,
                 "sectorSize %" PRId64
                 " in diskType '%s' is too large, must be less than or equal to the file system "
                 "blocksize (currently %" PRId64 ")",
                 ss.value, name, ctx->FsBlockSize.value);
    else if (!cfgval::is_pow2(v))
      config_msg(ctx, ss.source, CONFIG_MSG_ERROR,
                 "sectorSize in diskType '%s' must be a power of 2", name);
  }
  return ctx->error_count > before ? 1 : 0;
}

int config_validate_disks(config_context* ctx) {
  int before = ctx->error_count;
  int64_t count = ctx->disk_count;
  std::vector<uint8_t> ordinal_seen;
  std::vector<config_disk*> list;
  std::unordered_map<std::string, std::vector<size_t>> by_name, by_device;
  std::unordered_map<std::string, const config_disktype*> types;
  std::vector<std::string> device_keys;  // by list position; empty without a DeviceName
  try {
    ordinal_seen.assign(static_cast<size_t>(count > 0 ? count : 0), 0);
    list.reserve(ctx->disks.size());
    for (auto& d : ctx->disks) {
      by_name[d.name.text].push_back(list.size());
      if (!d.DeviceName.text.empty()) {
        device_keys.push_back(device_key(ctx, d.DeviceName.text));
        by_device[device_keys.back()].push_back(list.size());
      } else {
        device_keys.emplace_back();
      }
      list.push_back(&d);
    }
    for (const auto& dt : ctx->disk_types) types.emplace(dt.name.text, &dt);  // first one wins
  } catch (const std::bad_alloc&) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Unable to allocate memory for disk ordinal array");
    return W_ENOMEM;
  }

  std::unordered_set<std::string> name_done, device_done;
  for (size_t i = 0; i < list.size(); ++i) {
    config_disk& d = *list[i];
    const char* name = d.name.text.c_str();
    int64_t ord = d.ordinal.value;
    if (ord < 0 || ord >= count) {
      config_msg(ctx, d.ordinal.source, CONFIG_MSG_ERROR, "Disk ordinal out of bounds for disk '%s'",
                 name);
      continue;
    }
    if (ordinal_seen[static_cast<size_t>(ord)])
      config_msg(ctx, d.ordinal.source, CONFIG_MSG_ERROR,
                 "Duplicate disk ordinal %" PRId64 " for disk '%s'", ord, name);
    ordinal_seen[static_cast<size_t>(ord)] = 1;

    // Later records of the same name or device, each reported once against
    // the first checked record that has it, in list order.
    std::vector<size_t> later;
    bool first_name = name_done.insert(d.name.text).second;
    const std::string& device = device_keys[i];
    bool first_device = !device.empty() && device_done.insert(device).second;
    if (first_name)
      for (size_t j : by_name[d.name.text])
        if (j > i) later.push_back(j);
    if (first_device)
      for (size_t j : by_device[device])
        if (j > i) later.push_back(j);
    std::sort(later.begin(), later.end());
    later.erase(std::unique(later.begin(), later.end()), later.end());
    for (size_t j : later) {
      const config_disk& o = *list[j];
      if (first_name && o.name.text == d.name.text)
        config_msg(ctx, o.name.source, CONFIG_MSG_ERROR, "diskLabel '%s' duplicately defined",
                   o.name.text.c_str());
      if (first_device && device_keys[j] == device)
        config_msg(ctx, o.DeviceName.source, CONFIG_MSG_ERROR,
                   "deviceName '%s' duplicately defined in disks '%s' and '%s'",
                   d.DeviceName.text.c_str(), name, o.name.text.c_str());
    }

    auto t = types.find(d.type_name.text);
    d.disktype = t == types.end() ? nullptr : t->second;
    if (d.disktype == nullptr)
      config_msg(ctx, d.type_name.source ? d.type_name.source : d.name.source, CONFIG_MSG_ERROR,
                 "diskType '%s' for disk '%s' not defined in config", d.type_name.text.c_str(),
                 name);
  }
  if (ctx->disks.size() > static_cast<size_t>(CONFIG_MAX_DISKS))
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Too many disks in configuration (max: %d)",
               CONFIG_MAX_DISKS);
  return ctx->error_count > before ? 1 : 0;
}

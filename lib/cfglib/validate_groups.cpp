// Validation of the stripe groups: the derived user-data flag and stripe
// breadth, exclusivity, duplicates, the disks of each group and their
// capacity, realtime rates, and the placement of journal, metadata and user
// data over all groups.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "cfglib/config.h"
#include "cfglib/format.h"
#include "cfglib/validate.h"
#include "cfglib/validate_util.h"
#include "common/base/log.h"

using cfgval::u64;

bool cfgval::text_format(const config_context* ctx) {
  return ctx->handler == nullptr || ctx->handler->name == "ASCII";
}

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Which groups share a name, an index or the journal with a group checked
// before them. Each later duplicate is reported once, by the first group of
// its kind, so the checks stay linear however many duplicates a text holds.
struct group_index {
  std::vector<config_stripegroup*> list;
  std::unordered_map<config_stripegroup*, size_t> pos;
  std::unordered_map<std::string, std::vector<size_t>> by_name;
  std::map<int64_t, std::vector<size_t>> by_index;
  std::vector<size_t> journals;

  explicit group_index(config_context* ctx) {
    for (auto& sg : ctx->stripe_groups) {
      size_t i = list.size();
      list.push_back(&sg);
      pos[&sg] = i;
      by_name[sg.name.text].push_back(i);
      by_index[sg.index.value].push_back(i);
      if (sg.Journal.value) journals.push_back(i);
    }
  }
};

struct group_flags {
  bool journal = false, metadata = false, user_data = false;
  uint64_t data_space = 0;  // what the group added to total_data_space
};

// The rate rule: I/Os per second from an MB/s amount over one stripe, or the
// given I/O rate when that is smaller (or the amount gives none). False when
// the amount cannot be expressed (no stripe, or 2^31 I/Os or more).
bool rate_rule(uint64_t mb, uint64_t ios, uint64_t stripe, uint64_t* out) {
  uint64_t rate = 0;
  if (mb != 0) {
    uint64_t bytes;
    if (stripe == 0 || !config_mul_u64(mb, kMiB, &bytes)) return false;
    rate = bytes / stripe;
    if (rate >= (uint64_t{1} << 31)) return false;
  }
  if (ios != 0 && (rate == 0 || rate > ios)) rate = ios;
  *out = rate;
  return true;
}

constexpr uint64_t kMaxRtTokenTimeout = INT32_MAX / 1000000;  // 2147 seconds

// Stripe Align Size is left to the loader (not written, or -1), which sets
// it from the stripe breadths unless a session reservation zeroes it.
bool automatic_alignment(const config_context* ctx) {
  const config_int& sas = ctx->StripeAlignSize;
  bool written = sas.is_set() && sas.source->explicit_ != 0;
  return !written && ctx->AllocSessionReservation.value == 0;
}

void check_realtime(config_context* ctx, config_stripegroup& sg) {
  const char* name = sg.name.text.c_str();
  uint64_t bs = cfgval::block_size(ctx);
  const uint64_t breadth = config_breadth_blocks(ctx, sg);
  // One stripe in bytes; a stripe too large for 64 bits gives no rate.
  uint64_t stripe = 0, tmp = 0;
  if (!config_mul_u64(breadth, static_cast<uint64_t>(sg.disk_count), &tmp) ||
      !config_mul_u64(tmp, bs, &stripe))
    stripe = UINT64_MAX;

  if (sg.Rtmb.is_set() && u64(sg.Rtmb.value) > UINT32_MAX) {
    config_msg(ctx, sg.Rtmb.source, CONFIG_MSG_ERROR, "RTMB amount in stripegroup %s is too high",
               name);
    return;
  }
  if (sg.Rtios.is_set() && u64(sg.Rtios.value) > INT32_MAX) {
    config_msg(ctx, sg.Rtios.source, CONFIG_MSG_ERROR, "RTIOS amount in stripegroup %s is too high",
               name);
    return;
  }
  if (sg.RtiosReserve.is_set() && u64(sg.RtiosReserve.value) > INT32_MAX)
    config_msg(ctx, sg.RtiosReserve.source, CONFIG_MSG_ERROR,
               "RTIOS reserve amount in stripegroup %s is too high", name);
  if (sg.RtmbReserve.is_set() && u64(sg.RtmbReserve.value) > UINT32_MAX)
    config_msg(ctx, sg.RtmbReserve.source, CONFIG_MSG_ERROR,
               "RTMB reserve amount in stripegroup %s is too high", name);
  // The run-time table keeps the token time-out in signed 32-bit microseconds.
  if (sg.RtTokenTimeout.is_set() && u64(sg.RtTokenTimeout.value) > kMaxRtTokenTimeout)
    config_msg(ctx, sg.RtTokenTimeout.source, CONFIG_MSG_ERROR,
               "Realtime token timeout in stripegroup %s is too large (max: %u seconds)", name,
               static_cast<unsigned>(kMaxRtTokenTimeout));

  uint64_t ios = 0;
  sg.rt_ios_effective.value = 0;
  sg.rt_ios_effective.source.reset();
  if (!rate_rule(u64(sg.Rtmb.value), u64(sg.Rtios.value), stripe, &ios)) {
    config_msg(ctx, sg.Rtmb.source, CONFIG_MSG_ERROR,
               "RTMB amount in stripegroup %s is too high, overflows RTIOS", name);
  } else if (ios != 0) {
    sg.rt_ios_effective.value = static_cast<int64_t>(ios);
    sg.rt_ios_effective.source =
        ios == u64(sg.Rtios.value) ? sg.Rtios.source : sg.Rtmb.source;
  }

  sg.rt_reserve_effective.value = 0;
  if (sg.rt_ios_effective.value == 0) return;
  uint64_t reserve = 0;
  if (!rate_rule(u64(sg.RtmbReserve.value), u64(sg.RtiosReserve.value), stripe, &reserve)) {
    config_msg(ctx, sg.RtmbReserve.source, CONFIG_MSG_ERROR,
               "RTMB reserve amount in stripegroup %s is too high, overflows RTIOS", name);
    reserve = 0;
  }
  // At least one stripe's worth of I/O per MiB.
  uint64_t minimum = (stripe == 0 || stripe > kMiB) ? 1 : kMiB / stripe;
  if (reserve < minimum) reserve = minimum;
  sg.rt_reserve_effective.value = static_cast<int64_t>(reserve);
  // Reported at the setting the reserve came from (the MB/s one when it
  // gave the reserve, else the I/O one).
  const config_source& reserve_source =
      reserve != u64(sg.RtiosReserve.value) && sg.RtmbReserve.value != 0 ? sg.RtmbReserve.source
                                                                          : sg.RtiosReserve.source;
  if (reserve >= ios)
    config_msg(ctx, reserve_source, CONFIG_MSG_ERROR,
               "RT reserve amount in stripegroup %s is equal to or greater than configured RT "
               "amount",
               name);
}

// The disks of one group: indexes, disk types, capacity, and what the
// run-time tables need of them: one sector size in the group, and at least
// one stripe (breadth blocks; 0 when the breadth was refused) on each disk.
// Returns what the group added to the total data space.
uint64_t check_group_disks(config_context* ctx, config_stripegroup& sg, uint64_t breadth) {
  const char* name = sg.name.text.c_str();
  if (sg.nodes.empty()) {
    config_msg(ctx, sg.name.source, CONFIG_MSG_ERROR, "Stripe Group %s has no disks!", name);
    return 0;
  }
  uint64_t added = 0;
  size_t count = sg.disk_count > 0 ? static_cast<size_t>(sg.disk_count) : 0;
  std::vector<uint8_t> marked(count, 0);
  uint64_t total = 0, smallest = UINT64_MAX;
  bool sized = false, overflow = false;
  const config_disk* first_typed = nullptr;  // the disk whose sector size the others must have
  const uint64_t bs = cfgval::block_size(ctx);
  for (config_disk* d : sg.nodes) {
    const char* dname = d->name.text.c_str();
    int64_t idx = d->index.value;
    if (idx < 0 || static_cast<uint64_t>(idx) >= count) {
      config_msg(ctx, d->index.source, CONFIG_MSG_ERROR,
                 "Disk %s in stripe group %s has invalid index", dname, name);
      continue;
    }
    if (marked[static_cast<size_t>(idx)]) {
      config_msg(ctx, d->index.source, CONFIG_MSG_ERROR,
                 "stripe group %s has disk %s with duplicate index", name, dname);
      continue;
    }
    if (d->disktype == nullptr)
      config_msg(ctx, d->index.source, CONFIG_MSG_ERROR,
                 "stripe group %s has disk %s with no disk type", name, dname);
    marked[static_cast<size_t>(idx)] = 1;
    if (d->disktype == nullptr) continue;
    uint64_t sector_size = u64(d->disktype->SectorSize.value);
    if (sector_size == 0) {
      sector_size = 512;
      xr_syslog(SYSLOG_DEBUG, "add_data_space: sectorsize used as 512!.\n");
    }
    if (first_typed == nullptr) {
      first_typed = d;
    } else if (u64(first_typed->disktype->SectorSize.value) != u64(d->disktype->SectorSize.value)) {
      config_msg(ctx, d->index.source, CONFIG_MSG_ERROR,
                 "stripe group %s has disk %s with sector size %" PRId64 ", but disk %s has %" PRId64,
                 name, dname, d->disktype->SectorSize.value, first_typed->name.text.c_str(),
                 first_typed->disktype->SectorSize.value);
    }
    // Whole blocks of the disk (a sector size that does not divide the block
    // size is refused with its disk type).
    const uint64_t per_block = bs / sector_size;
    const uint64_t blocks = per_block != 0 ? u64(d->disktype->Sectors.value) / per_block : 0;
    if (breadth != 0 && per_block != 0 && d->disktype->Sectors.value != 0 && blocks < breadth)
      config_msg(ctx, d->index.source, CONFIG_MSG_ERROR,
                 "Disk %s in stripe group %s is smaller than its Stripe Breadth (%" PRIu64
                 " of %" PRIu64 " FS Blocks)",
                 dname, name, blocks, breadth);
    // A size that does not fit 64 bits is refused, never wrapped: a disk's
    // at its disk type's Sectors, the number that is too large; the group's
    // sum (each disk fitting) at the disk that takes it past the limit.
    uint64_t capacity;
    if (!config_mul_u64(u64(d->disktype->Sectors.value), sector_size, &capacity)) {
      config_msg(ctx, d->disktype->Sectors.source, CONFIG_MSG_ERROR,
                 "Capacity of disk %s in stripe group %s is too large (%" PRIu64
                 " sectors of %" PRIu64 " bytes)",
                 dname, name, u64(d->disktype->Sectors.value), sector_size);
      overflow = true;
      continue;
    }
    if (!overflow && __builtin_add_overflow(total, capacity, &total)) {
      config_msg(ctx, d->index.source, CONFIG_MSG_ERROR,
                 "Capacity of stripe group %s is too large: with disk %s its disks hold more "
                 "than %" PRIu64 " bytes",
                 name, dname, UINT64_MAX);
      overflow = true;
      continue;
    }
    sized = true;
    smallest = std::min(smallest, capacity);
  }
  uint64_t usable = 0;
  if (sized && !overflow && config_mul_u64(smallest, count, &usable)) {
    if (total > usable) {
      uint64_t wasted = total - usable;
      char text[CONFIG_SIZE_TEXT];
      config_size_text_rounded_u64(text, wasted);
      config_msg(ctx, sg.name.source, CONFIG_MSG_WARNING,
                 "Stripe group %s has mismatched size disks: %s bytes wasted.", name, text);
    }
    if (sg.user_data.value != 0) {
      if (__builtin_add_overflow(ctx->total_data_space, usable, &ctx->total_data_space)) {
        ctx->total_data_space = UINT64_MAX;
        config_msg(ctx, sg.name.source, CONFIG_MSG_ERROR,
                   "Total data space of the configuration is too large");
      } else {
        added = usable;
      }
    }
  }
  for (size_t i = 0; i < count; ++i)
    if (!marked[i])
      config_msg(ctx, sg.name.source, CONFIG_MSG_ERROR, "Stripe Group %s is missing a disk for index %u",
                 name, static_cast<unsigned>(i));
  if (sg.nodes.size() != count)
    config_msg(ctx, sg.name.source, CONFIG_MSG_ERROR,
               "Number of disks found in stripe group %s does not equal disks expected (%u vs %u)",
               name, static_cast<unsigned>(sg.nodes.size()), static_cast<unsigned>(count));
  return added;
}

group_flags check_group(config_context* ctx, const group_index& gi, config_stripegroup& sg) {
  const char* name = sg.name.text.c_str();
  int header_line = sg.name.source ? sg.name.source->line : 0;

  // 1. User data: every group but an exclusive journal or metadata group.
  if (cfgval::text_format(ctx) || !sg.user_data.is_set()) {
    if (sg.Exclusive.value && (sg.Journal.value || sg.Metadata.value)) {
      sg.user_data.value = 0;
    } else {
      config_source pos = config_source_begin(ctx, header_line, nullptr, nullptr,
                                              CONFIG_UNIT_PLAIN, 1);
      sg.user_data.value = 1;
      if (pos) sg.user_data.source = pos;
    }
  }

  // 2. Exclusivity.
  if (sg.exclusive_data.value && sg.affinities.empty())
    config_msg(ctx, sg.exclusive_data.source, CONFIG_MSG_ERROR,
               "Stripe group %s has exclusive data set, but no affinities", name);
  if ((sg.Exclusive.value || sg.exclusive_data.value) && (sg.Journal.value || sg.Metadata.value) &&
      !sg.affinities.empty())
    config_msg(ctx, sg.Exclusive.source, CONFIG_MSG_ERROR,
               "Stripe Group %s has both exclusive metadata/journal and exclusive affinities, not "
               "allowed",
               name);

  // 3. Stripe breadth, 16 blocks when not given. The run-time tables keep it
  // in 32 bits of blocks. breadth: in blocks, 0 when refused.
  uint64_t bs = cfgval::block_size(ctx);
  uint64_t breadth = 0;
  if (sg.StripeBreadth.is_set()) {
    if (sg.StripeBreadth.value == 0) {
      config_msg(ctx, sg.StripeBreadth.source, CONFIG_MSG_ERROR,
                 "Stripe group %s's Stripe Breadth must be non-zero", name);
    } else if (cfgval::misfit_bytes(sg.StripeBreadth, bs)) {
      config_msg(ctx, sg.StripeBreadth.source, CONFIG_MSG_ERROR,
                 "Stripe group %s's Stripe Breadth is not a multiple of the FS Block Size", name);
    } else {
      breadth = config_breadth_blocks(ctx, sg);
      if (breadth > UINT32_MAX) {
        config_msg(ctx, sg.StripeBreadth.source, CONFIG_MSG_ERROR,
                   "Stripe group %s's Stripe Breadth is too large (max: %u FS Blocks)", name,
                   static_cast<unsigned>(UINT32_MAX));
        breadth = 0;
      } else if (breadth > INT32_MAX && automatic_alignment(ctx) && sg.Status.value != 0) {
        // The loader raises an automatic Stripe Align Size, a signed 32-bit
        // count of blocks, to the largest breadth of the groups that are up.
        config_msg(ctx, sg.StripeBreadth.source, CONFIG_MSG_ERROR,
                   "Stripe group %s's Stripe Breadth is too large for the automatic Stripe "
                   "Align Size (max: %d FS Blocks)",
                   name, INT32_MAX);
      }
    }
  } else {
    config_source pos = config_source_begin(ctx, header_line, nullptr, nullptr,
                                            CONFIG_UNIT_BLOCKS, 1);
    sg.StripeBreadth.value = 16;
    if (pos) sg.StripeBreadth.source = pos;
    breadth = 16;
  }

  // 4. Later groups with the same name, index or the journal too.
  auto at = gi.pos.find(&sg);
  if (at != gi.pos.end()) {
    size_t i = at->second;
    const auto& same_name = gi.by_name.at(sg.name.text);
    const auto& same_index = gi.by_index.at(sg.index.value);
    bool first_name = same_name.front() == i;
    bool first_index = same_index.front() == i;
    bool first_journal = sg.Journal.value && !gi.journals.empty() && gi.journals.front() == i;
    std::vector<size_t> later;
    if (first_name) later.insert(later.end(), same_name.begin() + 1, same_name.end());
    if (first_index) later.insert(later.end(), same_index.begin() + 1, same_index.end());
    if (first_journal) later.insert(later.end(), gi.journals.begin() + 1, gi.journals.end());
    std::sort(later.begin(), later.end());
    later.erase(std::unique(later.begin(), later.end()), later.end());
    for (size_t j : later) {
      const config_stripegroup& o = *gi.list[j];
      if (first_name && o.name.text == sg.name.text)
        config_msg(ctx, o.name.source, CONFIG_MSG_ERROR, "stripeGroup name '%s' duplicately defined",
                   name);
      if (first_index && o.index.value == sg.index.value)
        config_msg(ctx, o.index.source, CONFIG_MSG_ERROR,
                   "'%s' and '%s' have a duplicate index (%" PRId64 ")", name, o.name.text.c_str(),
                   sg.index.value);
      if (first_journal && o.Journal.value)
        config_msg(ctx, o.Journal.source, CONFIG_MSG_ERROR,
                   "stripeGroups '%s' and '%s' both contain journal data, not allowed", name,
                   o.name.text.c_str());
    }
  }

  // 5. Disks and size; 6. realtime rates.
  group_flags f;
  f.data_space = check_group_disks(ctx, sg, breadth);
  check_realtime(ctx, sg);

  f.journal = sg.Journal.value != 0;
  f.metadata = sg.Metadata.value != 0;
  f.user_data = sg.user_data.value != 0;
  return f;
}

}  // namespace

int config_validate_stripegroups(config_context* ctx) {
  int before = ctx->error_count;
  if (ctx->stripe_groups.empty()) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "no stripeGroups defined");
    return 1;
  }
  group_index gi(ctx);
  bool any_journal = false, any_metadata = false, any_user = false;
  bool mixed = false, data_only = false, metadata_only = false;
  uint64_t first_space = 0;
  auto run = [&](config_stripegroup& sg) {
    group_flags f = check_group(ctx, gi, sg);
    if (&sg == &ctx->stripe_groups.front()) first_space = f.data_space;
    any_journal |= f.journal;
    any_metadata |= f.metadata;
    any_user |= f.user_data;
    mixed |= f.metadata && f.user_data;
    data_only |= f.user_data && !f.metadata;
    metadata_only |= f.metadata && !f.user_data;
  };
  for (auto& sg : ctx->stripe_groups) run(sg);

  if (ctx->error_count == before) {
    if (mixed && data_only && !metadata_only) {
      if (ctx->mode == CONFIG_MODE_NEW_FS || ctx->mode == CONFIG_MODE_MIXED_CHECK)
        config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
                   "If one stripe group has mixed data/metadata, either all stripe groups must be "
                   "mixed data/metadata or at least one stripe group must be exclusive metadata");
      else
        config_msg(ctx, nullptr, CONFIG_MSG_WARNING,
                   "Sub-optimal stripe group configuration detected:  Combining mixed "
                   "data/metadata stripe groups with exclusive data stripegroups may create a "
                   "scenario where file system cannot create/modify files even if there is data "
                   "space left.");
    }
    config_stripegroup& first = ctx->stripe_groups.front();
    bool changed = false;
    if (!any_journal) {
      if (cfgval::text_format(ctx)) {
        config_msg(ctx, nullptr, CONFIG_MSG_WARNING,
                   "Exactly one stripe group must contain journal data - defaulting to the first "
                   "stripe group");
        first.Journal.value = 1;
        changed = true;
      } else {
        config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
                   "Exactly one stripe group must contain journal data");
      }
    }
    if (!any_metadata) {
      if (cfgval::text_format(ctx)) {
        config_msg(ctx, nullptr, CONFIG_MSG_WARNING,
                   "At least one stripe group must contain metadata - defaulting to the first "
                   "stripe group");
        first.Metadata.value = 1;
        changed = true;
      } else {
        config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
                   "At least one stripe group must contain metadata");
      }
    }
    if (changed) {
      // The first group's journal and metadata changed: check it again. Its
      // capacity is counted once, by the second check.
      ctx->total_data_space -= first_space;
      run(first);
      // Its user-data flag may have changed with them.
      any_user = false;
      for (const auto& sg : ctx->stripe_groups) any_user |= sg.user_data.value != 0;
    }
  }

  for (auto& sg : ctx->stripe_groups)
    if (sg.index.value == 0 && sg.Metadata.value == 0)
      config_msg(ctx, sg.Metadata.source, CONFIG_MSG_ERROR,
                 "First stripe group must have metadata enabled");
  if (!any_user)
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "At least one stripe group must contain user data");
  return ctx->error_count > before ? 1 : 0;
}

// The validation driver, the disk sorts and the checks that follow them.
#include "cfglib/validate.h"

#include <cinttypes>
#include <new>
#include <vector>

#include "cfglib/config.h"
#include "winsim/status.h"

// All four validation steps run, since | does not stop early; the sorts run only when none of them
// recorded an error; the three checks always run. The result compares the error count before and
// after, so an out-of-memory message also counts, and it stops the remaining steps.
int config_validate(config_context* ctx) {
  int before = ctx->error_count;
  try {
    int first = 0;
    first |= config_validate_globals(ctx);
    first |= config_validate_disktypes(ctx);
    first |= config_validate_disks(ctx);
    first |= config_validate_stripegroups(ctx);
    if (first == 0) {
      sort_disks(ctx);
      sort_disks_in_sg(ctx);
    }
    config_check_disk_order(ctx);
    config_check_unused_disks(ctx);
    config_check_reserved_space(ctx);
  } catch (const std::bad_alloc&) {
    config_msg(ctx, nullptr, CONFIG_MSG_ERROR, "Out of memory validating configuration");
  }
  return ctx->error_count > before ? 1 : 0;
}

// Puts each disk in the slot of its ordinal, then moves the disks to the end in slot order: A
// (ordinal 2), B (0), C (1) become B, C, A. An ordinal outside 0 to count-1 stops the sort before
// anything moves.
void sort_disks(config_context* ctx) {
  using iter = std::list<config_disk>::iterator;
  std::vector<iter> slots(ctx->disks.size(), ctx->disks.end());
  for (auto it = ctx->disks.begin(); it != ctx->disks.end(); ++it) {
    int64_t ord = it->ordinal.value;
    if (ord < 0 || static_cast<uint64_t>(ord) >= slots.size()) {
      config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
                 "Internal error in sort_disks(): disks's global index greater than total number "
                 "of disks in config");
      return;
    }
    slots[static_cast<size_t>(ord)] = it;
  }
  // Splicing keeps every record at its address, so node lists and the name
  // index stay valid. The list stamps follow the new order.
  for (iter it : slots) {
    // An empty slot means that ordinal belongs to no disk; a disk displaced by a later one with
    // the same ordinal is not moved and ends up ahead of the sorted ones.
    if (it == ctx->disks.end()) continue;
    ctx->disks.splice(ctx->disks.end(), ctx->disks, it);
  }
  // Stamps run from 1 to n in the new order; disk_stamp keeps the last one given.
  uint64_t stamp = 0;
  for (auto& d : ctx->disks) d.list_stamp = ++stamp;
  ctx->disk_stamp = stamp;
}

// Same slot sort for each group by Node index. An out-of-range index skips only that group, and
// the others are still sorted.
void sort_disks_in_sg(config_context* ctx) {
  for (auto& sg : ctx->stripe_groups) {
    std::vector<config_disk*> slots(sg.nodes.size(), nullptr);
    bool ok = true;
    for (config_disk* d : sg.nodes) {
      int64_t idx = d->index.value;
      if (idx < 0 || static_cast<uint64_t>(idx) >= slots.size()) {
        config_msg(ctx, nullptr, CONFIG_MSG_ERROR,
                   "Internal error in sort_disks_in_sg(): disks's index greater than total "
                   "number of disks in stripe group");
        ok = false;
        break;
      }
      slots[static_cast<size_t>(idx)] = d;
    }
    if (!ok) continue;
    std::vector<config_disk*> sorted;
    sorted.reserve(slots.size());
    for (config_disk* d : slots)
      if (d != nullptr) sorted.push_back(d);
    // A duplicate index would lose a record: keep the old order then.
    if (sorted.size() == sg.nodes.size()) sg.nodes.swap(sorted);
  }
}

// The expected ordinal runs on across groups: a first group with three nodes expects 0, 1, 2 and
// the next group starts at 3. A mismatch is only a debug message plus the out_of_order flag.
void config_check_disk_order(config_context* ctx) {
  int count = 0;
  for (const auto& sg : ctx->stripe_groups) {
    for (const config_disk* d : sg.nodes) {
      if (d->ordinal.value != count) {
        ctx->out_of_order = 1;
        config_msg(ctx, d->ordinal.source, CONFIG_MSG_DEBUG,
                   "disk %" PRId64 " in sg %s is out of order with ordinal (is %" PRId64
                   " should be %d)",
                   d->index.value, sg.name.text.c_str(), d->ordinal.value, count);
      }
      ++count;
    }
  }
}

void config_check_unused_disks(config_context* ctx) {
  for (const auto& d : ctx->disks) {
    // An index still negative means the disk never appeared on a Node line.
    if (d.index.value >= 0) continue;
    ctx->unused_disks = 1;
    config_msg(ctx, d.name.source, CONFIG_MSG_DEBUG, "disk %" PRId64 " is unused",
               d.ordinal.value);
  }
}

void config_check_reserved_space(config_context* ctx) {
  // Nothing to do when the data space reaches 5 GiB or Reserved Space is already off.
  if (ctx->total_data_space >= CONFIG_RESERVED_SPACE_MIN || ctx->ReservedSpace.value == 0) return;
  const int64_t gib = static_cast<int64_t>(CONFIG_RESERVED_SPACE_MIN >> 30);
  // Modes 3, 5 and 6 refuse with an error; modes 1, 2, 4, 7 and 10 warn and turn Reserved Space
  // off; any other mode says nothing.
  switch (ctx->mode) {
    case 3:
    case 5:
    case 6:
      config_msg(ctx, ctx->ReservedSpace.source, CONFIG_MSG_ERROR,
                 "Total data space is less than %" PRId64
                 "G and Reserved Space is enabled.  If file system is meant to be less than %" PRId64
                 "G, turn off Reserved Space and try again.",
                 gib, gib);
      break;
    case 1:
    case 2:
    case 4:
    case 7:
    case 10: {
      config_msg(ctx, ctx->ReservedSpace.source, CONFIG_MSG_WARNING,
                 "Total data space is less than %" PRId64
                 "G and Reserved Space is enabled - disabling Reserved Space.",
                 gib);
      ctx->ReservedSpace.value = 0;
      // Counts as written. The position may be shared with other defaulted
      // slots, so the slot gets a copy of its own.
      config_source pos = config_source_copy(ctx, ctx->ReservedSpace.source);
      // Without a copy the setting is still turned off, but its source stays the shared, unmarked
      // position.
      if (pos) {
        pos->explicit_ = 1;
        ctx->ReservedSpace.source = pos;
      }
      break;
    }
    default:
      break;
  }
}

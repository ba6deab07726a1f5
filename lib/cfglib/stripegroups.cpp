// Stripe-group records: [StripeGroup] sections, their setters, Node and
// Affinity lines.
#include <cstring>
#include <new>

#include "cfglib/config.h"
#include "winsim/status.h"

// Appends a group named from the current statement with index -1, meaning no index yet. At the
// limit a message is recorded once, but the group is still added. A name over CONFIG_NAME_MAX is
// refused with 1 and adds nothing; out of memory gives W_ENOMEM.
int config_add_stripegroup(config_context* ctx, const char* name) {
  int count = static_cast<int>(ctx->stripe_groups.size());
  // Reported once: the count moves past the limit and groups keep coming.
  if (count == CONFIG_MAX_STRIPE_GROUPS)
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Too many stripe groups. (max: %u)",
               static_cast<unsigned>(CONFIG_MAX_STRIPE_GROUPS));
  if (name == nullptr) name = "";
  // The bound of CONFIG_NAME_MAX + 1 is enough to tell a too-long name without reading the whole
  // of it.
  if (strnlen(name, CONFIG_NAME_MAX + 1) > CONFIG_NAME_MAX) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR,
               "Stripegroup name is too long. (max: %u)", static_cast<unsigned>(CONFIG_NAME_MAX));
    return 1;
  }
  try {
    config_stripegroup sg;
    sg.name.text = name;
    sg.name.source = ctx->current_pos;
    sg.index.value = -1;
    sg.index.source = ctx->current_pos;
    ctx->stripe_groups.push_back(std::move(sg));
  } catch (const std::bad_alloc&) {
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "Out of memory adding stripe group %s!",
               name);
    return W_ENOMEM;
  }
  return 0;
}

namespace {

// A group passed in wins; otherwise the last group added is used. With no group at all, "<what> -
// no stripegroup section defined" is recorded and the caller returns 1, so such settings before
// any [StripeGroup] are refused.
config_stripegroup* current_group(config_context* ctx, config_stripegroup* sg, const char* what) {
  if (sg == nullptr && !ctx->stripe_groups.empty()) sg = &ctx->stripe_groups.back();
  if (sg == nullptr)
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR, "%s - no stripegroup section defined",
               what);
  return sg;
}

// The field is picked by member pointer; any non-zero value is stored as 1, so 5 becomes 1. The
// current statement's position is recorded as its source.
int set_flag(config_context* ctx, config_stripegroup* sg, config_bool config_stripegroup::*field,
             int64_t value, const char* what) {
  sg = current_group(ctx, sg, what);
  if (sg == nullptr) return 1;
  (sg->*field).value = value != 0 ? 1 : 0;
  (sg->*field).source = ctx->current_pos;
  return 0;
}

// Stores the value unchanged, with the current statement's position as its source.
int set_number(config_context* ctx, config_stripegroup* sg, config_int config_stripegroup::*field,
               int64_t value, const char* what) {
  sg = current_group(ctx, sg, what);
  if (sg == nullptr) return 1;
  (sg->*field).value = value;
  (sg->*field).source = ctx->current_pos;
  return 0;
}

}  // namespace

int config_sg_set_status(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_flag(ctx, sg, &config_stripegroup::Status, value, "Bad status");
}
int config_sg_set_metadata(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_flag(ctx, sg, &config_stripegroup::Metadata, value, "Bad metadata flag");
}
int config_sg_set_journal(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_flag(ctx, sg, &config_stripegroup::Journal, value, "Bad journal flag");
}
int config_sg_set_user_data(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_flag(ctx, sg, &config_stripegroup::user_data, value, "Bad data flag");
}
int config_sg_set_read(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_flag(ctx, sg, &config_stripegroup::Read, value, "Bad read flag");
}
int config_sg_set_write(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_flag(ctx, sg, &config_stripegroup::Write, value, "Bad write flag");
}
int config_sg_set_exclusive(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_flag(ctx, sg, &config_stripegroup::Exclusive, value, "Bad exclusive flag");
}
// Unlike the flag setters, the byte is not turned into 0 or 1; 2 stays 2.
int config_sg_set_exclusive_data(config_context* ctx, config_stripegroup* sg, uint8_t value) {
  sg = current_group(ctx, sg, "Bad exclusive data flag");
  if (sg == nullptr) return 1;
  sg->exclusive_data.value = value;  // kept as given
  sg->exclusive_data.source = ctx->current_pos;
  return 0;
}
int config_sg_set_stripe_breadth(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_number(ctx, sg, &config_stripegroup::StripeBreadth, value, "Bad stripe breadth");
}
int config_sg_set_multipath(config_context* ctx, config_stripegroup* sg, int32_t value) {
  return set_number(ctx, sg, &config_stripegroup::MultiPathMethod, value, "Bad multipath method");
}
int config_sg_set_rtios(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_number(ctx, sg, &config_stripegroup::Rtios, value, "Bad realtime io");
}
int config_sg_set_rtmb(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_number(ctx, sg, &config_stripegroup::Rtmb, value, "Bad realtime mb");
}
int config_sg_set_rtios_reserve(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_number(ctx, sg, &config_stripegroup::RtiosReserve, value, "Bad realtime io reserve");
}
int config_sg_set_rtmb_reserve(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_number(ctx, sg, &config_stripegroup::RtmbReserve, value, "Bad realtime mb reserve");
}
int config_sg_set_rt_token_timeout(config_context* ctx, config_stripegroup* sg, int64_t value) {
  return set_number(ctx, sg, &config_stripegroup::RtTokenTimeout, value,
                    "Bad realtime token timeout");
}
int config_sg_set_index(config_context* ctx, config_stripegroup* sg, int32_t value) {
  return set_number(ctx, sg, &config_stripegroup::index, value, "Bad status");
}

// Accepted and ignored with an informational message; the 0 return keeps the statement from being
// dropped.
int config_sg_stripe_clusters(config_context* ctx, int64_t value) {
  (void)value;
  config_msg(ctx, ctx->current_pos, CONFIG_MSG_INFO, "Stripe Clusters parameter is no longer used");
  return 0;
}

// Like Stripe Clusters: the value is ignored and the statement still succeeds.
int config_sg_bwm_fields(config_context* ctx, int64_t value) {
  (void)value;
  config_msg(ctx, ctx->current_pos, CONFIG_MSG_INFO, "BWMFields is no longer used");
  return 0;
}

// Adds a disk to the group's node list and gives it the Node index. The name is looked up only
// among disks whose index is still -1, which are not yet in a group; a declared [Disk] is adopted
// this way, and otherwise a new record is made.
int config_sg_add_node(config_context* ctx, config_stripegroup* sg, const char* disk_name,
                       int64_t index) {
  sg = current_group(ctx, sg, "Bad disk entry");
  if (sg == nullptr) return 1;
  if (disk_name == nullptr) disk_name = "";
  // Reported once: the count moves past the limit and nodes keep coming.
  if (sg->disk_count == CONFIG_MAX_DISKS_PER_GROUP)
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_ERROR,
               "Too many disks in stripegroup %s. (max: %u)", sg->name.text.c_str(),
               static_cast<unsigned>(CONFIG_MAX_DISKS_PER_GROUP));
  auto found =
      config_find_disk(ctx, disk_name, [](const config_disk& d) { return d.index.value == -1; });
  config_disk* disk = found == ctx->disks.end() ? nullptr : &*found;
  if (disk == nullptr) {
    // Not declared yet (or already in a group): a Node-only disk, which a
    // later [Disk] section of that name adopts.
    int rc = create_disk(ctx, disk_name, &disk);
    if (rc != 0) return rc;
  }
  try {
    // The node list holds pointers into ctx->disks; the sort keeps the disks at the same
    // addresses, so these pointers stay valid.
    sg->nodes.push_back(disk);
  } catch (const std::bad_alloc&) {
    return W_ENOMEM;
  }
  // The index is set only after the node is stored, so from then on this disk is out of reach of
  // the -1 lookup above.
  disk->index.value = index;
  disk->index.source = ctx->current_pos;
  ++sg->disk_count;
  return 0;
}

// Stores the affinity at the front of the list, so the newest comes first. A name over
// CONFIG_AFFINITY_MAX is cut to that length, stored, and warned about with both texts, and the
// call still returns 0.
int config_sg_add_affinity(config_context* ctx, config_stripegroup* sg, const char* name) {
  sg = current_group(ctx, sg, "Bad affinity");
  if (sg == nullptr) return 1;
  if (name == nullptr) name = "";
  // Bounded to one past the limit, so len > CONFIG_AFFINITY_MAX exactly when the name will be cut.
  size_t len = strnlen(name, CONFIG_AFFINITY_MAX + 1);
  try {
    config_affinity a;
    a.name.assign(name, len > CONFIG_AFFINITY_MAX ? CONFIG_AFFINITY_MAX : len);
    a.source = ctx->current_pos;
    sg->affinities.push_front(std::move(a));
  } catch (const std::bad_alloc&) {
    return W_ENOMEM;
  }
  if (len > CONFIG_AFFINITY_MAX)
    config_msg(ctx, ctx->current_pos, CONFIG_MSG_WARNING,
               "Affinity truncated from %s to %s (%d character limit).", name,
               sg->affinities.front().name.c_str(), static_cast<int>(CONFIG_AFFINITY_MAX));
  return 0;
}

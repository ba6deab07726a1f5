// Checks of a whole parsed configuration.
//
// config_validate runs after the parse, the post-parse reset and the defaults
// (parse_config_fd). It checks every setting, derives the values that depend
// on several settings (encoded ExtentCountThreshold, each stripe group's
// user-data flag, default stripe breadth, effective realtime rates, the total
// data space), completes missing journal and metadata placement, sorts the
// disk list by ordinal and each node list by index, and records every finding
// as a message in the context. The caller's mode (ctx->mode) changes a few
// checks (see config_mode in cfglib/config.h).
//
// Sizes that are products (Sectors x SectorSize, stripe sizes, sums of
// capacities) are computed with overflow checks; a product that does not fit
// 64 bits is a refused value with its message.
//
// Locks: none; the context belongs to the caller.
#pragma once

#include <cstdint>

struct config_context;

// 0 when no check recorded a new error, non-zero otherwise.
int config_validate(config_context* ctx);

// The steps of config_validate, in its order; each returns non-zero when the
// context's error count grew during it.
int config_validate_globals(config_context* ctx);
int config_validate_disktypes(config_context* ctx);
int config_validate_disks(config_context* ctx);
int config_validate_stripegroups(config_context* ctx);

// Reorders the disk list by ordinal (and renumbers the list stamps that
// config_find_disk reads); each group's node list by index. A number outside
// the list records an internal error and leaves that list as it was.
void sort_disks(config_context* ctx);
void sort_disks_in_sg(config_context* ctx);

// Debug checks after the sort: disks out of Node order (sets out_of_order),
// disks in no stripe group (sets unused_disks); then the reserved-space check
// of small file systems, by mode.
void config_check_disk_order(config_context* ctx);
void config_check_unused_disks(config_context* ctx);
void config_check_reserved_space(config_context* ctx);

// Total data space below which reserved space is refused or turned off.
constexpr uint64_t CONFIG_RESERVED_SPACE_MIN = uint64_t{5} << 30;

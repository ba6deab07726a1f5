// Usable blocks of a disk, each group's totals and the geometry check; see
// cfgtables.h.
#include <cinttypes>
#include <cstdio>

#include "common/base/log.h"
#include "common/base/settings.h"
#include "server/cfgtables.h"
#include "server/cfgtables_private.h"
#include "server/physio.h"

namespace {
constexpr uint32_t kLabelArea = 1048576;

// Keeps the entry's totals as the load left them, the first time they are
// chosen: the choice overwrites them.
void keep_totals(part_entry_t* pg) {
  if (pg->totals_kept) return;
  pg->kept_total_blocks = pg->total_blocks;
  pg->kept_min_disk_blocks = pg->min_disk_blocks;
  pg->kept_total_blocks_fsa = pg->total_blocks_fsa;
  pg->kept_min_disk_blocks_fsa = pg->min_disk_blocks_fsa;
  pg->totals_kept = 1;
}
}  // namespace

uint64_t cfg_totals_counted = 0;

uint64_t cfg_calculate_blocks(const char* device, uint64_t sectors, uint32_t sector_size,
                              uint32_t stripe_breadth, int aligned) {
  return cfg_blocks(device, sectors, sector_size, stripe_breadth, aligned, FsBlockSize, Debug);
}

uint64_t cfg_blocks(const char* device, uint64_t sectors, uint32_t sector_size,
                    uint32_t stripe_breadth, int aligned, int32_t block_size, int32_t debug) {
  // Validation keeps the sector size within the block size; a table that
  // breaks that rule gives no usable blocks rather than a division by zero.
  const uint64_t bs = block_size > 0 ? static_cast<uint64_t>(block_size) : 0;
  const uint64_t per_block = sector_size ? bs / sector_size : 0;
  if (per_block == 0) return 0;
  uint64_t blocks = sectors / per_block;
  if (aligned) {
    const uint64_t stripe_bytes = static_cast<uint64_t>(stripe_breadth) * bs;
    // The label area rounded up to whole stripes. A stripe of 4 GiB or more,
    // which the 32-bit alignment routine cannot take, is itself that area
    // (the label area is smaller than one stripe).
    const uint64_t a =
        stripe_bytes <= UINT32_MAX
            ? PioCalcStripeAlignment(device, kLabelArea, static_cast<uint32_t>(stripe_bytes))
            : stripe_bytes;
    uint64_t extra = (a - kLabelArea) / sector_size;
    uint64_t aligned_blocks = sectors > extra ? (sectors - extra) / per_block : 0;
    if (debug & 0x4000)
      fprintf(stderr,
              "cfg_calculate_blocks forcestripealignment: %s dev %s size %" PRId64
              " reduced by %" PRId64 " blocks\n",
              "on", device ? device : "", static_cast<int64_t>(aligned_blocks),
              static_cast<int64_t>(blocks - aligned_blocks));
    blocks = aligned_blocks;
  }
  return stripe_breadth ? blocks / stripe_breadth * stripe_breadth : blocks;
}

int cfg_partition_totals() {
  // With forced stripe alignment a group whose smallest disk keeps no whole
  // stripe after the aligned label area has no usable blocks. Validation
  // cannot see that (the alignment depends on the device), so the group is
  // refused here, before any total changes, rather than ending the process.
  const int aligned = stripe_alignment_forced();
  for (int i = 0; aligned && i < NumParts; ++i) {
    const part_entry_t& pg = PartTable[i];
    if (pg.totals_kept ? pg.kept_total_blocks_fsa && pg.kept_min_disk_blocks_fsa
                       : pg.total_blocks_fsa && pg.min_disk_blocks_fsa)
      continue;
    if (lib_hooks.syslog_hook)
      lib_hooks.syslog_hook(3,
                            "cfg_partition_totals: stripe group '%s' has no usable blocks once "
                            "its disks are aligned to whole stripes (ForceStripeAlignment).\n",
                            pg.name);
    return -1;
  }
  // The choice starts from the load's figures each time: an earlier call
  // overwrote the totals (and cleared the aligned ones without alignment).
  // The server's threads read them under disktable_lock: they change
  // together, under it held for writing (taken here unless the caller holds
  // it).
  const bool held = RDWRLK_MYWLOCK(&disktable_lock);
  if (!held) rdwrlk_wlock(&disktable_lock);
  uint64_t counted = 0;
  for (int i = 0; i < NumParts; ++i) {
    part_entry_t& pg = PartTable[i];
    keep_totals(&pg);
    if (aligned) {
      pg.total_blocks = pg.total_blocks_fsa = pg.kept_total_blocks_fsa;
      pg.min_disk_blocks = pg.min_disk_blocks_fsa = pg.kept_min_disk_blocks_fsa;
    } else {
      pg.total_blocks = pg.kept_total_blocks;
      pg.min_disk_blocks = pg.kept_min_disk_blocks;
      pg.total_blocks_fsa = 0;
      pg.min_disk_blocks_fsa = 0;
    }
    pg.capacity = static_cast<uint64_t>(pg.num_disks) * pg.min_disk_blocks;
    if (!sg_is_meta_only(&pg.flags) && !(pg.flags & PG_DOWN)) counted += pg.total_blocks;
    if (TempPartTable) cfg_sync_temp(i);
  }
  data_total_blocks = data_total_blocks - cfg_totals_counted + counted;
  cfg_totals_counted = counted;
  if (!held) rdwrlk_wunlock(&disktable_lock);
  return 0;
}

int cfg_check_geometry(int) {
  int at_risk = 0;
  for (int i = 0; i < NumParts && PartTable; ++i) {
    const part_entry_t& pg = PartTable[i];
    if (!(pg.flags & PG_METADATA)) continue;
    const uint32_t n = static_cast<uint32_t>(pg.num_disks);
    // A power-of-two number of disks cuts stripes the same in 32 bits as in
    // 64; every other metadata group is judged on its own.
    if (n != 0 && (n & (n - 1)) == 0) continue;
    if (pg.stripe_breadth && pg.total_blocks / pg.stripe_breadth > UINT32_MAX)
      at_risk = 1;
  }
  if (__atomic_load_n(&cfg_geometry_at_risk, __ATOMIC_RELAXED) != at_risk)
    __atomic_store_n(&cfg_geometry_at_risk, at_risk, __ATOMIC_RELEASE);
  return at_risk;
}
